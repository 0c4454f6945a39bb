/*
 * Checks how shortcuts are recorded, stored and shown, from a bare controller up to live QML
 * windows. The recorder tests feed scripted steps to a controller and compare the text it ends
 * with. The section tests change a shortcut through one controller, or directly in the
 * preferences, then read it back from the other controllers and the in-memory store. The window
 * tests load ShortcutSection from a small host document, drain events after each change and
 * require that the engine reported no warnings. Settings and the binding line provider are shared
 * beyond one card, so the tests install or reset them around their use.
 */
#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QGuiApplication>

#include "Models/ShortcutString.h"
#include "Platform/Core/UserDefaults.h"
#include "Models/Settings.h"
#include "Models/ShortcutPreferences.h"
#include "Views/Settings/ShortcutRecorderController.h"
#include "Views/Settings/ShortcutSectionController.h"
#include "tests/Support/InMemorySettings.h"
#include "tests/Support/TestSupport.h"

using namespace brintovale;

namespace {

// Replays a recorder session in engine key codes: m+/m- are modifier changes, k a key-down.
struct Step {
    char kind; // 'c' click, 'm' modifier press, 'r' modifier release, 'k' key-down
    // Stays 0 for a click, which ignores it, and stands for a letter key in the script that
    // expects the key to pass on.
    quint16 code = 0;
    // The expected return value of the step. Leave it true for a click, which returns nothing to
    // compare.
    bool swallowed = true;
};

// Runs the steps on a fresh controller, so no state carries over between calls. The result is the
// saved shortcut, prefixed with "<recording>" if the session is still open: a start of "Fn" with
// no capture gives "<recording>Fn", while a cancelled session gives plain "Fn".
QString replay(const QString &start, std::initializer_list<Step> steps)
{
    ShortcutRecorderController r;
    r.setShortcut(start);
    for (const Step &s : steps) {
        bool swallowed = true;
        switch (s.kind) {
        case 'c': r.click(); break;
        case 'm': swallowed = r.modifierChanged(s.code, true); break;
        case 'r': swallowed = r.modifierChanged(s.code, false); break;
        case 'k': swallowed = r.keyDown(s.code); break;
        }
        // A mismatch is reported but does not stop the replay, so the final shortcut is compared
        // as well.
        EXPECT_EQ(swallowed, s.swallowed) << s.kind << s.code;
    }
    return r.isRecording() ? QStringLiteral("<recording>") + r.shortcut() : r.shortcut();
}

// Collects engine warnings as text. Construct it before the component is loaded, or load-time
// warnings are missed. The lambda holds this, so the object must stay where it was built.
struct QmlWarnings {
    QStringList lines;
    explicit QmlWarnings(QQmlEngine &engine)
    {
        QObject::connect(&engine, &QQmlEngine::warnings, [this](const QList<QQmlError> &errors) {
            for (const auto &e : errors) lines << e.toString();
        });
    }
};

} // namespace

TEST(ShortcutRecorder, CapturesModifiersInPressOrder)
{
    using namespace KeyCodes;
    // A key that is not a modifier ends the session at its key-down, with no release needed: Fn is
    // held, Space arrives, and "Fn+Space" is saved.
    EXPECT_EQ(replay("Fn", {{'c'}, {'m', fn}, {'k', space}}), "Fn+Space");
    // Releasing a captured modifier also ends the session, and saves everything pressed so far. Fn
    // is still down when LeftShift goes up, yet both are kept.
    EXPECT_EQ(replay("Fn", {{'c'}, {'m', fn}, {'m', leftShift}, {'r', leftShift}}), "Fn+LeftShift");
    EXPECT_EQ(replay("Fn", {{'c'}, {'m', rightCtrl}, {'r', rightCtrl}}), "RightCtrl");
    EXPECT_EQ(replay("Fn", {{'c'}, {'m', leftShift}, {'m', rightCtrl}, {'k', space}}), "LeftShift+RightCtrl+Space");
    EXPECT_EQ(replay("Fn", {{'c'}, {'k', space}}), "Space");
    EXPECT_EQ(replay("Fn", {{'c'}, {'k', tab}}), "Tab");
    // Letters pass on and recording continues; Escape cancels without saving.
    EXPECT_EQ(replay("Fn", {{'c'}, {'k', 0, false}, {'m', rightCtrl}, {'k', escape}}), "Fn");
    // A modifier held before the click: its release captures nothing.
    EXPECT_EQ(replay("Fn", {{'c'}, {'r', rightCtrl}}), "<recording>Fn");
    // A second press of a captured modifier changes nothing.
    EXPECT_EQ(replay("Fn", {{'c'}, {'m', rightCtrl}, {'m', rightCtrl}, {'r', rightCtrl}}), "RightCtrl");
    // A second click stops without saving; idle keys are not swallowed.
    EXPECT_EQ(replay("Fn", {{'c'}, {'m', rightCtrl}, {'c'}, {'k', space, false}}), "Fn");

    // Qt reports the same key for both sides of the keyboard, so the second argument, the native
    // scan code, decides: 105 gives the right Ctrl, while 0 falls back to the left one.
    EXPECT_EQ(ShortcutRecorderController::keyCodeFor(Qt::Key_Control, 105), KeyCodes::rightCtrl);
    EXPECT_EQ(ShortcutRecorderController::keyCodeFor(Qt::Key_Control, 0), KeyCodes::leftCtrl);
    EXPECT_EQ(ShortcutRecorderController::keyCodeFor(Qt::Key_Shift, 62), KeyCodes::rightShift);
    // A letter has no engine code, so the result tests as false.
    EXPECT_FALSE(ShortcutRecorderController::keyCodeFor(Qt::Key_A, 38));
}

TEST(ShortcutSection, WritesChangesReloadsAndResets)
{
    auto defaults = std::make_shared<InMemoryUserDefaults>();
    ShortcutPreferences group(defaults);
    int changes = 0;
    NotificationObservation obs(QStringLiteral("ShortcutChanged"), [&](const Notification &) { ++changes; });

    ShortcutSectionController translate(&group);
    translate.setModeName("translate");
    // The store is still empty, so this is the built-in default for the mode.
    EXPECT_EQ(translate.shortcut(), "RightCtrl+LeftShift");
    EXPECT_TRUE(translate.isDefault());
    EXPECT_EQ(translate.title(), QString::fromUtf8("翻译"));
    translate.setLanguage("en");
    EXPECT_EQ(translate.title(), "Translate");

    translate.setShortcut("RightOption+LeftShift");
    EXPECT_FALSE(translate.isDefault());
    // The key is spelled out here rather than taken from the constant, so a changed storage name,
    // which would orphan saved shortcuts, fails the test.
    EXPECT_EQ(defaults->optString("com.brintovale.shortcut.translate"), QStringLiteral("RightOption+LeftShift"));
    EXPECT_EQ(changes, 1);

    ShortcutSectionController other(&group);
    other.setModeName("translate");
    group.setTranslateShortcut(ShortcutString("LeftCtrl+LeftShift")); // changed elsewhere
    // Both controllers are read only after pending events have run, so a reload waiting in the
    // event loop has taken place.
    test::drainEvents();
    EXPECT_EQ(translate.shortcut(), "LeftCtrl+LeftShift");
    EXPECT_EQ(other.shortcut(), "LeftCtrl+LeftShift");
    // One change came from the controller and one from the group, which makes 2. A controller that
    // saved the value it had just reloaded would push the count higher.
    EXPECT_EQ(changes, 2); // the reloads wrote nothing back

    translate.resetToDefault();
    EXPECT_TRUE(translate.isDefault());
    EXPECT_EQ(group.translateShortcut().rawValue, "RightCtrl+LeftShift");
    // A reset stores the default as an explicit value; the key is not removed.
    EXPECT_EQ(defaults->optString(ShortcutPreferences::translateShortcutKey), QStringLiteral("RightCtrl+LeftShift"));
}

TEST(ShortcutSection, LoadsWithoutWarningsAndRecordsFromTheKeyboard)
{
    Settings &settings = test::installInMemorySettings();
    // Both window tests call this, so it has to tolerate being called again in the same process.
    registerShortcutSettingsTypes();
    // Each pass has its own engine and window but shares the settings, so the first must leave the
    // default shortcut behind for the second.
    for (bool embedded : {false, true}) {
        QQmlEngine engine;
        QmlWarnings warnings(engine);
        QQmlComponent component(&engine);
        component.setData(QByteArray("import QtQuick\nimport QtQuick.Window\nimport \"qrc:/Brintovale/Settings\"\n"
                                     "Window { width: 420; height: 120; visible: true\n"
                                     "  property Item section: s\n"
                                     "  ShortcutSection { id: s; width: parent.width; mode: \"askAnything\"; embedded: ") +
                              (embedded ? "true" : "false") + " } }\n",
                          QUrl(QStringLiteral("qrc:/test/Host.qml")));
        // Owns the whole window. The section, recorder and controller pointers below are borrowed
        // from it and last only for this pass.
        std::unique_ptr<QObject> root(component.create());
        ASSERT_TRUE(root) << qPrintable(component.errorString());
        auto *window = qobject_cast<QQuickWindow *>(root.get());
        ASSERT_TRUE(window);
        test::drainEvents();
        auto *section = root->property("section").value<QQuickItem *>();
        ASSERT_TRUE(section);
        auto *sectionController = section->property("controller").value<ShortcutSectionController *>();
        ASSERT_TRUE(sectionController);
        EXPECT_EQ(sectionController->shortcut(), "RightCtrl+Space");
        // Pictures are written only when the variable names a folder; nothing compares them.
        const QString shots = qEnvironmentVariable("BRINTOVALE_SCREENSHOT_DIR");
        if (!shots.isEmpty())
            window->grabWindow().save(shots + (embedded ? "/shortcut-row.png" : "/shortcut-card.png"));

        // Click the recorder, then Right Ctrl (X keycode 105) and Space (65).
        auto *recorder = section->property("recorder").value<QQuickItem *>();
        ASSERT_TRUE(recorder);
        auto *rc = recorder->property("controller").value<ShortcutRecorderController *>();
        ASSERT_TRUE(rc);
        QMetaObject::invokeMethod(recorder, "clicked");
        test::drainEvents();
        ASSERT_TRUE(rc->isRecording());
        // The window hands key events to the item with active focus, so without this the recorder
        // would not see the keys sent below.
        recorder->forceActiveFocus();
        QKeyEvent ctrl(QEvent::KeyPress, Qt::Key_Control, Qt::ControlModifier, 105, 0, 0);
        QGuiApplication::sendEvent(window, &ctrl);
        // Scan code 108 makes this the right Alt, which the recorder names RightOption.
        QKeyEvent alt(QEvent::KeyPress, Qt::Key_Alt, Qt::ControlModifier | Qt::AltModifier, 108, 0, 0);
        QGuiApplication::sendEvent(window, &alt);
        QKeyEvent space(QEvent::KeyPress, Qt::Key_Space, Qt::ControlModifier | Qt::AltModifier, 65, 0, 0);
        QGuiApplication::sendEvent(window, &space);
        test::drainEvents();
        // Space ended the session although neither modifier was released.
        EXPECT_FALSE(rc->isRecording());
        EXPECT_EQ(sectionController->shortcut(), "RightCtrl+RightOption+Space");
        // Shows that the recorded value travelled from the recorder through the section to the
        // store.
        EXPECT_EQ(settings.defaults->optString(ShortcutPreferences::askAnythingShortcutKey),
                  QStringLiteral("RightCtrl+RightOption+Space"));
        // Checks the opposite direction, from section to recorder, and restores the default that
        // the next pass expects.
        sectionController->resetToDefault();
        test::drainEvents();
        EXPECT_EQ(rc->shortcut(), "RightCtrl+Space");
        EXPECT_TRUE(warnings.lines.isEmpty()) << qPrintable(warnings.lines.join("\n"));
    }
}

namespace {
// Searches depth first, an item before its children, and returns the whole text of the first
// match, or an empty string if there is none. Pass a non-empty part, since every text contains the
// empty one. Visibility is not checked, so hidden items match too.
QString textHolding(QQuickItem *item, const QString &part)
{
    const QString text = item->property("text").toString();
    if (text.contains(part))
        return text;
    for (QQuickItem *child : item->childItems())
        if (const QString found = textHolding(child, part); !found.isEmpty())
            return found;
    return {};
}
} // namespace

// The desktop's portal binds a moment after the start: a card already on screen
// shows the line the roads give now, not the one they gave when it was built.
TEST(ShortcutSection, TheCardsHintFollowsTheBindingLineWhenTheRoadsChange)
{
    test::installInMemorySettings();
    registerShortcutSettingsTypes();
    QString line = QStringLiteral("bind it in the compositor");
    // The lambda captures line by reference, so assigning to line later changes what the provider
    // answers.
    ShortcutSectionController::setBindingLineProvider([&line](DictationMode, const QString &) { return line; });
    QQmlEngine engine;
    QmlWarnings warnings(engine);
    QQmlComponent component(&engine);
    component.setData("import QtQuick\nimport QtQuick.Window\nimport \"qrc:/Brintovale/Settings\"\n"
                      "Window { width: 420; height: 160; visible: true\n"
                      "  ShortcutSection { width: parent.width; mode: \"askAnything\" } }\n",
                      QUrl(QStringLiteral("qrc:/test/Host.qml")));
    std::unique_ptr<QObject> root(component.create());
    ASSERT_TRUE(root) << qPrintable(component.errorString());
    auto *window = qobject_cast<QQuickWindow *>(root.get());
    ASSERT_TRUE(window);
    test::drainEvents();
    EXPECT_FALSE(textHolding(window->contentItem(), QStringLiteral("in the compositor")).isEmpty());

    line = QStringLiteral("the desktop gives ALT+Control_R");
    // Assigning the string notifies nobody; this call is what makes a card already built ask the
    // provider again.
    ShortcutSectionController::bindingLinesChanged();
    test::drainEvents();
    EXPECT_FALSE(textHolding(window->contentItem(), QStringLiteral("ALT+Control_R")).isEmpty());
    // The old line must be gone, so the hint was replaced and not added to.
    EXPECT_TRUE(textHolding(window->contentItem(), QStringLiteral("in the compositor")).isEmpty());
    // The provider is set on the class, not on one card, and refers to a local string. Clearing it
    // keeps later cards from calling it after that string is gone.
    ShortcutSectionController::setBindingLineProvider({});
    EXPECT_TRUE(warnings.lines.isEmpty()) << qPrintable(warnings.lines.join("\n"));
}
