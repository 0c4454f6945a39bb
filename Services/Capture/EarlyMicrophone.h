#pragma once
#include "Platform/Audio/AudioInputEngine.h"
#include <QString>
#include <memory>
#include <optional>
#include <thread>

namespace brintovale {

// The microphone opened at the trigger key's press, before anyone knows whether
// the press is a dictation or part of a chord: users start speaking on the press,
// and the shortcut decision, the focus capture and a suspended source's resume
// all take time. What it hears stays in memory until a recording adopts it (and
// then goes into that recording's file first) or it is dropped, unwritten.
class EarlyMicrophone {
public:
    // Never more than this much audio is kept waiting for a recording.
    static constexpr double maxBufferedSeconds = 10.0;
    // How long a recording waits for the start to finish before it opens its own input.
    static constexpr int adoptWaitMilliseconds = 1500;

    // Starts `engine` on `deviceUID` (empty: the system default) on a worker thread,
    // so the key press never waits for the sound server. `pressUptime` is the press
    // on the monotonic clock.
    static std::shared_ptr<EarlyMicrophone> open(std::shared_ptr<AudioInputEngine> engine, const QString &deviceUID,
                                                 double pressUptime);
    ~EarlyMicrophone();
    EarlyMicrophone(const EarlyMicrophone &) = delete;
    EarlyMicrophone &operator=(const EarlyMicrophone &) = delete;

    const std::shared_ptr<AudioInputEngine> &engine() const { return m_engine; }
    const QString &deviceUID() const { return m_deviceUID; }
    double pressUptime() const { return m_pressUptime; }

    struct Adoption {
        // Monotonic time of the first buffer, when one had come.
        std::optional<double> firstBufferUptime;
        qint64 bufferedFrames = 0;
        double sampleRate = 0;
    };
    // Waits for the start to finish (adoptWaitMilliseconds at most), then hands
    // everything heard since the press to `tap` (on the calling thread) and every
    // later buffer as it comes (on the engine's thread), in order. Nothing when the
    // engine did not start in time: the caller starts the microphone itself. Once
    // only; the engine then belongs to the caller.
    std::optional<Adoption> adopt(AudioInputEngine::Tap tap);

private:
    struct State;
    EarlyMicrophone(std::shared_ptr<AudioInputEngine> engine, const QString &deviceUID, double pressUptime);

    std::shared_ptr<AudioInputEngine> m_engine;
    QString m_deviceUID;
    double m_pressUptime = 0;
    std::shared_ptr<State> m_state;
    std::thread m_starter;
    bool m_adopted = false;
};

} // namespace brintovale
