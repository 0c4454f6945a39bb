#pragma once
#include "Platform/Audio/AudioEngineError.h"
#include "Platform/Audio/AudioInputEngine.h"
#include <QStringList>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace brintovale {

// A capture engine driven by the test: buffers are delivered on the caller's
// thread through the installed tap; starts, device switches and formats are scripted.
class FakeAudioInputEngine : public AudioInputEngine {
public:
    AudioInputFormat format{48000.0, 2};
    // Devices that exist; setInputDevice fails for any other non-empty uid.
    QStringList knownDevices;
    // Errors thrown by the next start() calls, in order (none = start succeeds).
    std::vector<std::optional<AudioEngineError>> startResults;
    // The device the running input is routed to (defaults to the chosen one).
    std::optional<QString> routedDevice;
    // Runs at the beginning of every start() (a sound server that is slow to answer).
    std::function<void()> onStart;

    int startCount = 0;
    int stopCount = 0;
    int tapInstallCount = 0;

    AudioInputFormat inputFormat() override { return format; }
    void setInputDevice(const QString &uid) override
    {
        if (!uid.isEmpty() && !knownDevices.contains(uid))
            throw AudioEngineError(2, QString(QStringLiteral("no such device ") + uid));
        chosenDevice = uid;
    }
    QString currentInputDevice() override { return routedDevice.value_or(chosenDevice); }
    void installTap(quint32 frames, Tap tap) override
    {
        std::lock_guard<std::mutex> g(m_lock);
        bufferFrames = frames;
        m_tap = std::move(tap);
        ++tapInstallCount;
    }
    void removeTap() override
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_tap = nullptr;
    }
    void start() override
    {
        if (onStart)
            onStart();
        ++startCount;
        if (!startResults.empty()) {
            auto r = startResults.front();
            startResults.erase(startResults.begin());
            if (r) throw *r;
        }
        running = true;
    }
    void stop() override
    {
        ++stopCount;
        running = false;
    }
    bool isRunning() const override { return running; }
    void setConfigurationChangeHandler(std::function<void()> handler) override { m_config = std::move(handler); }

    bool hasTap()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return static_cast<bool>(m_tap);
    }
    // Delivers one buffer of `frames` frames (each channel = value) through the tap.
    void deliver(qint64 frames, float value = 0.25f)
    {
        std::vector<float> data(static_cast<size_t>(frames * format.channelCount), value);
        deliverSamples(data.data(), frames);
    }
    void deliverSamples(const float *interleaved, qint64 frames)
    {
        Tap tap;
        {
            std::lock_guard<std::mutex> g(m_lock);
            tap = m_tap;
        }
        if (tap && running) tap(interleaved, frames, format);
    }
    void changeConfiguration()
    {
        if (m_config) m_config();
    }

    QString chosenDevice;
    quint32 bufferFrames = 0;
    bool running = false;

private:
    std::mutex m_lock;
    Tap m_tap;
    std::function<void()> m_config;
};

} // namespace brintovale
