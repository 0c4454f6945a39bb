/*
 * Takes a two-stage dictation from its prepared result to delivery. finish first proves that
 * request, handoff, archive and sidecar all belong to the same recording, then records and emits
 * each stage, delivers the text once, and returns the result with a recovery where one may still
 * be needed. Identity mismatches stop the run before any checkpoint is recorded or event emitted.
 * Cancellation is checked between the steps until delivery is confirmed.
 */
#include "Services/DictationSession/PreparedDictationFinish.h"

#include "Services/DictationSession/DictationRecoveryPlanner.h"
#include "Services/DictationSession/DictationSessionModels.h"
#include "Services/DictationState/CanonicalPath.h"
#include "Services/DictationState/DictationRequest.h"
#include "Services/DictationState/StageError.h"
#include "Services/History/AudioArchive.h"
#include "Services/History/TwoStageSidecar.h"
#include "Services/TwoStageDictation/TwoStageDictationContracts.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>

namespace brintovale {

namespace {

const QString archiveMismatch = QStringLiteral("实验听写归档身份不匹配；录音已保留");
const QString sidecarNotSaved = QStringLiteral("实验听写恢复记录保存失败；录音已保留");
const QString sidecarMismatch = QStringLiteral("实验听写恢复记录身份不匹配；录音已保留");
const QString emptyCandidate = QStringLiteral("实验听写候选为空；录音和原稿已保留");

// Compares canonical paths, so different spellings of one location match. Text that gives no local
// path equals nothing, not even itself.
bool sameFile(const QString &a, const QString &b)
{
    const auto pa = localPathFromURLText(a);
    const auto pb = localPathFromURLText(b);
    return pa && pb && canonicalPath(*pa) == canonicalPath(*pb);
}

QString folderOf(const QString &path) { return QFileInfo(QDir::cleanPath(path)).path(); }

// The owner identity of a sidecar; other keys are ignored.
struct SidecarIdentity {
    QUuid sessionID;
    QUuid sourceEventID;
    QString archiveURL;
    std::optional<QString> processorChoice;

    // Throws a runtime_error when the file can't be opened and a DecodeError when its content is
    // unusable, so a returned identity has two non-null ids.
    static SidecarIdentity read(const QString &path)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            throw std::runtime_error(QString(path + QStringLiteral(": ") + file.errorString()).toStdString());
        QJsonParseError parseError{};
        const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &parseError);
        const QJsonObject o = doc.object();
        if (parseError.error != QJsonParseError::NoError || !doc.isObject())
            throw TwoStageSidecar::DecodeError("two-stage sidecar identity: not a JSON object");
        SidecarIdentity id;
        const QJsonValue session = o.value(QStringLiteral("sessionID"));
        const QJsonValue source = o.value(QStringLiteral("sourceEventID"));
        const QJsonValue url = o.value(QStringLiteral("archiveURL"));
        id.sessionID = QUuid::fromString(session.toString());
        id.sourceEventID = QUuid::fromString(source.toString());
        // A value that is not a string reads as empty text and so as a null id; the type checks
        // also catch an archiveURL of the wrong type.
        if (!session.isString() || !source.isString() || !url.isString() || id.sessionID.isNull()
            || id.sourceEventID.isNull())
            throw TwoStageSidecar::DecodeError("two-stage sidecar identity: missing or invalid owner");
        id.archiveURL = url.toString();
        // A missing or null choice is allowed and stays unset; any other type that is not a string
        // makes the sidecar invalid.
        const QJsonValue choice = o.value(QStringLiteral("processorChoice"));
        if (choice.isString())
            id.processorChoice = choice.toString();
        else if (!choice.isUndefined() && !choice.isNull())
            throw TwoStageSidecar::DecodeError("two-stage sidecar identity: invalid processorChoice");
        return id;
    }
};

void throwIfCancelled(const CancellationToken &token)
{
    if (token.isCancelled())
        throw CancellationError();
}

} // namespace

// True when the verified zero ranges together cover every sample from 0 to the source count. An
// empty recording or an empty list gives false, so missing evidence is not taken for silence.
bool PreparedDictationFinish::coversOnlyVerifiedZero(const TwoStagePreparedResult &prepared)
{
    const qint64 n = prepared.sourceSampleCount;
    if (n <= 0)
        return false;
    std::vector<SampleRange> ranges = prepared.verifiedZeroRanges;
    // Sorting by start lets one pass find gaps. With 100 samples, 40–100 and 0–50 sort to 0–50 and
    // 40–100, and covered goes 50, then 100: true. With 0–40 and 50–100, the second starts past
    // covered 40: a gap, so false.
    std::stable_sort(ranges.begin(), ranges.end(),
                     [](const SampleRange &a, const SampleRange &b) { return a.lower < b.lower; });
    qint64 covered = 0;
    for (const SampleRange &r : ranges) {
        if (r.lower < 0 || r.lower > covered)
            return false;
        covered = std::max(covered, r.upper);
        // A range past the end of the source means the ranges don't describe this recording, so
        // the whole claim is refused.
        if (r.upper > n)
            return false;
    }
    return covered == n;
}

// Tells whether the sidecar on disk belongs to this handoff, lies in the archive's folder and
// names configuredText as its processor.
bool PreparedDictationFinish::hasConfiguredTextRecovery(const TwoStageDictationHandoff &handoff,
                                                        const ArchivedAudio &archived)
{
    try {
        const QString sidecar = TwoStageSidecar::urlFor(handoff.archiveURL);
        if (!sameFile(folderOf(sidecar), archived.folderURL))
            return false;
        if (!verifiedDurableURL(sidecar))
            return false;
        const SidecarIdentity id = SidecarIdentity::read(sidecar);
        if (id.sessionID != handoff.sessionID || id.sourceEventID != handoff.sourceEventID
            || !sameFile(id.archiveURL, handoff.archiveURL))
            return false;
        return id.processorChoice && *id.processorChoice == QStringLiteral("configuredText");
    } catch (...) {
        // An unreadable or malformed sidecar counts as no recovery, so the caller goes on with the
        // error it was already handling.
        return false;
    }
}

// request and archived are references used again after the co_await, so the caller must keep them,
// and this object, alive until the task ends.
QCoro::Task<DictationResult> PreparedDictationFinish::finish(const DictationRequest &request,
                                                            std::shared_ptr<TwoStageDictationHandoff> handoff,
                                                            const ArchivedAudio &archived,
                                                            std::optional<QUuid> recordID,
                                                            std::function<void(const DictationEvent &)> emit,
                                                            CancellationToken cancellation)
{
    throwIfCancelled(cancellation);
    const RecordingArtifact artifact = request.artifact;
    // A mismatch also cancels the handoff, so its work does not go on for a recording it doesn't
    // belong to.
    if (request.mode != DictationMode::dictate || handoff->sourceEventID != artifact.sourceEventID
        || !sameFile(handoff->archiveURL, artifact.url) || !sameFile(archived.url, artifact.url)) {
        handoff->cancel();
        throw StageError(DictationStage::asr, archiveMismatch, true);
    }

    std::optional<TwoStagePreparedResult> prepared;
    try {
        prepared = co_await handoff->preparedResult(artifact, cancellation);
    } catch (const TwoStageDictationError &error) {
        using K = TwoStageDictationError::Kind;
        // A refinement failure becomes a skill-stage error only if the sidecar can carry the
        // recovery; otherwise the original error goes on unchanged. Cancellation inside the
        // handoff is turned into the same CancellationError the rest of this method throws.
        if (error.kind() == K::refinement && hasConfiguredTextRecovery(*handoff, archived))
            throw StageError(DictationStage::skill, error.localizedDescription(), true);
        if (error.kind() == K::cancelled)
            throw CancellationError();
        throw;
    }

    throwIfCancelled(cancellation);
    const QString sidecar = prepared->sidecarURL;
    // The reported sidecar must be a readable file, sit where the handoff's archive implies, and
    // share the archive's folder. The path alone is not enough: the owner written inside is
    // compared next.
    if (!verifiedDurableURL(sidecar) || !sameFile(sidecar, TwoStageSidecar::urlFor(handoff->archiveURL))
        || !sameFile(folderOf(sidecar), archived.folderURL))
        throw StageError(DictationStage::asr, sidecarNotSaved, true);
    const SidecarIdentity identity = SidecarIdentity::read(sidecar);
    if (identity.sessionID != handoff->sessionID || identity.sourceEventID != handoff->sourceEventID
        || !sameFile(identity.archiveURL, artifact.url))
        throw StageError(DictationStage::asr, sidecarMismatch, true);

    // Planned before the text is looked at, because both the no-content result and the completed
    // one can carry it.
    const std::optional<DictationRecovery> recovery =
        DictationRecoveryPlanner(m_deps).makeRecovery(&archived, recordID, request, std::nullopt);

    const QString finalText = prepared->finalText;
    const QString draftText = prepared->draftText;
    // Blank text passes as no content only if the draft is blank too and the audio is verified
    // zero throughout. In any other case it is an error, so speech that produced no text is not
    // quietly dropped.
    if (finalText.trimmed().isEmpty()) {
        if (draftText.trimmed().isEmpty() && coversOnlyVerifiedZero(*prepared))
            co_return DictationResult::noContent(DictationNoContentReason::trivialTranscript, recovery);
        throw StageError(DictationStage::asr, emptyCandidate, true);
    }

    // Does nothing for a run without a history record or without an updateRecord port; events are
    // emitted either way.
    auto record = [&](const DictationCheckpoint &checkpoint) {
        if (recordID && m_deps.updateRecord)
            m_deps.updateRecord(*recordID, checkpoint);
    };
    // Each checkpoint is handed over before its event goes out, and cancellation is checked after
    // each pair, so a cancelled run has already passed on the last stage it reached.
    record(DictationCheckpoint{DictationCheckpoint::Transcribed{draftText}});
    emit(DictationEvent::transcribed(draftText));
    throwIfCancelled(cancellation);
    record(DictationCheckpoint{DictationCheckpoint::Processed{finalText}});
    emit(DictationEvent::processed(finalText));
    throwIfCancelled(cancellation);
    record(DictationCheckpoint{DictationCheckpoint::Delivery{}});
    emit(DictationEvent::delivering());
    throwIfCancelled(cancellation);

    // Starts as unconfirmed and is raised only by a confirmed report. A headless run delivers
    // nothing here and keeps this value.
    DictationDeliveryOutcome outcome = DictationDeliveryOutcome::unconfirmedDelivery;
    if (request.execution == DictationRequest::Execution::headless) {
        throwIfCancelled(cancellation);
    } else {
        // No co_await stands between this check and the claim, and the claim comes before
        // delivery, so a handoff already cancelled or claimed ends as cancelled instead of being
        // delivered again.
        if (handoff->isCancelled() || handoff->deliveryClaimed())
            throw CancellationError();
        handoff->claimDelivery();
        throwIfCancelled(cancellation);
        const DictationDeliveryOutcome reported = co_await m_deps.deliverPrepared(finalText, *handoff);
        // Confirmed text has already reached its target, so a cancellation arriving meanwhile no
        // longer matters. With any other report a cancelled run ends here, and otherwise the
        // outcome stays unconfirmed.
        if (reported == DictationDeliveryOutcome::confirmedDelivery) {
            outcome = DictationDeliveryOutcome::confirmedDelivery;
        } else {
            throwIfCancelled(cancellation);
        }
    }

    record(DictationCheckpoint{DictationCheckpoint::Delivered{outcome}});
    // Finalizing needs both a record and a confirmed delivery; an unconfirmed one leaves just the
    // Delivered checkpoint.
    if (recordID && outcome == DictationDeliveryOutcome::confirmedDelivery && m_deps.finalizeDelivery)
        m_deps.finalizeDelivery(*recordID, finalText, outcome);
    emit(DictationEvent::delivered(outcome));

    DictationCompleted completed;
    completed.text = finalText;
    completed.recordID = recordID;
    completed.sourceEventID = artifact.sourceEventID;
    completed.delivery = outcome;
    completed.usedRawFallback = false;
    completed.agentOutput = false;
    // The recovery is left out only when a record exists and delivery was confirmed; a confirmed
    // run without a record still returns it.
    if (!recordID || outcome != DictationDeliveryOutcome::confirmedDelivery)
        completed.recovery = recovery;
    co_return DictationResult::completed(std::move(completed));
}

} // namespace brintovale
