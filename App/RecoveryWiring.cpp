// Recovery rows and folders from the shell's side: running a recovered recording
// again, copying text that was never delivered, and opening the two folders.
#include "App/AppDelegate.h"
#include "App/AppState.h"
#include "App/ForegroundRounds.h"

#include "Models/L10n.h"
#include "Models/OutputPreferences.h"
#include "Platform/Core/AppPaths.h"
#include "Platform/Logging/AppLog.h"
#include "Platform/Pasteboard/Pasteboard.h"
#include "Services/Capture/AudioRecorder.h"
#include "Services/Delivery/RetainedTextRecoveryService.h"
#include "Views/RetainedText/RetainedTextViewerWindow.h"
#include "Services/DictationSession/DictationSession.h"
#include "Services/DictationState/AudioRecorderEventForwarder.h"
#include "Services/DictationState/CanonicalPath.h"
#include "Services/DictationState/RecoveryRecording.h"
#include "Services/History/AudioArchive.h"
#include "Services/History/TranscriptionHistory.h"
#include "Services/Vocabulary/VocabularySourceIdentity.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QUrl>

namespace brintovale {

namespace {
const AppLog &recoveryWiringLog()
{
    static const AppLog l(QStringLiteral("App"));
    return l;
}

// The one place this path is composed: the history lookup, the retained text service and the
// folder opener must all mean the same folder.
QString archiveRoot() { return AppPaths::applicationSupportURL() + QStringLiteral("/AudioHistory"); }

// Matching is exact and case-sensitive; an empty or unknown label, such as "Translate", falls
// through to dictate, so a retry always has a mode.
DictationMode modeFromLabel(const QString &label)
{
    if (label == QLatin1String("translate"))
        return DictationMode::translate;
    if (label == QLatin1String("ask") || label == QLatin1String("askAnything"))
        return DictationMode::askAnything;
    return DictationMode::dictate;
}
} // namespace

// Builds the request from the row and the history alone and starts nothing; retryTranscription
// hands the result on.
DictationRequest AppDelegate::retryRequest(const RecoveryRecording &recording, const TranscriptionHistory &history)
{
    const QString url = recording.url;
    DictationRequest request;
    request.mode = modeFromLabel(recording.mode);
    // A row without its own id gets the file's persistent one, the same on every retry and
    // after the file moved, so learning counts the recording once.
    request.artifact.url = url;
    request.artifact.sourceEventID = VocabularySourceIdentity::retrySourceIdentity(recording.sourceEventID, url);
    // Looks the file up among the history records, with the archive root to place it; the answer
    // is empty when no record matches.
    const auto recordID = TranscriptionHistory::recordID(url, history.records, archiveRoot());
    std::optional<QUuid> found;
    if (recordID)
        for (const TranscriptionRecord &record : history.records)
            if (record.id == *recordID) {
                found = record.id;
                break;
            }
    // Only a recording found in the history names a direct archive: its record id with the folder
    // the file lies in. For /a/b/x.wav that folder is /a/b.
    if (found)
        request.artifact.directArchive = RecordingArtifact::DirectArchive{*found, QFileInfo(url).path()};
    // Set with or without a record: an empty id still marks the request as a retry.
    request.origin = DictationRequest::Origin::retry(found);
    request.execution = DictationRequest::Execution::interactive;
    request.deliveryPolicy = DictationRequest::DeliveryPolicy::legacy;
    return request;
}

// Turns the retry down while anything records or transcribes; otherwise shows the HUD as
// transcribing, mends the file, builds the request and begins the dictation, in that order.
void AppDelegate::retryTranscription(const RecoveryRecording &recording)
{
    // Logs the file name only, not the folder it lies in.
    recoveryWiringLog().info(QStringLiteral("Retry requested: id=%1, url=%2, mode=%3")
                   .arg(recording.id.toString(QUuid::WithoutBraces), QFileInfo(recording.url).fileName(),
                        recording.mode));
    const HUDSlot &hud = m_services.hud;
    // The session may not exist yet and is tested first; the recorder is used unguarded, so it
    // must exist before any retry.
    if ((m_session && m_session->isActive()) || m_recorder->isTranscribing() || m_recorder->isRecording()) {
        recoveryWiringLog().info(QStringLiteral("Ignoring retry while dictation session is busy"));
        const QString message = L10n::render(QStringLiteral("当前正在录音或转写，请完成后再重试"), {});
        m_appState->setErrorMessage(message);
        // HUD hooks may be unset, so each one is tested before its call, here and below.
        if (hud.setProcessingSessionActive)
            hud.setProcessingSessionActive(false);
        if (hud.recorder.present)
            hud.recorder.present(RecordingHUDPort::State::error, message);
        return;
    }
    if (hud.setProcessingSessionActive)
        hud.setProcessingSessionActive(true);
    if (hud.recorder.present)
        hud.recorder.present(RecordingHUDPort::State::transcribing, QString());

    // A capture cut off before its header was finished reads as empty: mend it first.
    AudioArchive::repairZeroLengthWAVHeaderIfNeeded(recording.url);
    const DictationRequest request = retryRequest(recording, TranscriptionHistory::shared());
    // The observer, if one is set, sees the finished request before the dictation begins.
    if (const auto &observer = recorderEventForwarder().requestObserver())
        observer(request);
    // The request keeps the path as the row gave it; the canonical form goes along separately.
    beginDictation(request, canonicalPath(recording.url));
}

// Must stay static: copyRetainedText calls it from a lambda that captures nothing. The result goes
// back to the service, which called for the write.
bool AppDelegate::writeVerifiedClipboard(const QString &text)
{
    return RetainedTextRecoveryService::writeProvenText(Pasteboard::general(), text);
}

void AppDelegate::copyRetainedText(const RecoveryRecording &recording)
{
    retainedTextService().copy(recording, [](const QString &text) { return writeVerifiedClipboard(text); });
}

void AppDelegate::viewRetainedText(const RecoveryRecording &recording) { retainedTextService().view(recording); }

// Built on first use and kept, so copying and viewing share one service; the reference is good as
// long as the delegate holds it.
RetainedTextRecoveryService &AppDelegate::retainedTextService()
{
    if (!m_retainedText) {
        // Has to run before the constructor call below, which dereferences m_recoveryRows.
        foregroundDictationProjection(); // builds the recovery rows
        // The notice callback captures this plain pointer instead of the delegate, so the app
        // state must live as long as the service can report. An empty notice is passed on as it
        // is.
        AppState *state = m_appState;
        m_retainedText = std::make_unique<RetainedTextRecoveryService>(
            [state](const std::optional<QString> &notice) { state->setErrorMessage(notice); }, *m_recoveryRows,
            archiveRoot(), [](const RetainedTextRecoveryService::ViewedText &viewed) {
                RetainedTextViewerWindow::show(viewed);
            });
    }
    return *m_retainedText;
}

namespace {
// Opens a folder of ours in the file manager, always as a local folder URL.
void openFolder(const QString &path, const QString &logPrefix)
{
    recoveryWiringLog().info(logPrefix + path);
    // A relative path would be resolved against the working directory, and the folder made there.
    if (path.isEmpty() || !QDir::isAbsolutePath(path)) {
        recoveryWiringLog().warning(QStringLiteral("folder not opened: not an absolute local path"));
        return;
    }
    QDir().mkpath(path); // a folder that cannot be made is still handed on
    // cleanPath folds doubled slashes and dot segments, so /a/b/../c//d opens as /a/c/d;
    // fromLocalFile keeps characters such as # part of the path.
    QDesktopServices::openUrl(QUrl::fromLocalFile(QDir::cleanPath(path)));
}
} // namespace

// toLocalFile gives an empty string for a URL that is not a local file, and openFolder then only
// logs a warning.
void AppDelegate::openOutputFolder()
{
    // The preference answers only an absolute local folder (its default otherwise).
    openFolder(OutputPreferences::shared().outputDirectoryURL().toLocalFile(),
               QStringLiteral("Opening transcript output folder: "));
}

void AppDelegate::openAudioHistoryFolder()
{
    // openFolder makes the folder if it is missing, so this can work before anything was archived.
    openFolder(archiveRoot(), QStringLiteral("Opening audio history folder: "));
}

} // namespace brintovale
