#include <gtest/gtest.h>

#include "Views/Common/WindowEnvironment.h"
#include "tests/Support/TestSupport.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>

using namespace brintovale;

// The application's style: a choice wider than its box ends in "…" (the stock
// box cuts it mid-letter), and one that fits is shown whole.
TEST(StyleComboBox, AChoiceTooWideForTheBoxIsElided)
{
    QQuickStyle::setStyle(QStringLiteral("BrintovaleControls"));
    QQmlEngine engine;
    WindowEnvironment::install(engine);
    QQmlComponent component(&engine);
    component.setData("import QtQuick\nimport QtQuick.Controls\n"
                      "Window { property alias box: box\n"
                      "  ComboBox { id: box; width: 90; model: ['Short', 'A choice far too long for this box'] } }",
                      QUrl(QStringLiteral("qrc:/test/StyleComboBox.qml")));
    std::unique_ptr<QObject> window(component.create());
    ASSERT_TRUE(window) << component.errorString().toStdString();
    auto *box = window->property("box").value<QQuickItem *>();
    ASSERT_TRUE(box);
    auto *shown = box->property("contentItem").value<QQuickItem *>();
    ASSERT_TRUE(shown);
    struct Case {
        int index;
        bool cut;
    };
    for (const Case c : {Case{1, true}, Case{0, false}}) {
        box->setProperty("currentIndex", c.index);
        test::drainEvents();
        EXPECT_EQ(shown->property("text").toString(), box->property("displayText").toString());
        EXPECT_EQ(shown->property("truncated").toBool(), c.cut) << "choice " << c.index;
    }
}
