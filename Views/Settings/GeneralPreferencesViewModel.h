#pragma once
#include "Services/History/Runtime/AudioStorageCleanupCoordinator.h"
#include "Views/Settings/WaylandBindingGuide.h"

#include <QObject>
#include <QUrl>
#include <QPointer>
#include <QVariantList>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>

class QTimer;

namespace brintovale {

class PermissionProbe;

// The settings pages' state and actions (general, recording, storage): what the
// pages show is read from the shared preference groups and the ports, every
// control writes its preference at once. One instance per shown page, so the
// general and storage pages keep separate state. Main thread.
class GeneralPreferencesViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString page READ page CONSTANT)
    Q_PROPERTY(QObject *dictation READ dictation CONSTANT)
    Q_PROPERTY(QString title READ title NOTIFY textsChanged)
    Q_PROPERTY(QString subtitle READ subtitle NOTIFY textsChanged)
    // Preferences.
    Q_PROPERTY(QString appearance READ appearance NOTIFY preferencesChanged)
    Q_PROPERTY(QString language READ language NOTIFY preferencesChanged)
    Q_PROPERTY(bool launchAtLogin READ launchAtLogin NOTIFY preferencesChanged)
    Q_PROPERTY(bool showInDock READ showInDock NOTIFY preferencesChanged)
    Q_PROPERTY(QString hudPosition READ hudPosition NOTIFY preferencesChanged)
    Q_PROPERTY(bool hudShown READ hudShown CONSTANT)
    Q_PROPERTY(QString preferredMicrophoneUID READ preferredMicrophoneUID NOTIFY preferencesChanged)
    Q_PROPERTY(bool muteWhenDictating READ muteWhenDictating NOTIFY preferencesChanged)
    Q_PROPERTY(bool enableAudioPreservation READ enableAudioPreservation NOTIFY preferencesChanged)
    Q_PROPERTY(int retentionDays READ retentionDays NOTIFY preferencesChanged)
    Q_PROPERTY(QString targetLanguage READ targetLanguage NOTIFY preferencesChanged)
    Q_PROPERTY(bool smartRewrite READ smartRewrite NOTIFY preferencesChanged)
    Q_PROPERTY(bool agentIslandEnabled READ agentIslandEnabled NOTIFY preferencesChanged)
    Q_PROPERTY(QString agentWorkingDirectory READ agentWorkingDirectory NOTIFY preferencesChanged)
    Q_PROPERTY(bool agentWorkingDirectoryIsDefault READ agentWorkingDirectoryIsDefault NOTIFY preferencesChanged)
    Q_PROPERTY(bool agentToolsPreapproved READ agentToolsPreapproved NOTIFY preferencesChanged)
    // Ports.
    Q_PROPERTY(QVariantMap updateStatus READ updateStatus NOTIFY updateStatusChanged)
    Q_PROPERTY(QVariantList permissionRows READ permissionRows NOTIFY permissionsChanged)
    // On Wayland: which road the trigger key takes (empty elsewhere).
    Q_PROPERTY(QString triggerRoad READ triggerRoad NOTIFY permissionsChanged)
    // The same under the voice page's dictation row.
    Q_PROPERTY(QString triggerRoadUnderRow READ triggerRoadUnderRow NOTIFY permissionsChanged)
    Q_PROPERTY(QVariantList microphoneOptions READ microphoneOptions NOTIFY devicesChanged)
    Q_PROPERTY(bool isPolling READ isPolling NOTIFY pollingChanged)
    // Storage.
    Q_PROPERTY(bool storageAvailable READ storageAvailable CONSTANT)
    Q_PROPERTY(bool isLoadingAudioStorage READ isLoadingAudioStorage NOTIFY storageChanged)
    Q_PROPERTY(QVariantList storageRows READ storageRows NOTIFY storageChanged)
    Q_PROPERTY(QString storageTotal READ storageTotal NOTIFY storageChanged)
    Q_PROPERTY(bool isRunningCleanup READ isRunningCleanup NOTIFY storageChanged)
    Q_PROPERTY(bool cleanupGateClosed READ cleanupGateClosed NOTIFY storageChanged)
    Q_PROPERTY(QString storageOperationMessage READ storageOperationMessage NOTIFY storageChanged)
    Q_PROPERTY(bool isShowingRecordingCleanupOptions READ isShowingRecordingCleanupOptions WRITE
                   setShowingRecordingCleanupOptions NOTIFY confirmationChanged)
    Q_PROPERTY(bool confirmationPresented READ confirmationPresented NOTIFY confirmationChanged)
    Q_PROPERTY(QString confirmationTitle READ confirmationTitle NOTIFY confirmationChanged)
    Q_PROPERTY(QString confirmationMessage READ confirmationMessage NOTIFY confirmationChanged)
    Q_PROPERTY(QString confirmationAction READ confirmationAction NOTIFY confirmationChanged)
public:
    struct Device {
        QString uid;
        QString name;
    };
    struct Ports {
        std::function<void()> checkForUpdates;
        std::function<void()> openAudioHistoryFolder;
        // {text, icon, color}; kind "idle" shows nothing.
        std::function<QVariantMap()> updateStatus;
        std::shared_ptr<PermissionProbe> permissions;   // absent: rows say "not available"
        std::function<void()> requestAccessibility;
        std::function<QList<Device>()> inputDevices;
        std::function<QString()> defaultInputDeviceName;
        // Storage; absent coordinator: the page says the clean-up is not available.
        QPointer<AudioStorageCleanupCoordinator> cleanupCoordinator;
        std::function<AudioStorageUsage(const QString &)> scan;  // runs off the main thread
        std::function<bool()> historyHasRecords;
        QString applicationSupportPath;
        std::function<void(const QString &)> openFolder;
        // The window's own dictation control, shown on the recording page (absent: not shown).
        QObject *dictation = nullptr;
        // Whether the permission poll may run (never under the unit-test host).
        bool allowPolling = true;
        // The folder agent runs start in while none is chosen.
        QString defaultAgentWorkingDirectory;
        // The desktop's folder chooser (title, folder it opens at); empty: cancelled.
        std::function<QString(const QString &title, const QString &start)> chooseFolder;
        // Wayland sessions: the roads the keys take (absent: outside Wayland), and
        // asking the desktop to allow paste keys; `done` runs once it answered.
        std::function<WaylandBindingGuide::Roads()> waylandRoads;
        std::function<void(std::function<void()> done)> requestPasteConsent;
        // Switches the Wayland trigger between the desktop's portal and the keyboard devices.
        std::function<void()> toggleInputDevices;
        // Whether this desktop shows the recording HUD at all (where it cannot, its
        // position is kept but the page says why it is not offered).
        bool hudShown = true;
    };

    GeneralPreferencesViewModel(const QString &page, Ports ports, QObject *parent = nullptr);
    ~GeneralPreferencesViewModel() override;

    QString page() const { return m_page; }
    QObject *dictation() const { return m_ports.dictation; }
    QString title() const;
    QString subtitle() const;

    QString appearance() const;
    QString language() const;
    bool launchAtLogin() const;
    bool showInDock() const;
    QString hudPosition() const;
    bool hudShown() const { return m_ports.hudShown; }
    QString preferredMicrophoneUID() const;
    bool muteWhenDictating() const;
    bool enableAudioPreservation() const;
    int retentionDays() const;
    QString targetLanguage() const;
    bool smartRewrite() const;
    bool agentIslandEnabled() const;
    // The chosen folder, else the default one.
    QString agentWorkingDirectory() const;
    bool agentWorkingDirectoryIsDefault() const;
    bool agentToolsPreapproved() const;

    QVariantMap updateStatus() const;
    QVariantList permissionRows() const;
    QString triggerRoad() const;
    QString triggerRoadUnderRow() const;
    QVariantList microphoneOptions() const;
    bool isPolling() const;

    bool storageAvailable() const { return m_ports.cleanupCoordinator != nullptr && bool(m_ports.scan); }
    bool isLoadingAudioStorage() const { return m_loading; }
    QVariantList storageRows() const;
    QString storageTotal() const;
    bool isRunningCleanup() const;
    bool cleanupGateClosed() const;
    QString storageOperationMessage() const { return m_message.value_or(QString()); }
    bool isShowingRecordingCleanupOptions() const { return m_showingOptions; }
    void setShowingRecordingCleanupOptions(bool showing);
    bool confirmationPresented() const;
    QString confirmationTitle() const;
    QString confirmationMessage() const;
    QString confirmationAction() const;
    std::optional<AudioStorageCleanupTarget> cleanupTarget() const;
    const AudioStorageUsage &usage() const { return m_usage; }

    Q_INVOKABLE void setAppearance(const QString &raw);
    Q_INVOKABLE void setLanguage(const QString &code);
    Q_INVOKABLE void setLaunchAtLogin(bool on);
    Q_INVOKABLE void setShowInDock(bool on);
    Q_INVOKABLE void setHudPosition(const QString &raw);
    Q_INVOKABLE void setPreferredMicrophoneUID(const QString &uid);
    Q_INVOKABLE void setMuteWhenDictating(bool on);
    Q_INVOKABLE void setEnableAudioPreservation(bool on);
    // A shorter period asks for confirmation first; others are stored at once.
    Q_INVOKABLE void chooseRetention(int days);
    Q_INVOKABLE void setTargetLanguage(const QString &code);
    Q_INVOKABLE void setSmartRewrite(bool on);
    Q_INVOKABLE void setAgentIslandEnabled(bool on);
    // A local folder from the chooser; an empty URL goes back to the default folder.
    Q_INVOKABLE void setAgentWorkingDirectory(const QUrl &folder);
    // The folder chooser at the folder now set; a folder chosen is stored.
    Q_INVOKABLE void chooseAgentWorkingDirectory();
    Q_INVOKABLE void setAgentToolsPreapproved(bool on);
    Q_INVOKABLE void checkForUpdates();
    Q_INVOKABLE void openAudioHistoryFolder();
    Q_INVOKABLE void requestPermission(const QString &id);

    Q_INVOKABLE void startPolling();
    Q_INVOKABLE void stopPolling();
    Q_INVOKABLE void refreshPermissions();
    Q_INVOKABLE void refreshDevices() { Q_EMIT devicesChanged(); }
    Q_INVOKABLE void refreshUpdateStatus() { Q_EMIT updateStatusChanged(); }

    // Storage: measure, ask to clean an area (row index 0-3), confirm or cancel.
    Q_INVOKABLE void refreshAudioStorageUsage();
    Q_INVOKABLE void requestCleanup(int row);
    Q_INVOKABLE void presentRecordingCleanupConfirmation(const QString &kind);
    Q_INVOKABLE void confirmCleanup();
    Q_INVOKABLE void cancelCleanup();
    Q_INVOKABLE void openStorageDirectory(int row);

    static QString pageTitle(const QString &page, const QString &language);
    static QString pageSubtitle(const QString &page, const QString &language);
    // The folder of a storage row under the application folder.
    static QString storageDirectory(const QString &applicationSupportPath, int row);

Q_SIGNALS:
    void textsChanged();
    void preferencesChanged();
    void updateStatusChanged();
    void permissionsChanged();
    void devicesChanged();
    void pollingChanged();
    void storageChanged();
    void confirmationChanged();
    // A cleanup finished (its result is storageOperationMessage).
    void cleanupFinished();

private:
    void setTarget(std::optional<AudioStorageCleanupTarget> target);
    void runStorageCleanup(AudioStorageCleanupTarget target);

    QString m_page;
    Ports m_ports;
    QTimer *m_poll = nullptr;
    AudioStorageUsage m_usage;
    bool m_loading = true;
    std::unique_ptr<AudioStorageCleanupTarget> m_target;
    bool m_showingOptions = false;
    std::optional<QString> m_message;
    int m_scanGeneration = 0;
};

} // namespace brintovale
