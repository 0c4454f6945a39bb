#include "Services/History/TranscriptionHistory.h"
#include "Platform/Core/AppPaths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSaveFile>
#include <algorithm>
#include <filesystem>

namespace brintovale {

namespace {

QString resolvedPath(const QString &path)
{
    std::error_code ec;
    auto p = std::filesystem::weakly_canonical(std::filesystem::path(path.toStdString()), ec);
    if (ec)
        return QDir::cleanPath(path);
    return QDir::cleanPath(QString::fromStdString(p.string()));
}

bool writeAtomically(const QString &path, const QByteArray &bytes, QString *error)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        if (error) *error = file.errorString();
        return false;
    }
    return true;
}

std::optional<QByteArray> encode(const TranscriptionRecord &record)
{
    auto json = record.toJson();
    if (!json)
        return std::nullopt;
    return QJsonDocument(*json).toJson(QJsonDocument::Indented);
}

} // namespace

TranscriptionHistory::Folders TranscriptionHistory::defaultFolders()
{
    return {AppPaths::applicationSupportURL(), QDir::tempPath()};
}

TranscriptionHistory::TranscriptionHistory(Folders folders)
    : m_recordsDirectory(folders.applicationSupport + QStringLiteral("/.TranscriptionRecords")),
      m_archiveRoot(folders.applicationSupport + QStringLiteral("/AudioHistory")),
      m_fallbackDirectory(folders.temporary + QStringLiteral("/Brintovale_RecordRecovery"))
{
    ensureDirectoryExists();
    load();
}

TranscriptionHistory &TranscriptionHistory::shared()
{
    static TranscriptionHistory history;
    return history;
}

void TranscriptionHistory::ensureDirectoryExists()
{
    if (QFileInfo::exists(m_recordsDirectory))
        return;
    if (QDir().mkpath(m_recordsDirectory))
        m_log.info(QStringLiteral("Hidden transcription records directory created at ") + m_recordsDirectory);
    else
        m_log.error(QStringLiteral("CRITICAL: Failed to create hidden transcription records directory at ") +
                    m_recordsDirectory + QStringLiteral(": could not create folder — metadata persistence will fail"));
}

void TranscriptionHistory::load()
{
    QDir dir(m_recordsDirectory);
    if (!dir.exists())
        return;
    std::vector<TranscriptionRecord> loaded;
    for (const QString &name : dir.entryList(QDir::Files | QDir::Hidden, QDir::Name)) {
        if (QFileInfo(name).suffix() != QLatin1String("json"))
            continue;
        QFile file(dir.filePath(name));
        QString why;
        std::optional<TranscriptionRecord> record;
        if (!file.open(QIODevice::ReadOnly)) {
            why = file.errorString();
        } else {
            QJsonParseError parseError;
            const auto doc = QJsonDocument::fromJson(file.readAll(), &parseError);
            if (!doc.isObject())
                why = parseError.error != QJsonParseError::NoError ? parseError.errorString()
                                                                   : QStringLiteral("not a JSON object");
            else
                record = TranscriptionRecord::fromJson(doc.object(), &why);
        }
        if (!record) {
            m_log.warning(QStringLiteral("Failed to load record ") + name + QStringLiteral(": ") + why);
            continue;
        }
        loaded.push_back(std::move(*record));
    }
    std::stable_sort(loaded.begin(), loaded.end(),
                     [](const TranscriptionRecord &a, const TranscriptionRecord &b) { return a.timestamp > b.timestamp; });
    records = std::move(loaded);
    m_log.info(QStringLiteral("Loaded ") + QString::number(records.size()) + QStringLiteral(" transcription records"));
}

bool TranscriptionHistory::persist(const TranscriptionRecord &record)
{
    ensureDirectoryExists();
    const QString id = upperUUIDString(record.id);
    const QString name = id + QStringLiteral(".json");
    QString why;
    auto bytes = encode(record);
    if (!bytes)
        why = QStringLiteral("the record holds a number that is not finite");
    else if (writeAtomically(m_recordsDirectory + QLatin1Char('/') + name, *bytes, &why)) {
        removeStaleFallback(record.id);
        return true;
    }
    m_log.error(QStringLiteral("Failed to persist record ") + id + QStringLiteral(" to primary path: ") + why);

    const QString fallbackFile = m_fallbackDirectory + QLatin1Char('/') + name;
    if (!QDir().mkpath(m_fallbackDirectory))
        why = QStringLiteral("could not create ") + m_fallbackDirectory;
    else if (!bytes)
        why = QStringLiteral("the record holds a number that is not finite");
    else if (writeAtomically(fallbackFile, *bytes, &why)) {
        m_log.warning(QStringLiteral("Record ") + id + QStringLiteral(" written to fallback: ") + fallbackFile);
        return true;
    }
    m_log.error(QStringLiteral("Failed to persist record ") + id + QStringLiteral(" to fallback: ") + why);
    return false;
}

void TranscriptionHistory::removeStaleFallback(const QUuid &id)
{
    const QString path = m_fallbackDirectory + QLatin1Char('/') + upperUUIDString(id) + QStringLiteral(".json");
    if (!QFileInfo::exists(path))
        return;
    QFile file(path);
    if (!file.remove())
        m_log.warning(QStringLiteral("Could not remove stale fallback for ") + upperUUIDString(id) + QStringLiteral(": ") +
                      file.errorString());
}

QString TranscriptionHistory::relativeArchivePath(const QString &url) const
{
    const QString root = resolvedPath(m_archiveRoot);
    const QString file = resolvedPath(url);
    if (file.startsWith(root + QLatin1Char('/')))
        return file.mid(root.size() + 1);
    return QFileInfo(url).fileName();
}

std::optional<TranscriptionRecord> TranscriptionHistory::record(const QUuid &id) const
{
    for (const auto &r : records)
        if (r.id == id)
            return r;
    return std::nullopt;
}

TranscriptionRecord *TranscriptionHistory::loadedRecord(const QUuid &id)
{
    for (auto &r : records)
        if (r.id == id)
            return &r;
    return nullptr;
}

TranscriptionRecord TranscriptionHistory::createRecord(const ArchivedAudio &audio, const QString &modelName,
                                                       bool *persisted)
{
    TranscriptionRecord record;
    record.id = audio.id;
    record.timestamp = audio.timestamp;
    record.mode = audio.mode;
    record.modelName = modelName;
    record.audioRelativePath = relativeArchivePath(audio.url);
    record.audioDurationSeconds = audio.durationSeconds;
    record.state = TranscriptionRecord::RecordState::archived;
    record.retryCount = 0;
    record.recoveryDisposition = RecoveryDisposition::attention;
    records.insert(records.begin(), record);
    const bool written = persist(record);
    if (persisted)
        *persisted = written;

    const QString id = upperUUIDString(record.id);
    if (audio.shouldWriteRecordIDSidecar)
        writeAtomically(audio.folderURL + QLatin1Char('/') + AudioArchive::recordIDFileName, id.toUtf8(), nullptr);
    else
        m_log.info(QStringLiteral("Skipped unsafe record_id sidecar for archived bare audio: ") + id);
    m_log.info(QStringLiteral("Record created: ") + id + QStringLiteral(" [") + rawValue(record.mode) +
               QStringLiteral("] state=archived"));
    return record;
}

bool TranscriptionHistory::updateRecord(const QUuid &id, const std::function<void(TranscriptionRecord &)> &change)
{
    auto *record = loadedRecord(id);
    if (!record) {
        m_log.warning(QStringLiteral("updateRecord: record ") + upperUUIDString(id) + QStringLiteral(" not found"));
        return false;
    }
    change(*record);
    const bool written = persist(*record);
    m_log.debug(QStringLiteral("Record updated: ") + upperUUIDString(id) + QStringLiteral(" state=") +
                TranscriptionRecord::rawValue(record->state));
    return written;
}

bool TranscriptionHistory::incrementRetryCount(const QUuid &id)
{
    auto *record = loadedRecord(id);
    if (!record)
        return false;
    record->retryCount += 1;
    record->recoveryDisposition = RecoveryDisposition::attention;
    return persist(*record);
}

QSet<QUuid> TranscriptionHistory::activeRecordIDs() const
{
    QSet<QUuid> ids;
    for (const auto &r : records)
        if (r.state != TranscriptionRecord::RecordState::delivered && r.state != TranscriptionRecord::RecordState::cancelled)
            ids.insert(r.id);
    return ids;
}

QSet<QUuid> TranscriptionHistory::allRecordIDs() const
{
    QSet<QUuid> ids;
    for (const auto &r : records)
        ids.insert(r.id);
    return ids;
}

} // namespace brintovale
