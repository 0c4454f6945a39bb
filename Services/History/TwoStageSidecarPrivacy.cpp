/*
 * Removes transcript texts from the sidecars that two-stage runs keep beside their recordings, one
 * folder at a time. The folder walk reads each matching file, has its bytes proven and rewritten
 * in memory, and then deletes the file or stores the new bytes, restores its mode and flushes it.
 * Proof comes before any change on disk, and a problem with one file is caught and counted so that
 * the rest still get their turn.
 */
#include "Services/History/TwoStageSidecarPrivacy.h"

#include "Services/History/TwoStageSidecar.h"


#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QSet>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <fcntl.h>

namespace brintovale {

namespace fs = std::filesystem;
using Kind = RecordingHistoryCleanupKind;

namespace {

// TwoStageSidecar::decode ignores unknown keys, so these sets are what rejects them. They have to
// follow the struct's fields: a field added there but not here makes a sidecar that carries it
// count as corrupt.
const QSet<QString> &topLevelKeys()
{
    static const QSet<QString> keys{
        QStringLiteral("schema"), QStringLiteral("sessionID"), QStringLiteral("sourceEventID"),
        QStringLiteral("archiveURL"), QStringLiteral("revision"), QStringLiteral("generation"),
        QStringLiteral("phase"), QStringLiteral("processorChoice"),
        QStringLiteral("automaticallyAdoptsNonemptyCandidates"), QStringLiteral("sourceSampleCount"),
        QStringLiteral("endedWatermark"), QStringLiteral("verifiedZeroRanges"), QStringLiteral("unresolvedRanges"),
        QStringLiteral("pendingDrafts"), QStringLiteral("sentences"), QStringLiteral("error")};
    return keys;
}
const QSet<QString> &rangeKeys()
{
    static const QSet<QString> keys{QStringLiteral("start"), QStringLiteral("end")};
    return keys;
}
const QSet<QString> &draftKeys()
{
    static const QSet<QString> keys{QStringLiteral("sentenceSequence"), QStringLiteral("revision"),
                                    QStringLiteral("text"), QStringLiteral("samples")};
    return keys;
}
const QSet<QString> &sentenceKeys()
{
    static const QSet<QString> keys{QStringLiteral("sequence"), QStringLiteral("processorSequence"),
                                    QStringLiteral("attempt"), QStringLiteral("samples"), QStringLiteral("draft"),
                                    QStringLiteral("candidate"), QStringLiteral("state"), QStringLiteral("error"),
                                    QStringLiteral("processorID")};
    return keys;
}
// Reasons a sentence may keep after a transcript clean-up, and then only in the state
// "preservedOriginal".
const QSet<QString> &keptReasons()
{
    static const QSet<QString> keys{QStringLiteral("emptyInput"), QStringLiteral("rawASR"),
                                    QStringLiteral("shortInput"), QStringLiteral("directInjection"),
                                    QStringLiteral("disabled")};
    return keys;
}
// Matched as whole strings against the run's own error: "cancelled" stays, "cancelled: some text"
// goes.
const QSet<QString> &keptRunErrors()
{
    static const QSet<QString> keys{QStringLiteral("unavailableProcessor"), QStringLiteral("invalidArtifact"),
                                    QStringLiteral("cancelled"), QStringLiteral("deadlineExceeded"),
                                    QStringLiteral("coverage")};
    return keys;
}

[[noreturn]] void corrupt(const QString &path)
{
    throw TwoStageSidecarPrivacy::Error(TwoStageSidecarPrivacy::Error::Code::corruptFile,
                                        path + QStringLiteral(": not a valid two-stage sidecar"));
}

// One unknown key refuses the whole file, since redaction would otherwise copy its value through
// unread. An empty object passes.
void checkKeys(const QJsonObject &o, const QSet<QString> &allowed, const QString &path)
{
    for (auto it = o.begin(); it != o.end(); ++it)
        if (!allowed.contains(it.key()))
            corrupt(path);
}

// A missing value or one of another shape counts as empty.
QJsonArray objectsOf(const QJsonValue &v)
{
    QJsonArray out;
    if (!v.isArray())
        return out;
    for (const QJsonValue &e : v.toArray())
        if (e.isObject())
            out.append(e);
    return out;
}

// The path as it is reached, dot segments removed, symbolic links resolved; a
// part that does not exist keeps its spelling.
QString resolved(const QString &path)
{
    // The error_code overload does not throw on a file system error; the fallback then only tidies
    // the text, turning "/a/./b/../c" into "/a/c" with links unresolved.
    std::error_code ec;
    const fs::path p = fs::weakly_canonical(fs::path(QDir::cleanPath(path).toStdString()), ec);
    return ec ? QDir::cleanPath(path) : QString::fromStdString(p.string());
}

void flushFile(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("open for flush failed");
    const int rc = ::fsync(fd);
    ::close(fd); // a close error after the flush does not matter
    if (rc != 0)
        throw std::runtime_error("flush failed");
}

} // namespace

void TwoStageSidecarPrivacy::atomicWrite(const QByteArray &bytes, const QString &path)
{
    // A failed open or a short write skips commit, and a QSaveFile destroyed without commit drops
    // its temporary file and leaves the old content in place.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        throw std::runtime_error(QString(path + QStringLiteral(": ") + file.errorString()).toStdString());
}

QByteArray TwoStageSidecarPrivacy::redacted(const QByteArray &bytes, const QString &path, RecordingHistoryCleanupKind kind)
{
    // The schema and the absolute path are tested here because decode does not judge values.
    const TwoStageSidecar typed = TwoStageSidecar::decode(bytes);
    if (typed.schema != 1 || !typed.archiveURL.startsWith(QLatin1Char('/')))
        corrupt(path);
    // The sidecar must name the recording it lies beside.
    QString recording = path;
    // Taking off the 5 characters of ".json" and then the 10 of ".two-stage" turns
    // "/h/recording.wav.two-stage.json" into "/h/recording.wav", which archiveURL has to match
    // once both are resolved.
    if (recording.endsWith(QStringLiteral(".json")))
        recording.chop(5);
    if (recording.endsWith(QStringLiteral(".two-stage")))
        recording.chop(10);
    if (resolved(typed.archiveURL) != resolved(recording))
        corrupt(path);

    // Parsed again as plain JSON because the typed form has lost any unknown keys. The edits are
    // made on this object, so fields not touched below keep their values.
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject())
        corrupt(path);
    QJsonObject top = doc.object();
    checkKeys(top, topLevelKeys(), path);
    for (const QString &key : {QStringLiteral("verifiedZeroRanges"), QStringLiteral("unresolvedRanges")})
        for (const QJsonValue &e : objectsOf(top.value(key)))
            checkKeys(e.toObject(), rangeKeys(), path);

    const bool blankDrafts = kind == Kind::rawTranscript || kind == Kind::all;
    const bool dropCandidates = kind == Kind::processedTranscript || kind == Kind::all;
    QJsonArray drafts;
    for (const QJsonValue &e : objectsOf(top.value(QStringLiteral("pendingDrafts")))) {
        QJsonObject d = e.toObject();
        checkKeys(d, draftKeys(), path);
        checkKeys(d.value(QStringLiteral("samples")).toObject(), rangeKeys(), path);
        // Blanked, not removed: text is not optional in TwoStageSidecar, so the rewritten file
        // must still carry it to decode again. The optional candidate below can go altogether.
        if (blankDrafts)
            d.insert(QStringLiteral("text"), QString());
        drafts.append(d);
    }
    QJsonArray sentences;
    for (const QJsonValue &e : objectsOf(top.value(QStringLiteral("sentences")))) {
        QJsonObject s = e.toObject();
        checkKeys(s, sentenceKeys(), path);
        checkKeys(s.value(QStringLiteral("samples")).toObject(), rangeKeys(), path);
        if (kind != Kind::audio) {
            if (blankDrafts)
                s.insert(QStringLiteral("draft"), QString());
            if (dropCandidates)
                s.remove(QStringLiteral("candidate"));
            // Applies to both transcript kinds. In the state "preservedOriginal" the reason
            // "shortInput" stays; in another state the same word is removed.
            const QJsonValue error = s.value(QStringLiteral("error"));
            const bool keepReason = s.value(QStringLiteral("state")).toString() == QStringLiteral("preservedOriginal")
                && error.isString() && keptReasons().contains(error.toString());
            if (!keepReason)
                s.remove(QStringLiteral("error"));
        }
        sentences.append(s);
    }
    // The checks above have run by now, so audio still refuses an unproven sidecar but hands back
    // the original bytes, not a re-serialised copy.
    if (kind == Kind::audio)
        return bytes;
    top.insert(QStringLiteral("pendingDrafts"), drafts);
    top.insert(QStringLiteral("sentences"), sentences);
    const QJsonValue runError = top.value(QStringLiteral("error"));
    if (!(runError.isString() && keptRunErrors().contains(runError.toString())))
        top.remove(QStringLiteral("error"));
    // Set even if there was no text to remove. Repeating the same kind yields the same bytes, as
    // QJsonObject keeps its keys sorted, and clean then skips the write.
    top.insert(QStringLiteral("phase"), QStringLiteral("privacyRedacted"));
    top.insert(QStringLiteral("automaticallyAdoptsNonemptyCandidates"), false);
    return QJsonDocument(top).toJson(QJsonDocument::Compact);
}

AudioStorageCleanupResult TwoStageSidecarPrivacy::clean(const QString &folder, RecordingHistoryCleanupKind kind,
                                                        const Write &write)
{
    AudioStorageCleanupResult result;
    if (kind == Kind::audio)
        return result;
    std::vector<AudioStorageService::Entry> entries;
    try {
        if (!AudioStorageService::directoryExists(folder))
            return result;
        // Resolved up front because an entry is refused below unless its path equals its resolved
        // form; a link in the folder's own path would otherwise count against its entries.
        entries = AudioStorageService::checkedEntries(resolved(folder));
    } catch (...) {
        result.failedItemCount = 1;
        return result;
    }
    for (const auto &entry : entries) {
        if (QFileInfo(entry.path).fileName() != TwoStageSidecar::recordingFileName)
            continue;
        try {
            const QString path = QDir::cleanPath(entry.path);
            if (resolved(path) != path)
                throw Error(Error::Code::noPermission, path + QStringLiteral(": reached through a link"));
            // lstat describes the entry itself, not a link's target. The type is tested before
            // opening, since opening a FIFO could block, and the mode is needed again after the
            // rewrite.
            struct stat st {};
            if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
                throw std::runtime_error("attributes unreadable");
            if (!S_ISREG(st.st_mode))
                throw Error(Error::Code::corruptFile, path + QStringLiteral(": not a regular file"));
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly))
                throw std::runtime_error("unreadable");
            const QByteArray original = file.readAll();
            // readAll can return the part it got before an error, so the error state has to be
            // checked as well.
            if (file.error() != QFile::NoError)
                throw std::runtime_error("read failed");
            file.close();
            // A sidecar that is not proven stays as it is, texts and all, and counts as a
            // failure the user is told about: nothing is reported removed that is still on disk.
            const QByteArray next = redacted(original, path, kind);
            // For this kind the redacted bytes are discarded; computing them served only as the
            // proof.
            if (kind == Kind::all) {
                if (!QFile::remove(path))
                    throw std::runtime_error("remove failed");
                result.deletedFileCount += 1;
                result.reclaimedBytes += quint64(original.size());
                continue;
            }
            if (next == original)
                continue;
            write(next, path);
            // The replacement file may have another mode, so the earlier one is put back. The mask
            // drops the file type and keeps the permission, set-ID and sticky bits: 0100600
            // becomes 0600.
            if (::chmod(QFile::encodeName(path).constData(), st.st_mode & 07777) != 0)
                throw std::runtime_error("permissions not restored");
            flushFile(path);
            result.deletedFileCount += 1;
            // The test guards the unsigned sum: 900 bytes down to 640 adds 260, while a file that
            // grew, say because "privacyRedacted" replaced a shorter phase, adds nothing.
            if (next.size() < original.size())
                result.reclaimedBytes += quint64(original.size() - next.size());
        } catch (...) {
            result.failedItemCount += 1;
        }
    }
    return result;
}

} // namespace brintovale
