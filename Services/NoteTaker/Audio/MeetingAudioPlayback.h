/*
 * Declares a player that steps a shared driver through a list of timed audio fragments and
 * publishes status, position and length as Qt properties with change signals. Fragments go to the
 * driver under a token, and the driver's reports come back with a token, so a report can be
 * matched to the run it belongs to. The queued ids, the next index and the session range together
 * hold where the current run stands.
 */
#pragma once
#include "Services/NoteTaker/Audio/MeetingAudioPlaybackDriver.h"

#include <QObject>
#include <QSet>
#include <QTimer>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

namespace brintovale {

// Plays a meeting's fragments back as one timeline (both sources in step, gaps as
// silence) through a driver, keeping at most preloadLimit fragments queued.
class MeetingAudioPlayback : public QObject {
    Q_OBJECT
    Q_PROPERTY(int status READ statusValue NOTIFY statusChanged)
    Q_PROPERTY(double elapsed READ elapsed NOTIFY elapsedChanged)
    Q_PROPERTY(double duration READ duration NOTIFY durationChanged)

public:
    // The status property carries these as plain integers, stopped 0 to failed 3, so inserting or
    // reordering an enumerator changes the numbers that property readers see.
    enum class Status { stopped, playing, paused, failed };

    class Failure : public std::exception {
    public:
        enum class Kind { empty, invalidDescriptor, duplicateDescriptor, incompatibleFormat, invalidRange,
                          segmentTooLarge, conversionFailed };
        explicit Failure(Kind kind) : m_kind(kind) {}
        Kind kind() const { return m_kind; }
        const char *what() const noexcept override;
        bool operator==(const Failure &o) const { return m_kind == o.m_kind; }

    private:
        Kind m_kind;
    };

    struct Range {
        double lower;
        double upper;
    };

    MeetingAudioPlayback(std::shared_ptr<MeetingAudioPlaybackDriver> driver, int preloadLimit, QObject *parent = nullptr);
    ~MeetingAudioPlayback() override;

    Status status() const { return m_status; }
    int statusValue() const { return int(m_status); }
    // Null while no error is held. There is no property for it, so a listener to lastErrorChanged
    // has to call this.
    std::exception_ptr lastError() const { return m_lastError; }
    double elapsed() const { return m_elapsed; }
    double duration() const { return m_duration; }
    // This is the live member, not a copy, so its content can change under a caller that keeps the
    // reference across later calls.
    const QSet<QString> &scheduled() const { return m_scheduled; }
    quint64 token() const { return m_token; }

    void load(const std::vector<MeetingAudioPlaybackDescriptor> &descriptors);
    void play();
    void pause();
    void stop();
    // Stopped at the end, as a playback that played to its end is (the next play
    // starts from the beginning).
    void stopAtEnd();
    void play(Range range, std::optional<NoteTakerAudioSource> source, bool startPaused);

    // Reads the driver's position once (the timer does this every 0.2 s).
    void refreshProgress();

Q_SIGNALS:
    void statusChanged();
    void elapsedChanged();
    void durationChanged();
    void lastErrorChanged();

private:
    void start(Range range, std::optional<NoteTakerAudioSource> source, bool startPaused);
    void scheduleWindow(quint64 token);
    void completed(const QString &id, quint64 token);
    void failed(quint64 token, std::exception_ptr error);
    void finishPlayback();
    void halt(double elapsed);
    void beginProgressUpdates();
    void stopProgressUpdates();
    void setStatus(Status status);
    void setElapsed(double elapsed);
    void setLastError(std::exception_ptr error);

    std::shared_ptr<MeetingAudioPlaybackDriver> m_driver;
    int m_preloadLimit;
    Status m_status = Status::stopped;
    std::exception_ptr m_lastError;
    double m_elapsed = 0;
    double m_duration = 0;
    std::vector<MeetingAudioPlaybackDescriptor> m_descriptors;
    std::vector<MeetingAudioPlaybackDescriptor> m_active;
    QSet<QString> m_scheduled;
    size_t m_nextIndex = 0;
    double m_sessionStart = 0;
    double m_sessionEnd = 0;
    std::optional<Range> m_activeRange;
    quint64 m_token = 0;
    QTimer m_progress;
    // Shared so that a callback can keep a copy or a weak reference past this object's
    // destruction; m_driver is shared as well and may outlive the player.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace brintovale
