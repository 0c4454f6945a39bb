/*
 * Meters the microphone by splitting the work between a capture tap and a timer. The tap reduces
 * each buffer to one power value and stores it in an atomic; the timer reads the latest value,
 * maps it to a level and signals a change. A run exists exactly while the engine member is set,
 * and stopping releases both timer and engine before the level returns to 0.
 */
#include "Services/Onboarding/MicTester.h"

#include "Platform/Audio/AudioEngineError.h"
#include "Platform/Audio/AudioInputEngine.h"

#include <QTimer>
#include <algorithm>
#include <cmath>

namespace brintovale {

MicTester::MicTester(Ports ports, QObject *parent) : QObject(parent), m_ports(std::move(ports)) {}

MicTester::~MicTester() { stop(); }

float MicTester::levelForPower(float decibels)
{
    // NaN fails the comparison and becomes 0, as does negative infinity; positive infinity becomes
    // 1.
    if (!std::isfinite(decibels))
        return decibels > 0 ? 1.0f : 0.0f;
    // For example, −25 dB gives (−25 + 50) / 50 = 0.5.
    return std::clamp((decibels + 50.0f) / 50.0f, 0.0f, 1.0f);
}

float MicTester::averagePower(const float *interleaved, qint64 frames, int channels)
{
    if (!interleaved || frames <= 0 || channels <= 0)
        return -160.0f;
    double sum = 0;
    for (qint64 i = 0; i < frames; ++i) {
        // Stepping by the channel count picks the first sample of each frame.
        const double s = interleaved[i * channels];
        sum += s * s;
    }
    const double mean = sum / double(frames);
    // A mean of 1e-16 is exactly −160 dB, so this floor joins the formula smoothly and keeps zero
    // out of log10.
    if (mean <= 1e-16)
        return -160.0f;
    return float(10.0 * std::log10(mean));
}

void MicTester::start()
{
    const bool available = m_ports.microphoneAvailable && m_ports.microphoneAvailable();
    m_log.info(QStringLiteral("[MicTester] start() called — microphone available = ")
               + (available ? QStringLiteral("true") : QStringLiteral("false")));
    if (!available) {
        m_log.warning(QStringLiteral("[MicTester] Aborting: no microphone"));
        return;
    }
    if (m_engine) {
        m_log.info(QStringLiteral("[MicTester] Aborting: a test is already running"));
        return;
    }
    std::unique_ptr<AudioInputEngine> engine = m_ports.makeEngine ? m_ports.makeEngine() : nullptr;
    if (!engine) {
        m_log.error(QStringLiteral("[MicTester] no capture engine"));
        return;
    }
    // Clears the last run's power, so an early timer tick cannot show a stale level.
    m_power.store(-160.0f);
    engine->installTap(1024, [this](const float *samples, qint64 frames, const AudioInputFormat &format) {
        m_power.store(averagePower(samples, frames, int(format.channelCount)));
    });
    try {
        engine->start();
    } catch (const AudioEngineError &e) {
        m_log.error(QStringLiteral("[MicTester] capture failed: ") + e.localizedDescription());
        // The tap captures this object, so it is detached before the local engine goes away; the
        // engine member stays null and a later start can try again.
        engine->removeTap();
        return;
    }
    // Ownership moves here only after a successful start, which keeps isRunning false for failed
    // attempts.
    m_engine = std::move(engine);
    m_timer = new QTimer(this);
    m_timer->setInterval(meteringIntervalMs);
    connect(m_timer, &QTimer::timeout, this, &MicTester::meterNow);
    m_timer->start();
}

void MicTester::meterNow()
{
    if (!m_engine)
        return;
    setLevel(levelForPower(m_power.load()));
}

void MicTester::stop()
{
    if (m_timer) {
        m_timer->stop();
        m_timer->deleteLater();
        m_timer = nullptr;
    }
    if (m_engine) {
        m_engine->stop();
        m_engine->removeTap();
        m_engine.reset();
    }
    // Runs even when idle, but signals only if the level was not already 0.
    setLevel(0);
}

void MicTester::setLevel(float level)
{
    if (m_level == level)
        return;
    m_level = level;
    Q_EMIT audioLevelChanged();
}

} // namespace brintovale
