/*
 * Drives a real main window through its public setters and child widgets. The dictation button
 * follows the recording and busy state, and a click on it reaches the first callback. The three
 * QML sections come into being when the second tab is selected.
 */
#include "Views/MainWindow/InterimMainWindow.h"
#include "tests/Support/TestSupport.h"

#include <QPushButton>
#include <QQuickItem>
#include <QQuickWidget>
#include <QQuickWindow>
#include <QTabWidget>
#include <gtest/gtest.h>

using namespace brintovale;

TEST(InterimMainWindow, StartsADictationAndLoadsTheShortcutPageOnFirstShow)
{
    // Has to come before the first Qt Quick window, since the graphics API is fixed once a scene
    // graph exists; software rendering needs no GPU.
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    int toggles = 0;
    InterimMainWindow window({[&] { ++toggles; }, {}});
    window.show();
    test::drainEvents();
    EXPECT_EQ(window.dictationButton()->text(), QStringLiteral("开始听写"));
    window.dictationButton()->click();
    EXPECT_EQ(toggles, 1);
    window.setRecording(true);
    EXPECT_EQ(window.dictationButton()->text(), QStringLiteral("停止听写"));
    window.setRecording(false);
    window.setBusy(true);
    EXPECT_FALSE(window.dictationButton()->isEnabled()); // a start is refused while a dictation runs

    EXPECT_TRUE(window.findChildren<QQuickWidget *>().isEmpty()); // no QML until the page is shown
    auto *tabs = window.findChild<QTabWidget *>();
    ASSERT_TRUE(tabs);
    tabs->setCurrentIndex(1);
    // The page may finish loading from queued events, so they run before the sections are looked
    // up.
    test::drainEvents();
    const auto sections = window.findChildren<QQuickWidget *>();
    ASSERT_EQ(sections.size(), 3);
    for (QQuickWidget *s : sections) {
        EXPECT_EQ(s->status(), QQuickWidget::Ready) << s->errors().size();
        EXPECT_TRUE(s->rootObject());
    }
    EXPECT_EQ(sections[1]->rootObject()->property("mode").toString(), QStringLiteral("translate"));
    const QString shots = qEnvironmentVariable("BRINTOVALE_SCREENSHOT_DIR");
    if (!shots.isEmpty())
        window.grab().save(shots + QStringLiteral("/main-window-shortcuts.png"));
}
