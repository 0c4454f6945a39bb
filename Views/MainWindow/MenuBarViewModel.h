#pragma once
#include "Views/MainWindow/MenuActions.h"
#include "Views/MainWindow/MenuBarPresentation.h"
#include "Views/MainWindow/MenuPresentation.h"

#include <QObject>
#include <QSet>
#include <QUuid>
#include <QVariantList>
#include <QVariantMap>
#include <functional>

class QTimer;

namespace brintovale {

// The tray popover's state: the projected menu model (rebuilt on every change of
// what it reads and on the 3-second heartbeat while shown), the microphone
// picker and the rows' copy feedback. It writes only the preferred microphone.
class MenuBarViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariantMap model READ model NOTIFY modelChanged)
    Q_PROPERTY(QString microphoneLabel READ microphoneLabel NOTIFY devicesChanged)
    Q_PROPERTY(QVariantList microphoneItems READ microphoneItems NOTIFY devicesChanged)
    Q_PROPERTY(bool confirmClearRecent READ confirmClearRecent WRITE setConfirmClearRecent NOTIFY confirmChanged)
    Q_PROPERTY(QString copiedID READ copiedID NOTIFY copiedChanged)
    Q_PROPERTY(bool heartbeatRunning READ heartbeatRunning NOTIFY heartbeatChanged)
    // The selected speech model's readiness (a SpeechModelStatus; null: none is shown).
    Q_PROPERTY(QObject *speechModel READ speechModel CONSTANT)
    // A kept dictation that asks for the user's attention and that no popover has
    // shown yet (one cut before its paste, found at the start): the window's popover
    // button and the tray icon carry a mark, and say why, until the popover shows it.
    Q_PROPERTY(bool hasUnseenRecovery READ hasUnseenRecovery NOTIFY unseenRecoveryChanged)
    Q_PROPERTY(QString unseenRecoveryText READ unseenRecoveryText NOTIFY unseenRecoveryChanged)
public:
    struct Sources {
        std::function<MenuPresentation::AppStateSnapshot()> appState;
        std::function<MenuPresentation::JobsSnapshot()> jobs;
        std::function<MenuPresentation::SettingsSnapshot()> settings;
        std::function<QString(const RecoveryRecording &)> modeLabel;
        std::function<QString(const RecoveryRecording &, const QDateTime &)> timeLabel;
        std::function<QList<MenuBarPresentation::InputDevice>()> inputDevices;
        std::function<QString()> defaultInputDeviceName;
        std::function<void(const QString &)> copyText;     // the clipboard
        std::function<void(const QString &)> revealFile;   // the file manager
        std::function<void()> quit;
        std::function<QDateTime()> now;                    // absent: the clock
    };

    MenuBarViewModel(Sources sources, MenuActions actions, QObject *parent = nullptr, QObject *speechModel = nullptr);
    ~MenuBarViewModel() override;

    QVariantMap model() const;
    QString microphoneLabel() const;
    QVariantList microphoneItems() const;
    bool confirmClearRecent() const { return m_confirmClearRecent; }
    void setConfirmClearRecent(bool on);
    QString copiedID() const { return m_copiedID.isNull() ? QString() : m_copiedID.toString(); }
    bool heartbeatRunning() const { return m_heartbeat != nullptr; }
    QObject *speechModel() const { return m_speechModel; }
    bool hasUnseenRecovery() const { return m_hasUnseenRecovery; }
    // Empty while nothing is unseen.
    QString unseenRecoveryText() const;

    // The shell calls this when anything the popover reads has changed.
    Q_INVOKABLE void invalidate() { Q_EMIT modelChanged(); }
    Q_INVOKABLE void invalidateDevices() { Q_EMIT devicesChanged(); }
    Q_INVOKABLE void startHeartbeat();
    Q_INVOKABLE void stopHeartbeat();

    // Controls; `dismiss` is asked for by the ones that close the popover first.
    Q_INVOKABLE void importFiles();
    Q_INVOKABLE void openAudioHistoryFolder();
    Q_INVOKABLE void openSettings();
    Q_INVOKABLE void goToSettings();      // "前往设置": the popover stays open
    Q_INVOKABLE void quit();
    Q_INVOKABLE void openOutputFolder();
    Q_INVOKABLE void openFileTranscription();
    Q_INVOKABLE void cancelProcessing();
    Q_INVOKABLE void confirmClear();
    Q_INVOKABLE void chooseMicrophone(const QString &uid);
    Q_INVOKABLE void activateRow(const QString &id);
    Q_INVOKABLE void retryRow(const QString &id);
    Q_INVOKABLE void revealRow(const QString &id);
    Q_INVOKABLE void dismissRow(const QString &id);
    Q_INVOKABLE void viewRowText(const QString &id);
    Q_INVOKABLE void copyRowText(const QString &id);

    MenuPresentation::MenuModel currentModel() const;
    static constexpr int copyFeedbackMs = 1200;
    static constexpr int heartbeatMs = 3000;

Q_SIGNALS:
    void modelChanged();
    void devicesChanged();
    void confirmChanged();
    void copiedChanged();
    void heartbeatChanged();
    void unseenRecoveryChanged();
    // The popover closes itself.
    void dismissRequested();

private:
    std::optional<MenuPresentation::RecentEntry> entry(const QString &id) const;
    QString language() const;
    QDateTime now() const;
    // The rows a showing popover holds count as seen.
    void refreshUnseenRecovery();

    Sources m_sources;
    MenuActions m_actions;
    bool m_confirmClearRecent = false;
    QUuid m_copiedID;
    QTimer *m_heartbeat = nullptr;
    QObject *m_speechModel = nullptr;
    QSet<QUuid> m_seenRecoveries;
    bool m_hasUnseenRecovery = false;
};

} // namespace brintovale
