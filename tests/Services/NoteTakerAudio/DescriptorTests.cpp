#include "Services/NoteTaker/Audio/MeetingAudioPlaybackDescriptor.h"

#include <gtest/gtest.h>

using namespace brintovale;

TEST(MeetingAudioPlaybackDescriptor, IdentifierAndEquality)
{
    MeetingAudioPlaybackDescriptor d;
    d.url = QStringLiteral("/V/m/audio/microphone/0001.caf");
    d.duration = 10;
    EXPECT_EQ(d.id(), QStringLiteral("microphone-/V/m/audio/microphone/0001.caf-0-4621819117588971520-0"));

    MeetingAudioPlaybackDescriptor dotted = d;
    dotted.url = QStringLiteral("/V/m/./audio/x/../microphone/0001.caf");
    EXPECT_EQ(dotted.id(), d.id());

    // The identity is no part of the id, but of equality.
    MeetingAudioPlaybackDescriptor identified = d;
    identified.identity = MeetingAudioFileIdentity{QStringLiteral("/V"), {}};
    EXPECT_EQ(identified.id(), d.id());
    EXPECT_FALSE(identified == d);

    // 0 and -0 are equal and hash alike, yet their ids differ.
    MeetingAudioPlaybackDescriptor negative = d;
    negative.sessionStart = -0.0;
    EXPECT_TRUE(negative == d);
    EXPECT_EQ(qHash(negative), qHash(d));
    EXPECT_EQ(negative.id(), QStringLiteral("microphone-/V/m/audio/microphone/0001.caf-9223372036854775808-4621819117588971520-0"));
}
