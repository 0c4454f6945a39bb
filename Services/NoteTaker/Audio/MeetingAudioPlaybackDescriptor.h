#pragma once
#include "Services/NoteTaker/Vault/MeetingAudioFileIdentity.h"
#include "Services/NoteTaker/Vault/NoteTakerVaultRecords.h"

#include <QString>
#include <optional>

namespace brintovale {

// One recorded audio fragment placed on a meeting's session timeline: the fragment
// occupies [sessionStart, sessionStart + duration) and its samples are the file's
// from sourceOffset on.
struct MeetingAudioPlaybackDescriptor {
    QString url;
    NoteTakerAudioSource source = NoteTakerAudioSource::microphone;
    double sessionStart = 0;
    double duration = 0;
    double sourceOffset = 0;
    std::optional<MeetingAudioFileIdentity> identity;

    // source, standardised path and the bit patterns of the three times; the identity
    // is not part of it.
    QString id() const;

    bool operator==(const MeetingAudioPlaybackDescriptor &o) const
    {
        return url == o.url && source == o.source && sessionStart == o.sessionStart && duration == o.duration
               && sourceOffset == o.sourceOffset && identity == o.identity;
    }
};

size_t qHash(const MeetingAudioPlaybackDescriptor &d, size_t seed = 0);

} // namespace brintovale
