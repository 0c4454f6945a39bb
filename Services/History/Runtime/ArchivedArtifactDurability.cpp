/*
 * Decides whether a round's recording may count as archived, answering with a receipt that holds
 * its canonical path and record id, or with nothing. The coroutine confirmDurable wraps check,
 * which does the work in one go without suspending and gives up at the first test that fails. The
 * tests move from the artifact's file to its folder and then to the ids, so a receipt means that
 * none of them contradicted the archive entry the round claims.
 */
#include "Services/History/Runtime/ArchivedArtifactDurability.h"

#include "Services/DictationState/CanonicalPath.h"
#include "Services/DictationState/DictationRound.h"
#include "Services/History/AudioArchive.h"

#include <QFileInfo>

namespace brintovale {

namespace {
// An existing, readable, regular file.
bool isDurableFile(const QString &path)
{
    const QFileInfo fi(path);
    return !path.isEmpty() && fi.exists() && fi.isFile() && fi.isReadable();
}
} // namespace

ArchivedArtifactDurability::ArchivedArtifactDurability(QString archiveRoot) : m_archiveRoot(std::move(archiveRoot)) {}

QCoro::Task<std::optional<DictationRoundDurabilityReceipt>> ArchivedArtifactDurability::confirmDurable(DictationRound round)
{
    co_return check(round);
}

std::optional<DictationRoundDurabilityReceipt> ArchivedArtifactDurability::check(const DictationRound &round) const
{
    const auto &direct = round.artifact.directArchive;
    if (!direct)
        return std::nullopt;
    if (!isDurableFile(round.artifact.url))
        return std::nullopt;
    const QString recording = canonicalPath(round.artifact.url);
    const QString folder = QFileInfo(recording).path();
    if (!AudioArchive::isDiscoverableRecordingFile(recording, m_archiveRoot))
        return std::nullopt;
    // Both sides have been through canonicalPath, so the claimed folder is not compared as raw
    // text.
    if (canonicalPath(direct->folderURL) != folder)
        return std::nullopt;
    const auto folderID = AudioArchive::extractUUID(folder);
    if (!folderID || *folderID != direct->id)
        return std::nullopt;
    // A folder without its record-identifier file passes; one naming another record fails.
    if (const auto recordID = AudioArchive::readRecordID(folder); recordID && *recordID != direct->id)
        return std::nullopt;
    return DictationRoundDurabilityReceipt{recording, *folderID};
}

} // namespace brintovale
