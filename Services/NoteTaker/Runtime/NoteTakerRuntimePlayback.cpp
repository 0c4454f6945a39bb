/*
 * Connects the runtime to one audio player: it loads a meeting's segments, seeks in them, and
 * turns player signals and failures into properties for the page. setUpPlayback creates the player
 * the other steps use, so it has to come first. installPlayback then records the path and the
 * earliest session start, which seekAudio needs to turn a position into session time. Player
 * failures arrive through playbackNotified and reach playbackFailed only while a path is recorded.
 * invalidatePlayback clears all of this again.
 */
#include "Services/NoteTaker/Runtime/NoteTakerRuntime.h"

#include "Models/L10n.h"
#include "Services/NoteTaker/Audio/AudioEngineMeetingPlaybackDriver.h"
#include "Services/NoteTaker/Vault/NoteTakerDocumentStore.h"

#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <cmath>
#include <set>

namespace brintovale {

namespace {

constexpr int kPreloadLimit = 8;

// Works on the text of the path without touching the disk. Cleaning comes first so that
// "/a/b/../c.wav" gives "/a" and not "/a/b/..".
QString containingFolder(const QString &file)
{
    return QFileInfo(QDir::cleanPath(file)).path();
}

} // namespace

// Rethrows the stored exception so that the catch clauses can select the text by type. A null
// error gives an empty string, which callers may show as no error.
QString NoteTakerRuntime::describeError(std::exception_ptr error)
{
    if (!error)
        return {};
    using Kind = MeetingAudioPlayback::Failure::Kind;
    try {
        std::rethrow_exception(error);
    } catch (const NoteTakerPlaybackReadFailure &e) {
        return e.localizedDescription();
    } catch (const MeetingAudioPlayback::Failure &e) {
        switch (e.kind()) {
        case Kind::empty: return L10n::render(QStringLiteral("此会议没有可播放的音频。"), {});
        case Kind::incompatibleFormat:
        case Kind::conversionFailed: return L10n::render(QStringLiteral("音频格式无法播放；原文件保留。"), {});
        // These kinds leave the switch for the shared text below it. They are listed without a
        // default so that a compiler can warn when a new kind is added.
        case Kind::invalidDescriptor:
        case Kind::duplicateDescriptor:
        case Kind::invalidRange:
        case Kind::segmentTooLarge: break;
        }
        return L10n::render(QStringLiteral("音频文件与会议记录不一致，无法播放；原文件保留。"), {});
    } catch (...) {
        return NoteTakerReadIssue::from(std::current_exception()).message();
    }
}

void NoteTakerRuntime::setUpPlayback(std::shared_ptr<MeetingAudioPlaybackDriver> driver)
{
    // A null driver selects the audio engine; a caller can pass its own instead.
    if (!driver)
        driver = std::make_shared<AudioEngineMeetingPlaybackDriver>();
    m_playback = std::make_unique<MeetingAudioPlayback>(std::move(driver), kPreloadLimit);
    // Handled in a later turn of the event loop, never inside the player's own call:
    // the handler then sees the value after the change, and a runtime that is gone
    // (the context object) receives nothing.
    const auto later = [this] { QMetaObject::invokeMethod(this, [this] { playbackNotified(); }, Qt::QueuedConnection); };
    MeetingAudioPlayback *player = m_playback.get();
    connect(player, &MeetingAudioPlayback::statusChanged, this, later);
    connect(player, &MeetingAudioPlayback::elapsedChanged, this, later);
    connect(player, &MeetingAudioPlayback::durationChanged, this, later);
    connect(player, &MeetingAudioPlayback::lastErrorChanged, this, later);
}

// The revision changes on every player signal, so bindings that depend on it read the player
// again. One failure may bring several signals; repeated calls then set equal values, and the
// setters stay silent.
void NoteTakerRuntime::playbackNotified()
{
    ++m_playbackRevision;
    Q_EMIT playbackRevisionChanged();
    if (m_playback->status() == MeetingAudioPlayback::Status::failed && m_playback->lastError() && m_playbackPath)
        playbackFailed(m_playback->lastError(), *m_playbackPath);
}

// Loading comes first because it may throw, and the path, folder and start must keep describing
// the segments still loaded. An empty list gives no folder, a start of 0 and no sources.
void NoteTakerRuntime::installPlayback(const std::vector<MeetingAudioPlaybackDescriptor> &descriptors,
                                       const QString &path)
{
    m_playback->load(descriptors); // a refusal leaves everything as it was
    setPlaybackPath(path);
    setPlaybackError(std::nullopt);
    setPlaybackRecoveryFolder(descriptors.empty() ? std::nullopt
                                                  : std::optional<QString>(containingFolder(descriptors.front().url)));
    double start = 0;
    std::set<NoteTakerAudioSource> sources;
    for (size_t i = 0; i < descriptors.size(); ++i) {
        // The first segment seeds the minimum, as 0 would win over any positive start. Starts of
        // 12, 10 and 30 give 10.
        start = i == 0 ? descriptors[i].sessionStart : std::min(start, descriptors[i].sessionStart);
        sources.insert(descriptors[i].source);
    }
    setPlaybackStart(start);
    setPlaybackSourceCount(int(sources.size()));
}

// The error must not be null, since rethrowing a null pointer is undefined; both callers here make
// sure of that. The path is recorded too, so the error shown belongs to that meeting.
void NoteTakerRuntime::playbackFailed(std::exception_ptr error, const QString &path)
{
    setPlaybackPath(path);
    try {
        std::rethrow_exception(error);
    } catch (const NoteTakerPlaybackReadFailure &e) {
        setPlaybackRecoveryFolder(e.folder());
    } catch (...) {
        // Other failures keep the folder already known.
    }
    setPlaybackError(QString(L10n::render(QStringLiteral("播放失败；音频原件保留。"), {}) + u' '
                             + describeError(error)));
}

// The position counts from the start of the meeting's audio, while the player takes session times.
// With a start of 10 and a duration of 60, position 20 plays the range 30 to 70, and position 75
// is clamped to 60 and stops at the end.
void NoteTakerRuntime::seekAudio(double position)
{
    // NaN would pass through the clamp unchanged, so it is refused here; infinities are refused as
    // well, not clamped.
    if (!std::isfinite(position))
        return;
    const double duration = m_playback->duration();
    if (!(duration > 0))
        return;
    const double clamped = std::clamp(position, 0.0, duration);
    if (clamped == duration) { // the end: stopped there, as a playback that played to it
        m_playback->stopAtEnd();
        return;
    }
    // Read before play(), which may itself change the status.
    const bool wasPlaying = m_playback->status() == MeetingAudioPlayback::Status::playing;
    try {
        m_playback->play({m_playbackStart + clamped, m_playbackStart + duration}, std::nullopt, !wasPlaying);
    } catch (...) {
        if (m_playbackPath)
            playbackFailed(std::current_exception(), *m_playbackPath);
        return;
    }
    setPlaybackError(std::nullopt);
}

// The player's signals are handled later, from the event queue. If no path has been recorded by
// then, they cannot report a failure for the meeting just dropped.
void NoteTakerRuntime::invalidatePlayback()
{
    m_playback->stop();
    try {
        m_playback->load({});
    } catch (...) {
        // An empty list is always accepted; nothing to keep from a refusal.
    }
    setPlaybackPath(std::nullopt);
    setPlaybackError(std::nullopt);
    setPlaybackSourceCount(0);
    setPlaybackStart(0);
    setPlaybackRecoveryFolder(std::nullopt);
}

// Like the setters below, it compares before storing, so setting an equal value emits nothing and
// bindings are not evaluated again.
void NoteTakerRuntime::setPlaybackError(std::optional<QString> text)
{
    if (m_playbackError == text)
        return;
    m_playbackError = std::move(text);
    Q_EMIT playbackErrorChanged();
}

void NoteTakerRuntime::setPlaybackPath(std::optional<QString> path)
{
    if (m_playbackPath == path)
        return;
    m_playbackPath = std::move(path);
    Q_EMIT playbackPathChanged();
}

void NoteTakerRuntime::setPlaybackRecoveryFolder(std::optional<QString> folder)
{
    if (m_playbackRecoveryFolderURL == folder)
        return;
    m_playbackRecoveryFolderURL = std::move(folder);
    Q_EMIT playbackRecoveryFolderURLChanged();
}

void NoteTakerRuntime::setPlaybackSourceCount(int count)
{
    if (m_playbackSourceCount == count)
        return;
    m_playbackSourceCount = count;
    Q_EMIT playbackSourceCountChanged();
    // While the issue is marked unsupported, a new source count also announces the issue, so that
    // bindings read it again.
    if (m_transcriptionIssueUnsupported)
        Q_EMIT transcriptionIssueChanged();
}

void NoteTakerRuntime::setPlaybackStart(double start)
{
    if (m_playbackStart == start)
        return;
    m_playbackStart = start;
    Q_EMIT playbackStartChanged();
}

} // namespace brintovale
