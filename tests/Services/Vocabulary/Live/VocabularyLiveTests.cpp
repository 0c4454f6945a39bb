// Learning from real corrections on the test X server with the accessibility
// bus: a dictation is delivered into a GTK entry and into a Qt line edit, the
// user corrects it with key presses, and after the second dictation the term is
// in the recognizer's context. The test re-runs itself on that display.
#include "Models/PostProcessingPreferences.h"
#include "Platform/Accessibility/Accessibility.h"
#include "Platform/Workspace/Workspace.h"
#include "Services/Delivery/DictationDeliveryService.h"
#include "Services/Delivery/TextDeliveryCoordinator.h"
#include "Services/Recognition/Qwen3ContextBuilder.h"
#include "Services/Vocabulary/VocabularyLearner.h"
#include "Services/Vocabulary/VocabularyStore.h"
#include "tests/Support/DisplayRun.h"
#include "tests/Support/TargetAppProcess.h"
#include "tests/Support/TestSupport.h"

#include <QCoroTask>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace brintovale;

namespace {

// The path comes from the source tree, so scripts run from the checkout and need no build step,
// unlike the Qt target, which is looked up in the build tree.
QString targetApp(const char *name) { return test::sourceDir() + QStringLiteral("/tests/Support/TargetApps/") + QLatin1String(name); }

// Polls for up to 30 seconds and returns false on timeout. No frontmost application reads as an
// empty optional, which equals no process id, so a bare desktop counts as not ready.
bool frontIs(qint64 pid)
{
    return test::waitUntil([&] { return Workspace::shared().frontmostPID() == std::optional<qint32>(qint32(pid)); }, 30000);
}

// No window is named, so the keys go to whatever holds the keyboard focus. Callers must first have
// established the front window and the focused field.
void xdotool(const QStringList &args) { test::runProgram(QStringLiteral("xdotool"), args, 20000); }

// Waits until the focused field reads `value` through the accessibility bus.
bool fieldReads(const QString &value)
{
    // Each try takes a new snapshot. A missing snapshot does not match even an empty `value`, so
    // fieldReads(QString()) proves that a field is focused, readable and still blank.
    return test::waitUntil(
        [&] {
            const auto s = TextDeliveryCoordinator::shared().captureSnapshot();
            return s && s->value == value;
        },
        15000);
}

// Delivers to the application that is in front at the moment of the call, so frontIs() has to
// succeed first. `event` identifies the dictation and comes back as the sourceEventID of what is
// learned.
TextDeliveryAttemptResult deliver(const QString &text, const QUuid &event)
{
    const auto front = Workspace::shared().frontmostApplication();
    VocabularyDeliveryContext context{front ? std::optional<QString>(front->bundleIdentifier) : std::nullopt,
                                      DictationMode::dictate, event};
    // waitFor spins an event loop until the coroutine ends, so timers and bus replies it depends
    // on are still served while the test blocks here.
    return QCoro::waitFor(DictationDeliveryService::attemptTextDelivery(text, QStringLiteral("dictationSession"), context,
                                                                      [] {}, {}));
}

// Deletes the delivered text with backspaces and types the correction.
void correct(int characters, const QString &replacement)
{
    QStringList keys{QStringLiteral("key"), QStringLiteral("--delay"), QStringLiteral("40")};
    for (int i = 0; i < characters; ++i)
        keys << QStringLiteral("BackSpace");
    xdotool(keys);
    xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("40"), replacement});
}

} // namespace

TEST(VocabularyLive, CorrectionsInGtkAndQtFieldsTeachTheRecognizerContext)
{
    // The outer process checks what is needed, starts the same test on the test display and
    // returns with that result. The inner process skips this block and does the work, so no keys
    // are typed on the display the outer one was started from.
    if (!test::isDisplayRun()) {
        BRINTOVALE_REQUIRE_SERVICE("X server (BRINTOVALE_TEST_DISPLAY)", !test::testDisplay().isEmpty());
        BRINTOVALE_REQUIRE_SERVICE("D-Bus session bus", !qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"));
        BRINTOVALE_REQUIRE_SERVICE("xdotool", !QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty());
        EXPECT_TRUE(test::rerunOnTestDisplay(300000));
        return;
    }
    // Stops here because each later check reads fields over this bus and would otherwise run into
    // its timeout.
    ASSERT_TRUE(Accessibility::shared().requestTrust()) << "the accessibility bus cannot be reached";

    // The dictionary lives in a folder that is removed at the end of the test, so the learned term
    // neither reaches nor depends on the user's own one.
    QTemporaryDir dir;
    VocabularyStore::installShared(VocabularyStore::openShared(dir.path() + QStringLiteral("/vocabulary.json"), {}));
    PostProcessingPreferences::shared().setEnableAutoVocabularyLearning(true);
    // One inner list is one call of the presenter, so the outer size counts toasts and
    // toasts[0][0] is the first item of the first toast.
    QList<QList<VocabularyToastItem>> toasts;
    auto learner = VocabularyLearner::shared();
    learner->setToastPresenter([&](const QList<VocabularyToastItem> &items) { toasts << items; });
    // deliver() passes no learner along; it is registered here, and this has to happen before the
    // first delivery for a capture to be armed.
    VocabularyDeliveryLearner::setShared(learner);
    // Ties the context builder to the store installed above, so build() below can show what the
    // corrections added.
    Qwen3ContextBuilder::setVocabularySource(&VocabularyStore::sharedPromptSnapshot);
    // The store is checked only after this holds, because the edit is evaluated when the capture
    // ends and not while the user types.
    const auto captureEnded = [&] { return test::waitUntil([&] { return !learner->hasRunningCapture(); }, 60000); };
    // Keys typed before the capture has seen the delivered text would not count as a correction.
    const auto captureWatches = [&] { return test::waitUntil([&] { return learner->runningCaptureWatchesForEdits(); }, 15000); };

    // 1. A GTK entry: "Ice Cream" delivered, corrected to "iScreen".
    {
        test::TargetAppProcess gtk;
        // The script gets its focused field as an argument, whereas the Qt target is told over its
        // command channel once its window is in front.
        ASSERT_TRUE(gtk.start(QStringLiteral("/usr/bin/python3"), {targetApp("gtk_fields.py"), QStringLiteral("--focus"),
                                                                  QStringLiteral("entry")}));
        ASSERT_TRUE(frontIs(gtk.pid())) << "the GTK window never came to the front";
        // Read while still blank, so that a later match on the delivered text can only come from
        // the delivery.
        ASSERT_TRUE(fieldReads(QString())) << "the GTK entry is not readable";
        const QUuid first = QUuid::createUuid();
        const auto result = deliver(QStringLiteral("Ice Cream"), first);
        // The method alone does not prove that the text landed, so the field itself is read next.
        EXPECT_NE(result.method, RealtimeDictationDeliveryMethod::clipboardOnly);
        ASSERT_TRUE(fieldReads(QStringLiteral("Ice Cream")));
        // Separates a delivery that armed nothing from a capture that is running but has not yet
        // seen the text, which is the next check.
        ASSERT_TRUE(learner->hasRunningCapture()) << "the delivery armed no capture";
        ASSERT_TRUE(captureWatches()) << "the capture never saw the delivered text in the GTK entry";
        // "Ice Cream" is 9 characters with its space.
        correct(9, QStringLiteral("iScreen"));
        ASSERT_TRUE(fieldReads(QStringLiteral("iScreen")));
        ASSERT_TRUE(captureEnded());
        const auto entry = VocabularyStore::shared().entry(QStringLiteral("iScreen"));
        ASSERT_TRUE(entry) << "nothing was learned from the GTK entry";
        EXPECT_EQ(entry->corrections.last().asrOutput, QStringLiteral("Ice Cream"));
        EXPECT_EQ(entry->corrections.last().sourceEventID, first);
        // One dictation is not enough evidence: the term is stored as pending, and the context
        // built next must leave it out.
        EXPECT_EQ(entry->resolvedLearningStatus(), VocabularyEntry::LearningStatus::pending);
        EXPECT_FALSE(Qwen3ContextBuilder::build(DictationMode::dictate, std::nullopt, true).contains(QStringLiteral("iScreen")));
        gtk.command("quit");
    }

    // 2. A Qt line edit: "Ice Scream" corrected the same way; a second rendering confirms the term.
    {
        test::TargetAppProcess qt;
        QProcessEnvironment env;
        // Qt on Linux normally builds its accessibility tree only when an assistive client is
        // announced; this variable switches it on regardless.
        env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        ASSERT_TRUE(qt.start(brintovale::test::buildPath(DELIVERY_TARGET_APP), {}, env, QProcess::SeparateChannels));
        ASSERT_TRUE(frontIs(qt.pid())) << "the Qt window never came to the front";
        // Comes after the window is in front, so that the line edit gets the keyboard focus and
        // not just the focus within a background window.
        qt.command("focus line");
        ASSERT_TRUE(fieldReads(QString())) << "the Qt line edit is not readable";
        // A new event id and a different rendering: this is a second dictation with a second alias
        // for the same term.
        const auto result = deliver(QStringLiteral("Ice Scream"), QUuid::createUuid());
        EXPECT_NE(result.method, RealtimeDictationDeliveryMethod::clipboardOnly);
        ASSERT_TRUE(fieldReads(QStringLiteral("Ice Scream")));
        ASSERT_TRUE(captureWatches()) << "the capture never saw the delivered text in the Qt line edit";
        // One more than before, as "Ice Scream" has 10 characters.
        correct(10, QStringLiteral("iScreen"));
        ASSERT_TRUE(fieldReads(QStringLiteral("iScreen")));
        ASSERT_TRUE(captureEnded());
        qt.command("quit");
    }
    const auto entry = VocabularyStore::shared().entry(QStringLiteral("iScreen"));
    ASSERT_TRUE(entry);
    // Both corrections hang on one entry, because the store looks terms up by their text and not
    // by the application they came from.
    EXPECT_EQ(entry->corrections.size(), 2);
    EXPECT_EQ(entry->resolvedLearningStatus(), VocabularyEntry::LearningStatus::confirmed);
    // The pending first round showed nothing; the single toast belongs to the step from pending to
    // confirmed.
    ASSERT_EQ(toasts.size(), 1);
    EXPECT_EQ(toasts[0][0].display, QStringLiteral("iScreen"));

    // The next dictation's recognizer context carries the learned term and its renderings.
    const QString context = Qwen3ContextBuilder::build(DictationMode::dictate, std::nullopt, true);
    EXPECT_TRUE(context.contains(QStringLiteral("- canonical=\"iScreen\", aliases=[\"Ice Cream\", \"Ice Scream\"]")))
        << context.toStdString();
}
