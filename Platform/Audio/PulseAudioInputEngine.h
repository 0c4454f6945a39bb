#pragma once
#include "Platform/Audio/AudioInputEngine.h"
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

struct pa_stream;

namespace brintovale {

class PulseAudioConnection;

// A record stream on the chosen source at its own rate and channel count, cut into
// tap buffers of the requested size on the sound server's loop thread. A moved,
// suspended or failed stream is reported as a configuration change.
class PulseAudioInputEngine : public AudioInputEngine {
public:
    PulseAudioInputEngine();
    ~PulseAudioInputEngine() override;

    AudioInputFormat inputFormat() override;
    void setInputDevice(const QString &uid) override;
    QString currentInputDevice() override;
    void installTap(quint32 bufferFrames, Tap tap) override;
    void removeTap() override;
    void start() override;
    void stop() override;
    bool isRunning() const override { return m_running.load(); }
    void setConfigurationChangeHandler(std::function<void()> handler) override;

private:
    AudioInputFormat sourceFormatLocked(const QString &name, bool *found);
    void stopLocked();
    void notifyConfigurationChange();
    static void onRead(pa_stream *s, size_t nbytes, void *user);
    static void onStreamEvent(pa_stream *s, void *user);
    static void onSuspended(pa_stream *s, void *user);
    static void onState(pa_stream *s, void *user);

    std::shared_ptr<PulseAudioConnection> m_connection;
    QString m_device;
    pa_stream *m_stream = nullptr;
    AudioInputFormat m_streamFormat;
    // Touched under the loop lock only (the read callback runs with it held).
    Tap m_tap;
    quint32 m_bufferFrames = 2048;
    std::vector<float> m_pending;
    std::atomic<bool> m_running{false};
    std::mutex m_handlerLock;
    std::function<void()> m_configurationChanged;
};

} // namespace brintovale
