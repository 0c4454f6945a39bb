#include "Platform/Core/NotificationCenter.h"
#include "Views/AskAnything/AskAnythingResultWindow.h"
#include "Views/AskAnything/MarkdownTextModel.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <gtest/gtest.h>

using namespace brintovale;

namespace {

// The answer window with its panel replaced by a log of what would be shown.
struct LedgerFixture {
    AskAnythingResultWindow window;
    struct Shown {
        QString text;
        bool front;
    };
    QList<Shown> shown;
    QStringList started, completed;
    NotificationObservation a{QString::fromLatin1(AskAnythingResultWindow::requestStartedNotification),
                              [this](const Notification &n) { started.append(n.userInfo.value("requestID").toUuid().toString()); }};
    NotificationObservation b{QString::fromLatin1(AskAnythingResultWindow::requestCompletedNotification),
                              [this](const Notification &n) {
                                  EXPECT_EQ(n.userInfo.value("mode").toString(), "askAnything");
                                  completed.append(n.userInfo.value("requestID").toUuid().toString());
                              }};
    LedgerFixture()
    {
        window.setPresenter([this](bool front, bool) { shown.append({window.view().result(), front}); });
    }
};

QString idText(const QUuid &id) { return id.toString(); }

} // namespace

TEST(AnswerWindow, newestRequestWinsAndOlderOnesStillComplete)
{
    LedgerFixture f;
    const QUuid a = QUuid::createUuid(), b = QUuid::createUuid();
    f.window.beginRequest(a);
    f.window.beginRequest(b);
    EXPECT_EQ(f.started, (QStringList{idText(a), idText(b)}));

    f.window.showSuccessfulResult("B partial", b, false);
    f.window.showSuccessfulResult("B final", b, true);
    f.window.showSuccessfulResult("A final", a, true);
    ASSERT_EQ(f.shown.size(), 2);
    EXPECT_EQ(f.shown[0].text, "B partial");
    EXPECT_TRUE(f.shown[0].front);
    EXPECT_EQ(f.shown[1].text, "B final");
    EXPECT_FALSE(f.shown[1].front) << "later answers of the request on screen update in place";
    EXPECT_EQ(f.completed, (QStringList{idText(b), idText(a)})) << "the hidden older answer still completes";

    // A failure of an older request is dropped without display.
    const QUuid c = QUuid::createUuid();
    f.window.beginRequest(c);
    f.window.showSuccessfulResult("C", c, false);
    f.window.beginRequest(a);
    f.window.showFailure("A failed", a, false);
    EXPECT_EQ(f.shown.last().text, "A failed") << "re-begun, A is now the newest and its failure shows";
    EXPECT_FALSE(f.window.isPending(a));
    f.window.showFailure("C failed", c, true);
    EXPECT_EQ(f.shown.last().text, "A failed") << "C is older than the request on screen";
    EXPECT_EQ(f.completed.size(), 2) << "failures post no completion";
}

TEST(AnswerWindow, blankAnswersUnknownRequestsAndCancellation)
{
    LedgerFixture f;
    const QUuid a = QUuid::createUuid(), b = QUuid::createUuid();
    f.window.beginRequest(a);
    f.window.showSuccessfulResult(" \n\t", a, false);
    EXPECT_TRUE(f.shown.isEmpty());
    EXPECT_TRUE(f.window.isPending(a));
    f.window.showSuccessfulResult("  ", a, true);
    EXPECT_TRUE(f.shown.isEmpty());
    EXPECT_EQ(f.completed, QStringList{idText(a)});

    f.window.showSuccessfulResult("never begun", QUuid::createUuid(), true);
    f.window.showFailure("never begun", QUuid::createUuid(), false);
    EXPECT_TRUE(f.shown.isEmpty());

    f.window.beginRequest(a);
    f.window.beginRequest(b);
    f.window.cancelPendingRequest(std::nullopt);
    f.window.showSuccessfulResult("late", a, true);
    f.window.showFailure("late", b, false);
    EXPECT_TRUE(f.shown.isEmpty());
    EXPECT_EQ(f.completed.size(), 1) << "cancelled requests post nothing";
}

TEST(AnswerWindow, copyFlagFollowsTheShownTextAndAgentSettingsNeedTheShell)
{
    AskAnythingResultWindow window;
    window.setPresenter([](bool, bool) {});
    AskAnythingResultViewModel &view = window.view();
    QString clipboard;
    int hides = 0;
    view.writeClipboard = [&](const QString &t) { clipboard = t; };
    view.hideWindow = [&] { ++hides; };
    view.copiedResetMs = 50;
    const QUuid a = QUuid::createUuid();
    window.beginRequest(a);
    window.showSuccessfulResult("answer", a, false);
    view.copyToClipboard();
    EXPECT_EQ(clipboard, "answer");
    EXPECT_TRUE(view.copied());
    window.showSuccessfulResult("answer", a, false);
    EXPECT_TRUE(view.copied()) << "the same text keeps the flag";
    window.showSuccessfulResult("other", a, false);
    EXPECT_FALSE(view.copied());
    view.copyToClipboard();
    QDeadlineTimer deadline(10000);
    while (view.copied() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_FALSE(view.copied()) << "the flag resets after its delay";

    view.checkAgentSettings();
    EXPECT_EQ(hides, 0) << "without the shell's action the window stays";
    int opened = 0;
    window.setOnOpenAgentSettings([&] { ++opened; });
    view.checkAgentSettings();
    EXPECT_EQ(hides, 1);
    EXPECT_EQ(opened, 1);
}
