#pragma once
#include "Platform/Audio/AudioOutputStream.h"
#include "Services/NoteTaker/Audio/MeetingAudioPlaybackDriver.h"

#include <QHash>
#include <QIODevice>
#include <QObject>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace brintovale {

// The meeting playback output: each fragment is checked against its fingerprint,
// read and converted to 48 kHz stereo float, and placed on its source's lane of one
// output timeline; a small mixer feeds the default sound output. Played fragments are
// reported on the main thread with the token they were queued with.
class AudioEngineMeetingPlaybackDriver : public QObject, public MeetingAudioPlaybackDriver {
    Q_OBJECT

public:
    static constexpr int outputRate = 48000;
    static constexpr int outputChannels = 2;

    explicit AudioEngineMeetingPlaybackDriver(QObject *parent = nullptr);
    ~AudioEngineMeetingPlaybackDriver() override;

    std::optional<double> currentTime() const override;
    void schedule(const MeetingAudioPlaybackDescriptor &fragment, double offset, quint64 token) override;
    void start(quint64 token) override;
    void resume(quint64 token) override;
    void pause() override;
    void stop() override;
    void rewind() override;
    void installCallbacks(Completion completion, FailureReport failure) override;

    // Reads exactly the fragment's part of the file as 48 kHz stereo float
    // (interleaved). Throws the playback failures of the conversion rules.
    static std::vector<float> convert(const QString &file, double offset, double duration);

    // Output frame at which the source's last queued buffer ends (tests).
    qint64 scheduledEndFrame(NoteTakerAudioSource source) const;
    int queuedCount() const;

private:
    class Mixer;
    struct Queued {
        std::vector<float> samples; // interleaved stereo
        qint64 startFrame = 0;
        quint64 token = 0;
        NoteTakerAudioSource source;
    };
    void reportPlayed(const QString &id, quint64 token);

    std::unique_ptr<Mixer> m_mixer;
    std::unique_ptr<AudioOutputStream> m_sink;
    Completion m_completion;
    FailureReport m_failure;
    std::map<NoteTakerAudioSource, qint64> m_scheduledEndFrames;
    // Rewound with the output kept: the next start or resume restarts it.
    bool m_rewound = false;
    friend class Mixer;
};

} // namespace brintovale
