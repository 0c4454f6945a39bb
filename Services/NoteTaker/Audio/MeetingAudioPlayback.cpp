/*
 * Plays a session made of timed fragments from several sources through a driver. load() checks and
 * sorts the fragments, start() cuts them to the wanted range, and scheduleWindow() keeps a limited
 * number queued, topped up as completions arrive. Fragment times and ranges are session times, the
 * driver gets offsets from the start of the active range, and elapsed time counts from the first
 * fragment's start. start() and halt() raise m_token, so callbacks from an earlier playback are
 * ignored.
 */
#include "Services/NoteTaker/Audio/MeetingAudioPlayback.h"

#include <QPointer>
#include <algorithm>
#include <cmath>
#include <limits>

namespace brintovale {

namespace {

constexpr double kOutputRate = 48000;

// The distance from |x| to the next larger double, about 4.5e-13 for 3600. Zero, subnormal and
// non-finite values give the smallest positive double.
double ulp(double x)
{
    x = std::fabs(x);
    if (x == 0 || !std::isnormal(x))
        return std::numeric_limits<double>::denorm_min();
    return std::nextafter(x, std::numeric_limits<double>::infinity()) - x;
}

// Start time comes first because the preload window and the overlap check walk the list in that
// order; source and id settle ties, so the result does not depend on the input order.
bool playingOrder(const MeetingAudioPlaybackDescriptor &a, const MeetingAudioPlaybackDescriptor &b)
{
    if (a.sessionStart != b.sessionStart)
        return a.sessionStart < b.sessionStart;
    if (a.source != b.source)
        return a.source < b.source;
    return a.id() < b.id();
}

} // namespace

const char *MeetingAudioPlayback::Failure::what() const noexcept
{
    switch (m_kind) {
    case Kind::empty: return "empty";
    case Kind::invalidDescriptor: return "invalidDescriptor";
    case Kind::duplicateDescriptor: return "duplicateDescriptor";
    case Kind::incompatibleFormat: return "incompatibleFormat";
    case Kind::invalidRange: return "invalidRange";
    case Kind::segmentTooLarge: return "segmentTooLarge";
    case Kind::conversionFailed: return "conversionFailed";
    }
    return "";
}

MeetingAudioPlayback::MeetingAudioPlayback(std::shared_ptr<MeetingAudioPlaybackDriver> driver, int preloadLimit,
                                           QObject *parent)
    : QObject(parent), m_driver(std::move(driver)), m_preloadLimit(std::max(1, preloadLimit))
{
    m_progress.setInterval(200);
    m_progress.setTimerType(Qt::PreciseTimer);
    connect(&m_progress, &QTimer::timeout, this, &MeetingAudioPlayback::refreshProgress);
    // The driver is shared and may outlive this object, so its callbacks hold a guarded pointer.
    QPointer<MeetingAudioPlayback> self(this);
    m_driver->installCallbacks(
        [self](const QString &id, quint64 token) {
            if (self)
                self->completed(id, token);
        },
        [self](quint64 token, std::exception_ptr error) {
            if (self)
                self->failed(token, error);
        });
}

MeetingAudioPlayback::~MeetingAudioPlayback() = default;

void MeetingAudioPlayback::setStatus(Status status)
{
    if (m_status == status)
        return;
    m_status = status;
    Q_EMIT statusChanged();
}

void MeetingAudioPlayback::setElapsed(double elapsed)
{
    if (m_elapsed == elapsed)
        return;
    m_elapsed = elapsed;
    Q_EMIT elapsedChanged();
}

void MeetingAudioPlayback::setLastError(std::exception_ptr error)
{
    // Two exception pointers are not compared by content: setting any error signals, while
    // clearing an already empty one is silent.
    const bool changed = bool(error) || bool(m_lastError);
    m_lastError = std::move(error);
    if (changed)
        Q_EMIT lastErrorChanged();
}

void MeetingAudioPlayback::load(const std::vector<MeetingAudioPlaybackDescriptor> &descriptors)
{
    // All checks come before stop(), so a rejected list leaves the loaded fragments and a running
    // playback as they were.
    for (const auto &d : descriptors) {
        const bool ok = d.url.startsWith(QLatin1Char('/')) && !d.url.endsWith(QLatin1Char('/'))
                        && std::isfinite(d.sessionStart) && d.sessionStart >= 0 && std::isfinite(d.duration)
                        && d.duration > 0 && std::isfinite(d.sourceOffset) && d.sourceOffset >= 0
                        && std::isfinite(d.sessionStart + d.duration);
        if (!ok)
            throw Failure(Failure::Kind::invalidDescriptor);
    }
    std::vector<MeetingAudioPlaybackDescriptor> sorted = descriptors;
    std::stable_sort(sorted.begin(), sorted.end(), playingOrder);
    QSet<QString> ids;
    for (const auto &d : sorted) {
        const QString id = d.id();
        if (ids.contains(id))
            throw Failure(Failure::Kind::duplicateDescriptor);
        ids.insert(id);
    }
    stop();
    m_descriptors = std::move(sorted);
    m_sessionStart = m_descriptors.empty() ? 0 : m_descriptors.front().sessionStart;
    m_sessionEnd = m_sessionStart;
    // The fragment that starts last need not end last: 12 to 30 and 15 to 20 give a session of 12
    // to 30 and a duration of 18.
    for (const auto &d : m_descriptors)
        m_sessionEnd = std::max(m_sessionEnd, d.sessionStart + d.duration);
    const double duration = std::max(0.0, m_sessionEnd - m_sessionStart);
    if (duration != m_duration) {
        m_duration = duration;
        Q_EMIT durationChanged();
    }
    setLastError({});
}

void MeetingAudioPlayback::play()
{
    if (m_descriptors.empty())
        throw Failure(Failure::Kind::empty);
    setLastError({});
    if (m_status == Status::paused) {
        const quint64 token = m_token;
        try {
            // Completions that arrive during a pause free their places without refilling them, so
            // the window is topped up before the output resumes. If nothing is queued even then,
            // the range has been played out.
            scheduleWindow(token);
            if (m_scheduled.isEmpty()) {
                finishPlayback();
                return;
            }
            m_driver->resume(token);
            setStatus(Status::playing);
            beginProgressUpdates();
        } catch (...) {
            const auto error = std::current_exception();
            // The failure is recorded for observers and also thrown to the caller.
            failed(token, error);
            std::rethrow_exception(error);
        }
        return;
    }
    start({m_sessionStart, m_sessionEnd}, std::nullopt, false);
}

void MeetingAudioPlayback::play(Range range, std::optional<NoteTakerAudioSource> source, bool startPaused)
{
    if (!std::isfinite(range.lower) || range.lower < 0 || !std::isfinite(range.upper) || !(range.lower < range.upper))
        throw Failure(Failure::Kind::invalidRange);
    if (m_descriptors.empty())
        throw Failure(Failure::Kind::empty);
    // With a session of 12 to 30, a range of 0 to 15 becomes 12 to 15, and 0 to 5 is refused
    // because nothing remains.
    const double lower = std::max(range.lower, m_sessionStart);
    const double upper = std::min(range.upper, m_sessionEnd);
    if (!(lower < upper))
        throw Failure(Failure::Kind::invalidRange);
    start({lower, upper}, source, startPaused);
}

void MeetingAudioPlayback::start(Range R, std::optional<NoteTakerAudioSource> source, bool startPaused)
{
    std::vector<MeetingAudioPlaybackDescriptor> clipped;
    for (const auto &d : m_descriptors) {
        if (source && d.source != *source)
            continue;
        const double end = d.sessionStart + d.duration;
        const double a = std::max(R.lower, d.sessionStart);
        const double b = std::min(R.upper, end);
        if (a >= b)
            continue;
        // A fragment wholly inside the range is kept as it is, which spares its times any
        // rounding.
        if (d.sessionStart >= R.lower && end <= R.upper) {
            clipped.push_back(d);
            continue;
        }
        // For a fragment starting at 10 with duration 8 and source offset 2, the range 12 to 15
        // gives start 12, duration 3 and source offset 4.
        MeetingAudioPlaybackDescriptor c = d;
        c.sessionStart = a;
        c.duration = std::min(b - a, d.duration);
        c.sourceOffset = (a + d.sourceOffset) - d.sessionStart;
        clipped.push_back(c);
    }
    // Thrown before any state changes, so a refused range does not disturb the current playback.
    if (clipped.empty())
        throw Failure(Failure::Kind::invalidRange);

    stopProgressUpdates();
    // Raised before the driver rewinds, so a completion still under way for the old timeline no
    // longer matches.
    ++m_token;
    m_scheduled.clear();
    m_nextIndex = 0;
    m_active = std::move(clipped);
    m_activeRange = R;
    m_driver->rewind(); // a seek keeps the playback's output
    setElapsed(std::max(R.lower - m_sessionStart, 0.0));
    const quint64 token = m_token;
    try {
        // Fragments of one source must not overlap by an output frame (about 20.8 microseconds) or
        // more, less a small tolerance for rounding. An end at 5.00001 before a start at 5 passes,
        // an end at 5.0001 does not. Different sources may overlap freely.
        for (NoteTakerAudioSource s : kNoteTakerAudioSources) {
            const MeetingAudioPlaybackDescriptor *previous = nullptr;
            double previousEnd = 0;
            for (const auto &d : m_active) {
                if (d.source != s)
                    continue;
                if (previous) {
                    const double overlap = previousEnd - d.sessionStart;
                    const double tol = 4 * std::max(ulp(previousEnd), ulp(d.sessionStart));
                    if (overlap > tol && overlap >= 1.0 / kOutputRate - tol)
                        throw Failure(Failure::Kind::invalidDescriptor);
                }
                previous = &d;
                previousEnd = d.sessionStart + d.duration;
            }
        }
        scheduleWindow(token);
        // The fragments are queued but the output is not started; play() later resumes from here.
        if (startPaused) {
            setStatus(Status::paused);
            return;
        }
        // Set before the driver starts, because completed() ignores reports unless the status is
        // playing or paused.
        setStatus(Status::playing);
        m_driver->start(token);
        beginProgressUpdates();
    } catch (...) {
        const auto error = std::current_exception();
        m_driver->stop();
        setStatus(Status::failed);
        setLastError(error);
        std::rethrow_exception(error);
    }
}

void MeetingAudioPlayback::scheduleWindow(quint64 token)
{
    if (!m_activeRange)
        return;
    while (m_scheduled.size() < m_preloadLimit && m_nextIndex < m_active.size()) {
        const auto &d = m_active[m_nextIndex];
        // With a range from 12, a fragment at 12.5 gets offset 0.5. Its id and the index are
        // recorded after this call, so a fragment that throws does not count as queued.
        m_driver->schedule(d, std::max(d.sessionStart - m_activeRange->lower, 0.0), token);
        m_scheduled.insert(d.id());
        ++m_nextIndex;
    }
}

void MeetingAudioPlayback::completed(const QString &id, quint64 token)
{
    if (token != m_token || (m_status != Status::playing && m_status != Status::paused))
        return;
    // An id that is not waiting, such as one reported twice, is ignored.
    if (!m_scheduled.remove(id))
        return;
    if (m_status == Status::paused)
        return;
    if (m_scheduled.isEmpty() && m_nextIndex >= m_active.size()) {
        finishPlayback();
        return;
    }
    // There is no caller to throw to from a driver callback, so the error goes into the failed
    // state.
    try {
        scheduleWindow(token);
    } catch (...) {
        failed(token, std::current_exception());
    }
}

void MeetingAudioPlayback::failed(quint64 token, std::exception_ptr error)
{
    if (token != m_token)
        return;
    // Must come first: it needs the playing status and the driver's clock, which are lost below.
    refreshProgress();
    stopProgressUpdates();
    m_driver->stop();
    m_scheduled.clear();
    setStatus(Status::failed);
    setLastError(error);
}

void MeetingAudioPlayback::finishPlayback()
{
    stopProgressUpdates();
    // Playback ends at the range's end rather than at the last clock reading: with a session from
    // 12 and a range of 12 to 15, elapsed becomes 3.
    if (m_activeRange)
        setElapsed(std::min(std::max(m_activeRange->upper - m_sessionStart, 0.0), m_duration));
    setStatus(Status::stopped);
    m_driver->stop();
}

// Drops the active range and its queue but keeps the loaded fragments, so play() can start again
// from the session's beginning. The argument is where elapsed time comes to rest: 0 for stop(),
// the full duration for stopAtEnd().
void MeetingAudioPlayback::halt(double elapsed)
{
    stopProgressUpdates();
    ++m_token;
    m_driver->stop();
    m_scheduled.clear();
    m_active.clear();
    m_activeRange.reset();
    m_nextIndex = 0;
    setElapsed(elapsed);
    setStatus(Status::stopped);
}

void MeetingAudioPlayback::stop() { halt(0); }

void MeetingAudioPlayback::stopAtEnd() { halt(m_duration); }

void MeetingAudioPlayback::pause()
{
    if (m_status != Status::playing)
        return;
    // Takes a last reading while the status is still playing, since refreshProgress() does nothing
    // otherwise.
    refreshProgress();
    m_driver->pause();
    stopProgressUpdates();
    setStatus(Status::paused);
}

void MeetingAudioPlayback::beginProgressUpdates()
{
    m_progress.start();
}

void MeetingAudioPlayback::stopProgressUpdates()
{
    m_progress.stop();
}

void MeetingAudioPlayback::refreshProgress()
{
    if (m_status != Status::playing || !m_activeRange)
        return;
    const std::optional<double> now = m_driver->currentTime();
    if (!now || !std::isfinite(*now))
        return;
    const double span = m_activeRange->upper - m_activeRange->lower;
    // The driver's time counts from the start of the range: 1.5 s into a range from 20, in a
    // session from 12, is position 9.5.
    const double t = std::clamp(*now, 0.0, span);
    const double position = t + (m_activeRange->lower - m_sessionStart);
    // Elapsed time does not move back during a playback, even if the driver reports an earlier
    // time than before.
    setElapsed(std::min(std::max(m_elapsed, position), m_duration));
}

} // namespace brintovale
