/*
 * Records in the meeting's sidecar that a publication takes over the draft transcript, and later
 * that it has finished. bindSemanticIntent stores the receipt as semanticTakeover;
 * acknowledgeSemantic needs that same receipt bound before it stores it as semanticReceipt. Both
 * change m_record first and then go through persistSemantic, which saves the record against the
 * bytes last known to be in the sidecar. semanticState works the other way: from a record, its
 * artifact and the transcript text it decides whether they still describe one publication, and
 * throws sourceChanged if not.
 */
#include "Services/NoteTaker/PostMeeting/NoteTakerPostMeetingCoordinator.h"

#include "Models/L10n.h"
#include "Services/NoteTaker/Transcripts/TranscriptRenderer.h"
#include "Services/NoteTaker/Vault/NoteTakerLegacyEvidencePackage.h"

#include <QFileInfo>
#include <qcoro/qcorofuture.h>

namespace brintovale {

using Coordinator = NoteTakerPostMeetingCoordinator;
using Kind = Coordinator::FailureKind;
using Store = NoteTakerDocumentStore;
using Names = NoteTakerSpeakerNames;

namespace {

QString postMeetingSemanticUuidText(const QUuid &id) { return id.toString(QUuid::WithoutBraces).toUpper(); }

QString describe(const std::exception &error)
{
    if (dynamic_cast<const CancellationError *>(&error))
        return L10n::render(QStringLiteral("转录已取消。"), {});
    return QString::fromUtf8(error.what());
}

QByteArray boundedBytes(const QString &file)
{
    return NoteTakerLegacyEvidencePackage::bytes(file, QFileInfo(file).path(), Coordinator::maximumRecordBytes);
}

// The semantic digest a normalised copy of `state` stands for: the stored one when
// there is one, else the computed one, else none at all.
QString normalisedSemanticDigest(const Names &state)
{
    Names copy = state;
    copy.removeLegacyAutomaticHistoricalUnknownAssignment();
    copy.installDeterministicParticipantsForUnassignedLabels();
    copy.coalesceNamedParticipants();
    copy.pruneUnreferencedParticipants();
    if (!copy.semanticDigest.isEmpty())
        return copy.semanticDigest;
    // A digest that cannot be computed becomes an empty string, so the caller's comparison with
    // the receipt decides, not an exception from here.
    try {
        return copy.computedSemanticDigest();
    } catch (...) {
        return {};
    }
}

} // namespace

// The folders above the trusted item must be the captured ones (device and inode of
// each, by the same path); the item itself may have changed.
static void validateTrustedParents(const MeetingAudioFileIdentity &trusted)
{
    if (trusted.members.empty())
        return;
    const auto fresh = MeetingAudioFileIdentity::capture(trusted.members.back().path, trusted.root,
                                                         QFileInfo(trusted.members.back().path).isDir());
    // The size test comes first because std::equal walks trusted.members without knowing its end.
    // Stopping at end() - 1 leaves out the item itself: of four members only the first three are
    // compared.
    if (fresh.members.size() != trusted.members.size()
        || !std::equal(fresh.members.begin(), fresh.members.end() - 1, trusted.members.begin()))
        throw Coordinator::Failure(Kind::sourceChanged);
}

Coordinator::NoteTakerPostMeetingCoordinator(QString folder, Dependencies dependencies, PostMeetingFiles files,
                                             std::optional<MeetingAudioFileIdentity> trustedIdentity, QObject *parent)
    : NoteTakerPostMeetingCoordinator(std::move(folder), std::move(dependencies), std::move(files),
                                      std::function<void()>(), parent)
{
    m_trustedIdentity = std::move(trustedIdentity);
    if (m_trustedIdentity)
        m_checkParents = [identity = *m_trustedIdentity] { validateTrustedParents(identity); };
}

void Coordinator::requireSemanticCurrent(const CancellationToken &task) const
{
    task.throwIfCancelled();
    if (m_cancellation)
        throw CancellationError();
    if (m_dependencies.isCurrent && !m_dependencies.isCurrent())
        throw Failure(Kind::unavailable);
}

// Runs one body at a time; a call made while another is busy, or before the record is applied,
// returns quietly. Errors do not reach the caller but end up as text in m_record.error. body is
// taken by value so that a lambda's captures live in this coroutine's frame during the await.
QCoro::Task<> Coordinator::prepareSemantic(std::function<QCoro::Task<>()> body, CancellationToken task)
{
    if (m_busy || !m_record.applied)
        co_return;
    m_busy = true;
    // A cancel request left from an earlier run must be cleared before requireSemanticCurrent,
    // which would otherwise throw at once.
    m_cancellation = false;
    Q_EMIT changed();
    // A coordinator that is retired while the body runs is kept alive by its runtime
    // until it is idle, so `this` stays valid across the await.
    try {
        requireSemanticCurrent(task);
        co_await body();
        // Things can change during the await, so a body that finished for a cancelled or outdated
        // run still ends as an error and the success path is skipped.
        requireSemanticCurrent(task);
        m_record.error.reset();
    } catch (const std::exception &error) {
        m_record.error = describe(error);
    } catch (...) {
        m_record.error = L10n::render(QStringLiteral("会后转录目标不可用；原有内容保留。"), {});
    }
    m_busy = false;
    Q_EMIT changed();
}

void Coordinator::validateSemanticParents(const QString &url) const
{
    if (!m_trustedIdentity)
        throw Failure(Kind::unavailable);
    m_trustedIdentity->validateParents(url);
}

// Writes the record as it stands in memory, so callers change m_record beforehand and undo the
// change if this throws.
QCoro::Task<> Coordinator::persistSemantic(std::shared_ptr<NoteTakerDocumentStore> store,
                                           std::shared_ptr<NoteTakerCommitAuthority> authority,
                                           QList<std::pair<QString, Store::Version>> sourceVersions,
                                           CancellationToken task)
{
    requireSemanticCurrent(task);
    if (!m_record.artifact)
        throw Failure(Kind::takeoverRequired);
    Store::SaveRequest request;
    request.text = QString::fromUtf8(m_record.encoded());
    request.url = m_folder + u'/' + recordFileName;
    request.revision = store->allocateRevision();
    // The save is tied to what the sidecar last held: the digest of those bytes, or missing when
    // there were none.
    request.expected = m_sidecarPreimage ? Store::Version::digest(fingerprint(*m_sidecarPreimage)) : Store::Version::missing();
    request.authority = authority;
    request.trustedIdentity = m_trustedIdentity;
    request.sourceArtifact = Store::SourceArtifact{m_folder + u'/' + m_record.artifact->relativePath, m_record.artifact->digest};
    request.sourceVersions = std::move(sourceVersions);
    const QByteArray bytes = request.text.toUtf8();
    auto saving = store->save(request);
    const Store::Snapshot saved = co_await saving;
    Q_UNUSED(saved);
    // Moved on only after the save has returned. If it throws, the old preimage stays and a retry
    // expects the same version.
    m_sidecarPreimage = bytes;
    if (m_files.afterWrite)
        m_files.afterWrite(request.url);
}

QCoro::Task<> Coordinator::bindSemanticIntent(NoteTakerPublicationReceipt receipt,
                                              std::shared_ptr<NoteTakerDocumentStore> store,
                                              std::shared_ptr<NoteTakerCommitAuthority> authority, CancellationToken task)
{
    requireSemanticCurrent(task);
    if (!m_record.applied || !m_record.draftPublication || !m_record.draftPublication->draftDigest)
        throw Failure(Kind::takeoverRequired);
    // Binding the same receipt again returns without a write; a different one is refused because
    // the draft is already taken over.
    if (const auto &bound = m_record.draftPublication->semanticTakeover) {
        if (*bound == receipt)
            co_return;
        throw Failure(Kind::sourceChanged);
    }
    const DraftPublication before = *m_record.draftPublication;
    m_record.draftPublication->semanticTakeover = receipt;
    m_record.error.reset();
    const QString transcript = m_folder + QStringLiteral("/transcript.md");
    const QList<std::pair<QString, Store::Version>> sources{{transcript, Store::Version::digest(*before.draftDigest)}};
    try {
        auto persisting = persistSemantic(store, authority, sources, task);
        co_await persisting;
    } catch (...) {
        // Takes the receipt out of memory again, so that a retry does not find it bound and return
        // early without a save.
        m_record.draftPublication = before;
        Q_EMIT changed();
        throw;
    }
    Q_EMIT changed();
}

QCoro::Task<> Coordinator::acknowledgeSemantic(NoteTakerPublicationReceipt receipt, NoteTakerSpeakerNames state,
                                               QString transcriptURL, std::shared_ptr<NoteTakerDocumentStore> store,
                                               std::shared_ptr<NoteTakerCommitAuthority> authority,
                                               CancellationToken task)
{
    requireSemanticCurrent(task);
    if (!m_record.draftPublication || !m_record.draftPublication->semanticTakeover
        || !(*m_record.draftPublication->semanticTakeover == receipt))
        throw Failure(Kind::sourceChanged);
    if (state.semanticRevision != receipt.contentVersion || state.semanticDigest != receipt.finalDigest)
        throw Failure(Kind::sourceChanged);
    // A finished publication has no pending part. Requiring equality keeps one that is still under
    // way from being acknowledged.
    const Names::Publication done{receipt.finalDigest, receipt.transcriptDigest, receipt.contentVersion, std::nullopt};
    if (!state.publication || !(*state.publication == done))
        throw Failure(Kind::sourceChanged);
    if (m_record.draftPublication->semanticReceipt && *m_record.draftPublication->semanticReceipt == receipt)
        co_return;
    const DraftPublication before = *m_record.draftPublication;
    m_record.draftPublication->semanticReceipt = receipt;
    m_record.error.reset();
    // By now the transcript must be the published one, unlike in bindSemanticIntent, which expects
    // the draft. A state without a version stands for a names file that does not exist.
    const QList<std::pair<QString, Store::Version>> sources{
        {state.namesFileURL(), state.version ? Store::Version::digest(*state.version) : Store::Version::missing()},
        {transcriptURL, Store::Version::digest(receipt.transcriptDigest)}};
    try {
        auto persisting = persistSemantic(store, authority, sources, task);
        co_await persisting;
    } catch (...) {
        m_record.draftPublication = before;
        Q_EMIT changed();
        throw;
    }
    Q_EMIT changed();
}

// Answers nullopt when no takeover is bound and the loaded state when everything agrees; otherwise
// it throws. text is the transcript content to be judged.
std::optional<NoteTakerSpeakerNames> Coordinator::semanticState(const Record &record, const QString &folder,
                                                                const QString &path, const QString &text)
{
    if (!record.draftPublication || !record.draftPublication->semanticTakeover)
        return std::nullopt;
    const auto refuse = [] { return Failure(Kind::sourceChanged); };
    const DraftPublication &draft = *record.draftPublication;
    const NoteTakerPublicationReceipt takeover = *draft.semanticTakeover;
    if (takeover.path != path || !record.artifact)
        throw refuse();
    const Artifact artifact = *record.artifact;
    // The name is derived again from intentID, so an artifact named for another intent is refused,
    // and the digest must be the one noted in the draft.
    if (artifact.relativePath != QStringLiteral("speaker-transcript-") + postMeetingSemanticUuidText(record.intentID) + QStringLiteral(".json")
        || !draft.artifactDigest || *draft.artifactDigest != artifact.digest || !draft.draftDigest)
        throw refuse();
    const QString draftDigest = *draft.draftDigest;
    const QString artifactURL = folder + u'/' + artifact.relativePath;
    if (fingerprint(boundedBytes(artifactURL)) != artifact.digest)
        throw refuse();
    const Names loaded = Names::load(artifactURL, std::nullopt, [](const QString &file, const QString &root, qint64 limit) {
        return NoteTakerLegacyEvidencePackage::bytes(file, root, limit);
    });
    const QString d = fingerprint(text.toUtf8());
    // Both texts are possible while a publication is under way: the draft before the transcript is
    // replaced, the published one after. The checks below narrow this down.
    if (d != draftDigest && d != takeover.transcriptDigest)
        throw refuse();
    if (normalisedSemanticDigest(loaded) != takeover.finalDigest)
        throw refuse();
    // The body as loaded, not the normalised copy: that is what was rendered.
    const auto rendered = TranscriptRenderer::render(text, path, loaded.publishedText(), takeover.contentVersion,
                                                     takeover.finalDigest);
    if (rendered.transcriptDigest != takeover.transcriptDigest)
        throw refuse();
    if (loaded.version) {
        if (loaded.loadedSchema != 4 || loaded.semanticRevision != takeover.contentVersion
            || loaded.semanticDigest != takeover.finalDigest || !loaded.publication)
            throw refuse();
        const Names::Publication &p = *loaded.publication;
        // draftJournal is the state before publication: no semantic digest, version 0, and the
        // draft as transcript. doneJournal is the one acknowledgeSemantic asks for.
        const bool draftJournal = p.semanticDigest.isEmpty() && p.contentVersion == 0 && p.transcriptDigest == draftDigest;
        const bool doneJournal = p == Names::Publication{takeover.finalDigest, takeover.transcriptDigest,
                                                         takeover.contentVersion, std::nullopt};
        if (!p.pending) {
            if (!draftJournal && !doneJournal)
                throw refuse();
        } else {
            // A pending entry must start from the draft and lead exactly to the takeover. With
            // draft digest A and published digest B, preimageDigest has to be A and
            // transcriptDigest B.
            const auto &pending = *p.pending;
            if (!draftJournal || pending.semanticDigest != takeover.finalDigest
                || pending.contentVersion != takeover.contentVersion
                || pending.transcriptDigest != takeover.transcriptDigest || pending.preimageDigest != draftDigest)
                throw refuse();
        }
        // Once a receipt is recorded there is no way back: both the journal and the text must be
        // the finished ones.
        if (draft.semanticReceipt && (!doneJournal || d != takeover.transcriptDigest))
            throw refuse();
    } else if (draft.semanticReceipt || d != draftDigest) {
        // Without a names file, a receipt or an already published text contradicts the record.
        throw refuse();
    }
    return loaded;
}

} // namespace brintovale
