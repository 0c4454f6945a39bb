#pragma once
#include "Models/DictationMode.h"
#include "Models/TranscriptionModel.h"
#include "Models/VocabularyPromptSnapshot.h"
#include "Services/Capture/AudioRecorderPorts.h"
#include "Services/DictationSession/DictationAgentRouting.h"
#include "Services/DictationState/DictationHUDState.h"
#include "Services/Shortcuts/ShortcutManager.h"

#include <QString>
#include <QStringList>
#include <QUrl>
#include <QUuid>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class QWidget;
class QWindow;

namespace brintovale {

class AgentRouter;
class AnswerWindowLedger;
class DravikRecorderDevice;
class FileTranscriptionQueue;
class AppDelegate;
class DictationRecoveryRows;
class LocalAPIConnectionService;
class MainWindowViewModel;
class TranscriptionJobManager;
class AudioStorageCleanupCoordinator;
struct RecordingArtifact;

// The slots of the services that are not part of the shell itself. Every slot
// starts in its null form: `available` is false, every member is empty (or a
// stand-in that does nothing) and the shell skips it with one "not available"
// log line. A service fills its own slot in its own wiring file (App/Wire*.cpp);
// the shell calls each member only when it is set, so a slot can be filled a
// member at a time.

// The recording HUD (Views/HUD).
struct HUDSlot {
    bool available = false;
    RecordingHUDPort recorder;                         // what the recorder drives
    std::shared_ptr<DictationHUDPresenting> presenter; // the projections' HUD; null: nothing is shown
    std::function<void(ShortcutManager::HUDState, const QString &)> presentShortcutState;
    std::function<void(bool)> setProcessingSessionActive;
    std::function<void()> pinToScreenUnderMouse;
    std::function<void(const std::optional<QString> &)> setAppNamePreview;
    // The HUD's cancel control calls this (installed once at launch).
    std::function<void(std::function<void()>)> setOnCancel;
    std::function<void(const QString &)> showErrorIfIdle;
    std::function<void(const QString &)> showConnectionSuccessIfIdle;
    // Makes the next error's retry control run this (a kept recording's retry).
    std::function<void(std::function<void()>)> bindRecoveryRetry;
    // The speech model arrived: an error still offering its download goes.
    std::function<void()> withdrawSpeechModelOffer;
};

// Recording history recovery, retention and start-up reconciliation (Services/History).
struct HistorySlot {
    bool available = false;
    // The recovery list owner; null: rows go straight into AppState.
    std::shared_ptr<DictationRecoveryRows> recoveryRows;
    std::function<void()> initializeContentSafety;
    // Called last on a clean quit, so the next start does not read this run as a crash.
    std::function<void()> endRunCleanly;
    std::function<void()> scheduleRetention;
    std::function<QCoro::Task<void>()> runScheduledRetention;
    // Copies a recording that met a busy session aside; its URL, or none.
    std::function<std::optional<QString>(const RecordingArtifact &, DictationMode)> preserveBusyArtifact;
    // The one storage clean-up coordinator (the storage page's), owned by the delegate.
    AudioStorageCleanupCoordinator *cleanupCoordinator = nullptr;
};

// File transcription jobs (Services/FileJobs).
struct FileJobsSlot {
    bool available = false;
    // Queues the user's files; calls back with how many became new jobs and how many were refused.
    std::function<void(const QStringList &paths, std::function<void(int admitted, int refused)>)> enqueueFiles;
    std::function<int()> activeJobCount;
    std::function<bool()> isImportedTranscriptionBusy;
    // Cancels the file pipeline's current run, whoever started it.
    std::function<void()> cancelPipeline;
    // The one job manager of the run: the local API and the recorder queues submit to it.
    std::function<TranscriptionJobManager *()> jobManager;
    // Null when file transcription may start with the model, else the text saying what is missing.
    std::function<std::optional<QString>(TranscriptionModel, bool speakers)> missingRequiredModelsMessage;
    // The file-transcription page for a main window (parented to the given widget).
    std::function<QWidget *(QWidget *parent)> makePage;
    // The same page's view model, for the main window's QML page (parented to the given object).
    std::function<QObject *(QObject *parent)> makePageModel;
};

// The local agent API and its connection files (Services/LocalAPI).
struct LocalAPISlot {
    bool available = false;
    std::function<void()> start;
    std::function<void()> stop; // closes the listener and removes the connection files
    // The one job manager of the application, built on first use (null once gone).
    std::function<TranscriptionJobManager *()> jobManager;
    std::function<LocalAPIConnectionService *()> connectionService; // the agent connection page reads it
};

// The vocabulary (Services/Vocabulary).
struct VocabularySlot {
    bool available = false;
    std::function<VocabularyPromptSnapshot()> promptSnapshot;
};

// Coding-agent integration (Services/Agents).
struct AgentsSlot {
    bool available = false;
    // The one agent router: the dictation dispatches through it and the agent page
    // scans with it, so a scan from the page is what the next dispatch uses.
    std::shared_ptr<AgentRouter> agentRouter;
    DictationAgentRouting::Router router;
    std::function<void()> installHooks; // runs off the main thread
    std::function<void()> startHookListener;
    std::function<void()> stopHookListener;
};

// The note-taker: its page in the main window; closing that window and quitting wait
// for its flush.
struct NoteTakerSlot {
    bool available = false;
    // Calls back once with whether termination may go on.
    std::function<void(std::function<void(bool)>)> requestTermination;
    // Copies the text of every note not saved yet to the vault's recovery folder, at
    // once (a quit that cannot wait for the saves).
    std::function<void()> rescueUnsavedNotes;
    // Opens the main window on the notes page.
    std::function<void()> showWindow;
    // Plugs the notes page into the main window's routing table.
    std::function<void(MainWindowViewModel &)> hostPage;
    // Holds the main window's close until the open notes are saved.
    std::function<void(QWindow *)> attachWindow;
    // Where the notes that could not be saved went when the last session ended (empty:
    // nothing to say); the signed-out notes page shows it.
    std::function<QString()> sessionEndNotice;
};

// The handheld recorder (Services/RecorderDevice).
struct RecorderDeviceSlot {
    bool available = false;
    std::function<void(const QString &url, bool failed)> processingFinished;
    // Reconnects the remembered Bluetooth peer (none: nothing to restore); the
    // device calls `remember` later with the peer to keep, or none to forget it.
    std::function<void(const std::optional<QUuid> &peer, std::function<void(const std::optional<QUuid> &)> remember)>
        restoreBluetoothConnection;
    // The shell's link notices: called with true for a Bluetooth link, false for USB.
    std::function<void(std::function<void(bool bluetooth)> lost, std::function<void(bool bluetooth)> ready)>
        setConnectionNotices;
    // The device as the audio recorder prepares and captures from it; none: not connected.
    std::shared_ptr<DravikRecorderDevice> device;
    // The recorder page's model for the main window (parented to the given object).
    std::function<QObject *(QObject *parent)> makePageModel;
};

// The DJI Mic recordings (Services/DJIMic).
struct DJIMicSlot {
    bool available = false;
    std::function<bool()> hasDeviceBinding;
    std::function<void()> startMonitoring;
    std::function<void()> stopMonitoring;
    // The user's picked or dropped files into the file transcription queue; calls back
    // with how many became rows.
    std::function<void(const QStringList &paths, std::function<void(int admitted, int refused)>)> admitManualFiles;
    // The user-visible transcription queue the file page lists (null once gone).
    std::function<FileTranscriptionQueue *()> transcriptionQueue;
    // The main window's DJI Mic page model (parented to the given object).
    std::function<QObject *(QObject *parent)> makePageModel;
};

// Sign-in (Services/Account): started after the first interface is ready.
struct SignInSlot {
    bool available = false;
    std::function<void()> start;
    // A "brintovale://" callback URL the single-instance channel accepted.
    std::function<void(const QUrl &)> handleCallback;
};

// The Ask Anything answer window.
struct AnswerWindowSlot {
    bool available = false;
    std::shared_ptr<AnswerWindowLedger> window;
    std::function<void(const QUuid &requestID)> beginRequest;
    // Closes the open request of a cancelled or abandoned Ask Anything run.
    std::function<void(const QUuid &requestID)> cancelPendingRequest;
};

struct LaterServices {
    HUDSlot hud;
    HistorySlot history;
    FileJobsSlot fileJobs;
    LocalAPISlot localAPI;
    VocabularySlot vocabulary;
    AgentsSlot agents;
    NoteTakerSlot noteTaker;
    RecorderDeviceSlot recorderDevice;
    DJIMicSlot djiMic;
    SignInSlot signIn;
    AnswerWindowSlot answerWindow;

    // Each fills its slot; defined one per file (App/Wire<Name>.cpp). Called by the
    // delegate after the shell's own services exist, in this order.
    static HUDSlot wireHUD(AppDelegate &);
    static HistorySlot wireHistory(AppDelegate &);
    static FileJobsSlot wireFileJobs(AppDelegate &);
    static LocalAPISlot wireLocalAPI(AppDelegate &);
    static VocabularySlot wireVocabulary(AppDelegate &);
    static AgentsSlot wireAgents(AppDelegate &);
    static NoteTakerSlot wireNoteTaker(AppDelegate &);
    static RecorderDeviceSlot wireRecorderDevice(AppDelegate &);
    static DJIMicSlot wireDJIMic(AppDelegate &);
    static SignInSlot wireSignIn(AppDelegate &);
    static AnswerWindowSlot wireAnswerWindow(AppDelegate &);

    // "name=available|not available" for each slot, for the launch log.
    QString summary() const;
};

} // namespace brintovale
