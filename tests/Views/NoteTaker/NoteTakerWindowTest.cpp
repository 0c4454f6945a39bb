/*
 * Tests the note-taker runtime and its window on real files in a temporary vault. Edits go into
 * the runtime, which saves them to the note's file, and closing the window depends on that save. A
 * failed save must keep the window open and leave both versions of the text intact. The last test
 * loads the page with a recorded meeting, reads its items and saves a picture of it.
 */
#include "Services/NoteTaker/Runtime/NoteTakerRuntime.h"
#include "Services/NoteTaker/Vault/NoteTakerVault.h"
#include "Views/NoteTaker/NoteTakerWindow.h"
#include "tests/Services/NoteTakerRuntime/RuntimeFixtures.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QQuickItem>
#include <QQuickWidget>
#include <QSignalSpy>
#include <QUrl>
#include <gtest/gtest.h>

using namespace brintovale;
using namespace brintovale::test;

namespace {

// A file that can't be opened reads as empty bytes, the same as an empty file.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeAll(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(bytes);
}

// The root must stay declared before the runtime: members are initialised in this order, and the
// runtime is built from the root.
struct Vault {
    QString root = makeTempDir(QStringLiteral("vault"));
    NoteTakerRuntime runtime{root};

    // An editable note, opened.
    NoteTakerMeeting meeting(const QString &title)
    {
        // The draft status gives an editable note. The page test uses "stopped" instead, which
        // opens as a read-only archive.
        const auto m = runtime::makeMeeting(root, title, QStringLiteral("draft"));
        runtime::finish(runtime.loadForActivation());
        runtime::finish(runtime.open(m.relativePath));
        EXPECT_EQ(runtime.saveLabel(), QStringLiteral("已保存"));
        return m;
    }
};

} // namespace

TEST(NoteTakerRuntime, EditsAreSavedAndFlushedBeforeAClose)
{
    Vault v;
    const auto m = v.meeting(QStringLiteral("Weekly sync"));
    EXPECT_EQ(v.runtime.meetings().size(), 1);
    v.runtime.updateNote(QStringLiteral("# Weekly sync\n\nAgenda"));
    bool done = false;
    std::exception_ptr error;
    // The lambda captures nothing and takes pointers as parameters on purpose. Parameters are
    // copied into the coroutine's frame, while captures would die with the temporary lambda at the
    // end of this statement, before the coroutine resumes. The done flag is set after a failure
    // too, so the wait below ends either way.
    [](NoteTakerRuntime *r, bool *d, std::exception_ptr *e) -> QCoro::Task<> {
        try {
            co_await r->flushAll();
        } catch (...) {
            *e = std::current_exception();
        }
        *d = true;
    }(&v.runtime, &done, &error);
    ASSERT_TRUE(waitUntil([&] { return done; }, 30000));
    EXPECT_FALSE(error);
    // The editor shows and changes the body; the note's header block stays as it was.
    const QByteArray saved = readAll(m.noteURL);
    EXPECT_TRUE(saved.startsWith("---\n")) << saved.toStdString();
    EXPECT_TRUE(saved.endsWith("\n---\n# Weekly sync\n\nAgenda")) << saved.toStdString();
    EXPECT_EQ(v.runtime.noteText(), QStringLiteral("# Weekly sync\n\nAgenda"));
}

TEST(NoteTakerWindow, AFailedSaveKeepsTheWindowOpenWithTheReason)
{
    Vault v;
    const auto m = v.meeting(QStringLiteral("Retro"));
    NoteTakerWindow window(&v.runtime);
    window.show();
    // Someone else edits the note: our save must not overwrite it.
    writeAll(m.noteURL, "edited elsewhere");
    v.runtime.updateNote(QStringLiteral("mine"));
    // The label says that saving failed and the edit is kept in memory. Waiting for it makes sure
    // the conflict has been noticed before the window is asked to close.
    ASSERT_TRUE(waitUntil([&] { return v.runtime.saveLabel() == QStringLiteral("保存失败；编辑仍保留在内存中"); }, 30000));

    // The spy has to exist before the close, or an early refusal would be missed.
    QSignalSpy refused(&window, &NoteTakerWindow::closeRefused);
    window.close();
    ASSERT_TRUE(waitUntil([&] { return refused.count() == 1; }, 30000));
    EXPECT_TRUE(window.isVisible());
    // The first argument of the first signal is the reason given for the refusal.
    EXPECT_FALSE(refused.first().first().toString().isEmpty());
    EXPECT_EQ(readAll(m.noteURL), QByteArray("edited elsewhere"));
    EXPECT_EQ(v.runtime.noteText(), QStringLiteral("mine"));

    // With nothing failing a close goes through, once.
    Vault fresh;
    fresh.meeting(QStringLiteral("Plain"));
    NoteTakerWindow other(&fresh.runtime);
    other.show();
    other.close();
    EXPECT_TRUE(waitUntil([&] { return !other.isVisible(); }, 30000));
}

TEST(NoteTakerWindow, PageWithAMeetingOpen)
{
    Vault v;
    const auto m = runtime::makeMeeting(v.root, QStringLiteral("产品评审 Product review"), QStringLiteral("stopped"));
    const QByteArray note = readAll(m.noteURL);
    // Appends to the note as it was created, keeping its header block. The editor must later show
    // just this added text.
    writeAll(m.noteURL, note + "决定：周五发布。\nOwner: Lin");
    writeAll(m.transcriptURL, "[0.000–2.500] microphone [microphone:spk_0]: 大家好，我们开始吧。\n"
                              "[2.800–5.100] system [system:spk_0]: Thanks, the build is green.\n");
    runtime::finish(v.runtime.loadForActivation());
    runtime::finish(v.runtime.open(m.relativePath));
    NoteTakerWindow window(&v.runtime);
    window.resize(1000, 640);
    window.show();
    // The root object can be relied on only once the QML has finished loading.
    ASSERT_TRUE(waitUntil([&] { return window.quickWidget()->status() == QQuickWidget::Ready; }, 30000));
    drainEvents();
    auto *root = window.quickWidget()->rootObject();
    ASSERT_TRUE(root);
    // A recorded meeting is an archive: its note is shown without its header, read-only.
    auto *editor = root->findChild<QQuickItem *>(QStringLiteral("manualNote.editor"));
    ASSERT_TRUE(editor);
    EXPECT_EQ(editor->property("text").toString(), QStringLiteral("决定：周五发布。\nOwner: Lin"));
    EXPECT_TRUE(editor->property("readOnly").toBool());
    auto *transcript = root->findChild<QQuickItem *>(QStringLiteral("transcript"));
    ASSERT_TRUE(transcript);
    EXPECT_TRUE(transcript->property("text").toString().contains(QStringLiteral("大家好")));
    // The picture goes to the folder named by the environment variable, or to a temporary one when
    // it is unset.
    const QString out = qEnvironmentVariable("BRINTOVALE_SCREENSHOT_DIR", makeTempDir(QStringLiteral("shots")));
    EXPECT_TRUE(window.grab().save(out + QStringLiteral("/note-taker-page.png")));
}
