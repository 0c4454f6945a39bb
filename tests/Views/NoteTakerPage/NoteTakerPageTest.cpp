// The note-taker page offscreen over a real workspace: its branches, the editor's
// round trip into the note, the archive's copy guard, the post-meeting action table,
// and no QML warning on the way. Keeps a screenshot of the page with a meeting open.
#include "tests/Services/NoteTakerWorkspace/WorkspaceFixtures.h"

#include "Models/L10n.h"
#include "Services/NoteTaker/PostMeeting/NoteTakerPostMeetingCoordinator.h"
#include "Views/Common/WindowEnvironment.h"
#include "Views/NoteTaker/NoteTakerPageModel.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <gtest/gtest.h>
#include <mutex>

#if __has_include("Views/NoteTaker/NoteTakerAudioTransportActions.h")
#include "Views/NoteTaker/NoteTakerAudioTransportActions.h"
#define BRINTOVALE_HAS_TRANSPORT 1
#endif

using namespace brintovale;
using namespace brintovale::test;
using namespace brintovale::test::workspace;

namespace {

// Every warning Qt reports while the page is up (QML errors and binding warnings).
struct Warnings {
    static inline std::mutex lock;
    static inline QStringList seen;
    QtMessageHandler previous = qInstallMessageHandler(&Warnings::record);
    ~Warnings() { qInstallMessageHandler(previous); }
    static void record(QtMsgType type, const QMessageLogContext &, const QString &text)
    {
        if (type == QtDebugMsg || type == QtInfoMsg)
            return;
        std::lock_guard l(lock);
        seen << text;
    }
    static QStringList take()
    {
        std::lock_guard l(lock);
        return std::exchange(seen, {});
    }
};

struct Page {
    NoteTakerPageModel model;
    QQuickView view;
    QStringList folders; // folders the page asked to open

    explicit Page(NoteTakerWorkspace &ws) : model(&ws)
    {
        model.setFolderOpener([this](const QString &f) { folders << f; });
        WindowEnvironment::install(*view.engine());
#ifdef BRINTOVALE_HAS_TRANSPORT
        NoteTakerAudioTransportActions::install(*view.engine());
#endif
        view.setResizeMode(QQuickView::SizeRootObjectToView);
        view.setInitialProperties({{QStringLiteral("vm"), QVariant::fromValue<QObject *>(&model)}});
        view.setSource(NoteTakerPageModel::pageSource());
        view.resize(1000, 660);
        view.show();
        spin([this] { return view.status() != QQuickView::Loading; });
        drainEvents();
    }
    // Searched through the item tree: split views and scroll views move their content
    // under items of their own.
    static QQuickItem *search(QQuickItem *item, const QString &name)
    {
        if (!item)
            return nullptr;
        if (item->objectName() == name)
            return item;
        for (QQuickItem *child : item->childItems())
            if (QQuickItem *found = search(child, name))
                return found;
        return nullptr;
    }
    QQuickItem *find(const char *name) const { return search(view.rootObject(), QString::fromLatin1(name)); }
    bool shows(const char *name) const
    {
        QQuickItem *item = find(name);
        return item && item->isVisible();
    }
};

} // namespace

TEST(NoteTakerPage, BranchesEditorAndArchiveWithoutQmlWarnings)
{
    Warnings warnings;
    Accounts s;
    s.signedIn = s.a;
    const auto call = s.recorded(s.a, QStringLiteral("产品评审 Product review"), 1);
    writeFile(call.transcriptURL, "[0.000–2.500] microphone [microphone:spk_0]: 大家好，我们开始吧。\n"
                                  "[2.800–5.100] system [system:spk_0]: Thanks, the build is green.\n");
    writeFile(call.noteURL, "决定：周五发布。\n");
    const auto note = s.meeting(s.a, QStringLiteral("Weekly sync"), QStringLiteral("draft"), 2);

    Page page(s.ws());
    ASSERT_EQ(page.view.status(), QQuickView::Ready) << Warnings::take().join(u'\n').toStdString();
    // Nothing loaded yet: no rows, new note disabled, the select-or-create text.
    EXPECT_EQ(page.model.branch(), QStringLiteral("empty"));
    EXPECT_TRUE(page.shows("noteTaker.empty"));
    EXPECT_FALSE(page.find("noteTaker.newNote")->isEnabled());

    ASSERT_FALSE(s.load(s.a));
    drainEvents();
    EXPECT_TRUE(page.find("noteTaker.newNote")->isEnabled());
    EXPECT_EQ(page.model.items().size(), 2);

    // The note: typing in the editor reaches the note's body, its header kept.
    s.select(note.relativePath);
    drainEvents();
    ASSERT_EQ(page.model.branch(), QStringLiteral("editor"));
    QQuickItem *editor = page.find("manualNote.editor");
    ASSERT_TRUE(editor);
    editor->setProperty("text", QStringLiteral("Agenda\n- ship on Friday"));
    drainEvents();
    EXPECT_EQ(s.ws().notes(), QStringLiteral("Agenda\n- ship on Friday"));
    ASSERT_FALSE(finish(s.ws().flushForClose()));
    const QByteArray saved = readFile(note.noteURL);
    EXPECT_TRUE(saved.startsWith("---\n"));
    EXPECT_TRUE(saved.endsWith("\n---\nAgenda\n- ship on Friday")) << saved.toStdString();
    drainEvents();
    EXPECT_EQ(page.find("noteTaker.saveLabel")->property("text").toString(), QStringLiteral("已保存"));
    EXPECT_FALSE(page.shows("noteTaker.retrySave"));

    // The archive: its texts, and a copy only while the same archive is shown.
    s.select(call.relativePath);
    drainEvents();
    ASSERT_EQ(page.model.branch(), QStringLiteral("archive"));
    EXPECT_TRUE(page.find("archive.transcript")->property("text").toString().contains(QStringLiteral("大家好")));
    EXPECT_EQ(page.find("archive.notes")->property("text").toString(), QStringLiteral("决定：周五发布。\n"));
    page.model.copyArchivedText(call.relativePath, true);
    EXPECT_TRUE(QGuiApplication::clipboard()->text().contains(QStringLiteral("build is green")));
    QGuiApplication::clipboard()->setText(QStringLiteral("kept"));
    s.select(note.relativePath);
    page.model.copyArchivedText(call.relativePath, false);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("kept"));

    // The recovery-folder button opens the selected meeting's folder.
    s.select(call.relativePath);
    spin([&] { return !s.ws().isLoadingPlayback(); });
    drainEvents();
    EXPECT_GT(s.ws().playbackDuration(), 0);
    ASSERT_TRUE(page.shows("noteTaker.recoveryFolder"));
    page.model.openRecoveryFolder();
    EXPECT_EQ(page.folders, QStringList{call.folderURL});

    const QString out = qEnvironmentVariable("BRINTOVALE_SCREENSHOT_DIR", makeTempDir(QStringLiteral("shots")));
    EXPECT_TRUE(page.view.grabWindow().save(out + QStringLiteral("/note-taker-page-with-meeting.png")));

    // Signed out: the page shows nothing of the vault, but the message stays.
    s.signedIn.reset();
    s.ws().accountMayHaveChanged();
    drainEvents();
    EXPECT_EQ(page.model.items().size(), 0);
    EXPECT_EQ(page.model.branch(), QStringLiteral("empty"));
    EXPECT_FALSE(page.find("noteTaker.newNote")->isEnabled());

    const QStringList seen = Warnings::take();
    EXPECT_TRUE(seen.isEmpty()) << seen.join(u'\n').toStdString();
}

TEST(NoteTakerPage, PostMeetingActionFollowsTheRecord)
{
    using Phase = NoteTakerPostMeetingCoordinator::Phase;
    using Action = NoteTakerPageModel::Action;
    using Publication = NoteTakerPostMeetingCoordinator::DraftPublication;
    const NoteTakerPublicationReceipt receipt{QStringLiteral("transcript.md"), 1, QString(64, u'a'), QString(64, u'b')};
    struct Case {
        const char *name;
        Phase phase;
        bool applied;
        std::optional<QString> error;
        std::optional<Publication> publication;
        Action action;
        const char *prepareLabel;
    };
    Publication withTakeover;
    withTakeover.semanticTakeover = receipt;
    Publication withReceipt;
    withReceipt.semanticReceipt = receipt;
    const Case cases[] = {
        {"waiting", Phase::awaitingTranscription, false, {}, {}, Action::start, "准备校对"},
        {"draft applied", Phase::correcting, true, {}, Publication{}, Action::prepareCorrection, "准备校对"},
        {"applied, preparation failed", Phase::correcting, true, QStringLiteral("x"), Publication{},
         Action::prepareCorrection, "重试准备校对"},
        {"applied, takeover to resume", Phase::correcting, true, {}, withTakeover, Action::prepareCorrection,
         "重试准备校对"},
        {"applied with a semantic receipt", Phase::correcting, true, {}, withReceipt, Action::none, "准备校对"},
        {"completed", Phase::completed, false, {}, {}, Action::none, "准备校对"},
        {"failed", Phase::failed, false, QStringLiteral("job failed"), {}, Action::retry, "重试准备校对"},
        {"cancelled", Phase::cancelled, false, {}, {}, Action::retry, "准备校对"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        NoteTakerPostMeetingCoordinator::Record record;
        record.phase = c.phase;
        record.applied = c.applied;
        record.error = c.error;
        record.draftPublication = c.publication;
        EXPECT_EQ(NoteTakerPageModel::action(false, record), c.action);
        // A step in progress offers its cancellation, whatever the record says.
        EXPECT_EQ(NoteTakerPageModel::action(true, record), Action::cancel);
        EXPECT_EQ(NoteTakerPageModel::prepareLabelKey(record), QString::fromUtf8(c.prepareLabel));
    }
}

TEST(NoteTakerPage, AnOutsideEditOffersAReloadInsteadOfARetryThatCannotSucceed)
{
    Warnings warnings;
    Accounts s;
    s.signedIn = s.a;
    const auto note = s.meeting(s.a, QStringLiteral("Weekly sync"), QStringLiteral("draft"), 2);
    Page page(s.ws());
    ASSERT_FALSE(s.load(s.a));
    s.select(note.relativePath);
    drainEvents();
    // The file changes on disk after the note was read and before the typing
    // is saved (written first: a save that had already gone out before the
    // outside write would have nothing left to refuse).
    const QByteArray header = readFile(note.noteURL);
    writeFile(note.noteURL, header + "theirs");
    page.find("manualNote.editor")->setProperty("text", QStringLiteral("mine"));
    drainEvents();
    EXPECT_TRUE(finish(s.ws().flushForClose()));
    drainEvents();
    const QString text = QStringLiteral("文件已被外部编辑；未覆盖新内容，请重新载入后重试。");
    EXPECT_EQ(page.model.documentError(), text);
    EXPECT_EQ(page.model.errorMessage(), text);
    EXPECT_TRUE(page.model.canReload());
    EXPECT_TRUE(page.shows("noteTaker.reload"));
    EXPECT_FALSE(page.shows("noteTaker.retrySave"));
    const QString saved = L10n::language();
    L10n::setLanguage(QStringLiteral("en"));
    EXPECT_EQ(page.model.documentError(),
              QStringLiteral("The file was edited elsewhere; the newer content was not overwritten. Reload and try again."));
    EXPECT_EQ(NoteTakerWorkspace::Failure(NoteTakerWorkspace::FailureKind::busy).errorDescription(),
              QStringLiteral("Notes are still busy with the previous action; try again in a moment."));
    L10n::setLanguage(saved);
    const auto out = qEnvironmentVariable("BRINTOVALE_SCREENSHOT_DIR", makeTempDir(QStringLiteral("shots")));
    EXPECT_TRUE(page.view.grabWindow().save(out + QStringLiteral("/note-taker-page-external-change.png")));

    // The reload shows the note as it is on disk and names where the unsaved text went.
    page.model.reload();
    spin([&] { return !s.ws().isBusy() && s.ws().document(); });
    drainEvents();
    EXPECT_EQ(s.ws().notes(), QStringLiteral("theirs"));
    EXPECT_FALSE(page.model.canReload());
    // Nothing is failing now: a notice, with no error line and no retry button.
    EXPECT_TRUE(page.model.notice().startsWith(QStringLiteral("笔记已重新载入；未保存的文字已另存到 ")))
        << page.model.notice().toStdString();
    EXPECT_TRUE(page.model.errorMessage().isEmpty()) << page.model.errorMessage().toStdString();
    EXPECT_TRUE(page.shows("noteTaker.notice"));
    EXPECT_FALSE(page.shows("noteTaker.retrySave"));
    EXPECT_FALSE(page.shows("noteTaker.retryAll"));
    EXPECT_FALSE(finish(s.ws().flushForClose())) << "the reloaded note closes";
    const QStringList seen = Warnings::take();
    EXPECT_TRUE(seen.isEmpty()) << seen.join(u'\n').toStdString();
}
