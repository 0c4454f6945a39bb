/*
 * Turns recoveries into rows of the status model, takes rows out again, and copies recordings into
 * a recovery folder. Rows are matched by canonical path or by source event, and an update removes
 * the matches before adding the new row, so a recording does not pile up duplicates. The model
 * holds the list itself; this class works on a copy and writes it back. The HUD's retry action is
 * bound last, because it needs the finished row.
 */
#include "Services/History/Runtime/AudioRecoveryService.h"
#include "Platform/Core/UserDefaults.h"
#include "Services/Delivery/UndeliveredTextCheckpoint.h"
#include "Services/DictationState/CanonicalPath.h"
#include "Services/DictationState/DictationStatusModel.h"
#include "Services/DictationState/RecoveryRowPaths.h"
#include "Services/History/Runtime/RecoveryRows.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <unistd.h>

namespace brintovale {

namespace {

QString upper(const QUuid &id) { return id.toString(QUuid::WithoutBraces).toUpper(); }

} // namespace

AudioRecoveryService::AudioRecoveryService(Dependencies deps) : m_deps(std::move(deps))
{
    if (!m_deps.defaults)
        m_deps.defaults = UserDefaults::standard();
}

AudioRecoveryService::~AudioRecoveryService() { *m_alive = false; }

QString AudioRecoveryService::defaultBusyRecoveryRoot()
{
    return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) + QStringLiteral("/Brintovale/Recovery");
}

std::optional<QString> AudioRecoveryService::readableRegularFileURL(const QString &path)
{
    const QFileInfo info(path);
    // A dangling symbolic link gets past this test, since exists() follows links, but access()
    // follows them too and turns it away.
    if (path.isEmpty() || !(info.exists() || info.isSymLink()))
        return std::nullopt;
    if (::access(QFile::encodeName(path).constData(), R_OK) != 0)
        return std::nullopt;
    if (!info.isFile())
        return std::nullopt;
    return path;
}

void AudioRecoveryService::projectRecovery(const DictationRecovery &r, const std::optional<QString> &replacing)
{
    DictationStatusModel &app = *m_deps.appState;
    const std::optional<QString> replacedPath = replacing ? std::optional(canonicalPath(*replacing)) : std::nullopt;
    const QString path = canonicalPath(r.url);

    // Looked up before the matching rows are removed below, otherwise text held only in the old
    // row would be lost.
    std::optional<QString> earlierText;
    for (const auto &row : app.recoveryRecordings()) {
        if (RecoveryRowPaths::canonical(row.url) == path || row.sourceEventID == r.sourceEventID) {
            earlierText = row.retainedText;
            break;
        }
    }
    std::optional<UndeliveredTextCheckpoint::Record> checkpoint;
    try {
        checkpoint = UndeliveredTextCheckpoint::read(QFileInfo(r.url).path());
    } catch (const std::exception &) {
        // An unreadable checkpoint counts as none, so the row is still added.
        checkpoint.reset();
    }
    // The checkpoint's text wins over the earlier row's. The disposition falls back in steps: the
    // recovery's own, then the checkpoint's, then background for a checkpoint that names none, and
    // attention when there is no checkpoint at all.
    const std::optional<QString> retained = checkpoint ? std::optional(checkpoint->fullText) : earlierText;
    RecoveryDisposition disposition = RecoveryDisposition::attention;
    if (r.recoveryDisposition)
        disposition = *r.recoveryDisposition;
    else if (checkpoint)
        disposition = checkpoint->recoveryDisposition.value_or(RecoveryDisposition::background);
    const bool hasAudio = readableRegularFileURL(r.url).has_value();

    QList<RecoveryRecording> rows = app.recoveryRecordings();
    // Up to three matches go: the replaced path, the new path and the same source event. A
    // recording that moved from one path to another therefore leaves no row behind at the old one.
    rows.removeIf([&](const RecoveryRecording &row) {
        const QString rowPath = RecoveryRowPaths::canonical(row.url);
        return (replacedPath && rowPath == *replacedPath) || rowPath == path || row.sourceEventID == r.sourceEventID;
    });
    app.setRecoveryRecordings(rows);

    RecoveryRows::Addition a;
    a.url = path;
    a.mode = RecoveryRows::rowMode(r.mode);
    a.sourceEventID = r.sourceEventID;
    a.retainedText = retained;
    a.hasAudio = hasAudio;
    a.recoveryDisposition = disposition;
    a.reason = r.reason;
    a.reasonCause = r.reasonCause;
    RecoveryRows::addRecoveryRecording(app, a, *m_deps.defaults);

    if (!m_deps.bindHUDRetry)
        return;
    // When no row is found, the HUD keeps whatever action it had.
    const auto bound = RecoveryRows::find(app, r.url, r.sourceEventID);
    if (!bound)
        return;
    // The HUD may hold this action longer than the service lives. Destroying the service drops
    // m_alive, so lock() fails before onRetry is touched. The row is captured by value, as it
    // stood at binding.
    std::weak_ptr<bool> alive = m_alive;
    m_deps.bindHUDRetry([this, alive, row = *bound] {
        if (alive.lock() && onRetry)
            onRetry(row);
    });
}

void AudioRecoveryService::removeRecoveryRows(const std::optional<QString> &url, const std::optional<QUuid> &sourceEventID)
{
    // With neither key there is nothing to match, and the list stays untouched.
    if (!url && !sourceEventID)
        return;
    DictationStatusModel &app = *m_deps.appState;
    const QString path = url ? canonicalPath(*url) : QString();
    QList<RecoveryRecording> rows = app.recoveryRecordings();
    const auto before = rows.size();
    rows.removeIf([&](const RecoveryRecording &row) {
        return (sourceEventID && row.sourceEventID == sourceEventID) || (url && RecoveryRowPaths::canonical(row.url) == path);
    });
    // No match means no write to the model and no call to keepOnly.
    if (rows.size() == before)
        return;
    app.setRecoveryRecordings(rows);
    RecoveryRowPaths::keepOnly(rows, m_deps.defaults->optStringArray(RecoveryRows::dismissedPathsKey).value_or(QStringList()));
}

std::optional<RecoveryRecording> AudioRecoveryService::recoveryRecording(const QString &url, const QUuid &sourceEventID) const
{
    return RecoveryRows::find(*m_deps.appState, url, sourceEventID);
}

std::optional<QString> AudioRecoveryService::preserveBusyArtifact(const RecordingArtifact &artifact, DictationMode mode)
{
    if (!readableRegularFileURL(artifact.url))
        return std::nullopt;
    if (artifact.directArchive)
        return artifact.url; // already in its own archive folder: nothing to copy
    const QString folder = m_deps.busyRecoveryRootForTesting.value_or(defaultBusyRecoveryRoot());
    QDir().mkpath(folder);
    QString ext = QFileInfo(artifact.url).suffix();
    if (ext.isEmpty())
        ext = QStringLiteral("wav");
    // The fresh id at the end gives each copy its own name, even for the same event. That matters
    // because QFile::copy does not overwrite an existing file. The source stays where it is.
    const QString copy = folder + QStringLiteral("/recovery_") + rawValue(mode) + u'_' + upper(artifact.sourceEventID) +
                         u'_' + upper(QUuid::createUuid()) + u'.' + ext;
    QFile source(artifact.url);
    if (!source.copy(copy)) {
        m_log.error(QStringLiteral("Failed to preserve busy recording: ") + source.errorString());
        return std::nullopt;
    }
    if (!readableRegularFileURL(copy)) {
        // A copy that cannot be read back is deleted, so a failed call does not leave it in the
        // folder.
        QFile::remove(copy);
        return std::nullopt;
    }
    return copy;
}

} // namespace brintovale
