#include "Services/NoteTaker/Vault/NoteTakerLegacyEvidencePackage.h"

#include "Services/NoteTaker/Vault/NoteTakerJson.h"
#include "Services/NoteTaker/Vault/NoteTakerLegacyEvidenceReader.h"
#include "Services/NoteTaker/Vault/NoteTakerPathText.h"
#include "Services/NoteTaker/Vault/NoteTakerReadIssue.h"
#include "Services/NoteTaker/Vault/NoteTakerVaultFailure.h"

#include "Services/NoteTaker/Vault/NoteTakerSha256.h"
#include <QDir>
#include <QJsonArray>
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brintovale {

using notetaker::joined;
using notetaker::nativePath;
using Failure = NoteTakerVaultFailure;

namespace {

struct Descriptor {
    int fd = -1;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

int openNoFollow(const QString &url)
{
    const int fd = ::open(nativePath(url).constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        Failure::throwErrno();
    return fd;
}

struct ReadError : std::system_error {
    using std::system_error::system_error;
};

// read(2) that retries on EINTR; a failure is passed on as a system error.
ssize_t readSome(int fd, char *buffer, size_t size)
{
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size);
        if (n >= 0)
            return n;
        if (errno == EINTR)
            continue;
        throw ReadError(errno, std::generic_category(), "read");
    }
}

struct Receipt {
    qint64 version = 0;
    QMap<QString, QString> roles;
    QString originalSourceRoot;
    NoteTakerLegacyEvidencePackage::Inventory source;
    std::optional<QString> initialFinalDigest;
    QByteArray initialRecording;
};

Receipt decodeReceipt(const QByteArray &bytes)
{
    using namespace notetaker::json;
    const QJsonObject o = parseObject(bytes);
    Receipt r;
    r.version = requiredInteger(o, QStringLiteral("version"));
    const QJsonObject roles = requiredObject(o, QStringLiteral("roles"));
    for (auto it = roles.begin(); it != roles.end(); ++it)
        r.roles.insert(it.key(), stringElement(it.value(), QStringLiteral("roles")));
    r.originalSourceRoot = requiredString(o, QStringLiteral("originalSourceRoot"));
    const QJsonObject source = requiredObject(o, QStringLiteral("source"));
    for (const auto &v : requiredArray(source, QStringLiteral("directories")))
        r.source.directories.append(stringElement(v, QStringLiteral("directories")));
    for (const auto &v : requiredArray(source, QStringLiteral("files"))) {
        const QJsonObject m = objectElement(v, QStringLiteral("files"));
        const qint64 size = requiredInteger(m, QStringLiteral("size"));
        if (size < 0)
            throw NoteTakerDecodingError(QStringLiteral("dataCorrupted: \"size\" is negative"));
        r.source.files.push_back({requiredString(m, QStringLiteral("path")), quint64(size),
                                  requiredString(m, QStringLiteral("digest"))});
    }
    r.initialFinalDigest = optionalString(o, QStringLiteral("initialFinalDigest"));
    const QString recording = requiredString(o, QStringLiteral("initialRecording"));
    auto decoded = QByteArray::fromBase64Encoding(recording.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        throw NoteTakerDecodingError(QStringLiteral("dataCorrupted: \"initialRecording\" is not Base64"));
    r.initialRecording = *decoded;
    return r;
}

void walk(const QString &folder, const QString &root, const QString &prefix,
          NoteTakerLegacyEvidencePackage::Inventory &out)
{
    QDir dir(folder);
    if (!dir.exists())
        throw std::system_error(ENOENT, std::generic_category(), "listing");
    QStringList names = dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                      QDir::NoSort);
    std::sort(names.begin(), names.end());
    for (const QString &name : names) {
        const QString relative = prefix + name;
        NoteTakerLegacyEvidencePackage::path(relative, root);
        const QString entry = joined(folder, name);
        struct stat st {};
        if (::lstat(nativePath(entry).constData(), &st) != 0)
            Failure::throwErrno();
        if (S_ISDIR(st.st_mode)) {
            NoteTakerLegacyEvidenceReader::validatePath(entry, root, true);
            out.directories.append(relative);
            walk(entry, root, relative + QLatin1Char('/'), out);
        } else if (S_ISREG(st.st_mode)) {
            const auto [digest, count] = NoteTakerLegacyEvidencePackage::digest(entry, root);
            out.files.push_back({relative, count, digest});
        } else {
            throw Failure::symbolicLink();
        }
    }
}

} // namespace

QString NoteTakerLegacyEvidencePackage::path(const QString &relativePath, const QString &root)
{
    const QStringList pieces = relativePath.split(QLatin1Char('/'));
    if (pieces.isEmpty())
        throw Failure::invalidRelativePath();
    for (const QString &piece : pieces) {
        if (piece.isEmpty() || piece == QLatin1String(".") || piece == QLatin1String("..")
            || piece.contains(QLatin1Char('\\')))
            throw Failure::invalidRelativePath();
    }
    return joined(root, relativePath);
}

bool NoteTakerLegacyEvidencePackage::present(const QString &url)
{
    struct stat st {};
    if (::lstat(nativePath(url).constData(), &st) == 0)
        return true;
    if (errno == ENOENT)
        return false;
    Failure::throwErrno();
}

QByteArray NoteTakerLegacyEvidencePackage::bytes(const QString &url, const QString &root, qint64 maximumBytes)
{
    NoteTakerLegacyEvidenceReader::validatePath(url, root, false);
    Descriptor d;
    d.fd = openNoFollow(url);
    struct stat st {};
    if (::fstat(d.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_size < 0
        || st.st_size > maximumBytes)
        throw Failure::externalChange();
    QByteArray data;
    data.resize(qsizetype(std::min<qint64>(st.st_size, maximumBytes) + 1));
    qint64 total = 0;
    const qint64 wanted = maximumBytes + 1;
    for (;;) {
        if (total == data.size()) {
            if (total >= wanted)
                break;
            data.resize(qsizetype(std::min<qint64>(wanted, std::max<qint64>(total * 2, 65536))));
        }
        const ssize_t n = readSome(d.fd, data.data() + total, size_t(data.size() - total));
        if (n == 0)
            break;
        total += n;
        if (total > maximumBytes)
            break;
    }
    if (total > maximumBytes)
        throw Failure::externalChange();
    data.truncate(qsizetype(total));
    return data;
}

std::pair<QString, quint64> NoteTakerLegacyEvidencePackage::digest(const QString &url, const QString &root,
                                                                   const CancellationToken &cancel)
{
    NoteTakerLegacyEvidenceReader::validatePath(url, root, false);
    Descriptor d;
    d.fd = openNoFollow(url);
    struct stat st {};
    if (::fstat(d.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1)
        throw Failure::symbolicLink();
    NoteTakerSha256 hash;
    QByteArray chunk(262144, Qt::Uninitialized);
    quint64 count = 0;
    for (;;) {
        const ssize_t n = readSome(d.fd, chunk.data(), size_t(chunk.size()));
        if (n == 0)
            break;
        cancel.throwIfCancelled();
        hash.addData(QByteArrayView(chunk.constData(), n));
        count += quint64(n);
    }
    return {hash.hexResult(), count};
}

const QMap<QString, QString> &NoteTakerLegacyEvidencePackage::roles()
{
    static const QMap<QString, QString> table{
        {QStringLiteral("meta"), QStringLiteral("source/meta.json")},
        {QStringLiteral("artifact"), QStringLiteral("source/evidence/asr.json")},
        {QStringLiteral("evidence"), QStringLiteral("source/evidence")},
        {QStringLiteral("final"), QStringLiteral("current/final.json")},
        {QStringLiteral("recording"), QStringLiteral("current/recording.json")},
    };
    return table;
}

QString NoteTakerLegacyEvidencePackage::evidenceMessage()
{
    return QStringLiteral("This archive contains recording or transcript evidence. Editing is unavailable in this "
                          "version; open the original folder for recovery.");
}

QString NoteTakerLegacyEvidencePackage::finalRecordMessage()
{
    return QStringLiteral("This archive contains a final transcript record. Editing is unavailable in this "
                          "version; the original files are preserved.");
}

NoteTakerLegacyEvidencePackage::Inventory NoteTakerLegacyEvidencePackage::inventory(const QString &source)
{
    NoteTakerLegacyEvidenceReader::validatePath(source, source, true);
    const QString resolved = NoteTakerLegacyEvidenceReader::physicalRoot(source);
    NoteTakerLegacyEvidenceReader::validatePath(resolved, resolved, true);
    Inventory out;
    walk(resolved, resolved, QString(), out);
    std::sort(out.directories.begin(), out.directories.end());
    std::sort(out.files.begin(), out.files.end(), [](const Member &a, const Member &b) { return a.path < b.path; });
    return out;
}

NoteTakerWorkStoreRecord NoteTakerLegacyEvidencePackage::validate(const QString &packageRoot)
{
    const QString P = notetaker::trimmedPath(packageRoot);
    NoteTakerLegacyEvidenceReader::validatePath(P, P, true);

    const std::pair<const char *, bool> forbidden[] = {
        {"source/evidence", true}, {"source/final.json", false}, {"current/final.json", false}};
    for (const auto &[relative, directory] : forbidden) {
        const QString item = joined(P, QString::fromLatin1(relative));
        struct stat st {};
        if (::lstat(nativePath(item).constData(), &st) == 0) {
            NoteTakerLegacyEvidenceReader::validatePath(item, P, directory);
            throw NoteTakerCompatibilityIssue(evidenceMessage());
        }
        if (errno != ENOENT)
            Failure::throwErrno();
    }

    const Receipt receipt = decodeReceipt(bytes(joined(P, QStringLiteral("receipt.json")), P, documentLimit));
    if (receipt.version != 1 || receipt.roles != roles())
        throw Failure::externalChange();

    const Inventory actual = inventory(joined(P, QStringLiteral("source")));
    if (actual.directories != receipt.source.directories || actual.files != receipt.source.files)
        throw Failure::externalChange();

    for (const Member &m : receipt.source.files) {
        if (m.path == QLatin1String("final.json") || m.path.startsWith(QLatin1String("evidence/")))
            throw NoteTakerCompatibilityIssue(evidenceMessage());
    }

    const NoteTakerWorkStoreMeetingMeta meta =
        NoteTakerWorkStoreMeetingMeta::decode(bytes(joined(P, QStringLiteral("source/meta.json")), P, documentLimit));

    if (receipt.initialFinalDigest) {
        const auto [digestText, count] = digest(joined(P, QStringLiteral("source/final.json")), P);
        Q_UNUSED(count);
        if (digestText != *receipt.initialFinalDigest)
            throw Failure::externalChange();
    }

    const NoteTakerRecordingState initial = NoteTakerRecordingState::decode(receipt.initialRecording);
    if (meta.recording) {
        const auto &r = *meta.recording;
        if ((r.createdAt && *r.createdAt != initial.createdAt) || (r.title && *r.title != initial.title)
            || (r.state && *r.state != initial.state)
            || (r.calendarAssociation && r.calendarAssociation != initial.calendarAssociation)
            || (r.duration && (!initial.duration || *r.duration != *initial.duration)))
            throw Failure::externalChange();
    }

    NoteTakerRecordingState::decode(bytes(joined(P, QStringLiteral("current/recording.json")), P, documentLimit));

    if (present(joined(P, QStringLiteral("current/final.json"))))
        throw NoteTakerCompatibilityIssue(finalRecordMessage());
    if (receipt.initialFinalDigest)
        throw Failure::externalChange();

    NoteTakerWorkStoreRecord record;
    if (meta.meetingUUID) {
        const QUuid uuid = QUuid::fromString(*meta.meetingUUID);
        if (!uuid.isNull() && meta.meetingUUID->size() == 36)
            record.meetingUUID = uuid;
    }
    record.recording = meta.recording;
    record.metaURL = joined(P, QStringLiteral("source/meta.json"));
    record.finalURL = joined(P, QStringLiteral("current/final.json"));
    record.evidenceArtifactURL = joined(P, QStringLiteral("source/evidence/asr.json"));
    record.evidenceURL = joined(P, QStringLiteral("source/evidence"));
    record.localPackageRoot = P;
    for (const Member &m : receipt.source.files)
        record.localSourceMembers.insert(m.path);
    record.originalSourceRoot = receipt.originalSourceRoot;
    return record;
}

} // namespace brintovale
