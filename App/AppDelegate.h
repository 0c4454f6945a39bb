#pragma once
// The composition root: it builds every long-lived service, wires them to each
// other, starts them in launch order and stops them at quit.
//
// Where things are wired (one place per service):
//   AppDelegate.cpp          launch order, quit and signals, URL and reopen routing
//   DictationWiring.cpp      recorder, recorder-event forwarder, dictation session,
//                            event projection (the road of one dictation)
//   ShortcutWiring.cpp       global keys: key source and shortcut manager
//   PermissionManager, NotificationManager, SoftwareUpdateService: the shell's own
//                            services (permissions, notices, update checks)
//   BrintovaleApp.cpp        the tray item and the main window
//   Wire<Name>.cpp           one slot per service built elsewhere (LaterServices.h):
//                            HUD, History, FileJobs, LocalAPI, Vocabulary, Agents,
//                            NoteTaker, RecorderDevice, DJIMic, SignIn, AnswerWindow.
// A service built later fills its slot in its own Wire<Name>.cpp (and adds its
// library to App/CMakeLists.txt); nothing else in the shell needs to change.
// Every slot member is optional: the shell calls only what is set.

#include "App/InstanceMessage.h"
#include "App/LaterServices.h"
#include "Models/DictationMode.h"
#include "Models/TranscriptionModel.h"
#include "Platform/Core/NotificationCenter.h"
#include "Services/DictationState/DictationRequest.h"
#include "Services/DictationState/DictationResult.h"
#include "Services/Shortcuts/HeldKeyCommands.h"

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QUrl>
#include <QUuid>
#include <map>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class QTimer;

namespace brintovale {

class AppState;
class AudioRecorder;
class AudioRecorderEventForwarder;
class ForegroundRounds;
class ForegroundWorkHost;
struct RecoveryRecording;
class RetainedTextRecoveryService;
class TranscriptionHistory;
class DictationSession;
class ForegroundDictationProjection;
class KeySource;
class BindingKeySource;
class DesktopShortcuts;
class EvdevKeyReader;
class PermissionManager;
class NotificationManager;
class SoftwareUpdateService;
class RealtimeDictationProjectionService;
class ShortcutManager;
struct CaptureLifecycleEvent;
struct DictationEvent;

class AppDelegate : public QObject {
    Q_OBJECT
public:
    // How the process was started; read once by main().
    struct LaunchOptions {
        bool unitTestHost = false;
        // Test only: observe keys posted through XTest (the end-to-end tests press
        // the trigger that way). Production drops them, so our own paste chord never
        // looks like the user's keys.
        bool observeSyntheticKeys = false;
    };

    explicit AppDelegate(LaunchOptions options, QObject *parent = nullptr);
    ~AppDelegate() override;

    // The launch, in its fixed order. Returns at once for the unit-test host.
    void applicationDidFinishLaunching();

    // Every quit source (tray menu, session end, a termination signal) comes here.
    // The orderly quit: unmute, stop an in-flight recording and let its file be
    // finalised, let the note-taker flush, stop the services; bounded by 5 s.
    void requestQuit(const QString &reason);
    // A termination signal; a second one during the orderly quit exits at once.
    void handleTerminationSignal(int signalNumber);
    static constexpr int quitBoundMs = 5000;
    // Sign-in, the update check and the agents' hook install wait for the first
    // window's first frame, or this long when none is drawn.
    static constexpr int lateServicesBoundMs = 2000;
    // The handheld recorder's Bluetooth peer to reconnect at launch.
    static constexpr const char *rememberedBluetoothPeerKey = "com.brintovale.dravik.rememberedBluetoothPeer";

    // Reopen (a second launch without URLs, the tray's window item): show the main window.
    void handleReopen();
    // "--dictation press|release|toggle|cancel" handed over by a second launch (the
    // desktop's key bindings run it): the trigger key's press and release, a tap, Escape.
    // `atMicros`: when the key event happened (InstanceMessage::atMicros). A press or
    // release stamped before the last one handled for that mode's key is dropped: the
    // command that carried it waited to run, and an older press must not undo a newer
    // release (it would start a recording nothing stops).
    void handleDictationCommand(InstanceMessage::Dictation command, DictationMode mode = DictationMode::dictate,
                                std::optional<qint64> atMicros = std::nullopt);
    // Which roads the Wayland session's keys take, for the pages that say so.
    struct WaylandKeyRoads {
        bool portal = false;        // the desktop's shortcut portal bound our shortcuts
        bool portalRefused = false; // it is there but bound nothing (refused, ended, no key)
        QString portalKey;          // the dictation shortcut's key, in our own key names
        bool portalKeyTapsOnly = false; // the desktop reports that key going down, never up
        bool portalAsking = false;  // our bind request is unanswered (the desktop's dialog asks)
        bool portalOffered = false; // the desktop's own backends offer the shortcut portal
        QStringList portalKeys;     // every shortcut's key: the modes', then cancel's
        bool kdeService = false;    // the service is KDE Plasma's own, not the portal
        bool listedInSettings = false; // the desktop's shortcut settings list Brintovale
        // The keyboards' own devices (/dev/input): there, readable (the "input"
        // group), read for the trigger now, and whether the user picked them.
        bool inputDevicesPresent = false;
        bool inputDevicesReadable = false;
        bool inputDevicesActive = false;
        bool inputDevicesChosen = false;
    };
    WaylandKeyRoads waylandKeyRoads() const;
    // The keys row's switch: the trigger from the keyboard devices, or back to the
    // desktop's portal (remembered for the next start).
    void toggleInputDeviceTrigger();
    // Qt draws on a Wayland compositor (not through XWayland).
    static bool isWaylandClient();
    // URLs handed over by a second launch; only expected callback forms are taken.
    void handleOpenURLs(const QStringList &urls);

    // File import (tray menu, main window): the model gates, then the file chooser;
    // picked or dropped files go to the job queue. Defined in WireFileJobs.cpp.
    void importFiles();
    void processImportedFiles(const QList<QUrl> &urls);
    // The task line after an import: how many files the queue took and how many it refused.
    static QString importSummary(int admitted, int refused);

    // A dictation from the application's own controls (no global keys needed):
    // starts a recording, or stops the one running.
    void toggleDictationFromWindow();

    // Starts one dictation request on the session and projects its events.
    QCoro::Task<DictationResult> beginDictation(DictationRequest request, QString inputPath);

    // The self-check's dictation: one file through the same session and projection,
    // delivering nothing; the outcome is mirrored on AppState.
    QCoro::Task<DictationResult> handleDictation(QString url, DictationMode mode,
                                                 std::optional<TranscriptionModel> modelOverride);

    AppState &appState() { return *m_appState; }
    AudioRecorder &recorder();
    DictationSession &dictationSession();
    AudioRecorderEventForwarder &recorderEventForwarder();
    ForegroundDictationProjection &foregroundDictationProjection();
    RealtimeDictationProjectionService &realtimeProjectionService();
    ShortcutManager &shortcutManager();
    PermissionManager &permissionManager();
    // Created on first use (the first saved transcript).
    NotificationManager &notificationManager();
    SoftwareUpdateService &softwareUpdateService();
    const LaterServices &services() const { return m_services; }
    const LaunchOptions &launchOptions() const { return m_options; }

    // Busy predicates: foreground work holding the engine (file jobs wait for it)
    // vs any dictation work at all (device notices wait for it).
    bool isForegroundEngineBusy() const;
    bool isForegroundTranscriptionBusy() const;
    // Retention's question: is a dictation running or queued.
    bool hasDictationTask() const;
    // Queued and running file jobs (0 while the job manager does not exist).
    int activeFileJobCount() const;

    // Re-derives the recorder's busy flag once a run ends and restarts queued rounds.
    void refreshForegroundLifecycle();
    // The file-job runner let go of the engine: queued rounds may start.
    void fileJobRunnerReleased();
    // The exclusive two-stage capture path asks whether it may start, and reports
    // when it has gone quiet again.
    bool twoStageExclusiveAdmission();
    void twoStageQuiesced();

    // The broad cancel of the tray and main window: stops every dictation step
    // that is processing and shows "cancelled".
    void cancelProcessing();
    // The HUD's cancel control: cancels exactly the operation that owns the HUD.
    void cancelFromHUD();

    // Retry of a recovery row; refused while anything records or processes.
    void retryTranscription(const RecoveryRecording &recording);
    // Copies a row's undelivered text through the verified clipboard writer.
    void copyRetainedText(const RecoveryRecording &recording);
    // Shows a row's undelivered text in the retained-text window.
    void viewRetainedText(const RecoveryRecording &recording);
    // The request a retry of that row runs: its mode from the row's label, its
    // source id from the row or (stable) from the file, its record when history has one.
    static DictationRequest retryRequest(const RecoveryRecording &recording, const TranscriptionHistory &history);
    // Clears the clipboard, writes the text and answers whether reading it back gives it exactly.
    static bool writeVerifiedClipboard(const QString &text);

    // The folder-opening actions of the main window and tray.
    void openOutputFolder();
    void openAudioHistoryFolder();

    ForegroundRounds &foregroundRounds();

Q_SIGNALS:
    void mainWindowRequested();
    void quitStarted();
    // The first interface is ready: the updater and sign-in may start.
    void deferredServicesStarting();
    // The desktop's shortcut portal bound, changed or dropped our keys.
    void waylandKeyRoadsChanged();

private:
    void setupServices();
    void wireLaterServices();
    void buildRecorder();
    void buildForwarder();
    void buildSession();
    void buildShortcuts();
    class LiveWorkHost;
    void buildForegroundRounds();
    void installAdmissionHooks();
    // A self-check's dictation without the launch: the dictation road only.
    void buildHeadlessDictationRoad();
    void installRecorderConnectionNotices();
    void startDeviceMonitoring();
    void restoreRememberedBluetoothPeer();
    void handleDictationEvent(const DictationEvent &event, const DictationRequest &request, const QString &inputPath);
    void logPermissionLine();
    QCoro::Task<> startDeferredLaunchServices();
    void preserveBusyRecording(const DictationRequest &request);
    // Keeps the text of notes not saved yet in the recovery folder (a quit that cannot wait).
    void rescueUnsavedNotes();
    void finishQuit();
    void exitNow(int code);

    LaunchOptions m_options;
    AppState *m_appState = nullptr;
    LaterServices m_services;
    std::unique_ptr<AudioRecorder> m_recorder;
    std::shared_ptr<AudioRecorderEventForwarder> m_forwarder;
    std::unique_ptr<DictationSession> m_session;
    std::shared_ptr<DictationRecoveryRows> m_recoveryRows;
    std::shared_ptr<DictationHUDPresenting> m_hudPresenter;
    std::unique_ptr<ForegroundDictationProjection> m_projection;
    std::unique_ptr<RealtimeDictationProjectionService> m_realtimeProjection;
    std::unique_ptr<KeySource> m_keySource;
    BindingKeySource *m_bindingKeys = nullptr; // m_keySource on Wayland
    // The stamp of the last press or release of each mode's key handed over by a command.
    std::map<DictationMode, qint64> m_lastKeyCommandAt;
    // The desktop's shortcut service where it has one that binds keys: KDE Plasma's
    // own, else the shortcuts portal.
    std::unique_ptr<DesktopShortcuts> m_shortcutPortal;
    bool m_kdeShortcutService = false; // m_shortcutPortal is KDE's own service
    void startShortcutPortal();
    // Reads the trigger from /dev/input where the user chose it or no portal serves.
    std::unique_ptr<EvdevKeyReader> m_inputDeviceKeys;
    bool m_inputDevicesPresent = false;
    bool m_inputDevicesReadable = false;
    void probeInputDevices();
    void updateInputDeviceRoad();
    // A mode's key from the desktop (its binding, its shortcut portal) went down or up;
    // at: when (monotonicSeconds()), for one handed over late.
    void pressModeKey(DictationMode mode, bool down, std::optional<double> heldFor = std::nullopt,
                      std::optional<double> at = std::nullopt);
    // A command's tap: the key down now (or at `at`) and up a moment later.
    void tapModeKey(DictationMode mode, std::optional<double> at = std::nullopt);
    // The tap whose release is still to come, per mode, by its number.
    std::map<DictationMode, quint64> m_tapPending;
    quint64 m_tapCount = 0;
    void releasePendingTap(DictationMode mode);
    // When each mode's own key (not dictation's) went down, to measure its hold.
    std::map<DictationMode, double> m_modeKeyDownAt;
    // Commands that came while a clipboard write had lent the focus to our window:
    // a start then would take that window for the one to dictate into.
    HeldKeyCommands m_heldKeyCommands;
    void replayHeldKeyCommands();
    // True when the key was kept (or dropped) to wait for the focus; false: take it now.
    // at: when the key event happened (monotonicSeconds()), now by default.
    bool holdWhileFocusLent(HeldKeyCommands::Kind kind, DictationMode mode, std::optional<double> at = std::nullopt);
    // The same for a keyboard device's key; Escape, the cancel, is taken at once.
    bool holdDeviceKeyWhileFocusLent(quint16 key, bool pressed);
    std::unique_ptr<ShortcutManager> m_shortcuts;
    std::unique_ptr<PermissionManager> m_permissions;
    std::unique_ptr<NotificationManager> m_notifications;
    std::unique_ptr<SoftwareUpdateService> m_updates;
    NotificationObservation m_openSettingsObservation;
    std::unique_ptr<ForegroundWorkHost> m_workHost;
    std::unique_ptr<ForegroundRounds> m_rounds;
    std::unique_ptr<RetainedTextRecoveryService> m_retainedText;
    RetainedTextRecoveryService &retainedTextService();
    bool m_launched = false;
    bool m_globalShortcutRegistered = false;
    bool m_quitting = false;
    bool m_exited = false;
    QTimer *m_quitBound = nullptr;
};

} // namespace brintovale
