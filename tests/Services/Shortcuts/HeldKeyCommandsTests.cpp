#include <gtest/gtest.h>

#include "Services/Shortcuts/HeldKeyCommands.h"

using namespace brintovale;
using Kind = HeldKeyCommands::Kind;
using Command = HeldKeyCommands::Command;

namespace {
constexpr DictationMode dictate = DictationMode::dictate;
constexpr DictationMode translate = DictationMode::translate;

struct Case {
    const char *name;
    std::vector<Command> arriving; // in order
    std::vector<Command> replayed;
};
} // namespace

// What waits for the focus: one press with its release per mode, in the order they
// came, and never a press without the release that ends it.
TEST(HeldKeyCommands, KeepsOnePressWithItsReleasePerModeAndNoKeyLeftHeld)
{
    const Case cases[] = {
        {"a hold keeps its own times", {{Kind::press, dictate, 1.0}, {Kind::release, dictate, 1.9}},
         {{Kind::press, dictate, 1.0}, {Kind::release, dictate, 1.9}}},
        {"repeats of a held key go, its release stays",
         {{Kind::press, dictate, 1.0}, {Kind::press, dictate, 1.1}, {Kind::press, dictate, 1.2}, {Kind::release, dictate, 1.3}},
         {{Kind::press, dictate, 1.0}, {Kind::release, dictate, 1.3}}},
        {"a second press and release go together",
         {{Kind::press, dictate, 1.0}, {Kind::release, dictate, 1.1}, {Kind::press, dictate, 1.2}, {Kind::release, dictate, 1.3}},
         {{Kind::press, dictate, 1.0}, {Kind::release, dictate, 1.1}}},
        {"a second tap goes", {{Kind::tap, dictate, 1.0}, {Kind::tap, dictate, 1.2}, {Kind::release, dictate, 1.3}},
         {{Kind::tap, dictate, 1.0}, {Kind::release, dictate, 1.3}}},
        {"the release of a press taken before stays, and one press after it",
         {{Kind::release, dictate, 1.0}, {Kind::press, dictate, 1.1}, {Kind::release, dictate, 1.2}},
         {{Kind::release, dictate, 1.0}, {Kind::press, dictate, 1.1}, {Kind::release, dictate, 1.2}}},
        {"each mode has its own", {{Kind::tap, dictate, 1.0}, {Kind::tap, translate, 1.1}, {Kind::tap, dictate, 1.2}},
         {{Kind::tap, dictate, 1.0}, {Kind::tap, translate, 1.1}}},
    };
    for (const Case &c : cases) {
        HeldKeyCommands held;
        for (const Command &a : c.arriving)
            held.hold(a.kind, a.mode, a.at);
        EXPECT_EQ(held.take(), c.replayed) << c.name;
        EXPECT_TRUE(held.isEmpty()) << c.name;
    }
}

TEST(HeldKeyCommands, ACancelDropsTheWaitingPressesButNotTheReleasesAndForgetsWhatWasDropped)
{
    HeldKeyCommands held;
    held.hold(Kind::release, translate, 0.5);
    held.hold(Kind::tap, dictate, 1.0);
    held.hold(Kind::press, translate, 1.1);
    held.dropPresses();
    EXPECT_EQ(held.take(), (std::vector<Command>{{Kind::release, translate, 0.5}}));

    // A press dropped as a second pair drops its release, within this wait only.
    EXPECT_TRUE(held.hold(Kind::press, dictate, 2.0));
    EXPECT_TRUE(held.hold(Kind::release, dictate, 2.1));
    EXPECT_FALSE(held.hold(Kind::press, dictate, 2.2));
    held.take();
    EXPECT_TRUE(held.hold(Kind::release, dictate, 2.3));
}

// A keyboard device's keys wait in the same line as the commands, every one as it
// came: the shortcut engine reads their chords and holds when they are replayed.
// They are no mode's press, so a command's press beside them waits as ever.
TEST(HeldKeyCommands, KeyboardDeviceKeysWaitInLineWithTheCommandsAndACancelDropsTheirPresses)
{
    constexpr quint16 rightCtrl = 62, shift = 56;
    const Command ctrlDown{Kind::keyDown, dictate, 1.0, rightCtrl}, shiftDown{Kind::keyDown, dictate, 1.1, shift};
    const Command shiftUp{Kind::keyUp, dictate, 1.3, shift}, ctrlUp{Kind::keyUp, dictate, 1.4, rightCtrl};

    HeldKeyCommands held;
    held.holdKey(rightCtrl, true, 1.0);
    held.holdKey(shift, true, 1.1);
    EXPECT_TRUE(held.hold(Kind::press, dictate, 1.2));
    held.holdKey(shift, false, 1.3);
    held.holdKey(rightCtrl, false, 1.4);
    EXPECT_TRUE(held.hold(Kind::release, dictate, 1.5));
    EXPECT_EQ(held.take(), (std::vector<Command>{ctrlDown, shiftDown, {Kind::press, dictate, 1.2}, shiftUp, ctrlUp,
                                                 {Kind::release, dictate, 1.5}}));

    held.holdKey(rightCtrl, true, 1.0);
    held.holdKey(shift, true, 1.1);
    held.holdKey(shift, false, 1.3);
    held.dropPresses();
    held.holdKey(rightCtrl, false, 1.4);
    EXPECT_EQ(held.take(), (std::vector<Command>{shiftUp, ctrlUp}));
}
