#include "Platform/Audio/FakeAudioHardware.h"
#include "Services/Capture/AudioDeviceManager.h"
#include "tests/Support/TestSupport.h"
#include <QSignalSpy>
#include <gtest/gtest.h>

using namespace brintovale;

namespace {
struct ManagerFixture : ::testing::Test {
    std::shared_ptr<FakeAudioHardware> hw = std::make_shared<FakeAudioHardware>();
    QString preferred;
    ManagerFixture()
    {
        hw->deviceList = {{QStringLiteral("builtin"), QStringLiteral("Built-in Mic"), 2},
                          {QStringLiteral("usb"), QStringLiteral("USB Mic"), 1},
                          {QStringLiteral("speakers.monitor"), QStringLiteral("Monitor of Speakers"), 0},
                          {QStringLiteral("speakers"), QStringLiteral("Speakers"), 0},
                          {QStringLiteral("headphones"), QStringLiteral("Headphones"), 0}};
        hw->defaultInput = QStringLiteral("builtin");
        hw->defaultOutput = QStringLiteral("speakers");
        hw->mute = {{QStringLiteral("speakers"), false}, {QStringLiteral("headphones"), false}};
    }
    std::unique_ptr<AudioDeviceManager> make()
    {
        return std::make_unique<AudioDeviceManager>(hw, [this] { return preferred; });
    }
};
} // namespace

TEST_F(ManagerFixture, ListsOnlyInputsAndFollowsChanges)
{
    auto m = make();
    test::drainEvents();
    ASSERT_EQ(m->inputDevices().size(), 2);
    EXPECT_EQ(m->inputDevices()[1].name, QStringLiteral("USB Mic"));
    EXPECT_EQ(m->defaultInputDeviceName(), QStringLiteral("Built-in Mic"));

    QSignalSpy spy(m.get(), &AudioDeviceManager::inputDevicesChanged);
    hw->deviceList.removeAt(1);
    hw->defaultInputStatus = 5;
    hw->changed();
    test::drainEvents();
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(m->inputDevices().size(), 1);
    EXPECT_EQ(m->defaultInputDeviceName(), QStringLiteral("Unknown"));
    m->refreshDevices(); // unchanged lists notify nobody
    test::drainEvents();
    EXPECT_EQ(spy.count(), 1);
}

TEST_F(ManagerFixture, PreferredMicrophoneDecision)
{
    auto m = make();
    EXPECT_EQ(m->resolveInputDeviceSelection(), AudioInputDeviceSelection::systemDefault());
    preferred = QStringLiteral("builtin"); // is the default: no explicit switch
    EXPECT_EQ(m->resolveInputDeviceSelection(), AudioInputDeviceSelection::systemDefault());
    preferred = QStringLiteral("usb");
    EXPECT_EQ(m->resolveInputDeviceSelection(), AudioInputDeviceSelection::device(QStringLiteral("usb")));
    preferred = QStringLiteral("gone");
    EXPECT_EQ(m->resolveInputDeviceSelection(), AudioInputDeviceSelection::unavailable(QStringLiteral("gone")));
}

TEST_F(ManagerFixture, MuteRestoresExactlyTheMutedDeviceAndItsState)
{
    auto m = make();
    // Already muted by the user: stays muted after the dictation.
    hw->mute[QStringLiteral("speakers")] = true;
    m->muteSystemOutput();
    m->unmuteSystemOutput();
    EXPECT_TRUE(hw->mute[QStringLiteral("speakers")]);

    // The default output changes mid-dictation: the muted device is restored, the new one untouched.
    hw->mute[QStringLiteral("speakers")] = false;
    m->muteSystemOutput();
    EXPECT_TRUE(hw->mute[QStringLiteral("speakers")]);
    hw->defaultOutput = QStringLiteral("headphones");
    m->unmuteSystemOutput();
    EXPECT_FALSE(hw->mute[QStringLiteral("speakers")]);
    EXPECT_FALSE(hw->mute[QStringLiteral("headphones")]);

    // A failed restore is retried on the next call.
    hw->defaultOutput = QStringLiteral("speakers");
    m->muteSystemOutput();
    hw->muteWriteStatus = 7;
    m->unmuteSystemOutput();
    EXPECT_TRUE(hw->mute[QStringLiteral("speakers")]);
    hw->muteWriteStatus = 0;
    m->unmuteSystemOutput();
    EXPECT_FALSE(hw->mute[QStringLiteral("speakers")]);

    // Muting twice keeps the state from before the first mute.
    m->muteSystemOutput();
    m->muteSystemOutput();
    m->unmuteSystemOutput();
    EXPECT_FALSE(hw->mute[QStringLiteral("speakers")]);
    const int calls = hw->setMuteCalls;
    m->unmuteSystemOutput(); // nothing to restore
    EXPECT_EQ(hw->setMuteCalls, calls);
}

TEST_F(ManagerFixture, UnpluggedDeviceDoesNotLeaveTheNextOneMuted)
{
    auto m = make();
    hw->defaultOutput = QStringLiteral("headphones");
    m->muteSystemOutput();
    // The headset is unplugged mid-dictation: its restore fails and stays pending.
    hw->mute.remove(QStringLiteral("headphones"));
    hw->defaultOutput = QStringLiteral("speakers");
    m->unmuteSystemOutput();

    // Every later dictation restores the speakers to their own state (not muted).
    for (int i = 0; i < 2; ++i) {
        m->muteSystemOutput();
        EXPECT_TRUE(hw->mute[QStringLiteral("speakers")]);
        m->unmuteSystemOutput();
        EXPECT_FALSE(hw->mute[QStringLiteral("speakers")]) << "dictation " << i;
    }

    // A failed restore of the same device still gives back the state from before the first mute.
    m->muteSystemOutput();
    hw->muteWriteStatus = 7;
    m->unmuteSystemOutput();
    hw->muteWriteStatus = 0;
    m->muteSystemOutput();
    m->unmuteSystemOutput();
    EXPECT_FALSE(hw->mute[QStringLiteral("speakers")]);
}
