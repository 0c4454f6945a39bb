/*
 * Turns the transport bar's buttons into calls on the runtime that owns the loaded audio, and
 * registers the singleton through which QML reaches them. Each playback action first casts its
 * owner and stops if it is not such a runtime. Playback errors are written to that runtime, so
 * this object holds no state.
 */
#include "Views/NoteTaker/NoteTakerAudioTransportActions.h"

#include "Models/L10n.h"
#include "Services/NoteTaker/Runtime/NoteTakerRuntime.h"
#include "Views/Common/WindowEnvironment.h"

#include <QDesktopServices>
#include <QQmlEngine>
#include <QUrl>
#include <cmath>
#include <limits>

// Outside the namespace: the resource initialiser is a global symbol.
static void initTransportResources()
{
    Q_INIT_RESOURCE(note_taker);
    Q_INIT_RESOURCE(qmlcache_note_taker);
}

namespace brintovale {

namespace {

// Null for a null owner as well as for an object of another type.
NoteTakerRuntime *runtimeOf(QObject *owner) { return qobject_cast<NoteTakerRuntime *>(owner); }

} // namespace

void NoteTakerAudioTransportActions::playPause(QObject *owner) const
{
    NoteTakerRuntime *runtime = runtimeOf(owner);
    if (!runtime)
        return;
    MeetingAudioPlayback *player = runtime->playback();
    if (player->status() == MeetingAudioPlayback::Status::playing) {
        player->pause();
        return;
    }
    try {
        player->play();
    } catch (...) {
        // The exception has to be captured inside the handler. Without a loaded path there is
        // nothing to attach the failure to.
        if (runtime->playbackPath())
            runtime->playbackFailed(std::current_exception(), *runtime->playbackPath());
        return;
    }
    // Reached only when play() did not throw, so an earlier error disappears once playback works.
    runtime->setPlaybackError(std::nullopt);
}

void NoteTakerAudioTransportActions::stop(QObject *owner) const
{
    if (NoteTakerRuntime *runtime = runtimeOf(owner))
        runtime->playback()->stop();
}

void NoteTakerAudioTransportActions::seek(QObject *owner, double position) const
{
    if (NoteTakerRuntime *runtime = runtimeOf(owner))
        runtime->seekAudio(position);
}

bool NoteTakerAudioTransportActions::openFolder(const QVariant &folder) const
{
    QUrl url = folder.toUrl();
    if (folder.metaType().id() == QMetaType::QString) {
        const QString text = folder.toString();
        url = text.startsWith(QLatin1String("file:")) ? QUrl(text) : QUrl::fromLocalFile(text);
    }
    if (!url.isLocalFile() || url.toLocalFile().isEmpty())
        return false;
    return QDesktopServices::openUrl(url);
}

QString NoteTakerAudioTransportActions::timeText(double seconds)
{
    // The player reports finite, non-negative times; anything else reads as zero.
    if (!std::isfinite(seconds) || seconds < 0 || seconds >= double(std::numeric_limits<qint64>::max()))
        seconds = 0;
    // Drops the fraction: 125.9 gives 125, hence "02:05", and 6000 gives "100:00".
    const qint64 whole = qint64(seconds);
    return QString::asprintf("%02lld:%02lld", static_cast<long long>(whole / 60), static_cast<long long>(whole % 60));
}

void NoteTakerAudioTransportActions::registerModule()
{
    // A static local is initialised once per process, even with concurrent callers.
    static const bool registered = [] {
        initTransportResources();
        qmlRegisterSingletonType<NoteTakerAudioTransportActions>(
            "Brintovale.NoteTaker", 1, 0, "NoteTakerTransport",
            [](QQmlEngine *, QJSEngine *) -> QObject * { return new NoteTakerAudioTransportActions; });
        return true;
    }();
    Q_UNUSED(registered);
}

void NoteTakerAudioTransportActions::install(QQmlEngine &engine)
{
    registerModule();
    WindowEnvironment::install(engine);
}

} // namespace brintovale
