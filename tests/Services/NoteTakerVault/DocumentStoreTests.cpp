/*
 * Exercises the note store's compare-and-swap save. A caller loads a note, gets its version, and
 * passes that back with the new text and a revision; the save is refused when the file no longer
 * matches. The single-process tests cover refusals, revision order, faults injected through the
 * stage hook, revoked authority and source checks. The last two start a child program as another
 * writer: one rebuilds the chain of edits from digests to show that none was lost, the other kills
 * the writer and looks for torn text.
 */
#include "VaultFixtures.h"

#include "Services/NoteTaker/Vault/NoteTakerDocumentStore.h"
#include "Services/NoteTaker/Vault/NoteTakerJson.h"
#include "Services/NoteTaker/Vault/NoteTakerVaultFailure.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QProcess>
#include <QRandomGenerator>
#include <cerrno>
#include <QCoreApplication>
#include <QRegularExpression>
#include <QThread>
#include <csignal>

using namespace brintovale;
using namespace brintovale::test;
using Store = NoteTakerDocumentStore;
using StoreKind = Store::Failure::Kind;
using Version = Store::Version;

namespace {

// Fills the four fields that the tests here share. The authority, the sources and the trusted
// identity keep their defaults, and a test that needs them sets them on the returned request.
Store::SaveRequest request(const QString &url, const QString &text, quint64 revision, Version expected)
{
    Store::SaveRequest r;
    r.url = url;
    r.text = text;
    r.revision = revision;
    r.expected = std::move(expected);
    return r;
}

// Runs the call and returns the kind of the Store::Failure it threw, or nullopt when it went
// through. An exception that is not a Store::Failure passes on and fails the test, so it cannot be
// mistaken for success.
template <typename F> std::optional<StoreKind> storeFailure(F &&f)
{
    try {
        f();
    } catch (const Store::Failure &e) {
        return e.kind();
    }
    return std::nullopt;
}

// QDir::Hidden is needed because the names begin with a dot; without it entryList leaves them out
// and the emptiness checks would prove nothing.
QStringList stagingFolders(const QString &dir)
{
    return QDir(dir).entryList({QStringLiteral(".note-save-*")}, QDir::Dirs | QDir::Hidden);
}

} // namespace

TEST(NoteTakerDocumentStore, CompareAndSwapKeepsOutsideEdits)
{
    const QString dir = physicalTempDir(QStringLiteral("store"));
    const QString note = dir + "/note.md";
    Store store;
    // Loading an absent file is not an error. It gives the missing version, which a save can pass
    // as its expected version to mean that the file must not exist yet.
    const auto missing = store.loadNow(note);
    EXPECT_TRUE(missing.version.isMissing());
    EXPECT_TRUE(missing.text.isEmpty());

    const auto created = store.saveNow(request(note, "first", 1, Version::missing()));
    // The version is the digest of the saved bytes, so it can be computed from the text without
    // reading the file again.
    EXPECT_EQ(created.version, Version::digest(Store::digest("first")));
    try {
        // Revision 2 is newer than 1, so the refusal comes from the expected version and not from
        // the revision rules.
        store.saveNow(request(note, "again", 2, Version::missing()));
        ADD_FAILURE() << "a second create went through";
    } catch (const Store::Failure &f) {
        EXPECT_EQ(f.kind(), StoreKind::externalChange);
    }
    EXPECT_TRUE(stagingFolders(dir).isEmpty());

    writeVaultFile(note, "outside edit");
    // The expected version is still the digest of the first text while the disk holds the outside
    // edit, so the save is refused and the edit stays.
    EXPECT_EQ(storeFailure([&] { store.saveNow(request(note, "mine", 3, created.version)); }), StoreKind::externalChange);
    EXPECT_EQ(readAll(note), QByteArray("outside edit"));

    // Loading again takes up the version of the outside edit, and with it the same text can be
    // saved.
    const auto reloaded = store.loadNow(note);
    const auto saved = store.saveNow(request(note, "mine", 4, reloaded.version));
    EXPECT_EQ(readAll(note), QByteArray("mine"));
    EXPECT_EQ(saved.text, QStringLiteral("mine"));
    EXPECT_TRUE(stagingFolders(dir).isEmpty());
}

TEST(NoteTakerDocumentStore, RefusesLinksOversizeAndBadText)
{
    const QString dir = physicalTempDir(QStringLiteral("store-refusals"));
    writeVaultFile(dir + "/real.md", "real");
    makeLink(dir + "/real.md", dir + "/link.md");
    Store store;
    EXPECT_EQ(storeFailure([&] { store.loadNow(dir + "/link.md"); }), StoreKind::notRegularFile);
    // The expected digest matches the file the link points to, so the refusal can only come from
    // the link itself.
    EXPECT_EQ(storeFailure([&] { store.saveNow(request(dir + "/link.md", "x", 1, Version::digest(Store::digest("real")))); }),
              StoreKind::notRegularFile);
    EXPECT_EQ(readAll(dir + "/real.md"), QByteArray("real"));
    EXPECT_EQ(storeFailure([&] { store.loadNow(dir + "/"); }), StoreKind::invalidURL);
    EXPECT_EQ(storeFailure([&] { store.loadNow("relative.md"); }), StoreKind::invalidURL);

    // 0xE9 opens a three-byte sequence in UTF-8, and here the file ends right after it, so the
    // text cannot be decoded.
    writeVaultFile(dir + "/latin1.md", "caf\xe9");
    EXPECT_EQ(storeFailure([&] { store.loadNow(dir + "/latin1.md"); }), StoreKind::invalidUTF8);

    // Documents are read with a bound, never whole: an oversized note is refused unread.
    writeVaultFile(dir + "/huge.md", QByteArray(Store::readLimit + 1, 'x'));
    // One byte above the limit is enough. The refusal is a vault failure and not a Store::Failure,
    // hence the other macro.
    EXPECT_VAULT_FAILURE(store.loadNow(dir + "/huge.md"), externalChange);
    writeVaultFile(dir + "/hard.md", "h");
    // A second hard link gives the file another name through which it can change, and it is
    // reported under the same kind as a symbolic link.
    makeHardLink(dir + "/hard.md", dir + "/hard-2.md");
    EXPECT_VAULT_FAILURE(store.loadNow(dir + "/hard.md"), symbolicLink);
}

TEST(NoteTakerDocumentStore, RevisionRules)
{
    const QString note = physicalTempDir(QStringLiteral("store-revisions")) + "/note.md";
    Store store;
    auto v = store.saveNow(request(note, "a", 50, Version::missing())).version;
    // New revisions start above the highest one the store has seen, so after 50 the next is at
    // least 51.
    EXPECT_GE(store.allocateRevision(), 51u);
    // Repeating a revision with identical bytes is accepted, so a save can be retried. The two
    // lines below show the limits: other text under revision 50 is a reuse, and 49 is stale.
    v = store.saveNow(request(note, "a", 50, v)).version; // same revision, same bytes
    EXPECT_EQ(storeFailure([&] { store.saveNow(request(note, "b", 50, v)); }), StoreKind::revisionReused);
    EXPECT_EQ(storeFailure([&] { store.saveNow(request(note, "c", 49, v)); }), StoreKind::staleRevision);
    // A failed save with a higher revision still raises the bar.
    EXPECT_EQ(storeFailure([&] { store.saveNow(request(note, "d", 60, Version::missing())); }), StoreKind::externalChange);
    // 55 is above the last successful revision, 50, but below the 60 of the failed save, so it
    // counts as stale.
    EXPECT_EQ(storeFailure([&] { store.saveNow(request(note, "e", 55, v)); }), StoreKind::staleRevision);
}

// Before publication the recovery copy is the staged text and the note keeps its old content;
// after it, the note itself is the copy. Published comes last in the list because it is the round
// that changes the note.
TEST(NoteTakerDocumentStore, FaultsAtEachStageLeaveARecoverableCopy)
{
    const QString dir = physicalTempDir(QStringLiteral("store-faults"));
    const QString note = dir + "/note.md";
    writeVaultFile(note, "old");
    for (Store::Stage stage : {Store::Stage::staged, Store::Stage::willPublish, Store::Stage::published}) {
        // The hook throws at the chosen stage and lets the others pass. Each round has its own
        // store, so revision 1 can be used again with different text.
        Store store([stage](Store::Stage s, const QString &) {
            if (s == stage)
                throw std::runtime_error("injected");
        });
        const auto before = store.loadNow(note);
        try {
            store.saveNow(request(note, "new " + QString::number(int(stage)), 1, before.version));
            ADD_FAILURE() << "no failure at stage " << int(stage);
        } catch (const Store::SaveFailure &f) {
            const bool published = stage == Store::Stage::published;
            EXPECT_EQ(f.published, published);
            // The text carries the stage number, so a copy left by an earlier round cannot pass
            // for this one.
            EXPECT_EQ(readAll(f.recoveryURL), ("new " + QString::number(int(stage))).toUtf8());
            if (published) {
                EXPECT_EQ(f.recoveryURL, note);
            } else {
                EXPECT_TRUE(f.recoveryURL.endsWith("/text.utf8"));
                EXPECT_TRUE(QFileInfo(f.recoveryURL).absolutePath().contains("/.note-save-"));
                EXPECT_EQ(readAll(note), before.text.toUtf8());
            }
        }
    }
}

TEST(NoteTakerDocumentStore, ExclusiveCreateLosesToAFileThatAppears)
{
    const QString dir = physicalTempDir(QStringLiteral("store-appears"));
    const QString note = dir + "/note.md";
    // The file appears right before the second check: the create is refused and the
    // newcomer stays.
    try {
        // The hook runs once the text is staged, just before publication, so the file appears
        // after the store could first have seen the path as free. The refusal may arrive as either
        // exception type; both must leave the newcomer in place.
        NoteTakerDocumentStore withRace([&](Store::Stage s, const QString &) {
            if (s == Store::Stage::willPublish)
                writeVaultFile(note, "appeared");
        });
        withRace.saveNow(request(note, "mine", 1, Version::missing()));
        ADD_FAILURE() << "save over an appeared file succeeded";
    } catch (const Store::SaveFailure &f) {
        EXPECT_FALSE(f.published);
    } catch (const Store::Failure &f) {
        EXPECT_EQ(f.kind(), StoreKind::externalChange);
    }
    EXPECT_EQ(readAll(note), QByteArray("appeared"));
}

// An authority can be withdrawn while a save is under way, so being valid at the start is not
// enough: the save has to notice the revocation before it publishes.
TEST(NoteTakerDocumentStore, RevokedAuthorityNeverPublishes)
{
    const QString note = physicalTempDir(QStringLiteral("store-authority")) + "/transcript.md";
    auto authority = NoteTakerCommitAuthority::make();
    Store store([&](Store::Stage s, const QString &) {
        if (s == Store::Stage::staged)
            authority->revoke(); // retired while staging
    });
    auto r = request(note, "draft", 1, Version::missing());
    r.authority = authority;
    try {
        store.saveNow(r);
        ADD_FAILURE() << "published after revoke";
    } catch (const Store::SaveFailure &f) {
        EXPECT_FALSE(f.published);
        // The cause is kept inside the SaveFailure, which lets a caller tell a withdrawn authority
        // from a conflict on disk.
        EXPECT_NE(f.underlyingAs<NoteTakerCommitAuthority::Failure>(), nullptr);
    }
    EXPECT_FALSE(QFileInfo::exists(note));
    // The refused save must give back its lease; a count left above zero would look like a commit
    // still running.
    EXPECT_EQ(authority->activeLeases(), 0);
    EXPECT_THROW(authority->admit(), NoteTakerCommitAuthority::Failure);

    auto open = NoteTakerCommitAuthority::make();
    auto lease = open->admit();
    // Finishing a lease twice must count once. Here one lease is admitted and finished twice, and
    // the count has to end at 0, not at -1.
    lease->finish();
    lease->finish();
    EXPECT_EQ(open->activeLeases(), 0);
}

TEST(NoteTakerDocumentStore, SourceVersionsAndArtifactsGuardTheSave)
{
    const QString dir = physicalTempDir(QStringLiteral("store-sources"));
    writeVaultFile(dir + "/names.json", "{}");
    writeVaultFile(dir + "/final.json", "final");
    Store store;
    auto r = request(dir + "/transcript.md", "t", 1, Version::missing());
    // This source version is correct from the start, so the first refusal is down to the artifact
    // digest alone.
    r.sourceVersions = {{dir + "/names.json", Version::digest(Store::digest("{}"))}};
    r.sourceArtifact = Store::SourceArtifact{dir + "/final.json", Store::digest("other")};
    EXPECT_EQ(storeFailure([&] { store.saveNow(r); }), StoreKind::externalChange);
    // With the digest corrected, the same request goes through under the same revision, which is
    // allowed because its text has not changed.
    r.sourceArtifact->digest = Store::digest("final");
    // The absolutePath of dir is the folder that contains it, so the capture is given the level
    // above the one where the files lie.
    r.trustedIdentity = MeetingAudioFileIdentity::capture(dir + "/names.json", QFileInfo(dir).absolutePath(), false);
    EXPECT_NO_THROW(store.saveNow(r));
    EXPECT_EQ(readAll(dir + "/transcript.md"), QByteArray("t"));
}

// The stored form is an object with one key that names the case, and the digest's value sits under
// _0. An unknown key such as x is ignored, but having neither known key or both is an error, and
// the message is fixed word for word.
TEST(NoteTakerDocumentStoreVersion, JsonForm)
{
    EXPECT_EQ(QJsonDocument(Version::missing().toJson()).toJson(QJsonDocument::Compact), QByteArray(R"({"missing":{}})"));
    EXPECT_EQ(QJsonDocument(Version::digest("ab").toJson()).toJson(QJsonDocument::Compact),
              QByteArray(R"({"digest":{"_0":"ab"}})"));
    EXPECT_EQ(Version::fromJson(QJsonDocument::fromJson(R"({"digest":{"_0":"ab"},"x":1})").object()), Version::digest("ab"));
    for (const char *bad : {"{}", R"({"missing":{},"digest":{"_0":"ab"}})"}) {
        try {
            Version::fromJson(QJsonDocument::fromJson(bad).object());
            ADD_FAILURE() << bad;
        } catch (const NoteTakerDecodingError &e) {
            EXPECT_STREQ(e.what(), "Invalid number of keys found, expected one.");
        }
    }
}

// A second process replaces the note by rename in a tight loop while this one saves:
// every outside edit is either still there or is the ancestor of what the store
// wrote over it, and every refused save is reported as a conflict.
TEST(NoteTakerDocumentStoreRace, NoOutsideEditIsLostToASecondProcess)
{
    const QString dir = physicalTempDir(QStringLiteral("store-race"));
    const QString note = dir + "/note.md";
    const QString log = dir + "/outside.log";
    writeVaultFile(note, "initial\n");
    const int rounds = 1500;
    QProcess editor;
    editor.start(childProgram(), {"edit", note, QString::number(rounds), log});
    ASSERT_TRUE(editor.waitForStarted(30000)) << childProgram().toStdString();

    Store store;
    // Together with the editor's log this allows the order of writes to be rebuilt afterwards:
    // each successful save adds one link from its own digest to the one it replaced.
    QHash<QString, QString> parentOf; // digest of a text the store wrote -> digest it replaced
    QSet<QString> refused;
    int saves = 0, conflicts = 0;
    // Saves go on until the editor is done (and one has gone through, which on a
    // loaded machine may take until then).
    for (quint64 j = 1; editor.state() != QProcess::NotRunning || (saves == 0 && j < 100000); ++j) {
        Store::Snapshot seen;
        try {
            seen = store.loadNow(note);
        } catch (const std::exception &) {
            continue; // caught mid-rename by the outside editor: try again
        }
        // The counter makes every text different, and so its digest too. Repeated texts would
        // share a key in parentOf and break the chain.
        const QString text = QStringLiteral("store %1 parent %2\n").arg(j).arg(seen.version.digestText());
        try {
            // The counter also serves as the revision. It rises on rounds whose load failed as
            // well, which leaves gaps but never goes back.
            store.saveNow(request(note, text, j, seen.version));
            parentOf.insert(Store::digest(text.toUtf8()), seen.version.digestText());
            ++saves;
        } catch (const Store::SaveFailure &f) {
            ASSERT_FALSE(f.published);
            ASSERT_NE(f.underlyingAs<Store::Failure>(), nullptr) << f.what();
            EXPECT_EQ(f.underlyingAs<Store::Failure>()->kind(), StoreKind::externalChange);
            // Refused texts are remembered because the editor may have seen one for a moment
            // before it was swapped back out.
            refused.insert(Store::digest(text.toUtf8()));
            ++conflicts;
        } catch (const Store::Failure &f) {
            EXPECT_EQ(f.kind(), StoreKind::externalChange);
            refused.insert(Store::digest(text.toUtf8()));
            ++conflicts;
        } catch (const NoteTakerVaultFailure &f) {
            ADD_FAILURE() << "vault failure " << int(f.kind()) << " " << f.errorNumber();
        }
        // QProcess learns of the child's exit through events, so without this call the loop
        // condition could go on seeing a running editor.
        QCoreApplication::processEvents();
    }
    // The state is checked first because waitForFinished returns false for a process that has
    // already ended.
    ASSERT_TRUE(editor.state() == QProcess::NotRunning || editor.waitForFinished(120000));
    ASSERT_EQ(editor.exitCode(), 0) << editor.readAllStandardError().toStdString();

    const QList<QByteArray> lines = readAll(log).split('\n');
    QString previousWritten = Store::digest("initial\n");
    // Collects what the editor wrote before the walk starts, so that a digest in the log can be
    // told apart as an outside text. The size test skips the empty piece after the last newline.
    QSet<QString> written{previousWritten};
    for (const QByteArray &line : lines) {
        if (line.split(' ').size() == 2)
            written.insert(QString::fromLatin1(line.split(' ')[1]));
    }
    int checked = 0, transient = 0;
    for (const QByteArray &line : lines) {
        if (line.isEmpty())
            continue;
        const QList<QByteArray> parts = line.split(' ');
        ASSERT_EQ(parts.size(), 2);
        QString d = QString::fromLatin1(parts[0]);
        // Walk back through the store's saves: they must start from the outside edit
        // that was in place.
        int steps = 0;
        // Say the editor wrote A, the store saved S1 over A and S2 over S1, and the next log line
        // is S2 B. The walk goes from S2 to S1 to A, which equals previousWritten, so A was
        // replaced knowingly. The step limit stops the walk if the links ever formed a circle.
        while (parentOf.contains(d) && steps < 100000) {
            d = parentOf.value(d);
            ++steps;
        }
        // Two views are excused: a refused text, and an outside text other than the latest with no
        // store save on top of it. Any other digest must lead back to the latest outside edit.
        if (refused.contains(d) || (steps == 0 && written.contains(d) && d != previousWritten)) {
            ++transient; // seen while a refused save was being swapped back out
        } else {
            EXPECT_EQ(d, previousWritten) << "an outside edit was overwritten before round " << checked;
        }
        // Moves on after a transient view as well, because the editor's own write of that round
        // took place either way.
        previousWritten = QString::fromLatin1(parts[1]);
        ++checked;
    }
    EXPECT_EQ(checked, rounds);
    EXPECT_GT(saves, 0);
    // Without at least one conflict the two writers never collided, and the run would say nothing
    // about the race.
    EXPECT_GT(conflicts, 0);
    std::printf("race: %d store saves, %d conflicts reported, %d transient views\n", saves, conflicts, transient);
}

// A writer killed at random points of its saves: the note is always one whole version.
TEST(NoteTakerDocumentStoreCrash, SigkillLeavesTheOldOrTheNewVersion)
{
    const QString dir = physicalTempDir(QStringLiteral("store-crash"));
    const QString note = dir + "/note.md";
    // The number stands on the first and the last line, so a note with the head of one version and
    // the tail of another is caught when the two captures are compared.
    const QRegularExpression whole(QStringLiteral("^version (\\d+)\n[a-z]+\nend (\\d+)\n$"));
    int lastVersion = 0, kills = 0;
    for (int round = 0; round < 220; ++round) {
        QProcess child;
        child.start(childProgram(), {"save", note});
        ASSERT_TRUE(child.waitForStarted(30000));
        if (round == 0) { // one whole save first, however slow the machine
            ASSERT_TRUE(child.waitForReadyRead(60000));
        }
        // Waits between 5 and just under 155 milliseconds, so that the kills fall at different
        // points of the child's saves.
        QThread::usleep(5000 + QRandomGenerator::global()->bounded(150000));
        ::kill(pid_t(child.processId()), SIGKILL);
        // The note is read only after the child is gone, so nothing can write to it during the
        // checks.
        ASSERT_TRUE(child.waitForFinished(30000));
        ++kills;
        if (!QFileInfo::exists(note))
            continue; // killed before its first save
        const QString text = QString::fromUtf8(readAll(note));
        const auto match = whole.match(text);
        ASSERT_TRUE(match.hasMatch()) << "torn note after kill " << kills << ": " << text.left(40).toStdString();
        EXPECT_EQ(match.captured(1), match.captured(2));
        const int n = match.captured(1).toInt();
        // The filler length depends on the number, so a mix of versions also shows in the size.
        // For version 9, 9 % 7 is 2, which gives 202000 letters; with 10 characters before and 7
        // after, the note must have 202017.
        EXPECT_EQ(text.size(), QStringLiteral("version %1\n").arg(n).size() + 200000 + (n % 7) * 1000
                                   + QStringLiteral("\nend %1\n").arg(n).size());
        lastVersion = n;
    }
    EXPECT_GE(kills, 200);
    // Shows that the child did get saves through; otherwise each round could have skipped the
    // checks for want of a note.
    EXPECT_GT(lastVersion, 0);
}
