// Listing, opening, creating and editing meetings through the runtime on a fixture vault.
#include "RuntimeFixtures.h"

#include <QRegularExpression>
#include <gtest/gtest.h>

using namespace brintovale;
using namespace brintovale::test;
using namespace brintovale::test::runtime;

namespace {

const QString readOnlyText = QStringLiteral("此归档在当前版本中只读；请打开原文件夹查看完整材料。");

struct Fixture {
    QString root = makeTempDir(QStringLiteral("runtime-vault"));
    std::vector<NoteTakerIOOperation> seen;
    std::mutex seenLock;
    NoteTakerRuntime runtime{root, std::nullopt, {}, [this](NoteTakerIOOperation op) {
                                 std::lock_guard lock(seenLock);
                                 seen.push_back(op);
                             }};

    void activate() { finish(runtime.loadForActivation()); }
    const NoteTakerRuntime::Item *item(const QString &path) const
    {
        for (const auto &i : runtime.items())
            if (i.id() == path)
                return &i;
        return nullptr;
    }
};

} // namespace

TEST(NoteTakerRuntimeItems, ActivationListsEditableNotesAndArchivesWithTheirRowTexts)
{
    Fixture f;
    f.activate();
    EXPECT_TRUE(f.runtime.items().empty());
    EXPECT_TRUE(f.runtime.globalIssues().isEmpty());

    const auto note = makeMeeting(f.root, QStringLiteral("Plan"), QStringLiteral("draft"), 1);
    const auto recorded = makeMeeting(f.root, QStringLiteral("Call"), QStringLiteral("stopped"), 2);
    const auto touched = makeMeeting(f.root, QStringLiteral("Touched"), QStringLiteral("draft"), 3);
    writeFile(touched.folderURL + QStringLiteral("/.DS_Store"), "x");
    f.activate();

    ASSERT_EQ(f.runtime.items().size(), 3u);
    // Newest folder first.
    EXPECT_EQ(f.runtime.items()[0].id(), touched.relativePath);
    EXPECT_EQ(f.runtime.items()[2].id(), note.relativePath);
    EXPECT_TRUE(f.item(note.relativePath)->canEdit);
    EXPECT_FALSE(f.item(note.relativePath)->issue);
    EXPECT_FALSE(f.item(recorded.relativePath)->canEdit);
    EXPECT_EQ(f.item(recorded.relativePath)->issue, readOnlyText);
    EXPECT_FALSE(f.item(touched.relativePath)->canEdit);

    // A meeting that cannot be classified is listed with why, and the scan goes on.
    writeFile(note.transcriptURL, QByteArray(8000001, 'x'));
    f.activate();
    ASSERT_EQ(f.runtime.items().size(), 3u);
    EXPECT_FALSE(f.item(note.relativePath)->canEdit);
    EXPECT_EQ(f.item(note.relativePath)->issue, QStringLiteral("文件已被外部编辑；未覆盖新内容，请重新载入后重试。"));
}

// A note whose file was deleted outside before any listing is listed, as missing,
// under the title its folder gives (its recording state's "Standup", not its folder's
// "standup"); its line names that title and the missing file, once, without the
// folder's path inside the vault, on its own page only.
TEST(NoteTakerRuntimeItems, ANoteWhoseFileWasDeletedOutsideIsListedAsMissingUnderItsTitle)
{
    Fixture f;
    const auto gone = makeMeeting(f.root, QStringLiteral("Standup"), QStringLiteral("draft"), 1);
    const auto kept = makeMeeting(f.root, QStringLiteral("Kept"), QStringLiteral("draft"), 2);
    ASSERT_TRUE(QFile::remove(gone.noteURL));
    f.activate();
    f.activate(); // a second scan (a restart, a page change) says it no more often
    ASSERT_TRUE(f.item(gone.relativePath)) << "the note left the list";
    EXPECT_TRUE(f.item(gone.relativePath)->missing);
    EXPECT_EQ(f.item(gone.relativePath)->meeting.title, QStringLiteral("Standup"));
    EXPECT_TRUE(f.runtime.globalIssues().isEmpty()) << f.runtime.globalIssues().join(u'\n').toStdString();
    finish(f.runtime.open(gone.relativePath));
    ASSERT_EQ(f.runtime.globalIssues().size(), 1) << f.runtime.globalIssues().join(u'\n').toStdString();
    const QString line = f.runtime.globalIssues().constFirst();
    EXPECT_EQ(line, QStringLiteral("笔记“Standup”：笔记文件 note.md 不存在（已被删除或移走）。"));
    EXPECT_FALSE(line.contains(QStringLiteral("raw/"))) << line.toStdString();
    finish(f.runtime.open(kept.relativePath));
    EXPECT_TRUE(f.runtime.globalIssues().isEmpty()) << f.runtime.globalIssues().join(u'\n').toStdString();
}

// A note the list showed whose file then went stays listed, as missing, under the
// title the list showed ("Weekly Sync", not its folder's "weekly-sync"), on every later
// scan too; its line is on its own page only, not on another note's.
TEST(NoteTakerRuntimeItems, ANoteWhoseFileWentStaysListedWithItsLineOnItsOwnPage)
{
    Fixture f;
    const auto gone = makeMeeting(f.root, QStringLiteral("Weekly Sync"), QStringLiteral("draft"), 1);
    const auto kept = makeMeeting(f.root, QStringLiteral("Kept"), QStringLiteral("draft"), 2);
    f.activate();
    ASSERT_EQ(f.item(gone.relativePath)->meeting.title, QStringLiteral("Weekly Sync"));
    ASSERT_TRUE(QFile::remove(gone.noteURL));
    f.activate();
    f.activate();
    const QString line = QStringLiteral("笔记“Weekly Sync”：笔记文件 note.md 不存在（已被删除或移走）。");
    ASSERT_TRUE(f.item(gone.relativePath)) << "the missing note left the list";
    EXPECT_TRUE(f.item(gone.relativePath)->missing);
    EXPECT_FALSE(f.item(gone.relativePath)->canEdit);
    EXPECT_EQ(f.item(gone.relativePath)->meeting.title, QStringLiteral("Weekly Sync"));
    EXPECT_TRUE(f.runtime.globalIssues().isEmpty()) << f.runtime.globalIssues().join(u'\n').toStdString();

    finish(f.runtime.open(gone.relativePath));
    EXPECT_EQ(f.runtime.globalIssues(), QStringList{line});
    finish(f.runtime.open(kept.relativePath));
    EXPECT_TRUE(f.runtime.globalIssues().isEmpty()) << f.runtime.globalIssues().join(u'\n').toStdString();

    // Its file back, it is a note again.
    writeFile(gone.noteURL, "---\ntitle: Weekly Sync\n---\nback");
    f.activate();
    ASSERT_TRUE(f.item(gone.relativePath));
    EXPECT_FALSE(f.item(gone.relativePath)->missing);
}

TEST(NoteTakerRuntimeItems, OpeningAnUnlistedPathIsRefusedEvenWhenTheFolderExists)
{
    Fixture f;
    f.activate();
    const auto later = makeMeeting(f.root, QStringLiteral("Later"), QStringLiteral("draft"));
    const auto error = failure(f.runtime.open(later.relativePath));
    EXPECT_TRUE(isRuntimeFailure(error, NoteTakerRuntimeFailureKind::unavailable));
    EXPECT_FALSE(f.runtime.opened());
    EXPECT_FALSE(f.runtime.document(later.relativePath));
}

TEST(NoteTakerRuntimeItems, TheEditorChangesTheBodyAndTheStoredHeaderIsWrittenBack)
{
    Fixture f;
    const auto a = makeMeeting(f.root, QStringLiteral("Alpha"), QStringLiteral("draft"), 1);
    const auto b = makeMeeting(f.root, QStringLiteral("Beta"), QStringLiteral("draft"), 2);
    const auto archive = makeMeeting(f.root, QStringLiteral("Gamma"), QStringLiteral("stopped"), 3);
    f.activate();
    EXPECT_FALSE(f.runtime.hasPendingSave());
    finish(f.runtime.flushAll()); // nothing open: returns at once
    finish(f.runtime.retryAll());

    finish(f.runtime.open(a.relativePath));
    auto *session = f.runtime.document(a.relativePath);
    ASSERT_TRUE(session);
    const QString header = QString::fromUtf8(readFile(a.noteURL));
    ASSERT_TRUE(header.startsWith(QStringLiteral("---\n")));
    EXPECT_EQ(f.runtime.notes(a.relativePath), QString());

    f.runtime.updateNotes(a.relativePath, QStringLiteral("Agenda\n- ship"));
    EXPECT_EQ(f.runtime.notes(a.relativePath), QStringLiteral("Agenda\n- ship"));
    EXPECT_EQ(session->text(), header + QStringLiteral("Agenda\n- ship"));
    finish(f.runtime.flushAll());
    EXPECT_EQ(QString::fromUtf8(readFile(a.noteURL)), header + QStringLiteral("Agenda\n- ship"));
    EXPECT_FALSE(f.runtime.hasPendingSave());

    // Only the opened editable note takes edits.
    EXPECT_THROW(f.runtime.updateNotes(b.relativePath, QStringLiteral("x")), NoteTakerRuntimeFailure);
    finish(f.runtime.open(archive.relativePath));
    EXPECT_THROW(f.runtime.updateNotes(archive.relativePath, QStringLiteral("x")), NoteTakerRuntimeFailure);
    EXPECT_EQ(f.runtime.notes(archive.relativePath), QString());
    ASSERT_TRUE(f.runtime.archivedText(archive.relativePath));
    EXPECT_FALSE(f.runtime.document(a.relativePath));

    // Back to the note: the same session, still holding its text.
    finish(f.runtime.open(a.relativePath));
    EXPECT_EQ(f.runtime.document(a.relativePath), session);
}

TEST(NoteTakerRuntimeItems, ANoteWithoutAClosedHeaderIsEditedWhole)
{
    Fixture f;
    const auto m = makeMeeting(f.root, QStringLiteral("Raw"), QStringLiteral("draft"));
    // Both delimiter lines back to back: the closing one is searched from the fifth
    // character on, so there is no header.
    writeFile(m.noteURL, "---\n---\nbody");
    f.activate();
    finish(f.runtime.open(m.relativePath));
    EXPECT_EQ(f.runtime.notes(m.relativePath), QStringLiteral("---\n---\nbody"));
    f.runtime.updateNotes(m.relativePath, QStringLiteral("whole"));
    finish(f.runtime.flushAll());
    EXPECT_EQ(readFile(m.noteURL), QByteArray("whole"));
}

TEST(NoteTakerRuntimeItems, FrontMatterIsTheBlockUpToTheFirstClosingLineFromTheFifthCharacter)
{
    struct Case {
        const char *text;
        const char *header;
    } cases[] = {
        {"---\ntitle: a\n---\nbody", "---\ntitle: a\n---\n"},
        {"---\ntitle: a\nbody", ""},                      // never closed
        {"---\n---\nbody", ""},                           // empty block: not found from offset 4
        {"---\n---\nx\n---\nbody", "---\n---\nx\n---\n"}, // ... so it runs to the next marker line
        {"---\r\ntitle: a\r\n---\r\nbody", ""},
        {"title: a\n---\nbody", ""},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(NoteTakerVaultIO::frontMatterLength(QString::fromUtf8(c.text)), qsizetype(qstrlen(c.header))) << c.text;
}

TEST(NoteTakerRuntimeItems, ReopeningANoteTheVaultNowCallsReadOnlyFlushesItsEditAndShowsTheArchive)
{
    Fixture f;
    const auto m = makeMeeting(f.root, QStringLiteral("Drift"), QStringLiteral("draft"));
    f.activate();
    finish(f.runtime.open(m.relativePath));
    f.runtime.updateNotes(m.relativePath, QStringLiteral("typed before the change"));
    // Something else adds material to the meeting.
    writeFile(m.folderURL + QStringLiteral("/extra.txt"), "x");
    finish(f.runtime.open(m.relativePath));
    ASSERT_TRUE(f.runtime.opened());
    EXPECT_EQ(f.runtime.opened()->kind, NoteTakerRuntime::Opened::Kind::archive);
    EXPECT_EQ(f.runtime.archivedText(m.relativePath)->notes, QStringLiteral("typed before the change"));
    EXPECT_TRUE(readFile(m.noteURL).endsWith("typed before the change"));
    EXPECT_FALSE(f.item(m.relativePath)->canEdit);
    EXPECT_EQ(f.item(m.relativePath)->issue, readOnlyText);

    // Once it is a pristine note again a fresh session loads the file.
    QFile::remove(m.folderURL + QStringLiteral("/extra.txt"));
    finish(f.runtime.open(m.relativePath));
    ASSERT_TRUE(f.runtime.document(m.relativePath));
    EXPECT_EQ(f.runtime.notes(m.relativePath), QStringLiteral("typed before the change"));
}

TEST(NoteTakerRuntimeItems, ANewNoteIsNamedListedFirstAndOpened)
{
    Fixture f;
    makeMeeting(f.root, QStringLiteral("Old"), QStringLiteral("draft"));
    f.activate();
    const QString path = finish(f.runtime.createScheduledMeeting(std::nullopt, QDateTime(QDate(2026, 12, 16), QTime(8, 0))));
    ASSERT_EQ(f.runtime.items().size(), 2u);
    EXPECT_EQ(f.runtime.items().front().id(), path);
    EXPECT_TRUE(f.runtime.items().front().canEdit);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^新笔记 [0-9A-F]{6}$"))
                    .match(f.runtime.items().front().meeting.title)
                    .hasMatch())
        << f.runtime.items().front().meeting.title.toStdString();
    ASSERT_TRUE(f.runtime.document(path));
    EXPECT_EQ(f.runtime.opened()->path, path);
    // What the vault now lists agrees: a pristine draft.
    f.activate();
    EXPECT_TRUE(f.item(path)->canEdit);

    // A given title is used as it is; a folder that already exists fails and adds no row.
    const auto at = QDateTime(QDate(2026, 12, 16), QTime(9, 0));
    finish(f.runtime.createScheduledMeeting(QStringLiteral("Standup"), at));
    EXPECT_EQ(f.runtime.items().front().meeting.title, QStringLiteral("Standup"));
    const auto again = failure([&]() -> QCoro::Task<> {
        auto creating = f.runtime.createScheduledMeeting(QStringLiteral("Standup"), at);
        co_await std::move(creating);
    }());
    EXPECT_TRUE(again);
    EXPECT_EQ(f.runtime.items().size(), 3u);
    EXPECT_FALSE(f.runtime.opened());
}

TEST(NoteTakerRuntimeItems, EveryReaderOperationReportsItsKindFirst)
{
    Fixture f;
    const auto note = makeMeeting(f.root, QStringLiteral("Note"), QStringLiteral("draft"), 1);
    const auto call = makeRecordedMeeting(f.root, QStringLiteral("Call"), 2);
    f.activate();
    finish(f.runtime.open(note.relativePath));
    finish(f.runtime.open(call.relativePath));
    finish(f.runtime.createScheduledMeeting(QStringLiteral("New"), QDateTime(QDate(2026, 12, 16), QTime(8, 0))));
    auto io = f.runtime.io();
    finish([&]() -> QCoro::Task<> {
        auto listing = io->run<std::vector<MeetingAudioPlaybackDescriptor>>(
            [p = call.relativePath](NoteTakerVaultIO &r) { return r.playbackInventory(p); });
        const auto fragments = co_await listing;
        EXPECT_EQ(fragments.size(), 2u);
    }());
    using Op = NoteTakerIOOperation;
    // The archive is opened, then read (which opens it again). The new note's folder is
    // made off the reader, beside its later work.
    const std::vector<Op> expected{Op::scan, Op::open, Op::open, Op::open, Op::create, Op::playback};
    ASSERT_TRUE(spinUntil([&] {
        std::lock_guard lock(f.seenLock);
        return std::count(f.seen.begin(), f.seen.end(), Op::make) == 1;
    }));
    std::lock_guard lock(f.seenLock);
    std::vector<Op> reader = f.seen;
    std::erase(reader, Op::make);
    EXPECT_EQ(reader, expected);
}

TEST(NoteTakerRuntimeItems, TheRecoveryFolderIsTheFailedNotesStagedCopyElseTheSelectionElseTheVault)
{
    Fixture f;
    const auto m = makeMeeting(f.root, QStringLiteral("Keep"), QStringLiteral("draft"));
    f.activate();
    const QString vault = f.runtime.recoveryFolder(std::nullopt);
    EXPECT_EQ(vault, QFileInfo(f.root).canonicalFilePath());
    EXPECT_EQ(f.runtime.recoveryFolder(QStringLiteral("raw/meetings/unknown")), vault);
    EXPECT_EQ(f.runtime.recoveryFolder(m.relativePath), m.folderURL);

    finish(f.runtime.open(m.relativePath));
    writeFile(m.noteURL, "edited elsewhere");
    f.runtime.updateNotes(m.relativePath, QStringLiteral("mine"));
    EXPECT_TRUE(failure(f.runtime.flushAll()));
    EXPECT_TRUE(f.runtime.hasPendingSave());
    const QString folder = f.runtime.recoveryFolder(std::nullopt);
    EXPECT_TRUE(folder.startsWith(m.folderURL + QStringLiteral("/.note-save-"))
                || folder == m.folderURL)
        << folder.toStdString();
    EXPECT_EQ(readFile(m.noteURL), QByteArray("edited elsewhere"));
    // A retry meets the same outside edit and still keeps it.
    EXPECT_TRUE(failure(f.runtime.retryAll()));
    EXPECT_EQ(readFile(m.noteURL), QByteArray("edited elsewhere"));
}

TEST(NoteTakerRuntimeItems, AnOutsideEditReadsInTheVaultsWordsAndAReloadKeepsTheUnsavedText)
{
    Fixture f;
    const auto m = makeMeeting(f.root, QStringLiteral("Keep"), QStringLiteral("draft"));
    f.activate();
    finish(f.runtime.open(m.relativePath));
    const QString header = QString::fromUtf8(readFile(m.noteURL));
    writeFile(m.noteURL, (header + QStringLiteral("theirs")).toUtf8());
    f.runtime.updateNotes(m.relativePath, QStringLiteral("mine"));
    EXPECT_TRUE(failure(f.runtime.flushAll()));
    const QString text = QStringLiteral("文件已被外部编辑；未覆盖新内容，请重新载入后重试。");
    EXPECT_EQ(f.runtime.message(), text);
    EXPECT_EQ(f.runtime.closeBlocker(), QStringLiteral("笔记未能保存：") + text);

    // The reload reads the note from disk; what could not be saved is in the vault's
    // recovery folder, outside every meeting folder.
    const QString rescued = finish(f.runtime.reloadNote(m.relativePath));
    ASSERT_FALSE(rescued.isEmpty());
    EXPECT_TRUE(rescued.startsWith(f.runtime.rescueFolder() + u'/')) << rescued.toStdString();
    EXPECT_FALSE(rescued.startsWith(m.folderURL));
    EXPECT_EQ(QString::fromUtf8(readFile(rescued)), header + QStringLiteral("mine"));
    EXPECT_EQ(f.runtime.notes(m.relativePath), QStringLiteral("theirs"));
    EXPECT_FALSE(f.runtime.hasPendingSave());
    EXPECT_TRUE(f.runtime.message().isEmpty()) << f.runtime.message().toStdString();
    f.runtime.updateNotes(m.relativePath, QStringLiteral("theirs and mine"));
    finish(f.runtime.flushAll());
    EXPECT_EQ(QString::fromUtf8(readFile(m.noteURL)), header + QStringLiteral("theirs and mine"));
    EXPECT_TRUE(f.runtime.rescueUnsavedNotes().isEmpty()) << "nothing unsaved is left";

    // The same folder takes what a quit that cannot wait finds unsaved; the note stays editable.
    writeFile(m.noteURL, (header + QStringLiteral("theirs again")).toUtf8());
    f.runtime.updateNotes(m.relativePath, QStringLiteral("last words"));
    EXPECT_TRUE(failure(f.runtime.flushAll()));
    const QStringList files = f.runtime.rescueUnsavedNotes();
    ASSERT_EQ(files.size(), 1);
    EXPECT_NE(files[0], rescued);
    EXPECT_EQ(QString::fromUtf8(readFile(files[0])), header + QStringLiteral("last words"));
    f.activate();
    ASSERT_TRUE(f.runtime.items().front().canEdit);
}

TEST(NoteTakerRuntimeItems, WhatEditorsAndFileManagersLeaveBesideANoteKeepsItEditable)
{
    Fixture f;
    const auto m = makeMeeting(f.root, QStringLiteral("Keep"), QStringLiteral("draft"));
    struct Case {
        const char *name;
        QString file;
    };
    const std::vector<Case> artefacts{
        {"editor backup", m.folderURL + QStringLiteral("/note.md~")},
        {"vim swap", m.folderURL + QStringLiteral("/.note.md.swp")},
        {"vim second swap", m.folderURL + QStringLiteral("/.note.md.swo")},
        {"emacs auto-save", m.folderURL + QStringLiteral("/#note.md#")},
        {"KDE folder settings", m.folderURL + QStringLiteral("/.directory")},
        {"folder settings in audio", m.folderURL + QStringLiteral("/audio/.directory")},
        {"backup in raw-asr", m.rawASRDirectoryURL + QStringLiteral("/x~")},
    };
    for (const Case &c : artefacts) {
        SCOPED_TRACE(c.name);
        writeFile(c.file, "x");
        f.activate();
        ASSERT_EQ(f.runtime.items().size(), 1u);
        EXPECT_TRUE(f.runtime.items().front().canEdit);
        QFile::remove(c.file);
    }
    // Anything else still makes the note read-only, an artefact's name on a folder too.
    for (const QString &other : {QString(m.folderURL + QStringLiteral("/notes.txt")),
                                 QString(m.folderURL + QStringLiteral("/.hidden-thing"))}) {
        writeFile(other, "x");
        f.activate();
        EXPECT_FALSE(f.runtime.items().front().canEdit) << other.toStdString();
        QFile::remove(other);
    }
    QDir().mkpath(m.folderURL + QStringLiteral("/dir~"));
    f.activate();
    EXPECT_FALSE(f.runtime.items().front().canEdit);
}

// One note's conflict neither stops nor shows on another note's retry: with note A
// refused for an outside edit, note B (its file deleted outside) is written back by
// B's own retry, and A keeps its failure for its own page.
TEST(NoteTakerRuntimeItems, ARetryForOneNoteWorksWhateverAnotherNotesStateIs)
{
    Fixture f;
    const auto a = makeMeeting(f.root, QStringLiteral("Alpha"), QStringLiteral("draft"), 1);
    const auto b = makeMeeting(f.root, QStringLiteral("Beta"), QStringLiteral("draft"), 2);
    f.activate();
    finish(f.runtime.open(a.relativePath));
    writeFile(a.noteURL, "edited elsewhere");
    f.runtime.updateNotes(a.relativePath, QStringLiteral("mine"));
    EXPECT_TRUE(failure(f.runtime.flushAll()));
    // Only the open note's session is handed out; A's stays in the runtime.
    const QPointer<NoteTakerDocumentSession> sessionA = f.runtime.document(a.relativePath);
    ASSERT_TRUE(sessionA && sessionA->error());

    finish(f.runtime.open(b.relativePath));
    f.runtime.updateNotes(b.relativePath, QStringLiteral("Beta's text"));
    finish(f.runtime.document(b.relativePath)->flush());
    const QByteArray saved = readFile(b.noteURL);
    ASSERT_TRUE(saved.endsWith("Beta's text"));
    ASSERT_TRUE(QFile::remove(b.noteURL));
    ASSERT_TRUE(spinUntil([&] { return f.runtime.document(b.relativePath)->error() != nullptr; }))
        << "the deletion never reached B's session";

    for (int press = 0; press < 3; ++press) {
        EXPECT_FALSE(failure(f.runtime.retryAll(b.relativePath))) << press;
        EXPECT_EQ(readFile(b.noteURL), saved) << press;
        EXPECT_FALSE(f.runtime.document(b.relativePath)->error()) << press;
        ASSERT_TRUE(sessionA);
        EXPECT_TRUE(sessionA->error()) << "A's conflict is A's";
        EXPECT_EQ(readFile(a.noteURL), QByteArray("edited elsewhere"));
        ASSERT_TRUE(QFile::remove(b.noteURL));
        ASSERT_TRUE(spinUntil([&] { return f.runtime.document(b.relativePath)->error() != nullptr; }));
    }
    // A's own retry still says why it cannot save.
    finish(f.runtime.open(a.relativePath));
    EXPECT_TRUE(failure(f.runtime.retryAll(a.relativePath)));
}
