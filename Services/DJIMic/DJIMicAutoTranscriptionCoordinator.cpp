/*
 * Turns a scan of a volume into queue admissions, a request to show the chooser, or just a status
 * text, and holds the state the interface reads. A scan sends the provider's candidates through
 * the manifest store, keeps the marked list as pending and then branches on the user's mode. The
 * chooser ends in processSelectedCandidates or cancelSelection, and both empty the pending list.
 * Members are set before changed() is emitted, so listeners read the new values. Queue admission
 * can suspend a coroutine, so the code after it first checks that the coordinator still exists.
 */
#include "Services/DJIMic/DJIMicAutoTranscriptionCoordinator.h"
#include "Models/AudioPreferences.h"
#include "Models/L10n.h"
#include "Errors/DeviceError.h"
#include "Services/FileJobs/Queue/FileTranscriptionQueue.h"
#include "Services/DJIMic/TranscriptionManifestStore.h"
#include "Services/DictationState/DictationStatusModel.h"
#include <QDir>
#include <QFileInfo>
#include <QPointer>

namespace brintovale {

namespace {
// The key is the Chinese text itself, read as UTF-8; tr1 also fills the {0} placeholder.
QString tr0(const char *key) { return L10n::translated(QString::fromUtf8(key)); }
QString tr1(const char *key, const QString &arg) { return L10n::render(QString::fromUtf8(key), {arg}); }
} // namespace

DJIMicAutoTranscriptionCoordinator::DJIMicAutoTranscriptionCoordinator(Dependencies dependencies, QObject *parent)
    : QObject(parent), m_deps(std::move(dependencies)), m_lastScanDescription(tr0("尚未扫描"))
{
    // Q_ASSERT is compiled out when QT_NO_DEBUG is set, so whoever builds the dependencies must
    // supply both pointers; later code uses them without a test.
    Q_ASSERT(m_deps.manifestStore && m_deps.queue);
}

AudioPreferences &DJIMicAutoTranscriptionCoordinator::preferences() const
{
    return m_deps.preferences ? *m_deps.preferences : AudioPreferences::shared();
}

QString DJIMicAutoTranscriptionCoordinator::admittedCountText(int count)
{
    return tr1("已加入 {0} 个录音到转录队列", QString::number(count));
}

QString DJIMicAutoTranscriptionCoordinator::connectionStatusText() const
{
    // A running transcription outranks the connection state, so this text can show even after the
    // volume has gone.
    if (hasActiveDJITranscription && hasActiveDJITranscription())
        return tr0("正在转录");
    return m_connectedVolumeURL ? tr0("已连接") : tr0("未连接");
}

void DJIMicAutoTranscriptionCoordinator::send(DJISelectionPresentationEvent event)
{
    if (onSelectionPresentationEvent)
        onSelectionPresentationEvent(event);
}

void DJIMicAutoTranscriptionCoordinator::setStatusIfDifferent(int status)
{
    if (appState && appState->currentStatus() != PipelineStatus(status))
        appState->setCurrentStatus(PipelineStatus(status));
}

void DJIMicAutoTranscriptionCoordinator::setTaskText(const QString &text)
{
    if (appState)
        appState->setCurrentTaskDescription(text);
}

QCoro::Task<> DJIMicAutoTranscriptionCoordinator::scan(QString volumePath, ScanTrigger trigger,
                                                       bool presentAllRecordings)
{
    // The guard becomes null if the coordinator is destroyed while the admission below is
    // suspended. volumePath is taken by value so that the coroutine frame owns its own copy.
    QPointer<DJIMicAutoTranscriptionCoordinator> self(this);
    const auto binding = preferences().deviceBinding();
    // Without a binding the scan ends silently: no state changes and no signal.
    if (!binding)
        co_return;
    std::optional<QList<RecordingCandidate>> discovered;
    try {
        discovered = m_deps.provider.discoverCandidates(volumePath, *binding);
    } catch (const DeviceError &e) {
        // A failed scan changes only the error, the status and the description; the connected
        // volume and pending list of an earlier scan stay as they were.
        m_lastErrorMessage = e.localizedDescription();
        if (appState) {
            setStatusIfDifferent(int(PipelineStatus::error));
            appState->setCurrentTaskDescription(tr0("扫描失败"));
            appState->setErrorMessage(tr1("{0}。源录音未删除。", e.localizedDescription()));
        }
        m_lastScanDescription = tr0("扫描失败");
        Q_EMIT changed();
        co_return;
    } catch (const std::exception &e) {
        const QString text = QString::fromUtf8(e.what());
        m_lastErrorMessage = text;
        if (appState) {
            setStatusIfDifferent(int(PipelineStatus::error));
            appState->setCurrentTaskDescription(tr0("扫描失败"));
            appState->setErrorMessage(tr1("{0}。源录音未删除。", text));
        }
        m_lastScanDescription = tr0("扫描失败");
        Q_EMIT changed();
        co_return;
    }
    // No value means another volume, while an empty list means the bound volume without recordings
    // and goes on below.
    if (!discovered) {
        if (m_deps.provider.carriesBoundNameOnly(volumePath, *binding)) {
            // Same name, other volume UUID: never taken for the bound one, but the user
            // learns why nothing happens, and how to bind it if it is theirs.
            m_bindingMismatchNotice = tr1("插入的卷“{0}”与已绑定的发射器同名，但卷 UUID 不同（可能已重新格式化），因此不会被扫描。如果它就是你的发射器，请重新绑定。",
                                          binding->deviceName);
            m_mismatchedVolumeURL = volumePath;
            Q_EMIT changed();
        }
        // A foreign volume that was merely plugged in gets no message here; only a user who asked
        // for the scan is told.
        if (trigger == ScanTrigger::manual) {
            m_lastScanDescription = tr0("当前卷不是已绑定的 DJI Mic 3");
            Q_EMIT changed();
        }
        co_return;
    }
    // From here on the volume is accepted as the bound one, so earlier mismatch and
    // interrupted-read notices no longer apply. m_lastVolumeURL survives a detach, unlike
    // m_connectedVolumeURL, and lets a later manual scan try the same path.
    m_bindingMismatchNotice.reset();
    m_mismatchedVolumeURL.reset();
    m_connectedVolumeURL = volumePath;
    m_interruptedReadMessage.reset();
    m_lastVolumeURL = volumePath;

    // The candidates of one scan share one identity, so the first speaks for all; an empty list
    // carries none and falls back to the device name.
    const QString sourceID = discovered->isEmpty() ? binding->deviceName : discovered->first().sourceIdentity.stableSourceID;
    if (m_activeSourceIDs.contains(sourceID)) {
        setStatusIfDifferent(int(PipelineStatus::deviceConnected));
        setTaskText(tr0("DJI Mic 3 已在处理中，本次插入不会重复启动"));
        m_lastScanDescription = tr0("已在处理中");
        Q_EMIT changed();
        co_return;
    }

    // The provider marks each candidate as new; the manifest store's answer is what tells
    // completed and retryable ones apart.
    const QList<RecordingCandidate> marked = m_deps.manifestStore->candidatesWithManifestStatus(*discovered);
    QList<RecordingCandidate> actionable;
    // Retryable recordings count as actionable along with new ones, and so are included in the
    // "new recordings" number shown below.
    for (const auto &c : marked)
        if (c.status != RecordingCandidateStatus::completed)
            actionable.append(c);
    // With 5 recordings discovered and 3 actionable the count is 2; the clamp keeps it from going
    // below zero.
    m_skippedCompletedCount = std::max(0, int(discovered->size() - actionable.size()));
    // The pending list keeps completed recordings too, so the chooser can offer them again.
    m_pendingCandidates = marked;
    m_lastErrorMessage.reset();

    // This is a local copy: the switch to asking below holds for this scan and leaves the stored
    // preference alone.
    auto mode = preferences().djiMicAutoTranscriptionMode();
    // After an unreadable manifest was set aside, every recording looks new: ask instead of
    // re-transcribing the whole device until the user has confirmed a selection once.
    if (mode == DJIMicAutoTranscriptionMode::autoStart && m_deps.manifestStore->needsConfirmationAfterUnreadableFile())
        mode = DJIMicAutoTranscriptionMode::askBeforeStart;

    if (!actionable.isEmpty()) {
        const QString found = tr1("发现 {0} 个新录音", QString::number(actionable.size()));
        // An explicit request for the list outranks the mode, so even autoStart queues nothing
        // here. openCandidateSelectionForConnectedVolume sets the presented flag after the scan
        // returns.
        if (presentAllRecordings) {
            m_lastScanDescription = found;
            setStatusIfDifferent(int(PipelineStatus::deviceConnected));
            setTaskText(tr0("DJI Mic 3 · 录音列表已打开"));
            Q_EMIT changed();
            send(DJISelectionPresentationEvent::present);
        } else if (mode == DJIMicAutoTranscriptionMode::disabled) {
            m_lastScanDescription = found;
            setStatusIfDifferent(int(PipelineStatus::deviceConnected));
            setTaskText(tr0("DJI Mic 3 已连接 · 自动转录已关闭"));
            Q_EMIT changed();
        } else if (mode == DJIMicAutoTranscriptionMode::askBeforeStart) {
            m_lastScanDescription = found;
            setStatusIfDifferent(int(PipelineStatus::deviceConnected));
            setTaskText(tr0("DJI Mic 3 · 等待确认"));
            m_isSelectionPresented = true;
            Q_EMIT changed();
            // Only plugging in the device opens the chooser unasked; a manual scan in this mode
            // just sets the flag and the waiting text.
            if (trigger == ScanTrigger::deviceAttached)
                send(DJISelectionPresentationEvent::present);
        } else {
            // Published before the wait, so the interface shows what was found while admission is
            // still running.
            m_lastScanDescription = found;
            Q_EMIT changed();
            const int admitted = co_await m_deps.queue->admitDJICandidates(actionable);
            // No member may be touched before this test, because the coordinator may have been
            // destroyed during the wait.
            if (!self)
                co_return;
            // An admitted count of 0 is reported as already queued; a count of 3 puts 3 into the
            // text.
            m_lastScanDescription = admitted >= 1 ? admittedCountText(admitted) : tr0("新录音已在队列中");
            setTaskText(m_lastScanDescription);
            Q_EMIT changed();
        }
    } else {
        setStatusIfDifferent(int(PipelineStatus::idle));
        setTaskText(tr0("DJI Mic 3 已连接 · 没有新录音"));
        m_lastScanDescription = tr0("没有新录音");
        Q_EMIT changed();
        // Nothing is actionable, but completed recordings may still be pending, and a user who
        // asked for the list gets to see them.
        if (presentAllRecordings && !m_pendingCandidates.isEmpty())
            send(DJISelectionPresentationEvent::present);
    }
}

QCoro::Task<> DJIMicAutoTranscriptionCoordinator::scanConnectedVolume()
{
    // Falls back to the last accepted volume after a detach; both are empty only while no scan has
    // yet matched the binding.
    const auto volume = m_connectedVolumeURL ? m_connectedVolumeURL : m_lastVolumeURL;
    if (!volume) {
        m_lastScanDescription = tr0("未连接 DJI Mic 3");
        Q_EMIT changed();
        co_return;
    }
    co_await scan(*volume, ScanTrigger::manual, false);
}

QCoro::Task<> DJIMicAutoTranscriptionCoordinator::openCandidateSelectionForConnectedVolume()
{
    const auto volume = m_connectedVolumeURL ? m_connectedVolumeURL : m_lastVolumeURL;
    if (!volume) {
        m_lastScanDescription = tr0("未连接 DJI Mic 3");
        Q_EMIT changed();
        co_return;
    }
    QPointer<DJIMicAutoTranscriptionCoordinator> self(this);
    co_await scan(*volume, ScanTrigger::manual, true);
    // The scan may have waited on the queue, so the guard is tested before the member call.
    if (self)
        presentCandidateSelection();
}

void DJIMicAutoTranscriptionCoordinator::presentCandidateSelection()
{
    // With nothing pending the flag stays unchanged and no event is sent, so an empty chooser is
    // not opened from here.
    if (m_pendingCandidates.isEmpty())
        return;
    m_isSelectionPresented = true;
    Q_EMIT changed();
    send(DJISelectionPresentationEvent::present);
}

void DJIMicAutoTranscriptionCoordinator::processSelectedCandidates(const QList<RecordingCandidate> &candidates)
{
    m_isSelectionPresented = false;
    send(DJISelectionPresentationEvent::dismiss);
    m_pendingCandidates.clear();
    // A choice made by the user is the confirmation the set-aside manifest waited for.
    m_deps.manifestStore->confirmAfterUnreadableFile();
    Q_EMIT changed();
    QPointer<DJIMicAutoTranscriptionCoordinator> self(this);
    // The lambda captures nothing and takes its data as parameters, which are copied into the
    // coroutine frame; captures would die with the temporary lambda at the first suspension. This
    // method does not wait for the task, so the admission result can arrive later through
    // changed().
    [](QPointer<DJIMicAutoTranscriptionCoordinator> self, QList<RecordingCandidate> chosen) -> QCoro::Task<> {
        if (!self)
            co_return;
        const int admitted = co_await self->m_deps.queue->admitDJICandidates(chosen);
        if (!self)
            co_return;
        self->m_lastScanDescription = admitted >= 1 ? admittedCountText(admitted) : tr0("所选录音已在队列中");
        self->setTaskText(self->m_lastScanDescription);
        Q_EMIT self->changed();
    }(self, candidates);
}

void DJIMicAutoTranscriptionCoordinator::cancelSelection()
{
    m_isSelectionPresented = false;
    send(DJISelectionPresentationEvent::dismiss);
    // Nothing is recorded in the manifest store here, so cancelling does not mark the recordings
    // as done and a later scan can offer them again.
    m_pendingCandidates.clear();
    setStatusIfDifferent(int(PipelineStatus::idle));
    setTaskText(tr0("已取消 DJI Mic 3 文件转录"));
    Q_EMIT changed();
}

void DJIMicAutoTranscriptionCoordinator::handleVolumeDetached(const std::optional<QString> &volumePath)
{
    // This runs before the connected-volume test because a mismatched volume is never stored as
    // connected. Without a path in the event, the mount folder having vanished serves as the sign
    // that this volume left.
    if (m_mismatchedVolumeURL && (volumePath ? QDir::cleanPath(*volumePath) == QDir::cleanPath(*m_mismatchedVolumeURL)
                                             : !QFileInfo::exists(*m_mismatchedVolumeURL))) {
        m_bindingMismatchNotice.reset();
        m_mismatchedVolumeURL.reset();
        Q_EMIT changed();
    }
    if (!m_connectedVolumeURL)
        return;
    const QString connected = QDir::cleanPath(*m_connectedVolumeURL);
    // An event without a path may concern another disk, so it is ignored as long as the connected
    // mount folder still exists.
    if (!volumePath) {
        if (QFileInfo::exists(connected))
            return;
    } else if (QDir::cleanPath(*volumePath) != connected) {
        return;
    }
    if (appState && appState->currentStatus() == PipelineStatus::copying) {
        const auto active = m_deps.queue->activeItem();
        // The added slash ends the prefix at a folder boundary: with "/media/TX1" connected,
        // "/media/TX10/a.wav" does not count as being read from it.
        if (active && active->source == FileTranscriptionQueueSource::djiMic3
            && QDir::cleanPath(active->url).startsWith(connected + QLatin1Char('/')))
            m_interruptedReadMessage = tr0("设备读取中断。请重新连接设备，然后在文件转录中重试；源录音未删除。");
    }
    send(DJISelectionPresentationEvent::dismiss);
    // Only the connection is dropped; the last volume path and the interrupted-read message stay,
    // the latter until the next accepted scan.
    m_connectedVolumeURL.reset();
    m_pendingCandidates.clear();
    m_isSelectionPresented = false;
    m_lastScanDescription = tr0("设备已断开");
    m_activeSourceIDs.clear();
    Q_EMIT changed();
}

void DJIMicAutoTranscriptionCoordinator::recordQueueFailed(const QString &text)
{
    m_lastErrorMessage = tr1("{0}。源录音未删除。", text);
    m_lastScanDescription = tr0("队列转录失败");
    Q_EMIT changed();
}

void DJIMicAutoTranscriptionCoordinator::recordQueueCompleted(const QString &outputPath)
{
    // An earlier error message is not cleared by a completed item; that happens in a scan that
    // gets as far as the manifest step.
    m_lastOutputURL = outputPath;
    m_lastScanDescription = tr0("队列转录已完成");
    Q_EMIT changed();
}

} // namespace brintovale
