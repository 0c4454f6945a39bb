#include "Services/Delivery/UndeliveredTextCheckpoint.h"
#include "Models/ReferenceDate.h"
#include "Platform/Core/JsonInteger.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QTemporaryFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace brintovale {

namespace {
using Error = UndeliveredTextCheckpoint::Error;
// Dates are seconds since 2001-01-01 00:00:00 UTC in this one file.
constexpr double referenceEpochOffset = 978307200.0;

QString dispositionText(RecoveryDisposition d)
{
    return d == RecoveryDisposition::background ? QStringLiteral("background") : QStringLiteral("attention");
}

void writeAtomically(const QString &path, const QByteArray &bytes)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw Error(Error::Code::fileWriteUnknown, file.errorString());
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (file.write(bytes) != bytes.size() || !file.commit())
        throw Error(Error::Code::fileWriteUnknown, file.errorString());
}
// A temporary file beside the checkpoint renamed over it: readers see the old
// file or the whole new one, never part of it.
void writeInPlace(const QString &path, const QByteArray &bytes)
{
    QTemporaryFile file(path + QStringLiteral(".XXXXXX")); // owner-only, as the synced write
    if (!file.open())
        throw Error(Error::Code::fileWriteUnknown, file.errorString());
    if (file.write(bytes) != bytes.size() || !file.flush())
        throw Error(Error::Code::fileWriteUnknown, file.errorString());
    if (::rename(QFile::encodeName(file.fileName()).constData(), QFile::encodeName(path).constData()) != 0)
        throw Error(Error::Code::fileWriteUnknown, QString::fromLocal8Bit(strerror(errno)));
    file.setAutoRemove(false);
}

bool syncPath(const QString &path, int flags)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | flags);
    if (fd < 0)
        return errno == ENOENT;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

UndeliveredTextCheckpoint::Record newRecord(const QUuid &sourceEventID, DictationMode mode, const QString &text)
{
    UndeliveredTextCheckpoint::Record r;
    r.sourceEventID = sourceEventID;
    r.mode = rawValue(mode);
    r.recordedAt = QDateTime::currentDateTimeUtc();
    r.fullText = text;
    r.recoveryDisposition = RecoveryDisposition::attention;
    return r;
}
} // namespace

QString UndeliveredTextCheckpoint::path(const QString &folder) { return QDir(folder).filePath(fileName); }

QByteArray UndeliveredTextCheckpoint::encode(const Record &r)
{
    // Written by hand to keep the field order of the record (readers accept any order).
    QByteArray out = "{";
    const auto str = [](const QString &s) {
        return QJsonDocument(QJsonObject{{QStringLiteral("v"), s}}).toJson(QJsonDocument::Compact).mid(5).chopped(1);
    };
    out += "\"version\":" + QByteArray::number(r.version);
    out += ",\"sourceEventID\":" + str(r.sourceEventID.toString(QUuid::WithoutBraces).toUpper());
    out += ",\"mode\":" + str(r.mode);
    const double seconds = double(r.recordedAt.toMSecsSinceEpoch()) / 1000.0 - referenceEpochOffset;
    out += ",\"recordedAt\":" + QByteArray::number(seconds, 'f', 3);
    out += ",\"fullText\":" + str(r.fullText);
    if (r.recoveryDisposition)
        out += ",\"recoveryDisposition\":" + str(dispositionText(*r.recoveryDisposition));
    if (r.pasteTarget)
        out += ",\"pasteTarget\":{\"process\":" + str(r.pasteTarget->process) + ",\"bus\":" + str(r.pasteTarget->bus)
            + ",\"path\":" + str(r.pasteTarget->path)
            + ",\"occurrencesBefore\":" + QByteArray::number(r.pasteTarget->occurrencesBefore) + "}";
    out += "}";
    return out;
}

UndeliveredTextCheckpoint::Record UndeliveredTextCheckpoint::decode(const QByteArray &data)
{
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(data, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        throw Error(Error::Code::coding, QStringLiteral("checkpoint is not a JSON object"));
    const QJsonObject o = doc.object();
    const auto need = [&](const char *key, QJsonValue::Type type) {
        const QJsonValue v = o.value(QLatin1String(key));
        if (v.type() != type)
            throw Error(Error::Code::coding, QStringLiteral("checkpoint key %1 missing or of another type").arg(QLatin1String(key)));
        return v;
    };
    Record r;
    const auto version = jsonIntegerAs<int>(need("version", QJsonValue::Double));
    if (!version)
        throw Error(Error::Code::coding, QStringLiteral("checkpoint version is not an integer"));
    r.version = *version;
    r.sourceEventID = QUuid::fromString(need("sourceEventID", QJsonValue::String).toString());
    if (r.sourceEventID.isNull())
        throw Error(Error::Code::coding, QStringLiteral("checkpoint sourceEventID is not a UUID"));
    r.mode = need("mode", QJsonValue::String).toString();
    const auto recordedAt = ReferenceDate::fromStoredSeconds(need("recordedAt", QJsonValue::Double).toDouble());
    if (!recordedAt)
        throw Error(Error::Code::coding, QStringLiteral("checkpoint recordedAt is out of range"));
    r.recordedAt = *recordedAt;
    r.fullText = need("fullText", QJsonValue::String).toString();
    if (o.contains(QStringLiteral("recoveryDisposition"))) {
        const QString d = o.value(QStringLiteral("recoveryDisposition")).toString();
        if (d == QLatin1String("background"))
            r.recoveryDisposition = RecoveryDisposition::background;
        else if (d == QLatin1String("attention"))
            r.recoveryDisposition = RecoveryDisposition::attention;
        else
            throw Error(Error::Code::coding, QStringLiteral("unknown recoveryDisposition"));
    }
    // Where the paste went only spares a question at a later start: a malformed one
    // is left out and the text is offered as any other.
    const QJsonObject target = o.value(QStringLiteral("pasteTarget")).toObject();
    const auto before = jsonIntegerAs<int>(target.value(QStringLiteral("occurrencesBefore")));
    const auto text = [&](const char *key) { return target.value(QLatin1String(key)).toString(); };
    if (before && *before >= 0 && !text("process").isEmpty() && !text("bus").isEmpty() && !text("path").isEmpty())
        r.pasteTarget = PasteTarget{text("process"), text("bus"), text("path"), *before};
    return r;
}

void UndeliveredTextCheckpoint::save(const QString &folder, const QUuid &sourceEventID, DictationMode mode, const QString &text)
{
    writeAtomically(path(folder), encode(newRecord(sourceEventID, mode, text)));
}

void UndeliveredTextCheckpoint::saveUnsynced(const QString &folder, const QUuid &sourceEventID, DictationMode mode,
                                             const QString &text)
{
    writeInPlace(path(folder), encode(newRecord(sourceEventID, mode, text)));
}

bool UndeliveredTextCheckpoint::sync(const QString &folder)
{
    // The file (whichever write of it is there now), then the folder that names it.
    return syncPath(path(folder), 0) && syncPath(QDir(folder).absolutePath(), O_DIRECTORY);
}

std::optional<UndeliveredTextCheckpoint::Record> UndeliveredTextCheckpoint::read(const QString &folder)
{
    QFile file(path(folder));
    if (!file.exists())
        return std::nullopt;
    if (!file.open(QIODevice::ReadOnly))
        throw Error(Error::Code::fileReadUnknown, file.errorString());
    Record r = decode(file.readAll());
    if (r.version != 1)
        throw Error(Error::Code::fileReadCorruptFile, QStringLiteral("unsupported checkpoint version"));
    return r;
}

bool UndeliveredTextCheckpoint::updateDisposition(RecoveryDisposition disposition, const QString &folder,
                                                  const std::optional<QUuid> &matching, bool synced)
{
    auto record = read(folder);
    if (!record)
        return false;
    if (matching && *matching != record->sourceEventID)
        return false;
    record->recoveryDisposition = disposition;
    if (synced)
        writeAtomically(path(folder), encode(*record));
    else
        writeInPlace(path(folder), encode(*record));
    return true;
}

void UndeliveredTextCheckpoint::updateUndeliveredDisposition(const QString &folder, const std::optional<QUuid> &matching,
                                                             RecoveryDisposition disposition, bool synced)
{
    if (updateDisposition(disposition, folder, matching, synced))
        return;
    if (!QFileInfo::exists(path(folder)))
        return;
    throw Error(Error::Code::fileWriteUnknown, QStringLiteral("checkpoint belongs to another source event"));
}

bool UndeliveredTextCheckpoint::keepPasteTarget(const QString &folder, const QUuid &sourceEventID, const PasteTarget &target)
{
    auto record = read(folder);
    if (!record || record->sourceEventID != sourceEventID)
        return false;
    record->pasteTarget = target;
    writeInPlace(path(folder), encode(*record));
    return true;
}

int UndeliveredTextCheckpoint::occurrences(const QString &value, const QString &text)
{
    const auto plain = [](QString s) {
        s.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        for (const QChar c : {QChar(u'\r'), QChar(QChar::LineSeparator), QChar(QChar::ParagraphSeparator)})
            s.replace(c, QLatin1Char('\n'));
        return s;
    };
    const QString needle = plain(text);
    return needle.isEmpty() ? 0 : int(plain(value).count(needle));
}

void UndeliveredTextCheckpoint::remove(const QString &folder)
{
    QFile file(path(folder));
    if (!file.exists())
        return;
    if (!file.remove())
        throw Error(Error::Code::fileWriteUnknown, file.errorString());
    // The folder's entry goes to the disk now: a power loss must not bring the text back.
    const int dir = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

bool UndeliveredTextCheckpoint::hasMarker(const QUuid &sourceEventID, const std::optional<QString> &folder,
                                          const QString &archiveRoot, const std::function<QByteArray(const QString &)> &readData)
{
    const auto markerIn = [&](const QString &file) -> bool {
        try {
            QByteArray data;
            if (readData) {
                data = readData(file);
            } else {
                QFile f(file);
                if (!f.open(QIODevice::ReadOnly))
                    return true;
                data = f.readAll();
            }
            const Record r = decode(data);
            if (r.version != 1)
                return true;
            return r.sourceEventID == sourceEventID;
        } catch (...) {
            return true; // unreadable: keep treating it as holding text
        }
    };
    if (folder && QFileInfo::exists(path(*folder)))
        return markerIn(path(*folder));
    if (!QFileInfo(archiveRoot).isDir())
        return true;
    QDirIterator it(archiveRoot, QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString dir = it.next();
        const QFileInfo info(dir);
        if (info.isSymLink() || !info.isDir())
            continue;
        // Linked folders are neither entered nor read (the iterator does not follow links).
        if (QFileInfo::exists(path(dir)) && markerIn(path(dir)))
            return true;
    }
    return false;
}

} // namespace brintovale
