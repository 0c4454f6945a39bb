#include "VaultFixtures.h"

#include "Services/NoteTaker/Vault/DirectoryResolver.h"
#include "Services/NoteTaker/Vault/NoteTakerJson.h"
#include "Services/NoteTaker/Vault/NoteTakerVault.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QSet>
#include <QTimeZone>
#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

using namespace brintovale;
using namespace brintovale::test;

namespace {

QUrl fileUrl(const QString &path) { return QUrl::fromLocalFile(path); }

QDateTime local(const char *text, const QTimeZone &zone)
{
    const QDateTime t = QDateTime::fromString(QString::fromLatin1(text), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    return QDateTime(t.date(), t.time(), zone).toUTC();
}

struct VaultHarness {
    QString base = physicalTempDir(QStringLiteral("vault"));
    QString root = base + "/Vault";
    QString workStore = base + "/WorkStore";
    QTimeZone zone = QTimeZone(8 * 3600);
    QStringList synced;
    std::unique_ptr<NoteTakerVault> make()
    {
        return std::make_unique<NoteTakerVault>(
            fileUrl(root), NoteTakerVault::Layout::normal, zone, [this](const QString &url) { synced.append(url); },
            workStore);
    }
};

} // namespace

TEST(NoteTakerVaultRoot, PreparesMissingFoldersOneLevelAtATime)
{
    VaultHarness h;
    h.root = h.base + "/missing/deeper/Vault";
    auto vault = h.make();
    EXPECT_EQ(vault->root(), h.root);
    for (const char *folder : {"raw/meetings", ".brintovale-trash/raw/meetings"})
        EXPECT_TRUE(QFileInfo(h.root + "/" + folder).isDir()) << folder;
    // Every prepared folder and its parent went through the override, no fsync.
    EXPECT_TRUE(h.synced.contains(h.base + "/missing"));
    EXPECT_TRUE(h.synced.contains(h.root + "/.brintovale-trash/raw/meetings"));
    EXPECT_TRUE(h.synced.contains(h.root + "/.brintovale-trash/raw"));

    // A root reached through a link is kept as its physical path.
    makeLink(h.base + "/missing", h.base + "/linked");
    NoteTakerVault again(fileUrl(h.base + "/linked/deeper/Vault"), NoteTakerVault::Layout::normal, h.zone, {}, h.workStore);
    EXPECT_EQ(again.root(), h.root);
}

TEST(NoteTakerVaultRoot, RefusesUnusableRoots)
{
    VaultHarness h;
    writeVaultFile(h.base + "/file", "x");
    EXPECT_VAULT_FAILURE(NoteTakerVault(fileUrl(h.base + "/file")), invalidRoot);
    EXPECT_VAULT_FAILURE(NoteTakerVault(QUrl(QStringLiteral("https://example.invalid/vault"))), invalidRoot);
    EXPECT_ANY_THROW(NoteTakerVault(fileUrl(h.base + "/absent"), NoteTakerVault::Layout::normal, h.zone, {}, h.workStore,
                                    NoteTakerVault::RootAccess::existing));
    EXPECT_FALSE(QFileInfo::exists(h.base + "/absent"));

    QDir().mkpath(h.base + "/elsewhere");
    QDir().mkpath(h.root + "/raw");
    makeLink(h.base + "/elsewhere", h.root + "/raw/meetings");
    EXPECT_VAULT_FAILURE(h.make(), symbolicLink);
    EXPECT_EQ(NoteTakerVaultFailure::invalidRoot().errorDescription(), QStringLiteral("知识库根目录不可用。"));
}

TEST(NoteTakerVaultCreation, WritesTheMeetingFolderDurablyAndExactly)
{
    VaultHarness h;
    auto vault = h.make();
    h.synced.clear();
    const QDateTime created = local("2025-03-01 14:30:15", h.zone);
    const auto meeting = vault->createMeeting(QStringLiteral("Weekly Sync: Q3/Q4 Review"), created, "draft");
    EXPECT_EQ(meeting.relativePath, QStringLiteral("raw/meetings/2025-03-01_14-30-15-meeting-weekly-sync-q3-q4-review"));
    EXPECT_EQ(meeting.title, QStringLiteral("Weekly Sync: Q3/Q4 Review"));
    EXPECT_EQ(meeting.state, QStringLiteral("draft"));
    EXPECT_EQ(meeting.createdAt, created);
    EXPECT_EQ(readAll(meeting.noteURL),
              QByteArray("---\ntype: raw\nsource_form: meeting\ndate: 2025-03-01T06:30:15Z\n"
                         "title: \"Weekly Sync: Q3\\/Q4 Review\"\n---\n"));
    EXPECT_EQ(readAll(meeting.transcriptURL), QByteArray());
    const QJsonObject record = QJsonDocument::fromJson(readAll(meeting.recordingStateURL)).object();
    EXPECT_EQ(record.keys(), (QStringList{"createdAt", "state", "title"}));
    EXPECT_TRUE(readAll(meeting.recordingStateURL).contains("Q3\\/Q4"));

    // Root preparation first, then the three files and the folders of the hidden staging
    // folder in order, then the meeting under its name and the folders above it.
    const QString folder = meeting.folderURL;
    const auto note = std::find_if(h.synced.cbegin(), h.synced.cend(), [](const QString &u) { return u.endsWith("/note.md"); });
    ASSERT_NE(note, h.synced.cend());
    const QString staging = QFileInfo(*note).absolutePath();
    EXPECT_TRUE(staging.startsWith(h.root + "/raw/meetings/.meeting-new-")) << staging.toStdString();
    const QStringList tail = h.synced.mid(h.synced.indexOf(*note));
    EXPECT_EQ(tail, (QStringList{staging + "/note.md", staging + "/transcript.md", staging + "/recording.json",
                                 staging + "/audio/microphone", staging + "/audio/system", staging + "/audio",
                                 staging + "/raw-asr", staging, folder, h.root + "/raw/meetings", h.root + "/raw", h.root}));
    EXPECT_FALSE(QFileInfo::exists(staging));
    EXPECT_EQ(QDir(h.root + "/raw/meetings").entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QFileInfo(folder).fileName()});
}

// A creation that stops half-way (here a failing flush; a crash alike) leaves no meeting
// behind: the listing sees nothing, and the hidden folder it was built in is gone.
TEST(NoteTakerVaultCreation, AHalfMadeMeetingNeverShows)
{
    VaultHarness h;
    bool failAtRecording = true;
    NoteTakerVault vault(fileUrl(h.root), NoteTakerVault::Layout::normal, h.zone,
                         [&](const QString &url) {
                             if (failAtRecording && url.endsWith("/recording.json"))
                                 throw NoteTakerVaultFailure::io(EIO);
                         },
                         h.workStore);
    const QDateTime created = local("2025-03-01 14:30:15", h.zone);
    EXPECT_ANY_THROW(vault.createMeeting("Standup", created, "draft"));
    EXPECT_TRUE(vault.listMeetings(std::nullopt).empty());
    EXPECT_TRUE(QDir(h.root + "/raw/meetings").entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
    failAtRecording = false;
    EXPECT_EQ(vault.createMeeting("Standup", created, "draft").title, QStringLiteral("Standup"));
    EXPECT_EQ(vault.listMeetings(std::nullopt).size(), 1u);
}

namespace {

void setModified(const QString &path, int secondsFromNow)
{
    timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec += secondsFromNow;
    times[1] = times[0];
    ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW);
}

QString stagedSave(const QString &folder, const char *name, const QByteArray &text, int textAge)
{
    const QString staging = folder + "/.note-save-" + QLatin1String(name);
    QDir().mkpath(staging);
    if (!text.isNull()) {
        writeVaultFile(staging + "/text.utf8", text);
        setModified(staging + "/text.utf8", textAge);
    }
    setModified(staging, -600);
    return staging;
}

} // namespace

// What crashed saves and creations left is removed once nothing is lost by it: an empty
// staging folder, a staged text already in place or older than the note and transcript,
// a creation folder holding only what creation makes. A staged text newer than the
// note moves to the recovery folder, never over another; anything else inside, and what
// changed after the horizon, stay.
TEST(NoteTakerVaultLeftovers, RemovesWhatCannotBeTheOnlyCopy)
{
    VaultHarness h;
    auto vault = h.make();
    const auto meeting = vault->createMeeting("Plan", local("2025-03-01 09:00:00", h.zone), "draft");
    const QString folder = meeting.folderURL;
    writeVaultFile(meeting.noteURL, "---\ntitle: Plan\n---\nagenda\n");
    const QString empty = stagedSave(folder, "AAAAAA", QByteArray(), 0);
    const QString inPlace = stagedSave(folder, "BBBBBB", readAll(meeting.noteURL), 30);
    const QString unsaved = stagedSave(folder, "CCCCCC", "---\ntitle: Plan\n---\nagenda and more\n", 60);
    const QString unsavedToo = stagedSave(folder, "HHHHHH", "---\ntitle: Plan\n---\nagenda, later\n", 60);
    const QString swappedOut = stagedSave(folder, "DDDDDD", "---\ntitle: Plan\n---\nold\n", -3600);
    const QString foreign = stagedSave(folder, "EEEEEE", "x", -3600);
    writeVaultFile(foreign + "/other.txt", "not a save");
    setModified(foreign, -600);
    const QString recent = folder + "/.note-save-FFFFFF";
    QDir().mkpath(recent);

    const QString meetings = h.root + "/raw/meetings";
    const QString crashed = meetings + "/.meeting-new-0123456789ab";
    QDir().mkpath(crashed + "/audio/microphone");
    writeVaultFile(crashed + "/note.md", "---\n");
    setModified(crashed + "/audio", -600);
    setModified(crashed, -600);
    const QString touched = meetings + "/.meeting-new-ba9876543210";
    QDir().mkpath(touched);
    writeVaultFile(touched + "/mine.txt", "user file");
    setModified(touched, -600);

    EXPECT_EQ(vault->sweepLeftovers(QDateTime::currentDateTimeUtc().addSecs(-60)), 6);
    for (const QString &gone : {empty, inPlace, swappedOut, crashed, unsaved, unsavedToo})
        EXPECT_FALSE(QFileInfo::exists(gone)) << gone.toStdString();
    for (const QString &kept : {foreign, recent, touched})
        EXPECT_TRUE(QFileInfo::exists(kept)) << kept.toStdString();
    const QDir recovery(h.root + "/recovered-notes");
    const QStringList recovered = recovery.entryList(QDir::Files, QDir::Name);
    ASSERT_EQ(recovered.size(), 2) << recovered.join(", ").toStdString();
    QSet<QByteArray> texts;
    for (const QString &name : recovered) {
        EXPECT_TRUE(name.startsWith(QFileInfo(folder).fileName() + " ") && name.endsWith(".md")) << name.toStdString();
        texts << readAll(recovery.filePath(name));
    }
    EXPECT_EQ(texts, (QSet<QByteArray>{"---\ntitle: Plan\n---\nagenda and more\n", "---\ntitle: Plan\n---\nagenda, later\n"}));
    EXPECT_EQ(vault->listMeetings(std::nullopt).size(), 1u);

    // Without a whole note a staged text may be all there is: nothing is touched.
    QFile::remove(meeting.noteURL);
    stagedSave(folder, "GGGGGG", QByteArray(), 0);
    EXPECT_EQ(vault->sweepLeftovers(QDateTime::currentDateTimeUtc()), 0);
}

TEST(NoteTakerVaultCreation, NamesFoldersBySlugAndNeverOverwrites)
{
    struct Case {
        QString title;
        QString slug;
    } cases[] = {
        {QStringLiteral("项目 周会"), QStringLiteral("项目-周会")},
        {QStringLiteral("!!! 🎉 ..."), QStringLiteral("untitled")},
        {QString(), QStringLiteral("untitled")},
        {QStringLiteral("Über Café"), QStringLiteral("uber-cafe")},
        {QString(41, QChar(0x4F1A)), QString(40, QChar(0x4F1A))}, // 123 bytes cut to 120
    };
    for (const Case &c : cases)
        EXPECT_EQ(NoteTakerVault::slug(c.title), c.slug) << c.title.toStdString();
    // A character is never split at the byte limit.
    EXPECT_EQ(NoteTakerVault::truncateUTF8(QStringLiteral("ab\u00e9"), 3), QStringLiteral("ab"));
    EXPECT_EQ(NoteTakerVault::truncateUTF8(QStringLiteral("ae\u0301x"), 4), QStringLiteral("ae\u0301"));
    EXPECT_EQ(NoteTakerVault::truncateUTF8(QStringLiteral("ae\u0301x"), 3), QStringLiteral("a"));

    VaultHarness h;
    auto vault = h.make();
    const QDateTime created = local("2025-03-01 01:00:00", h.zone);
    const auto first = vault->createMeeting("Standup", created, "draft");
    EXPECT_TRUE(first.relativePath.startsWith("raw/meetings/2025-03-01_01-00-00"));
    EXPECT_TRUE(readAll(first.noteURL).contains("date: 2025-02-28T17:00:00Z")); // UTC, the day before
    EXPECT_VAULT_FAILURE(vault->createMeeting("Standup", created, "draft"), collision);

    NoteTakerCalendarAssociation event;
    event.provider = "google";
    event.eventID = "evt-1";
    event.start = created;
    event.end = created.addSecs(1800);
    event.timeZoneIdentifier = "Asia/Shanghai";
    const auto second = vault->createMeeting("Standup", created, "draft", std::nullopt, event);
    const QString suffix = second.relativePath.mid(first.relativePath.size());
    EXPECT_EQ(suffix.size(), 9);
    EXPECT_EQ(suffix, "-" + QString::fromLatin1(QCryptographicHash::hash("google||evt-1", QCryptographicHash::Sha256)
                                                    .left(4)
                                                    .toHex()));
    EXPECT_VAULT_FAILURE(vault->createMeeting("Standup", created, "draft", std::nullopt, event), collision);
}

TEST(NoteTakerVaultListing, ListsNewestFirstAndKeepsOneIssuePerBadFolder)
{
    VaultHarness h;
    auto vault = h.make();
    const auto makeFolder = [&](const QString &name) {
        const QString f = h.root + "/raw/meetings/" + name;
        writeVaultFile(f + "/note.md", "n");
        writeVaultFile(f + "/transcript.md", "");
        QDir().mkpath(f + "/raw-asr");
        QDir().mkpath(f + "/audio/microphone");
        QDir().mkpath(f + "/audio/system");
        return f;
    };
    makeFolder("2024-01-01_09-00-00-meeting-old");
    makeFolder("2025-03-02_09-00-00-meeting-new");
    const QString mid = makeFolder("2025-03-01_09-00-00-meeting-weekly-sync");
    const QString noNote = makeFolder("2025-04-01_09-00-00-meeting-no-note");
    QFile::remove(noNote + "/note.md");
    makeFolder("bad\\name");
    makeFolder(".hidden");
    writeVaultFile(h.root + "/raw/meetings/stray.txt", "x");
    makeLink(mid, h.root + "/raw/meetings/linked");

    const auto meetings = vault->listMeetings(std::nullopt);
    QStringList paths;
    for (const auto &m : meetings)
        paths.append(m.relativePath);
    EXPECT_EQ(paths, (QStringList{"raw/meetings/2025-03-02_09-00-00-meeting-new",
                                  "raw/meetings/2025-03-01_09-00-00-meeting-weekly-sync",
                                  "raw/meetings/2024-01-01_09-00-00-meeting-old"}));
    // No state file: title from the folder name, date from it in the vault's zone.
    EXPECT_EQ(meetings[1].title, QStringLiteral("weekly-sync"));
    EXPECT_EQ(meetings[1].state, QStringLiteral("stopped"));
    EXPECT_EQ(meetings[1].createdAt, local("2025-03-01 09:00:00", h.zone));

    const auto &issues = vault->recoveryIssues();
    // The linked folder also shows as a vault-wide problem of the evidence scan.
    ASSERT_EQ(issues.size(), 4u);
    EXPECT_TRUE(issues.at("legacy-inventory-0").message().startsWith("Local evidence unavailable: "));
    EXPECT_EQ(*issues.at("raw/meetings/linked").failure(), NoteTakerVaultFailure::symbolicLink());
    EXPECT_EQ(*issues.at("raw/meetings/2025-04-01_09-00-00-meeting-no-note").failure(), NoteTakerVaultFailure::notFound(QStringLiteral("note.md")));
    EXPECT_EQ(*issues.at("raw/meetings/bad\\name").failure(), NoteTakerVaultFailure::invalidRelativePath());

    // A repaired folder loses its issue at the next listing.
    writeVaultFile(noNote + "/note.md", "n");
    QFile::remove(h.root + "/raw/meetings/linked");
    vault->listMeetings(std::nullopt);
    EXPECT_EQ(vault->recoveryIssues().size(), 1u); // the backslash name stays
}

TEST(NoteTakerVaultOpening, ReadsStateFilesWithinTheirLimits)
{
    VaultHarness h;
    auto vault = h.make();
    const auto created = vault->createMeeting("Plan", QDateTime::currentDateTimeUtc(), "draft");
    const QString state = created.recordingStateURL;
    QFile::remove(created.transcriptURL);
    EXPECT_VAULT_FAILURE(vault->open(created.relativePath), notFound);
    writeVaultFile(created.transcriptURL, "");

    const QByteArray good = readAll(state);
    QByteArray padded = good;
    padded.insert(padded.size() - 1, QByteArray(1048576 - good.size(), ' '));
    writeVaultFile(state, padded);
    EXPECT_EQ(vault->open(created.relativePath).title, QStringLiteral("Plan"));
    writeVaultFile(state, padded + " ");
    EXPECT_VAULT_FAILURE(vault->open(created.relativePath), externalChange);
    writeVaultFile(state, good);
    makeHardLink(state, h.base + "/second");
    EXPECT_VAULT_FAILURE(vault->open(created.relativePath), symbolicLink);
    QFile::remove(h.base + "/second");
    writeVaultFile(state, "{not json");
    EXPECT_THROW(vault->open(created.relativePath), NoteTakerDecodingError);

    // Meetings in the trash keep their active relative path.
    const QString trashed = h.root + "/.brintovale-trash/" + created.relativePath;
    QDir().rename(created.folderURL, trashed);
    writeVaultFile(trashed + "/recording.json", good);
    const auto fromTrash = vault->open(created.relativePath, true);
    EXPECT_EQ(fromTrash.relativePath, created.relativePath);
    EXPECT_EQ(fromTrash.folderURL, trashed);
}

TEST(NoteTakerVaultRecords, DecodeStrictly)
{
    EXPECT_EQ(NoteTakerRecordingState::decode(R"({"createdAt":0,"title":"t","state":"s","x":{"y":1}})").createdAt,
              QDateTime::fromString("2001-01-01T00:00:00Z", Qt::ISODate));
    EXPECT_EQ(NoteTakerRecordingState::decode(R"({"createdAt":1.5,"title":"t","state":"s","duration":null})").createdAt
                  .toMSecsSinceEpoch() % 1000, 500);
    for (const char *bad : {R"({"createdAt":"2001-01-01T00:00:00Z","title":"t","state":"s"})",
                            R"({"createdAt":0,"title":"t"})",
                            R"({"createdAt":0,"title":"t","state":"s","calendarAssociation":{"provider":"p","eventID":"e","start":0,"end":1}})",
                            R"({"createdAt":0,"title":"t","state":"s","calendarAssociation":{"provider":"p","eventID":"e","start":0,"end":1,"timeZoneIdentifier":"UTC","attendees":[{"email":"a"}]}})"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(NoteTakerRecordingState::decode(bad), NoteTakerDecodingError);
    }
    const auto withAccount = NoteTakerRecordingState::decode(
        R"({"createdAt":0,"title":"t","state":"s","calendarAssociation":{"provider":"p","accountID":"6f1c0a6e-8c1b-4b6e-9d43-1c2b3a4d5e6f","eventID":"e","start":0,"end":1,"timeZoneIdentifier":"UTC","attendees":[{"email":"a","isCurrentUser":true}]}})");
    EXPECT_TRUE(withAccount.encoded().contains("6F1C0A6E-8C1B-4B6E-9D43-1C2B3A4D5E6F"));
    EXPECT_NO_THROW(NoteTakerWorkStoreMeetingMeta::decode("{}"));
}

TEST(DirectoryResolverRules, ComponentsContainmentAndSubvaults)
{
    const QString root = physicalTempDir(QStringLiteral("resolver"));
    DirectoryResolver r(root);
    for (const char *bad : {"raw/meetings/x/", "raw//meetings/x", "/raw/meetings/x", "raw/meetings/a\\b"})
        EXPECT_VAULT_FAILURE(r.validatedMeetingComponents(QString::fromLatin1(bad)), invalidRelativePath);
    EXPECT_VAULT_FAILURE(r.validatedMeetingComponents("raw/meetings/x/y"), invalidRelativePath);
    EXPECT_VAULT_FAILURE(r.validatedMeetingComponents("raw/meeting/x"), invalidRelativePath);
    EXPECT_NO_THROW(r.resolve("raw/meetings/x/y", false));
    EXPECT_NO_THROW(r.relativeComponents(".brintovale-trash/raw"));
    EXPECT_EQ(r.resolve("raw/meetings/x", false), root + "/raw/meetings/x");
    EXPECT_VAULT_FAILURE(r.resolve("raw/meetings/x", true), notFound);

    QDir().mkpath(root + "/elsewhere");
    makeLink(root + "/elsewhere", root + "/raw");
    EXPECT_VAULT_FAILURE(r.resolve("raw/meetings/x", false), symbolicLink);
    EXPECT_VAULT_FAILURE(r.resolve("raw/meetings/x", true), notFound);
    QFile::remove(root + "/raw");

    const QString uuid = "6f1c0a6e-8c1b-4b6e-9d43-1c2b3a4d5e6f";
    EXPECT_NO_THROW(r.ensureNoSymlinkParents(root + "/SignedOut/raw"));
    writeVaultFile(root + "/.brintovale-legacy-owner.json", "{}");
    EXPECT_VAULT_FAILURE(r.ensureNoSymlinkParents(root + "/SignedOut/raw"), escapedRoot);
    EXPECT_VAULT_FAILURE(r.ensureNoSymlinkParents(root + "/" + uuid), escapedRoot);
    EXPECT_NO_THROW(r.ensureNoSymlinkParents(root + "/signedout/raw"));
    EXPECT_NO_THROW(r.ensureNoSymlinkParents(root + "/not-a-uuid"));
    EXPECT_FALSE(r.isAccountSubvault(root));

    writeVaultFile(root + "/plain", "x");
    EXPECT_VAULT_FAILURE(r.requireDirectory(root + "/plain"), invalidRoot);
    EXPECT_THROW(r.requireDirectory(root + "/absent"), std::system_error);
}
