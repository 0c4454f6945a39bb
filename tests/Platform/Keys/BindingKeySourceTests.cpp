#include "Platform/Keys/BindingKeySource.h"
#include "Platform/Keys/KeyCodeMap.h"
#include "Platform/Keys/KeyTable.h"

#include <QThread>
#include <gtest/gtest.h>

using namespace brintovale;

// The desktop's bindings hand over press and release: the shortcut engine must see
// the trigger keys go down in order, up in reverse, and each only once.
TEST(BindingKeySource, PressesAndReleasesTheTriggerKeysAsHeldKeys)
{
    BindingKeySource source;
    std::vector<KeyEvent> modifiers, keys;
    source.start([&](const KeyEvent &e) { modifiers.push_back(e); }, [&](const KeyEvent &e) { keys.push_back(e); });
    const QList<quint16> chord{KeyCodes::leftCtrl, KeyCodes::leftOption};

    source.press(chord);
    source.press(chord); // a repeated binding (key repeat) is no second press
    ASSERT_EQ(modifiers.size(), 2u);
    EXPECT_EQ(modifiers[0].keyCode, KeyCodes::leftCtrl);
    EXPECT_EQ(modifiers[1].keyCode, KeyCodes::leftOption);
    EXPECT_EQ(modifiers[1].modifierFlags, KeyCodeMap::flagsForHeldKeys({KeyCodes::leftCtrl, KeyCodes::leftOption}));
    EXPECT_TRUE(source.isKeyPhysicallyDown(KeyCodes::leftCtrl));

    source.release(chord);
    source.release(chord); // a release without a press does nothing
    ASSERT_EQ(modifiers.size(), 4u);
    EXPECT_EQ(modifiers[2].keyCode, KeyCodes::leftOption);
    EXPECT_FALSE(modifiers[2].isPressed);
    EXPECT_EQ(modifiers[3].keyCode, KeyCodes::leftCtrl);
    EXPECT_EQ(modifiers[3].modifierFlags, 0u);
    EXPECT_FALSE(source.isKeyPhysicallyDown(KeyCodes::leftCtrl));

    // Escape (the cancel command) reaches the key handler, not the modifier one.
    source.press({KeyCodes::escape});
    source.releaseAll();
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_TRUE(keys[0].isPressed);
    EXPECT_FALSE(keys[1].isPressed);
    EXPECT_EQ(modifiers.size(), 4u);
    // Nothing to intercept with, and nothing to report: Space and Tab never arrive.
    EXPECT_TRUE(source.installInterception());
    EXPECT_TRUE(source.setInterceptionEngaged(true));
    EXPECT_EQ(keys.size(), 2u);
}

// The dictation command's tap: its release may run late on a busy main thread,
// yet the engine must see the short hold the tap stands for, not a long press.
TEST(BindingKeySource, ATapReleasedLateStillGoesUpItsHoldAfterThePress)
{
    BindingKeySource source;
    std::vector<KeyEvent> modifiers;
    source.start([&](const KeyEvent &e) { modifiers.push_back(e); }, [](const KeyEvent &) {});
    source.press({KeyCodes::rightCtrl});
    QThread::msleep(120);
    source.release({KeyCodes::rightCtrl}, 0.04);
    ASSERT_EQ(modifiers.size(), 2u);
    EXPECT_NEAR(modifiers[1].timestamp - modifiers[0].timestamp, 0.04, 1e-6);

    source.press({KeyCodes::rightCtrl});
    QThread::msleep(120);
    source.release({KeyCodes::rightCtrl}); // the user's own hold keeps its length
    ASSERT_EQ(modifiers.size(), 4u);
    EXPECT_GE(modifiers[3].timestamp - modifiers[2].timestamp, 0.1);
}

// A press handed over late (it waited while the keys could not be taken) keeps the
// time it came, so the hold from it to its release is the user's own.
TEST(BindingKeySource, APressHandedOverLateKeepsItsTimeAndAReleaseNeverComesBeforeIt)
{
    BindingKeySource source;
    std::vector<KeyEvent> modifiers;
    source.start([&](const KeyEvent &e) { modifiers.push_back(e); }, [](const KeyEvent &) {});
    const double now = monotonicSeconds();
    source.press({KeyCodes::rightCtrl}, now - 0.9);
    source.release({KeyCodes::rightCtrl});
    ASSERT_EQ(modifiers.size(), 2u);
    EXPECT_NEAR(modifiers[0].timestamp, now - 0.9, 1e-6);
    EXPECT_GE(modifiers[1].timestamp - modifiers[0].timestamp, 0.9);

    source.press({KeyCodes::rightCtrl}, now + 5);
    source.release({KeyCodes::rightCtrl}, std::nullopt, now);
    ASSERT_EQ(modifiers.size(), 4u);
    EXPECT_GE(modifiers[3].timestamp, modifiers[2].timestamp);
}
