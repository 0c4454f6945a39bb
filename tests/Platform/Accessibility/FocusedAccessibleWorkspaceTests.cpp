#include "Platform/Accessibility/FakeAccessibility.h"
#include "Platform/Accessibility/FocusedAccessibleWorkspace.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFileInfo>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace brintovale;

namespace {

// A process id no process has (above the kernel's largest).
constexpr qint32 kNoSuchProcess = 0x7ffffff0;

struct FocusCase {
    const char *name;
    bool trusted;
    bool focused;
    qint32 pid; // of the focused field; 0: this process
    bool expectFront;
};

} // namespace

TEST(FocusedAccessibleWorkspace, TheFrontApplicationIsTheLiveProcessHoldingTheFocus)
{
    const FocusCase cases[] = {
        {"the focus in this process", true, true, 0, true},
        {"no trust", false, true, 0, false},
        {"no focus anywhere", true, false, 0, false},
        {"the focus in a process that is gone", true, true, kNoSuchProcess, false},
    };
    for (const FocusCase &c : cases) {
        SCOPED_TRACE(c.name);
        const qint32 pid = c.pid ? c.pid : qint32(getpid());
        FakeAccessibility ax;
        ax.setTrusted(c.trusted);
        ax.addTextField(QStringLiteral("field"), pid, QStringLiteral("window"), QStringLiteral("text"));
        ax.focus(c.focused ? QStringLiteral("field") : QString());
        FocusedAccessibleWorkspace workspace([&ax]() -> Accessibility & { return ax; });
        const auto front = workspace.frontmostApplication();
        ASSERT_EQ(front.has_value(), c.expectFront);
        if (front) {
            const QString self = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
            EXPECT_EQ(front->pid, getpid());
            EXPECT_EQ(QFileInfo(front->executablePath).canonicalFilePath(), self);
            EXPECT_EQ(front->bundleIdentifier, QFileInfo(self).fileName());
            EXPECT_NE(front->startTicks, 0u);
        }
    }
}

TEST(FocusedAccessibleWorkspace, ObserversHearOfAChangeAfterTheCallerHasItsAnswer)
{
    FakeAccessibility ax;
    ax.addTextField(QStringLiteral("field"), qint32(getpid()), QStringLiteral("window"), QStringLiteral("text"));
    ax.focus(QStringLiteral("field"));
    FocusedAccessibleWorkspace workspace([&ax]() -> Accessibility & { return ax; });
    std::vector<std::optional<RunningApplication>> heard;
    QObject::connect(&workspace, &Workspace::frontmostApplicationChanged,
                     [&](const std::optional<RunningApplication> &app) { heard.push_back(app); });
    ASSERT_TRUE(workspace.frontmostApplication().has_value());
    QCoreApplication::processEvents();
    EXPECT_TRUE(heard.empty()) << "the first answer is where changes start from";

    ax.focus(QString());
    EXPECT_FALSE(workspace.frontmostApplication().has_value());
    EXPECT_TRUE(heard.empty()) << "not inside the caller's question";
    QCoreApplication::processEvents();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_FALSE(heard.back().has_value());

    ax.focus(QStringLiteral("field"));
    EXPECT_TRUE(workspace.frontmostApplication().has_value());
    EXPECT_TRUE(workspace.frontmostApplication().has_value());
    QCoreApplication::processEvents();
    ASSERT_EQ(heard.size(), 2u) << "the same front application twice is one change";
    ASSERT_TRUE(heard.back().has_value());
    EXPECT_EQ(heard.back()->pid, getpid());
}

// The accessibility service may ask the workspace for the front process while it looks
// for the focus (its own lookup of the focused application): that inner question is
// answered with nothing instead of asking the service again without end.
TEST(FocusedAccessibleWorkspace, AQuestionFromInsideTheServiceIsAnsweredWithNothing)
{
    FakeAccessibility ax;
    ax.addTextField(QStringLiteral("field"), qint32(getpid()), QStringLiteral("window"), QStringLiteral("text"));
    ax.focus(QStringLiteral("field"));
    FocusedAccessibleWorkspace workspace([&ax]() -> Accessibility & { return ax; });
    int inner = 0;
    std::optional<RunningApplication> innerAnswer = RunningApplication{};
    ax.onRead = [&](const QString &, const QString &attribute) {
        if (attribute == QLatin1String("AXFocusedUIElement") && inner++ == 0)
            innerAnswer = workspace.frontmostApplication();
    };
    const auto front = workspace.frontmostApplication();
    EXPECT_EQ(inner, 1);
    EXPECT_FALSE(innerAnswer.has_value());
    ASSERT_TRUE(front.has_value());
    EXPECT_EQ(front->pid, getpid());
}

// A slow answer of the service serves events in a loop of its own (as the
// accessibility bus's reads do): a question asked from one of them, such as a
// field's report reading the field while another question is under way, is
// answered as any other, and its own inner question still gets nothing.
TEST(FocusedAccessibleWorkspace, AQuestionFromAnEventServedDuringASlowAnswerIsAnswered)
{
    FakeAccessibility ax;
    ax.addTextField(QStringLiteral("field"), qint32(getpid()), QStringLiteral("window"), QStringLiteral("text"));
    ax.focus(QStringLiteral("field"));
    FocusedAccessibleWorkspace workspace([&ax]() -> Accessibility & { return ax; });
    int focusReads = 0;
    std::optional<RunningApplication> served;
    std::optional<RunningApplication> innerOfServed = RunningApplication{};
    ax.onRead = [&](const QString &, const QString &attribute) {
        if (attribute != QLatin1String("AXFocusedUIElement"))
            return;
        ++focusReads;
        if (focusReads == 1) {
            QEventLoop slow;
            QMetaObject::invokeMethod(&slow, [&] { served = workspace.frontmostApplication(); }, Qt::QueuedConnection);
            QMetaObject::invokeMethod(&slow, &QEventLoop::quit, Qt::QueuedConnection);
            slow.exec();
        } else if (focusReads == 2) {
            innerOfServed = workspace.frontmostApplication();
        }
    };
    const auto front = workspace.frontmostApplication();
    ASSERT_TRUE(front.has_value());
    EXPECT_EQ(front->pid, getpid());
    ASSERT_TRUE(served.has_value()) << "the question from the served event was answered with nothing";
    EXPECT_EQ(served->pid, getpid());
    EXPECT_FALSE(innerOfServed.has_value());
    EXPECT_EQ(focusReads, 2);
}
