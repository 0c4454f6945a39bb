#pragma once
#include <QObject>
#include <QString>
#include <QVariant>

class QQmlEngine;

namespace brintovale {

// What the saved-audio transport bar does with its controls, on the runtime that owns
// the loaded audio (the workspace's playback owner). Every action is a no-op without
// an owner. A QML singleton: `NoteTakerTransport` of `Brintovale.NoteTaker`.
class NoteTakerAudioTransportActions : public QObject {
    Q_OBJECT
public:
    // Play from stopped or failed, resume from paused, pause while playing. A refusal
    // of the player is shown as the owner's playback failure.
    Q_INVOKABLE void playPause(QObject *owner) const;
    Q_INVOKABLE void stop(QObject *owner) const;
    // Seconds after the start of the loaded audio; the runtime clamps and ignores
    // values that are not finite.
    Q_INVOKABLE void seek(QObject *owner, double position) const;
    // Opens the folder (a path or a file URL) in the desktop's file manager.
    Q_INVOKABLE bool openFolder(const QVariant &folder) const;
    // "mm:ss" of whole seconds; minutes are not limited to two digits.
    Q_INVOKABLE QString time(double seconds) const { return timeText(seconds); }
    static QString timeText(double seconds);

    // Registers the module for every engine of the process (the type registry is
    // global), with the bar's resources; idempotent. Needed before any page that
    // holds the bar is loaded, whatever window or engine hosts it.
    static void registerModule();
    // registerModule(), and the common look on an engine.
    static void install(QQmlEngine &engine);
};

} // namespace brintovale
