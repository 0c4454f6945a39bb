#include "VaultFixtures.h"

#include "Services/NoteTaker/Vault/NoteTakerVaultSettings.h"

#include "Platform/Core/UserDefaults.h"

using namespace brintovale;
using namespace brintovale::test;
using Settings = NoteTakerVaultSettings;

namespace {
const QUuid kAccount = QUuid::fromString(QStringLiteral("6f1c0a6e-8c1b-4b6e-9d43-1c2b3a4d5e6f"));
}

TEST(NoteTakerVaultSettings, DefaultFoldersAndTheOwnerMarker)
{
    const QString base = physicalTempDir(QStringLiteral("settings"));
    auto defaults = std::make_shared<InMemoryUserDefaults>();
    writeVaultFile(base + "/.brintovale-legacy-owner.json", R"({"version":1,"accountID":"6F1C0A6E-8C1B-4B6E-9D43-1C2B3A4D5E6F"})");
    EXPECT_EQ(Settings(defaults, std::nullopt, base, std::nullopt).openCurrent()->url, base + "/SignedOut");
    // The marker names this account and its own folder holds no meetings: the base is its vault.
    EXPECT_EQ(Settings(defaults, std::nullopt, base, kAccount).openCurrent()->url, base);
    const QString own = base + "/6F1C0A6E-8C1B-4B6E-9D43-1C2B3A4D5E6F";
    QDir().mkpath(own + "/raw/meetings");
    EXPECT_EQ(Settings(defaults, std::nullopt, base, kAccount).openCurrent()->url, base);
    writeVaultFile(own + "/.brintovale-trash/raw/meetings/x", "x");
    EXPECT_THROW(Settings(defaults, std::nullopt, base, kAccount).openCurrent(), Settings::Failure);
    QFile::remove(own + "/.brintovale-trash/raw/meetings/x");

    const QUuid other = QUuid::createUuid();
    EXPECT_EQ(Settings(defaults, std::nullopt, base, other).openCurrent()->url,
              base + "/" + other.toString(QUuid::WithoutBraces).toUpper());
    writeVaultFile(base + "/.brintovale-legacy-owner.json", R"({"version":2,"accountID":"6F1C0A6E-8C1B-4B6E-9D43-1C2B3A4D5E6F"})");
    EXPECT_THROW(Settings(defaults, std::nullopt, base, kAccount).associatedDefaultFolder(), Settings::Failure);
    writeVaultFile(base + "/.brintovale-legacy-owner.json",
              R"({"version":1,"accountID":"6F1C0A6E-8C1B-4B6E-9D43-1C2B3A4D5E6F","extra":true})");
    EXPECT_EQ(Settings(defaults, std::nullopt, base, kAccount).associatedDefaultFolder(), base);
}

TEST(NoteTakerVaultSettings, RememberedFolders)
{
    const QString base = physicalTempDir(QStringLiteral("settings-remembered"));
    auto defaults = std::make_shared<InMemoryUserDefaults>();
    Settings settings(defaults, std::nullopt, base, kAccount);
    EXPECT_EQ(settings.bookmarkKey(), QStringLiteral("noteTakerKnowledgeVaultBookmark.6F1C0A6E-8C1B-4B6E-9D43-1C2B3A4D5E6F"));
    QDir().mkpath(base + "/chosen");
    defaults->set(settings.bookmarkKey(), QVariant(QString(base + "/chosen").toUtf8()));
    EXPECT_EQ(settings.openCurrent()->url, base + "/chosen");
    QDir(base + "/chosen").removeRecursively();
    writeVaultFile(base + "/chosen", "now a file");
    try {
        settings.openCurrent();
        ADD_FAILURE() << "opened a file as the vault";
    } catch (const Settings::Failure &f) {
        EXPECT_EQ(f.errorDescription(), QStringLiteral("知识库目录授权已失效，请重新选择该目录；原文件未移动或删除。"));
    }
}
