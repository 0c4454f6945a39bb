#include "Services/Capture/EarlyMicrophone.h"
#include "Services/Capture/CaptureScheduler.h"
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace brintovale {

// Shared with the engine's tap, which may outlive the owner by one buffer.
struct EarlyMicrophone::State {
    std::mutex lock;
    std::vector<float> backlog; // interleaved, in `format`
    AudioInputFormat format;
    qint64 backlogFrames = 0;
    std::optional<double> firstBufferUptime;
    AudioInputEngine::Tap forward;
    bool started = false;
    bool finished = false; // the start returned, successfully or not
    std::condition_variable startReturned;
};

std::shared_ptr<EarlyMicrophone> EarlyMicrophone::open(std::shared_ptr<AudioInputEngine> engine, const QString &deviceUID,
                                                       double pressUptime)
{
    if (!engine) return nullptr;
    std::shared_ptr<EarlyMicrophone> mic(new EarlyMicrophone(std::move(engine), deviceUID, pressUptime));
    return mic;
}

EarlyMicrophone::EarlyMicrophone(std::shared_ptr<AudioInputEngine> engine, const QString &deviceUID, double pressUptime)
    : m_engine(std::move(engine)), m_deviceUID(deviceUID), m_pressUptime(pressUptime), m_state(std::make_shared<State>())
{
    std::weak_ptr<State> weak = m_state;
    auto clock = CaptureScheduler::system();
    m_engine->installTap(2048, [weak, clock](const float *data, qint64 frames, const AudioInputFormat &format) {
        const auto state = weak.lock();
        if (!state) return;
        std::lock_guard<std::mutex> g(state->lock);
        if (state->forward) {
            state->forward(data, frames, format);
            return;
        }
        if (!state->firstBufferUptime) state->firstBufferUptime = clock->uptime();
        if (!(state->format == format)) {
            // A format change while waiting: only the newest format's audio can be replayed.
            state->backlog.clear();
            state->backlogFrames = 0;
            state->format = format;
        }
        if (double(state->backlogFrames + frames) > maxBufferedSeconds * format.sampleRate) return;
        state->backlog.insert(state->backlog.end(), data, data + frames * format.channelCount);
        state->backlogFrames += frames;
    });
    std::shared_ptr<AudioInputEngine> starting = m_engine;
    const QString uid = m_deviceUID;
    std::shared_ptr<State> state = m_state;
    m_starter = std::thread([starting, uid, state] {
        bool ok = true;
        try {
            starting->setInputDevice(uid);
            starting->start();
        } catch (...) {
            ok = false;
        }
        std::lock_guard<std::mutex> g(state->lock);
        state->started = ok;
        state->finished = true;
        state->startReturned.notify_all();
    });
}

EarlyMicrophone::~EarlyMicrophone()
{
    std::shared_ptr<AudioInputEngine> engine = m_adopted ? nullptr : m_engine;
    bool finished = true;
    {
        std::lock_guard<std::mutex> g(m_state->lock);
        finished = m_state->finished;
    }
    if (finished || !m_starter.joinable()) {
        if (m_starter.joinable()) m_starter.join();
        if (engine) {
            engine->removeTap();
            engine->stop();
        }
        return;
    }
    // The sound server still has not answered the start (a hung server): the owner,
    // often the GUI thread, is not held; the engine is stopped once the start returns.
    std::thread([starter = std::move(m_starter), engine]() mutable {
        starter.join();
        if (engine) {
            engine->removeTap();
            engine->stop();
        }
    }).detach();
}

std::optional<EarlyMicrophone::Adoption> EarlyMicrophone::adopt(AudioInputEngine::Tap tap)
{
    if (m_adopted) return std::nullopt;
    std::unique_lock<std::mutex> g(m_state->lock);
    if (!m_state->startReturned.wait_for(g, std::chrono::milliseconds(adoptWaitMilliseconds),
                                         [this] { return m_state->finished; }))
        return std::nullopt;
    if (!m_state->started || !m_engine->isRunning()) return std::nullopt;
    m_adopted = true;
    Adoption out{m_state->firstBufferUptime, m_state->backlogFrames, m_state->format.sampleRate};
    if (m_state->backlogFrames > 0) tap(m_state->backlog.data(), m_state->backlogFrames, m_state->format);
    m_state->backlog = {};
    m_state->backlogFrames = 0;
    m_state->forward = std::move(tap);
    return out;
}

} // namespace brintovale
