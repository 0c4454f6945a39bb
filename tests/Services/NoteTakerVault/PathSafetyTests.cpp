#include "VaultFixtures.h"

#include "Services/NoteTaker/Vault/NoteTakerLegacyEvidencePackage.h"
#include "Services/NoteTaker/Vault/NoteTakerLegacyEvidenceReader.h"
#include "Services/NoteTaker/Vault/NoteTakerVaultFailure.h"

#include <QCryptographicHash>
#include <cerrno>

using namespace brintovale;
using namespace brintovale::test;
using Package = NoteTakerLegacyEvidencePackage;
using Reader = NoteTakerLegacyEvidenceReader;
using Kind = NoteTakerVaultFailure::Kind;

namespace {

struct PathTree {
    QString root = physicalTempDir(QStringLiteral("paths"));
    PathTree()
    {
        writeVaultFile(root + "/a/file.txt", "hello");
        QDir().mkpath(root + "/a/b");
        writeVaultFile(root + "/a/b/deep.txt", "deep");
        writeVaultFile(root + "/linked.txt", "x");
        makeHardLink(root + "/linked.txt", root + "/second-link.txt");
        makeLink(root + "/a", root + "/a-link");
        makeLink(root + "/a/file.txt", root + "/file-link");
        makeLink(root + "/nowhere", root + "/dangling");
        writeVaultFile(root + "/exact", QByteArray(1048576, 'x'));
        writeVaultFile(root + "/over", QByteArray(1048577, 'x'));
        writeVaultFile(root + "/empty", {});
    }
};

} // namespace

TEST(VaultPathSafety, ValidatePathRefusesLinksKindsAndEscapes)
{
    PathTree t;
    struct Case {
        const char *item;
        bool directory;
        std::optional<Kind> failure; // none: accepted
        int errorNumber = 0;
    } cases[] = {
        {"/a/file.txt", false, std::nullopt},
        {"/a/b", true, std::nullopt},
        {"", true, std::nullopt},                      // the root alone, as a folder
        {"", false, Kind::symbolicLink},               // the root as a single-link file
        {"/a-link/file.txt", false, Kind::symbolicLink}, // a linked folder on the way
        {"/file-link", false, Kind::symbolicLink},
        {"/second-link.txt", false, Kind::symbolicLink}, // two hard links
        {"/a/file.txt", true, Kind::invalidRoot},
        {"/a/file.txt/x", false, Kind::invalidRoot},
        {"/missing.txt", false, Kind::io, ENOENT},
        {"/../outside", false, Kind::escapedRoot},
    };
    for (const Case &c : cases) {
        const QString item = c.item == std::string("/../outside") ? QString(t.root + "-sibling/x")
                                                                 : QString(t.root + QString::fromLatin1(c.item));
        SCOPED_TRACE(c.item);
        try {
            Reader::validatePath(item, t.root, c.directory);
            EXPECT_FALSE(c.failure.has_value());
        } catch (const NoteTakerVaultFailure &f) {
            ASSERT_TRUE(c.failure.has_value()) << f.what();
            EXPECT_EQ(f.kind(), *c.failure);
            if (c.errorNumber) {
                EXPECT_EQ(f.errorNumber(), c.errorNumber);
            }
        }
    }
    // A root given through a link fails every check until made physical.
    makeLink(t.root, t.root + "-via-link");
    EXPECT_VAULT_FAILURE(Reader::validatePath(t.root + "-via-link/a/file.txt", t.root + "-via-link", false), symbolicLink);
    const QString physical = Reader::physicalRoot(t.root + "-via-link");
    EXPECT_EQ(physical, t.root);
    EXPECT_NO_THROW(Reader::validatePath(physical + "/a/file.txt", physical, false));
}

TEST(VaultPathSafety, OptionalPathsAndPhysicalRoots)
{
    PathTree t;
    EXPECT_FALSE(Reader::validateOptionalPath(t.root + "/a/b/missing/deeper", t.root, false));
    EXPECT_TRUE(Reader::validateOptionalPath(t.root + "/a/b", t.root, true));
    EXPECT_VAULT_FAILURE(Reader::validateOptionalPath(t.root + "/a-link/missing", t.root, false), symbolicLink);
    EXPECT_VAULT_FAILURE(Reader::validateOptionalPath(t.root + "/gone/x", t.root + "/gone", false), escapedRoot);

    // Missing trailing names come back in order after the resolved existing part.
    EXPECT_EQ(Reader::physicalRoot(t.root + "/a-link/new/newer"), t.root + "/a/new/newer");
    // realpath failing for another reason than a missing name: unchanged.
    EXPECT_EQ(Reader::physicalRoot(t.root + "/a/file.txt/x"), t.root + "/a/file.txt/x");

    EXPECT_TRUE(Package::present(t.root + "/dangling"));
    EXPECT_FALSE(Package::present(t.root + "/absent"));
    EXPECT_VAULT_FAILURE(Package::present(t.root + "/a/file.txt/below"), io);
}

TEST(VaultPathSafety, BoundedReadsAndDigests)
{
    PathTree t;
    EXPECT_EQ(Package::bytes(t.root + "/exact", t.root, 1048576).size(), 1048576);
    EXPECT_VAULT_FAILURE(Package::bytes(t.root + "/over", t.root, 1048576), externalChange);
    EXPECT_TRUE(Package::bytes(t.root + "/empty", t.root, 10).isEmpty());
    EXPECT_VAULT_FAILURE(Package::bytes(t.root + "/second-link.txt", t.root, 10), symbolicLink);
    EXPECT_VAULT_FAILURE(Package::bytes(t.root + "/file-link", t.root, 10), symbolicLink);
    EXPECT_VAULT_FAILURE(Package::digest(t.root + "/second-link.txt", t.root), symbolicLink);

    const auto [emptyDigest, emptyCount] = Package::digest(t.root + "/empty", t.root);
    EXPECT_EQ(emptyDigest, QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
    EXPECT_EQ(emptyCount, 0u);
    const auto [bigDigest, bigCount] = Package::digest(t.root + "/over", t.root);
    EXPECT_EQ(bigCount, 1048577u);
    EXPECT_EQ(bigDigest, QString::fromLatin1(QCryptographicHash::hash(QByteArray(1048577, 'x'),
                                                                       QCryptographicHash::Sha256).toHex()));
}

TEST(VaultPathSafety, RelativePathPieces)
{
    EXPECT_EQ(Package::path("source/meta.json", "/r"), QStringLiteral("/r/source/meta.json"));
    EXPECT_EQ(Package::path(".../.hidden", "/r"), QStringLiteral("/r/.../.hidden"));
    for (const char *bad : {"", "/a", "a/", "a//b", "./a", "a/..", "a\\b"}) {
        SCOPED_TRACE(bad);
        EXPECT_VAULT_FAILURE(Package::path(QString::fromLatin1(bad), "/r"), invalidRelativePath);
    }
}

TEST(VaultFailureTexts, RenderTheirValues)
{
    EXPECT_EQ(NoteTakerVaultFailure::io(13).errorDescription(), QStringLiteral("文件系统操作失败（13）；原内容已保留。"));
    EXPECT_EQ(NoteTakerVaultFailure::renameRecovery("/v/raw/x").errorDescription(),
              QStringLiteral("重命名未完全回滚；原始副本保留在 /v/raw/x。"));
    EXPECT_EQ(NoteTakerVaultFailure::invalidRoot().errorDescription(), QStringLiteral("知识库根目录不可用。"));
    EXPECT_FALSE(NoteTakerVaultFailure::io(13) == NoteTakerVaultFailure::io(2));
}
