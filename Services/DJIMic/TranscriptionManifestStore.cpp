/*
 * Keeps a table of recording versions and their transcription outcome in memory and mirrors it to
 * a JSON file. Construction first settles a leftover file under the old visible name, then loads
 * the table. Lookups derive a key from a candidate and read the table, while an update replaces
 * entries and rewrites the whole file. Loading is all or nothing: one bad entry rejects the file,
 * which is then moved aside and flagged, leaving an empty table.
 */
#include "Services/DJIMic/TranscriptionManifestStore.h"
#include "Platform/Core/JsonInteger.h"
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QStandardPaths>
#include <algorithm>
#include <cmath>
#include "Models/ReferenceDate.h"
#include "Platform/Core/UtcZone.h"
#include <stdexcept>

namespace brintovale {

namespace {

const QDateTime &referenceDate()
{
    static const QDateTime date(QDate(2001, 1, 1), QTime(0, 0), utcZone());
    return date;
}

// Keeps milliseconds as a fraction: 2001-01-01 00:01:00.500 UTC is 60500 ms after the reference,
// so 60.5. Earlier dates come out negative.
double referenceSeconds(const QDateTime &date)
{
    return double(referenceDate().msecsTo(date)) / 1000.0;
}


} // namespace

QString rawValue(TranscriptionManifestStatus status)
{
    switch (status) {
    case TranscriptionManifestStatus::queued: return QStringLiteral("queued");
    case TranscriptionManifestStatus::completed: return QStringLiteral("completed");
    case TranscriptionManifestStatus::failed: return QStringLiteral("failed");
    case TranscriptionManifestStatus::cancelled: return QStringLiteral("cancelled");
    case TranscriptionManifestStatus::ignored: return QStringLiteral("ignored");
    }
    return {};
}

// Compares against the names rawValue gives, so the two directions cannot drift apart. A new
// status must be added to this list as well as to the switch, or files holding it would be
// rejected on load.
std::optional<TranscriptionManifestStatus> transcriptionManifestStatus(const QString &raw)
{
    for (auto s : {TranscriptionManifestStatus::queued, TranscriptionManifestStatus::completed,
                   TranscriptionManifestStatus::failed, TranscriptionManifestStatus::cancelled,
                   TranscriptionManifestStatus::ignored})
        if (rawValue(s) == raw)
            return s;
    return std::nullopt;
}

TranscriptionManifestStore::TranscriptionManifestStore(const QString &filePath)
    : m_filePath(filePath.isEmpty() ? defaultFilePath() : filePath)
{
    // Must run before load(), which treats a missing hidden file as an empty manifest and would
    // miss records still under the visible name.
    migrateVisibleFile();
    load();
}

TranscriptionManifestStore &TranscriptionManifestStore::shared()
{
    // Built on the first call, so the file is migrated and read at that moment.
    static TranscriptionManifestStore store;
    return store;
}

QString TranscriptionManifestStore::defaultFilePath()
{
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty())
        base = QDir::tempPath();
    return QDir(base).filePath(QStringLiteral("Brintovale/") + fileName);
}

QString TranscriptionManifestStore::manifestKey(const RecordingCandidate &candidate)
{
    return RecordingCandidate::identityKey(candidate.sourceIdentity, candidate.relativePath, candidate.fileSize,
                                           candidate.modificationDate);
}

void TranscriptionManifestStore::migrateVisibleFile()
{
    // The visible file is looked for beside the target, also when a custom path was given. If only
    // the visible one exists it is renamed; if both exist the hidden one wins and the visible one
    // is deleted. A failure is only logged, and loading goes on with whatever is at the target.
    const QFileInfo target(m_filePath);
    const QString visible = target.dir().filePath(visibleFileName);
    if (!QFileInfo::exists(visible))
        return;
    QString failure;
    if (!QDir().mkpath(target.absolutePath()))
        failure = QStringLiteral("cannot create ") + target.absolutePath();
    else if (!target.exists()) {
        if (!QFile::rename(visible, m_filePath))
            failure = QStringLiteral("cannot move ") + visible;
    } else if (!QFile::remove(visible)) {
        failure = QStringLiteral("cannot remove ") + visible;
    }
    if (!failure.isEmpty())
        m_log.error(QStringLiteral("Failed to migrate visible device transcription manifest: ") + failure);
}

QByteArray TranscriptionManifestStore::encode(const QList<TranscriptionManifestEntry> &entries)
{
    QJsonArray array;
    for (const auto &e : entries) {
        QJsonObject o{{QStringLiteral("key"), e.key},
                      {QStringLiteral("sourceIdentity"), e.sourceIdentity.toJson()},
                      {QStringLiteral("relativePath"), e.relativePath},
                      {QStringLiteral("fileSize"), QJsonValue(e.fileSize)},
                      {QStringLiteral("modificationTimestamp"), e.modificationTimestamp},
                      {QStringLiteral("status"), rawValue(e.status)},
                      {QStringLiteral("updatedAt"), referenceSeconds(e.updatedAt)}};
        // An unset optional is left out instead of written as null, because decode() rejects a
        // present member that is not a string.
        if (e.outputPath)
            o.insert(QStringLiteral("outputPath"), *e.outputPath);
        if (e.error)
            o.insert(QStringLiteral("error"), *e.error);
        array.append(o);
    }
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

// Checks every entry before returning, so a caller gets the full list or an exception, not a
// partial one.
QList<TranscriptionManifestEntry> TranscriptionManifestStore::decode(const QByteArray &bytes)
{
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        throw std::runtime_error(parseError.errorString().toStdString());
    if (!doc.isArray())
        throw std::runtime_error("the manifest is not an array");
    QList<TranscriptionManifestEntry> entries;
    int index = 0;
    for (const auto &value : doc.array()) {
        // Captures index by reference, and index grows only after an entry is accepted, so the
        // message names the zero-based position of the bad entry.
        const auto fail = [&](const char *what) {
            throw std::runtime_error("entry " + std::to_string(index) + ": " + what);
        };
        // toObject() gives an empty object for any other type, so converting before the check does
        // no harm.
        const QJsonObject o = value.toObject();
        if (!value.isObject())
            fail("not an object");
        TranscriptionManifestEntry e;
        const auto key = o.value(QLatin1String("key"));
        const auto relative = o.value(QLatin1String("relativePath"));
        const auto size = o.value(QLatin1String("fileSize"));
        const auto modified = o.value(QLatin1String("modificationTimestamp"));
        const auto updated = o.value(QLatin1String("updatedAt"));
        if (!key.isString() || !relative.isString() || !size.isDouble() || !modified.isDouble() || !updated.isDouble())
            fail("a required member is missing or of the wrong type");
        // A missing or non-object member becomes an empty object, which fails because all four
        // identity members are required.
        const auto identity = SourceIdentity::fromJson(o.value(QLatin1String("sourceIdentity")).toObject());
        if (!identity)
            fail("unreadable sourceIdentity");
        // A missing status reads as an empty string, which matches no status name and so fails
        // too.
        const auto status = transcriptionManifestStatus(o.value(QLatin1String("status")).toString());
        if (!status)
            fail("unknown status");
        // isDouble() accepts any JSON number, such as 12.5, so being an integer needs its own
        // test.
        const auto sizeValue = jsonInteger(size);
        if (!sizeValue)
            fail("fileSize is not an integer");
        const auto updatedAt = ReferenceDate::fromStoredSeconds(updated.toDouble());
        if (!updatedAt)
            fail("updatedAt is not a date");
        e.key = key.toString();
        e.sourceIdentity = *identity;
        e.relativePath = relative.toString();
        e.fileSize = *sizeValue;
        e.modificationTimestamp = modified.toDouble();
        e.status = *status;
        // contains() separates an absent member, which stays unset, from one of the wrong type,
        // which is an error.
        if (o.contains(QLatin1String("outputPath"))) {
            if (!o.value(QLatin1String("outputPath")).isString())
                fail("outputPath is not a string");
            e.outputPath = o.value(QLatin1String("outputPath")).toString();
        }
        if (o.contains(QLatin1String("error"))) {
            if (!o.value(QLatin1String("error")).isString())
                fail("error is not a string");
            e.error = o.value(QLatin1String("error")).toString();
        }
        e.updatedAt = *updatedAt;
        entries.append(e);
        ++index;
    }
    return entries;
}

void TranscriptionManifestStore::load()
{
    QFile file(m_filePath);
    // No file is the normal first start: the table stays empty and no confirmation is asked for.
    if (!file.exists())
        return;
    try {
        // Throwing sends a file that cannot be opened down the same path as one that cannot be
        // parsed.
        if (!file.open(QIODevice::ReadOnly))
            throw std::runtime_error(file.errorString().toStdString());
        // A file with one key twice keeps the later entry.
        for (const auto &e : decode(file.readAll()))
            m_entries.insert(e.key, e);
    } catch (const std::exception &e) {
        m_entries.clear();
        m_log.warning(QStringLiteral("Ignoring unreadable transcription manifest: ") + QString::fromUtf8(e.what()));
        // Closed before the rename, since some platforms refuse to rename an open file.
        file.close();
        // Keep the evidence: the next save would otherwise replace the only record of
        // what was transcribed, and every recording would count as new.
        const QString aside = m_filePath + QStringLiteral(".unreadable-")
            + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"));
        if (QFile::rename(m_filePath, aside)) {
            m_setAsidePath = aside;
            m_log.warning(QStringLiteral("Unreadable transcription manifest kept at ") + aside);
        } else {
            m_log.error(QStringLiteral("Failed to set the unreadable transcription manifest aside: ") + m_filePath);
        }
        // Set whether or not the move worked, because in both cases the table is empty and handled
        // recordings look new.
        m_unreadable = true;
    }
}

std::optional<TranscriptionManifestEntry> TranscriptionManifestStore::entry(const QString &key) const
{
    const auto it = m_entries.constFind(key);
    if (it == m_entries.constEnd())
        return std::nullopt;
    return *it;
}

QList<RecordingCandidate>
TranscriptionManifestStore::candidatesWithManifestStatus(const QList<RecordingCandidate> &candidates) const
{
    QList<RecordingCandidate> out;
    out.reserve(candidates.size());
    // Each candidate is taken by value, so the caller's list keeps its own statuses.
    for (RecordingCandidate c : candidates) {
        const auto it = m_entries.constFind(manifestKey(c));
        if (it != m_entries.constEnd()) {
            // A queued entry counts as retryable like a failed or cancelled one, so work that
            // never reached an end can be offered again. An ignored entry, like a missing one,
            // leaves the status the candidate came with.
            switch (it->status) {
            case TranscriptionManifestStatus::completed: c.status = RecordingCandidateStatus::completed; break;
            case TranscriptionManifestStatus::queued:
            case TranscriptionManifestStatus::failed:
            case TranscriptionManifestStatus::cancelled: c.status = RecordingCandidateStatus::retryable; break;
            case TranscriptionManifestStatus::ignored: break;
            }
        }
        out.append(c);
    }
    return out;
}

QList<RecordingCandidate>
TranscriptionManifestStore::untranscribedCandidates(const QList<RecordingCandidate> &candidates) const
{
    QList<RecordingCandidate> out;
    // Drops only completed recordings, so retryable ones stay in, and the input order is kept.
    for (const auto &c : candidatesWithManifestStatus(candidates))
        if (c.status != RecordingCandidateStatus::completed)
            out.append(c);
    return out;
}

// Replaces the whole entry rather than merging: an update without outputPath or error erases the
// values stored earlier. All candidates in one call share the same status, output path, error and
// time.
void TranscriptionManifestStore::update(const QList<RecordingCandidate> &candidates,
                                        TranscriptionManifestStatus status, const std::optional<QString> &outputPath,
                                        const std::optional<QString> &error)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (const auto &c : candidates) {
        TranscriptionManifestEntry e;
        // Must be the same key that candidatesWithManifestStatus() looks up. Size and modification
        // time are part of it, so a recording whose size changed gets a new entry and the old one
        // remains.
        e.key = manifestKey(c);
        e.sourceIdentity = c.sourceIdentity;
        e.relativePath = c.relativePath;
        e.fileSize = c.fileSize;
        e.modificationTimestamp = RecordingCandidate::unixSeconds(c.modificationDate);
        e.status = status;
        e.outputPath = outputPath;
        e.error = error;
        e.updatedAt = now;
        m_entries.insert(e.key, e);
    }
    save();
}

// A failure is logged and not reported to the caller. The table keeps the change, and since each
// save writes the whole table, the next successful one includes it.
void TranscriptionManifestStore::save()
{
    const auto fail = [&](const QString &reason) {
        m_log.error(QStringLiteral("Failed to save transcription manifest: ") + reason);
    };
    const QFileInfo info(m_filePath);
    if (!QDir().mkpath(info.absolutePath()))
        return fail(QStringLiteral("cannot create ") + info.absolutePath());
    // QHash has no stable iteration order; sorting by key makes the same table produce the same
    // file.
    QList<TranscriptionManifestEntry> sorted = m_entries.values();
    std::sort(sorted.begin(), sorted.end(), [](const auto &a, const auto &b) {
        return QString::compare(a.key, b.key, Qt::CaseSensitive) < 0;
    });
    // QSaveFile writes to a temporary file and replaces the target only in commit(), so returning
    // early leaves the previous manifest intact.
    QSaveFile file(m_filePath);
    if (!file.open(QIODevice::WriteOnly))
        return fail(file.errorString());
    file.write(encode(sorted));
    // commit() also fails if an earlier write did, which is why the result of write() is not
    // tested above.
    if (!file.commit())
        return fail(file.errorString());
}

} // namespace brintovale
