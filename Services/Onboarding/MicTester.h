#pragma once
#include "Platform/Logging/AppLog.h"

#include <QObject>
#include <atomic>
#include <functional>
#include <memory>

class QTimer;

namespace brintovale {

class AudioInputEngine;

// The small recorder behind the permissions page's sound test. It opens the
// default input through the capture engine only to meter it, and publishes the
// input level (0 to 1) twenty times a second. It decides nothing: the page applies
// the pass and fail rules. Nothing is recorded to disk: the stream is metered
// directly. Main thread.
class MicTester : public QObject {
    Q_OBJECT
    Q_PROPERTY(float audioLevel READ audioLevel NOTIFY audioLevelChanged)
public:
    struct Ports {
        // Whether an input exists (the sound server answers and offers a source).
        std::function<bool()> microphoneAvailable;
        // A fresh engine on the system's default input.
        std::function<std::unique_ptr<AudioInputEngine>()> makeEngine;
    };
    static constexpr int meteringIntervalMs = 50;

    explicit MicTester(Ports ports, QObject *parent = nullptr);
    ~MicTester() override;

    float audioLevel() const { return m_level; }
    bool isRunning() const { return bool(m_engine); }
    // Starts metering; refusals and failures are logged only.
    Q_INVOKABLE void start();
    // Stops metering and resets the level to 0; harmless when idle.
    Q_INVOKABLE void stop();

    // Average power in dB relative to full scale → level: −50 dB and below 0,
    // 0 dB 1, linear in decibels between.
    static float levelForPower(float decibels);
    // Average power of interleaved samples, channel 0 only, in dBFS (−160 for silence).
    static float averagePower(const float *interleaved, qint64 frames, int channels);

    // Tests: one metering step now.
    void meterNow();

Q_SIGNALS:
    void audioLevelChanged();

private:
    void setLevel(float level);

    Ports m_ports;
    AppLog m_log{QStringLiteral("MicTester")};
    std::unique_ptr<AudioInputEngine> m_engine;
    QTimer *m_timer = nullptr;
    std::atomic<float> m_power{-160.0f};
    float m_level = 0;
};

} // namespace brintovale
