#include "VaultFixtures.h"

#include "Services/NoteTaker/Vault/NoteTakerJson.h"
#include "Services/NoteTaker/Vault/NoteTakerLegacyEvidencePackage.h"
#include "Services/NoteTaker/Vault/NoteTakerLegacyEvidenceReader.h"
#include "Services/NoteTaker/Vault/NoteTakerVault.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

using namespace brintovale;
using namespace brintovale::test;
using Package = NoteTakerLegacyEvidencePackage;
using Reader = NoteTakerLegacyEvidenceReader;

namespace {

const QByteArray kRecording = R"({"createdAt":10,"title":"Old","state":"stopped"})";

// Freezes a small older meeting into folder/.brintovale-legacy-evidence.
QString writePackage(const QString &folder, const QByteArray &meta = R"({"recording":{"title":"Old"}})",
                     const std::function<void(QJsonObject &)> &edit = {})
{
    const QString P = folder + "/.brintovale-legacy-evidence";
    writeVaultFile(P + "/source/meta.json", meta);
    writeVaultFile(P + "/source/notes/a.md", "note");
    writeVaultFile(P + "/current/recording.json", kRecording);
    const auto inventory = Package::inventory(P + "/source");
    QJsonArray files;
    for (const auto &m : inventory.files)
        files.append(QJsonObject{{"path", m.path}, {"size", qint64(m.size)}, {"digest", m.digest}});
    QJsonObject roles;
    for (auto it = Package::roles().begin(); it != Package::roles().end(); ++it)
        roles.insert(it.key(), it.value());
    QJsonObject receipt{{"version", 1},
                        {"roles", roles},
                        {"originalSourceRoot", "/old/place"},
                        {"source", QJsonObject{{"directories", QJsonArray::fromStringList(inventory.directories)},
                                               {"files", files}}},
                        {"initialRecording", QString::fromLatin1(kRecording.toBase64())}};
    if (edit)
        edit(receipt);
    writeVaultFile(P + "/receipt.json", QJsonDocument(receipt).toJson());
    return P;
}

struct LegacyHarness {
    QString base = physicalTempDir(QStringLiteral("legacy"));
    QString vault = base + "/Vault";
    QString work = base + "/WorkStore";
    LegacyHarness() { QDir().mkpath(vault + "/raw/meetings"); }
    QString meeting(const QString &name)
    {
        const QString f = vault + "/raw/meetings/" + name;
        writeVaultFile(f + "/note.md", "n");
        writeVaultFile(f + "/transcript.md", "");
        return f;
    }
    void oldMeeting(const QString &name, const QByteArray &meta) { writeVaultFile(work + "/meetings/" + name + "/meta.json", meta); }
    NoteTakerLegacyEvidenceSnapshot scan() const
    {
        Reader reader;
        reader.vaultRoot = vault;
        reader.workStoreRoot = work;
        reader.requestedWorkStoreRoot = work;
        return reader.reloadSnapshot();
    }
    QStringList globalMessages(const NoteTakerLegacyEvidenceSnapshot &s) const
    {
        QStringList out;
        for (const auto &i : s.globalIssues)
            out.append(i.message());
        return out;
    }
};

QByteArray pinned(const QString &path, const char *uuid = nullptr)
{
    QJsonObject o{{"vaultPath", path}};
    if (uuid)
        o.insert("meetingUUID", QString::fromLatin1(uuid));
    return QJsonDocument(o).toJson();
}

} // namespace

TEST(LegacyEvidencePackage, ValidatesAnIntactNotesOnlyPackage)
{
    LegacyHarness h;
    const QString P = writePackage(h.meeting("m"));
    const auto record = Package::validate(P);
    EXPECT_EQ(record.localPackageRoot, P);
    EXPECT_EQ(record.metaURL, P + "/source/meta.json");
    EXPECT_EQ(record.localSourceMembers, (QSet<QString>{"meta.json", "notes/a.md"}));
    EXPECT_EQ(record.originalSourceRoot, QStringLiteral("/old/place"));
    EXPECT_FALSE(record.meetingUUID.has_value());
}

TEST(LegacyEvidencePackage, TamperAndEvidenceCases)
{
    struct Case {
        const char *name;
        std::function<void(const QString &P)> damage;
        std::function<void(QJsonObject &)> receipt;
        const char *expect; // "externalChange", "issue", "decode", "invalidRoot"
    } cases[] = {
        {"file added", [](const QString &P) { writeVaultFile(P + "/source/.DS_Store", "x"); }, {}, "externalChange"},
        {"one byte changed", [](const QString &P) { writeVaultFile(P + "/source/notes/a.md", "nots"); }, {}, "externalChange"},
        {"version 2", {}, [](QJsonObject &r) { r["version"] = 2; }, "externalChange"},
        {"extra role", {}, [](QJsonObject &r) { auto roles = r["roles"].toObject(); roles["x"] = "y"; r["roles"] = roles; }, "externalChange"},
        {"final digest recorded", {}, [](QJsonObject &r) { r["initialFinalDigest"] = "00"; }, "io"},
        {"evidence folder", [](const QString &P) { QDir().mkpath(P + "/source/evidence"); }, {}, "issue"},
        {"evidence as a file", [](const QString &P) { writeVaultFile(P + "/source/evidence", "x"); }, {}, "invalidRoot"},
        {"recording without state", [](const QString &P) { writeVaultFile(P + "/current/recording.json", R"({"createdAt":1,"title":"t"})"); }, {}, "decode"},
        {"meta title differs", [](const QString &P) { writeVaultFile(P + "/source/meta.json", R"({"recording":{"title":"New"}})"); }, {}, "externalChange"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LegacyHarness h;
        const QString P = writePackage(h.meeting("m"), R"({"recording":{"title":"Old"}})", c.receipt);
        if (c.damage)
            c.damage(P);
        try {
            Package::validate(P);
            ADD_FAILURE() << "validated";
        } catch (const NoteTakerVaultFailure &f) {
            const std::string kind = f.kind() == NoteTakerVaultFailure::Kind::externalChange ? "externalChange"
                                     : f.kind() == NoteTakerVaultFailure::Kind::invalidRoot  ? "invalidRoot"
                                     : f.kind() == NoteTakerVaultFailure::Kind::io           ? "io"
                                                                                              : "other";
            EXPECT_EQ(kind, c.expect);
        } catch (const NoteTakerCompatibilityIssue &issue) {
            EXPECT_STREQ("issue", c.expect);
            EXPECT_EQ(issue.message(), Package::evidenceMessage());
        } catch (const NoteTakerDecodingError &) {
            EXPECT_STREQ("decode", c.expect);
        }
    }
}

TEST(LegacyEvidenceReader, PinsDuplicatesAndForeignRoots)
{
    LegacyHarness h;
    const QString a = h.meeting("a");
    const QString b = h.meeting("b");
    h.oldMeeting("6f1c0a6e-8c1b-4b6e-9d43-1c2b3a4d5e6f", pinned(a));
    h.oldMeeting("2", pinned(b));
    h.oldMeeting("3", pinned(b));                          // a second claim on b
    h.oldMeeting("4", pinned(h.base + "/Other/raw/meetings/x")); // outside the vault
    h.oldMeeting("5", pinned(a + "/notes"));               // inside, but not a meeting folder
    h.oldMeeting("6", "{not json");
    h.oldMeeting("7", pinned(h.vault + "/raw/meetings/c", "not-a-uuid"));
    h.oldMeeting("8", "{}");
    writeVaultFile(h.work + "/meetings/9/meta.json", QByteArray(1048577, ' '));

    const auto snapshot = h.scan();
    const auto recordA = snapshot.record(a, "raw/meetings/a");
    ASSERT_TRUE(recordA.has_value());
    EXPECT_EQ(recordA->meetingUUID, QUuid::fromString(QStringLiteral("6f1c0a6e-8c1b-4b6e-9d43-1c2b3a4d5e6f")));
    EXPECT_EQ(recordA->origin(), NoteTakerWorkStoreRecord::Origin::workStore);
    try {
        snapshot.record(b, "raw/meetings/b");
        ADD_FAILURE() << "duplicate pins resolved";
    } catch (const NoteTakerCompatibilityIssue &issue) {
        EXPECT_EQ(issue.message(), "Duplicate legacy evidence pins: " + b);
    }
    const QStringList global = h.globalMessages(snapshot);
    EXPECT_TRUE(global.contains("Legacy evidence pin does not identify a meeting: " + h.base + "/Other/raw/meetings/x"));
    EXPECT_TRUE(global.contains("Legacy evidence pin does not identify a meeting: " + a + "/notes"));
    EXPECT_TRUE(global.contains("Legacy evidence unavailable: " + h.work + "/meetings/6/meta.json"));
    EXPECT_TRUE(global.contains("Legacy evidence has no exact physical pin: " + h.work + "/meetings/8/meta.json"));
    EXPECT_TRUE(global.contains("Legacy evidence unavailable: " + h.work + "/meetings/9/meta.json"));
    // An invalid UUID is stored under its pin as the meeting's issue.
    const auto c = snapshot.records.value(h.vault + "/raw/meetings/c");
    ASSERT_TRUE(std::holds_alternative<NoteTakerCompatibilityIssue>(c));
    EXPECT_EQ(std::get<NoteTakerCompatibilityIssue>(c).cause()->message(),
              "Invalid legacy UUID provenance: " + h.work + "/meetings/7/meta.json");

    // A snapshot of another vault is refused whole.
    EXPECT_THROW(snapshot.requireRoots(h.base + "/Other", h.work), NoteTakerCompatibilityIssue);
    makeLink(h.vault, h.base + "/VaultLink");
    EXPECT_NO_THROW(snapshot.requireRoots(h.base + "/VaultLink", h.work));
}

TEST(LegacyEvidenceReader, PackagesReplaceRecordsAndListingKeepsTheirIssues)
{
    LegacyHarness h;
    const QString good = h.meeting("2025-01-01_10-00-00-meeting-good");
    const QString broken = h.meeting("2025-01-02_10-00-00-meeting-broken");
    writePackage(good);
    const QString P = writePackage(broken);
    writeVaultFile(P + "/source/extra", "x");
    h.oldMeeting("1", pinned(broken));
    makeLink(good, h.vault + "/raw/meetings/zz-link");
    writeVaultFile(h.vault + "/raw/meetings/stray", "x");

    const auto snapshot = h.scan();
    const auto record = snapshot.record(good, "raw/meetings/2025-01-01_10-00-00-meeting-good");
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->origin(), NoteTakerWorkStoreRecord::Origin::localPackage);
    EXPECT_THROW(snapshot.record(broken, "raw/meetings/2025-01-02_10-00-00-meeting-broken"), NoteTakerCompatibilityIssue);
    const QStringList global = h.globalMessages(snapshot);
    ASSERT_EQ(global.size(), 1);
    EXPECT_TRUE(global[0].startsWith("Local evidence unavailable: " + h.vault + "/raw/meetings/zz-link"));
    EXPECT_EQ(snapshot.globalIssues[0].cause()->failure(), NoteTakerVaultFailure::symbolicLink());

    // Listing: the broken tie is listed without it and keeps its issue; the package's
    // recording state stands in for the missing native one.
    NoteTakerVault vault(QUrl::fromLocalFile(h.vault), NoteTakerVault::Layout::normal, QTimeZone::utc(), {}, h.work);
    const auto meetings = vault.listMeetings(snapshot);
    ASSERT_EQ(meetings.size(), 2u);
    EXPECT_EQ(meetings[1].title, QStringLiteral("Old"));
    EXPECT_EQ(meetings[1].recordingStateURL, good + "/.brintovale-legacy-evidence/current/recording.json");
    const auto &issues = vault.recoveryIssues();
    EXPECT_TRUE(issues.count("raw/meetings/2025-01-02_10-00-00-meeting-broken"));
    EXPECT_TRUE(issues.count("legacy-inventory-0"));
    EXPECT_TRUE(issues.count("raw/meetings/zz-link"));
}

TEST(LegacyEvidenceReader, WorkStoreBehindALinkIsOneGlobalIssue)
{
    LegacyHarness h;
    const QString a = h.meeting("a");
    h.oldMeeting("1", pinned(a));
    makeLink(h.work, h.base + "/WorkLink");
    Reader reader;
    reader.vaultRoot = h.vault;
    reader.workStoreRoot = h.work;
    reader.requestedWorkStoreRoot = h.base + "/WorkLink";
    const auto snapshot = reader.reloadSnapshot();
    ASSERT_EQ(snapshot.globalIssues.size(), 1u);
    EXPECT_TRUE(snapshot.globalIssues[0].message().startsWith("Legacy inventory unavailable: "));
    EXPECT_TRUE(snapshot.records.isEmpty());
}

TEST(LegacyReadIssues, MessagesChainTheirCauses)
{
    const NoteTakerCompatibilityIssue issue("Legacy evidence unavailable: /x",
                                            NoteTakerReadIssue::vault(NoteTakerVaultFailure::escapedRoot()));
    EXPECT_EQ(issue.errorDescription(), QStringLiteral("Legacy evidence unavailable: /x: 路径不安全，未修改知识库内容。"));
    EXPECT_EQ(NoteTakerReadIssue::from(std::make_exception_ptr(issue)).message(), issue.errorDescription());
    EXPECT_EQ(NoteTakerReadIssue::context("alone").message(), QStringLiteral("alone"));
    const auto system = NoteTakerReadIssue::from(std::system_error(ENOENT, std::generic_category(), "x"));
    EXPECT_EQ(system.kind(), NoteTakerReadIssue::Kind::system);
    EXPECT_EQ(system.code(), ENOENT);
}
