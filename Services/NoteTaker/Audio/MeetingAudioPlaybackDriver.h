#pragma once
#include "Services/NoteTaker/Audio/MeetingAudioPlaybackDescriptor.h"

#include <QString>
#include <exception>
#include <functional>
#include <optional>

namespace brintovale {

// The audio output of meeting playback. Used from the main thread only; reports
// arrive there too (the driver does the hop).
class MeetingAudioPlaybackDriver {
public:
    using Completion = std::function<void(const QString &id, quint64 token)>;
    using FailureReport = std::function<void(quint64 token, std::exception_ptr error)>;

    virtual ~MeetingAudioPlaybackDriver() = default;

    // Seconds played since start(); none before anything was rendered.
    virtual std::optional<double> currentTime() const = 0;
    // Queues the fragment to begin offset seconds after the timeline's start.
    virtual void schedule(const MeetingAudioPlaybackDescriptor &fragment, double offset, quint64 token) = 0;
    virtual void start(quint64 token) = 0;
    virtual void resume(quint64 token) = 0;
    virtual void pause() = 0;
    // Forgets every queued fragment; nothing queued before is reported afterwards.
    virtual void stop() = 0;
    // As stop(), but the output stays for the timeline that start() or resume() begins
    // next (a seek within one playback keeps its one output stream).
    virtual void rewind() { stop(); }
    // Called once by the player at its creation.
    virtual void installCallbacks(Completion completion, FailureReport failure) = 0;
};

} // namespace brintovale
