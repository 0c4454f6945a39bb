#pragma once
#include "Services/NoteTaker/Audio/MeetingAudioPlaybackDescriptor.h"
#include "Services/NoteTaker/Audio/NoteTakerContinuousAudio.h"
#include "Services/NoteTaker/PostMeeting/NoteTakerPostMeetingCoordinator.h"

#include <vector>

namespace brintovale {

// A native meeting's recorded fragments: every ".caf" of "audio/microphone" and
// "audio/system" with its ".timing.json" sidecar placing it on the session timeline.
// Anything else in a fragment folder, an orphan sidecar or a sidecar that disagrees
// with its audio file is refused.
class NoteTakerPlaybackInventory {
public:
    class Invalid : public std::runtime_error {
    public:
        explicit Invalid(const QString &why) : std::runtime_error(why.toStdString()) {}
    };
    static std::vector<MeetingAudioPlaybackDescriptor> read(const QString &meetingFolder, const QString &vaultRoot);
    // The audio layer's prepared tracks as the post-meeting pipeline takes them.
    static MeetingPreparedAudio prepared(const NoteTakerContinuousAudio::Result &result);
};

} // namespace brintovale
