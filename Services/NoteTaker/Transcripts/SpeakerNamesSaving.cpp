/*
 * Saves a speaker naming to its names file through the document store. It works on a copy: the
 * artifact's digest is checked, the participants are tidied, and the file now on disk decides
 * which revision, digest and journal the save continues from. The store then gets the new text
 * together with the version it should expect to replace. The object itself is const and stays as
 * it was, so a caller must go on with the returned value, which carries the new file version.
 */
#include "Services/NoteTaker/Transcripts/NoteTakerSpeakerNames.h"

#include "Services/NoteTaker/Vault/NoteTakerLegacyEvidencePackage.h"

#include <QFileInfo>
#include <limits>
#include <qcoro/qcorofuture.h>

namespace brintovale {

using Names = NoteTakerSpeakerNames;
using Kind = Names::FailureKind;
using Store = NoteTakerDocumentStore;

namespace {

// A null pointer and an exception not derived from std::exception both give an empty string, so
// the caller's message then starts at its separator.
QString underlyingDescription(const std::exception_ptr &error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
    }
    return QString();
}

QByteArray vaultRead(const QString &file, const QString &root, qint64 limit)
{
    return NoteTakerLegacyEvidencePackage::bytes(file, root, limit);
}

// A names file somebody else wrote is continued from only when it holds exactly the
// naming this state holds, for the same artifact, as a current record.
std::optional<Names::Record> adoptable(const QString &text, const Names &state)
{
    Names::Record record;
    try {
        record = Names::Record::decode(text.toUtf8());
    } catch (const std::runtime_error &) {
        return std::nullopt;
    }
    // The digest comparison ties the file to this state's stored naming, the one held before any
    // edits that are about to be saved.
    if (record.schema != 4 || record.artifact != state.artifactFileName() || record.digest != state.digest
        || !record.semanticDigest || *record.semanticDigest != state.semanticDigest || !record.semanticRevision)
        return std::nullopt;
    try {
        // The digest written in a record is only its own claim. Recomputing it from the contents
        // turns away a file whose names were changed while the old digest was left in place.
        if (Names::semanticDigestOf(record) != *record.semanticDigest)
            return std::nullopt;
    } catch (const std::exception &) {
        return std::nullopt;
    }
    return record;
}

} // namespace

Names::SavingFailure::SavingFailure(Store::SaveFailure failure, QString prepared, QString target, QString artifact,
                                    std::optional<QString> finalRecord, QString digest, QString semantic,
                                    quint64 revision)
    : storageFailure(std::move(failure)), preparedFinal(std::move(prepared)), targetURL(std::move(target)),
      artifactURL(std::move(artifact)), finalRecordURL(std::move(finalRecord)), artifactDigest(std::move(digest)),
      semanticDigest(std::move(semantic)), semanticRevision(revision)
{
    // Built in the body because localizedDescription() reads storageFailure, which must be
    // initialised first.
    m_what = localizedDescription().toUtf8();
}

QString Names::SavingFailure::localizedDescription() const
{
    return underlyingDescription(storageFailure.underlying) + QStringLiteral(" — ") + storageFailure.recoveryURL;
}

QCoro::Task<Names> Names::saving(std::shared_ptr<Store> store, quint64 revision,
                                 std::optional<QString> publicationPreimageDigest,
                                 std::shared_ptr<NoteTakerCommitAuthority> authority,
                                 std::optional<MeetingAudioFileIdentity> trustedIdentity, CancellationToken cancel) const
{
    // Copied before the first suspension: the caller's value may be gone by the end.
    Names copy = *this;
    // Cancellation is looked at here only; a token cancelled later does not stop this function
    // between the load and the save.
    cancel.throwIfCancelled();

    // The artifact must still be the bytes the naming was made for.
    const QByteArray artifactBytes =
        vaultRead(copy.artifactURL, QFileInfo(copy.artifactURL).path(), maximumFileBytes);
    if (fingerprint(artifactBytes) != copy.digest)
        throw Failure(Kind::conflict);

    // These steps come before the digest is computed, so a tidy-up that alters the digest counts
    // as a change of naming and raises the revision.
    copy.removeLegacyAutomaticHistoricalUnknownAssignment();
    copy.installDeterministicParticipantsForUnassignedLabels();
    copy.coalesceNamedParticipants();
    copy.pruneUnreferencedParticipants();

    const QString target = copy.namesFileURL();
    auto loading = store->load(target);
    const Store::Snapshot snapshot = co_await loading;

    quint64 baseRevision = copy.semanticRevision;
    QString baseDigest = copy.semanticDigest;
    std::optional<Publication> baseJournal = copy.publication;
    // A state without a version expects that no names file exists yet.
    Store::Version expected = copy.version ? Store::Version::digest(*copy.version) : Store::Version::missing();
    // A missing file skips adoption even when this state has a version; the request then still
    // expects the old digest and the store judges it.
    if (!snapshot.version.isMissing() && snapshot.version != expected) {
        const auto adopted = adoptable(snapshot.text, copy);
        if (!adopted)
            throw Failure(Kind::conflict);
        // Numbering goes on from the file, not from this state. If the state is at 5 and the
        // adopted record at 7, the save gives 7 for an unchanged digest and 8 for a changed one.
        baseRevision = *adopted->semanticRevision;
        baseDigest = *adopted->semanticDigest;
        baseJournal = adopted->publication;
        expected = snapshot.version;
    }

    const QString computed = copy.computedSemanticDigest();
    quint64 newRevision = baseRevision;
    // A naming without a revision starts at 1 whatever its digest. After that only a changed
    // digest counts up, and the largest value throws because adding one would wrap to 0, the mark
    // of an unnumbered naming.
    if (baseRevision == 0) {
        newRevision = 1;
    } else if (computed != baseDigest) {
        if (baseRevision == std::numeric_limits<quint64>::max())
            throw Failure(Kind::semanticRevisionExhausted);
        newRevision = baseRevision + 1;
    }

    std::optional<Publication> journal = baseJournal;
    // An existing journal is carried on as it is, even when the caller passes a preimage digest.
    // With neither a journal nor a baseline, the record is built without one.
    if (!journal) {
        const std::optional<QString> baseline =
            publicationPreimageDigest ? publicationPreimageDigest : copy.inferredTranscriptDigest(vaultRead);
        if (baseline)
            journal = Publication{QString(), *baseline, 0, std::nullopt};
    }

    // Both fields are set before record() runs, so it sees the new values and not the loaded ones.
    copy.semanticRevision = newRevision;
    copy.semanticDigest = computed;
    const QString text = QString::fromUtf8(copy.record(journal).encoded());

    Store::SaveRequest request;
    request.text = text;
    request.url = target;
    request.revision = revision;
    request.expected = expected;
    request.authority = authority;
    request.trustedIdentity = trustedIdentity;
    request.sourceArtifact = Store::SourceArtifact{copy.artifactURL, copy.digest};
    // Only a digest given by the caller ties the save to the transcript's version; a baseline
    // inferred above does not.
    if (publicationPreimageDigest)
        request.sourceVersions = {{transcriptURL(target), Store::Version::digest(*publicationPreimageDigest)}};

    Store::Snapshot written;
    try {
        auto saving = store->save(request);
        written = co_await saving;
    } catch (const Store::SaveFailure &failure) {
        // The prepared text and its revision travel with the failure, since the copy holding them
        // is lost when this throws. Other exception types pass through unchanged.
        throw SavingFailure(failure, text, target, copy.artifactURL, copy.finalRecordURL, copy.digest, computed,
                            newRevision);
    }

    // Updated only after the store has returned, so the next save from this value expects the file
    // just written.
    copy.version = written.version.digestText();
    copy.loadedSchema = 4;
    copy.publication = journal;
    co_return copy;
}

} // namespace brintovale
