#include "Models/InterfacePreferences.h"
#include "Models/L10n.h"
#include "Views/AskAnything/AskAnythingResultWindow.h"
#include "Views/Floating/FloatingSurface.h"
#include "tests/Support/InMemorySettings.h"
#include "tests/Support/ScreenshotCompare.h"
#include "tests/Support/ShownTexts.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QQuickItem>
#include <QQuickView>
#include <QRegularExpression>
#include <QTest>
#include <gtest/gtest.h>

using namespace brintovale;

namespace {

// Items made by repeaters and loaders are found through the visual tree.
void collectItems(QQuickItem *item, const QString &name, QList<QQuickItem *> &out)
{
    if (!item)
        return;
    if (item->objectName() == name)
        out.append(item);
    for (QQuickItem *child : item->childItems())
        collectItems(child, name, out);
}
QQuickItem *findItem(QQuickItem *root, const char *name)
{
    QList<QQuickItem *> out;
    collectItems(root, QString::fromLatin1(name), out);
    return out.isEmpty() ? nullptr : out.first();
}

const char *kAnswer = R"(## 对比结果

两种方案的差别如下：

| 方案 | 延迟 | 内存 |
|---|---|---|
| 本地 | 120 ms | 1.2 GB |
| 云端 | 480 ms | 0 |

- **本地**更快，但占用内存
- `云端`依赖网络

```python
def pick(latency_ms, memory_gb):
    return "local" if latency_ms < 200 else "cloud"
```

1. 先测延迟
2. 再看内存)";

template <typename T> QList<T *> all(QQuickItem *root, const char *name)
{
    QList<QQuickItem *> out;
    collectItems(root, QString::fromLatin1(name), out);
    return out;
}

} // namespace

// The real window: an answer with a table, a list and a code block renders as text
// runs around one code card; the agent failure adds its button; close hides.
TEST(AnswerWindowView, rendersTheAnswerAndItsActions)
{
    AskAnythingResultWindow window;
    const QUuid id = QUuid::createUuid();
    window.beginRequest(id);
    window.showSuccessfulResult(QString::fromUtf8(kAnswer), id, false);
    ASSERT_NE(window.surface(), nullptr);
    QQuickView *panel = window.surface()->panel();
    ASSERT_NE(panel, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel));
    EXPECT_EQ(panel->title(), "AI 助手");
    QQuickItem *root = panel->rootObject();
    ASSERT_NE(root, nullptr);
    // The answer's blocks are built once it has been parsed.
    test::waitUntil([&] {
        return all<QQuickItem>(root, "answerCodeCard").size() == 1 && all<QQuickItem>(root, "answerTextRun").size() == 2;
    }, 10000);
    EXPECT_EQ(all<QQuickItem>(root, "answerCodeCard").size(), 1);
    EXPECT_EQ(all<QQuickItem>(root, "answerTextRun").size(), 2);
    EXPECT_FALSE(findItem(root, "askResult.checkAgentSettings")->isVisible());

    const QString dir = qEnvironmentVariable("BRINTOVALE_SCREENSHOT_DIR", test::makeTempDir("shots"));
    QDir().mkpath(dir);
    panel->resize(560, 640);
    EXPECT_TRUE(test::settledGrab([&] { return panel->grabWindow(); }).save(dir + "/answer-window.png"));

    window.showFailure("Agent 执行失败：codex 未登录", id, true);
    EXPECT_TRUE(test::waitUntil([&] { return findItem(root, "askResult.checkAgentSettings")->isVisible(); }, 10000));
    window.view().close();
    EXPECT_FALSE(panel->isVisible());
}

// After a switch to English the window's own texts (title, buttons, the failure's
// action) are English at its next answer; only the answer is the user's.
TEST(AnswerWindowView, itsOwnTextsFollowASwitchToEnglish)
{
    // As the application does: the stored language and the lookup's switch together.
    Settings &settings = test::installInMemorySettings();
    const auto setLanguage = [&](const QString &code) {
        settings.interface->setAppLanguage(code);
        L10n::setLanguage(code);
    };
    setLanguage(QStringLiteral("zh"));
    AskAnythingResultWindow window;
    const QUuid first = QUuid::createUuid();
    window.beginRequest(first);
    window.showFailure(QStringLiteral("Agent 执行失败"), first, true);
    ASSERT_NE(window.surface(), nullptr);
    QQuickView *panel = window.surface()->panel();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel));
    EXPECT_EQ(panel->title(), QStringLiteral("AI 助手"));

    setLanguage(QStringLiteral("en"));
    const QUuid id = QUuid::createUuid();
    window.beginRequest(id);
    window.showFailure(QStringLiteral("Codex is not signed in"), id, true);
    EXPECT_TRUE(test::waitUntil([&] { return !panel->title().contains(QRegularExpression(QStringLiteral("\\p{Han}"))); }, 10000))
        << panel->title().toStdString();
    EXPECT_EQ(test::chineseShown(static_cast<QQuickWindow *>(panel)), QStringList());
    const QString dir = qEnvironmentVariable("BRINTOVALE_SCREENSHOT_DIR", test::makeTempDir("shots"));
    EXPECT_TRUE(panel->grabWindow().save(dir + "/answer-window-failure-en.png"));
    window.view().close();
    setLanguage(QStringLiteral("zh"));
}
