/*
 * Gives the transport bar's QML the playback properties it binds to, taking the values from a real
 * runtime while a test controls ownership and loading. Every getter that depends on an owner goes
 * through one private check, and falls back to a neutral value when it fails. All properties share
 * a single change signal, so any change makes the bindings read them all again.
 */
#pragma once
#include "Services/NoteTaker/Runtime/NoteTakerRuntime.h"

#include <QObject>
#include <QPointer>

namespace brintovale::test {

// The workspace's playback values as the transport bar reads them, over a real
// runtime: the owner can be withheld (another meeting selected) and loading shown.
class PlaybackWorkspaceStandIn : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject *playbackOwner READ playbackOwner NOTIFY changed)
    Q_PROPERTY(bool isLoadingPlayback READ isLoadingPlayback NOTIFY changed)
    Q_PROPERTY(int playbackStatus READ playbackStatus NOTIFY changed)
    Q_PROPERTY(double playbackElapsed READ playbackElapsed NOTIFY changed)
    Q_PROPERTY(double playbackDuration READ playbackDuration NOTIFY changed)
    Q_PROPERTY(QString playbackRecoveryFolderURL READ playbackRecoveryFolderURL NOTIFY changed)

public:
    explicit PlaybackWorkspaceStandIn(NoteTakerRuntime *runtime) : m_runtime(runtime)
    {
        // Three separate runtime signals are joined into the one that the properties announce.
        connect(runtime, &NoteTakerRuntime::playbackRevisionChanged, this, &PlaybackWorkspaceStandIn::changed);
        connect(runtime, &NoteTakerRuntime::playbackErrorChanged, this, &PlaybackWorkspaceStandIn::changed);
        connect(runtime, &NoteTakerRuntime::playbackPathChanged, this, &PlaybackWorkspaceStandIn::changed);
    }

    QObject *playbackOwner() const { return owned() ? m_runtime.data() : nullptr; }
    bool isLoadingPlayback() const { return m_loading; }
    int playbackStatus() const { return owned() ? m_runtime->playback()->statusValue() : 0; }
    double playbackElapsed() const { return owned() ? m_runtime->playback()->elapsed() : 0; }
    // The only value that a test can set for the case without an owner; elapsed time and status
    // are then zero.
    double playbackDuration() const { return owned() ? m_runtime->playback()->duration() : m_durationWithoutOwner; }
    QString playbackRecoveryFolderURL() const
    {
        // The folder is reported only while there is both an owner and a playback error.
        return owned() && m_runtime->playbackError() ? m_runtime->playbackRecoveryFolderText() : QString();
    }

    void setOwned(bool owned)
    {
        m_owned = owned;
        Q_EMIT changed();
    }
    void setLoading(bool loading)
    {
        m_loading = loading;
        Q_EMIT changed();
    }
    // A duration reported with no owner: the controls then show but must do nothing.
    void setDurationWithoutOwner(double d)
    {
        m_durationWithoutOwner = d;
        Q_EMIT changed();
    }

Q_SIGNALS:
    void changed();

private:
    // The pointer is tested before it is used, and becomes null by itself when the runtime is
    // destroyed. A runtime with no playback path counts as having no owner.
    bool owned() const { return m_owned && m_runtime && m_runtime->playbackPath(); }
    QPointer<NoteTakerRuntime> m_runtime;
    bool m_owned = true;
    bool m_loading = false;
    double m_durationWithoutOwner = 0;
};

} // namespace brintovale::test
