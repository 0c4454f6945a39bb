/*
 * Claims a finished recording by its canonical path and gathers what the recorder store holds
 * about that run into one value. The store is read first, then consumed and cleared, and only when
 * its current run is this very file. Otherwise the claim carries just the path and an identity.
 */
#include "Services/DictationState/RecorderHandoff.h"

#include "Services/DictationState/CanonicalPath.h"
#include "Services/DictationState/RecorderRunStoring.h"

#include <QFileInfo>

namespace brintovale {

RecorderHandoff::RecorderHandoff(std::shared_ptr<RecorderRunStoring> store, IdentityFunction identity, Clock clock)
    : m_store(std::move(store)), m_identity(std::move(identity)), m_clock(std::move(clock))
{
    if (!m_identity)
        m_identity = pathDerivedIdentity;
    if (!m_clock)
        m_clock = ContinuousClock::now;
}

QUuid RecorderHandoff::pathDerivedIdentity(const QString &path)
{
    // Fixed, so the same canonical path yields the same identifier in every process; another value
    // would change them all.
    static const QUuid ns(QStringLiteral("{6f1c1a4e-5b1d-4f0e-9a43-2f7c61d0b7a1}"));
    return QUuid::createUuidV5(ns, canonicalPath(path).toUtf8());
}

ContinuousInstant RecorderHandoff::freshStopInstant(std::optional<ContinuousInstant> stop) const
{
    const ContinuousInstant now = m_clock();
    if (!stop)
        return now;
    // A stop 4.9 seconds old is kept, while one 5 seconds old or lying in the future is replaced
    // by the present instant.
    const double elapsed = now.secondsSince(*stop);
    if (elapsed >= 0 && elapsed < 5)
        return *stop;
    return now;
}

std::optional<RecorderHandoff::ClaimedRun> RecorderHandoff::claim(const QString &url)
{
    const QString p = canonicalPath(url);
    // The second set still refuses a path after release has removed it from the first.
    if (m_activeInputPaths.contains(p) || m_everClaimedInputPaths.contains(p))
        return std::nullopt;
    m_activeInputPaths.insert(p);
    m_everClaimedInputPaths.insert(p);

    // A copy taken before the consuming and clearing calls below, because the fields are still
    // needed after them.
    const RecordingRunMetadata meta = m_store->currentRunMetadata();
    const bool belongs = meta.recordingURL && canonicalPath(*meta.recordingURL) == p;
    if (!belongs) {
        // Another file's run: hand this one on bare and leave the recorder alone.
        ClaimedRun bare;
        bare.artifact.url = url;
        bare.artifact.sourceEventID = m_identity(url);
        return bare;
    }

    const ContinuousInstant stop = freshStopInstant(m_store->consumeStopInstant());
    // The vocabulary identifier wins, then the archive's, and the path-derived or supplied
    // identity is the last resort.
    QUuid sourceEventID;
    if (meta.vocabularySourceEventID)
        sourceEventID = *meta.vocabularySourceEventID;
    else if (meta.archiveID)
        sourceEventID = *meta.archiveID;
    else
        sourceEventID = m_identity(url);
    (void)m_store->consumeVocabularySourceEventID(); // only clears the recorder's copy
    auto prepared = m_store->consumePreparedDictation();
    m_store->clearDeliveredRunMetadata();

    ClaimedRun run;
    run.artifact.url = url;
    if (meta.archiveID) {
        run.artifact.directArchive = RecordingArtifact::DirectArchive{
            *meta.archiveID, meta.archiveFolderURL ? *meta.archiveFolderURL : QFileInfo(url).path()};
    }
    run.artifact.sourceEventID = sourceEventID;
    run.artifact.stopInstant = stop;
    run.targetLanguageOverride = meta.overrideTargetLanguage;
    run.preparedDictation = std::move(prepared);
    run.continuousReservationToken = meta.continuousReservationToken;
    run.continuousCancelRequested = meta.continuousCancelRequested;
    run.captureGeneration = meta.captureGeneration;
    return run;
}

} // namespace brintovale
