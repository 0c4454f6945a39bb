/*
 * Blanks the texts in journal records and writes a marker file for each operation key, in two
 * phases: read everything first, write afterwards. The listed records are decoded and the chosen
 * ones kept in memory, so a malformed record throws while the folder is still untouched. Markers
 * are written next, and the chosen records are rewritten last. The whole run holds one
 * process-wide recursive lock.
 */
#include "Services/History/OfficialCleanupJournalPrivacy.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QUuid>
#include <vector>

namespace brintovale {

namespace {

constexpr QFileDevice::Permissions ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
constexpr double referenceEpochOffset = 978307200.0; // 2001-01-01 in Unix seconds

// Writes through a temporary file that commit() renames over the target, so a reader finds the old
// bytes or the new ones, not a half-written file. A short write counts as a failure.
void writeOwnerOnly(const QString &path, const QByteArray &bytes)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        throw OfficialCleanupJournalPrivacy::Error(path + QStringLiteral(": ") + file.errorString());
    if (!QFile::setPermissions(path, ownerOnly))
        throw OfficialCleanupJournalPrivacy::Error(path + QStringLiteral(": could not make the file private"));
}

// Markers must be left out here: their content is a bare number, which decodeRecord would reject,
// so one earlier deletion would stop the next. The suffix test is case-sensitive.
bool isJournalRecordName(const QString &name)
{
    return QFileInfo(name).suffix() == QLatin1String("json") && !name.startsWith(QLatin1String("latch-")) &&
           !name.startsWith(QLatin1String("deleted-"));
}

// The keys a journal record must have, with their types.
QJsonObject decodeRecord(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw OfficialCleanupJournalPrivacy::Error(path + QStringLiteral(": ") + file.errorString());
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &parseError);
    // A syntax error yields a null document, so this one check covers broken JSON as well as a
    // top-level array.
    if (!doc.isObject())
        throw OfficialCleanupJournalPrivacy::Error(path + QStringLiteral(": not a journal record"));
    const QJsonObject o = doc.object();
    for (const char *key : {"requestID", "accountID", "operationKey", "sourceHash", "optionsHash", "sourceText"})
        if (!o.value(QLatin1String(key)).isString())
            throw OfficialCleanupJournalPrivacy::Error(path + QStringLiteral(": missing or invalid ") + QLatin1String(key));
    if (QUuid::fromString(o.value(QLatin1String("accountID")).toString()).isNull())
        throw OfficialCleanupJournalPrivacy::Error(path + QStringLiteral(": accountID is not a UUID"));
    // isDouble() holds for whole numbers too, so a temperature of 0 passes.
    if (!o.value(QLatin1String("temperature")).isDouble() || !o.value(QLatin1String("maxOutputTokens")).isDouble())
        throw OfficialCleanupJournalPrivacy::Error(path + QStringLiteral(": missing or invalid number"));
    // These may be absent or null, which lets a scrubbed record, whose texts were removed, decode
    // again on a later call.
    for (const char *key : {"instructions", "context", "lastFailure", "resultText"}) {
        const QJsonValue v = o.value(QLatin1String(key));
        if (!v.isUndefined() && !v.isNull() && !v.isString())
            throw OfficialCleanupJournalPrivacy::Error(path + QStringLiteral(": invalid ") + QLatin1String(key));
    }
    return o;
}

} // namespace

std::recursive_mutex &OfficialCleanupJournalPrivacy::lock()
{
    static std::recursive_mutex m;
    return m;
}

// Hashing gives a fixed-length name whatever characters the key holds: 8 + 64 hex digits + 5 is 77
// characters. The same key gives the same name, so a repeated deletion replaces its marker.
QString OfficialCleanupJournalPrivacy::markerFileName(const QString &operationKey)
{
    return QStringLiteral("deleted-") +
           QString::fromLatin1(QCryptographicHash::hash(operationKey.toUtf8(), QCryptographicHash::Sha256).toHex()) +
           QStringLiteral(".json");
}

// The key set is taken by value because allOperations adds the keys found on disk to it. Keys
// without a record still get a marker, even when the folder does not exist yet.
void OfficialCleanupJournalPrivacy::deleteContent(QSet<QString> keys, const QString &directory, bool allOperations)
{
    std::lock_guard guard(lock());
    QDir dir(directory);
    QStringList names;
    // exists() follows links and is false for a dangling one, so isSymLink() is asked as well;
    // such a link then fails isDir() and throws instead of passing for a missing folder.
    if (QFileInfo::exists(directory) || QFileInfo(directory).isSymLink()) {
        if (!QFileInfo(directory).isDir())
            throw Error(directory + QStringLiteral(": the journal folder cannot be listed"));
        names = dir.entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    }
    std::vector<std::pair<QString, QJsonObject>> selected;
    for (const QString &name : names) {
        if (!isJournalRecordName(name))
            continue;
        const QString path = dir.filePath(name);
        // Decoded before its key is compared, so a broken record stops the run even if it belongs
        // to another operation.
        QJsonObject record = decodeRecord(path);
        const QString key = record.value(QLatin1String("operationKey")).toString();
        if (allOperations)
            keys.insert(key);
        if (allOperations || keys.contains(key))
            selected.emplace_back(path, std::move(record));
    }
    // Reached with no keys given and none found; the folder is then not created.
    if (keys.isEmpty())
        return;
    if (!QDir().mkpath(directory) ||
        !QFile::setPermissions(directory, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner))
        throw Error(directory + QStringLiteral(": could not prepare the journal folder"));
    // Seconds since 2001 with a millisecond fraction: one minute past that midnight gives 60.0,
    // stamped as "60.000".
    const double now = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0 - referenceEpochOffset;
    const QByteArray stamp = QByteArray::number(now, 'f', 3);
    // Markers go first, so they are on disk if a record rewrite below throws. Calling again
    // rewrites them and finishes the records.
    for (const QString &key : keys)
        writeOwnerOnly(dir.filePath(markerFileName(key)), stamp);
    for (auto &[path, record] : selected) {
        // Emptied rather than removed, because decodeRecord insists on a sourceText string.
        record.insert(QStringLiteral("sourceText"), QString());
        record.remove(QStringLiteral("instructions"));
        record.remove(QStringLiteral("context"));
        record.remove(QStringLiteral("resultText"));
        record.insert(QStringLiteral("lastFailure"), QStringLiteral("resultUnavailable"));
        record.insert(QStringLiteral("contentDeletedAt"), now);
        writeOwnerOnly(path, QJsonDocument(record).toJson(QJsonDocument::Compact));
    }
}

} // namespace brintovale
