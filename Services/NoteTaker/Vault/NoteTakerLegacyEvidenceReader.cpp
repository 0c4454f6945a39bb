#include "Services/NoteTaker/Vault/NoteTakerLegacyEvidenceReader.h"

#include "Services/NoteTaker/Vault/NoteTakerJson.h"
#include "Services/NoteTaker/Vault/NoteTakerLegacyEvidencePackage.h"
#include "Services/NoteTaker/Vault/NoteTakerPathText.h"
#include "Services/NoteTaker/Vault/NoteTakerVaultFailure.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brintovale {

using namespace notetaker;
using Failure = NoteTakerVaultFailure;
using Package = NoteTakerLegacyEvidencePackage;

namespace {

const QString kTrash = QStringLiteral(".brintovale-trash");
const QString kPackage = QStringLiteral(".brintovale-legacy-evidence");
constexpr qint64 kMetaLimit = 1048576;

QStringList listEntries(const QString &folder)
{
    QDir dir(folder);
    if (!dir.exists())
        throw std::system_error(ENOENT, std::generic_category(), "listing");
    QStringList names =
        dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
    QStringList paths;
    for (const QString &n : names)
        paths.append(joined(folder, n));
    return paths;
}

} // namespace

void NoteTakerLegacyEvidenceReader::validatePath(const QString &url, const QString &root, bool directory)
{
    const QString P = trimmedPath(url);
    const QString R = trimmedPath(root);
    if (!isInside(P, R))
        throw Failure::escapedRoot();
    QStringList chain{R};
    QString current = R;
    for (const QString &piece : piecesBelow(P, R)) {
        current = joined(current, piece);
        chain.append(current);
    }
    for (qsizetype i = 0; i < chain.size(); ++i) {
        struct stat st {};
        if (::lstat(nativePath(chain[i]).constData(), &st) != 0)
            Failure::throwErrno();
        if (S_ISLNK(st.st_mode))
            throw Failure::symbolicLink();
        const bool last = i == chain.size() - 1;
        if (!last || directory) {
            if (!S_ISDIR(st.st_mode))
                throw Failure::invalidRoot();
        } else if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
            throw Failure::symbolicLink();
        }
    }
}

bool NoteTakerLegacyEvidenceReader::validateOptionalPath(const QString &url, const QString &root, bool directory)
{
    const QString item = trimmedPath(url);
    const QString R = trimmedPath(root);
    QString current = item;
    for (;;) {
        struct stat st {};
        if (::lstat(nativePath(current).constData(), &st) == 0) {
            if (current == item) {
                validatePath(item, R, directory);
                return true;
            }
            validatePath(current, R, true);
            return false;
        }
        if (errno != ENOENT)
            Failure::throwErrno();
        const QString parent = parentPath(current);
        if (parent.startsWith(R) && parent != current) {
            current = parent;
            continue;
        }
        throw Failure::escapedRoot();
    }
}

QString NoteTakerLegacyEvidenceReader::physicalRoot(const QString &url)
{
    QString current = trimmedPath(url);
    QStringList stripped;
    for (;;) {
        char resolved[PATH_MAX];
        if (::realpath(nativePath(current).constData(), resolved)) {
            QString out = QFile::decodeName(resolved);
            for (auto it = stripped.rbegin(); it != stripped.rend(); ++it)
                out = joined(out, *it);
            return out;
        }
        if (errno != ENOENT)
            return url;
        const QString parent = parentPath(current);
        if (parent == current)
            return url;
        stripped.append(lastComponent(current));
        current = parent;
    }
}

bool NoteTakerLegacyEvidenceReader::isExactAbsolutePin(const QString &text)
{
    if (!text.startsWith(QLatin1Char('/')) || text.contains(QLatin1Char('\\')))
        return false;
    const QStringList pieces = text.mid(1).split(QLatin1Char('/'));
    for (const QString &p : pieces) {
        if (p.isEmpty() || p == QLatin1String(".") || p == QLatin1String(".."))
            return false;
    }
    return true;
}

void NoteTakerLegacyEvidenceReader::validateRequestedRoot(const QString &url)
{
    if (!url.startsWith(QLatin1Char('/')))
        throw Failure::invalidRoot();
    QString current = trimmedPath(url);
    while (current != QLatin1String("/")) {
        struct stat st {};
        if (::lstat(nativePath(current).constData(), &st) == 0 && S_ISLNK(st.st_mode)) {
            if (current != QLatin1String("/tmp") && current != QLatin1String("/var")
                && current != QLatin1String("/etc"))
                throw Failure::symbolicLink();
        }
        current = parentPath(current);
    }
}

QByteArray NoteTakerLegacyEvidenceReader::checkedData(const QString &url, const QString &root)
{
    validatePath(url, root, false);
    const int fd = ::open(nativePath(url).constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        Failure::throwErrno();
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_size > kMetaLimit)
        throw Failure::invalidRoot();
    QByteArray data;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            Failure::throwErrno();
        }
        if (n == 0)
            break;
        if (data.size() + n > kMetaLimit)
            throw Failure::io(EFBIG);
        data.append(buffer, n);
    }
    return data;
}

void NoteTakerLegacyEvidenceReader::insert(NoteTakerLegacyEvidenceSnapshot &snapshot,
                                           const std::optional<QString> &pin,
                                           NoteTakerLegacyEvidenceSnapshot::Resolution resolution) const
{
    using Issue = NoteTakerCompatibilityIssue;
    if (!pin) {
        if (auto *issue = std::get_if<Issue>(&resolution))
            snapshot.globalIssues.push_back(*issue);
        return;
    }
    const QString prefix = trimmedPath(vaultRoot) + QLatin1Char('/');
    bool ok = pin->startsWith(prefix) && isExactAbsolutePin(*pin);
    if (ok) {
        const QStringList rest = pin->mid(prefix.size()).split(QLatin1Char('/'));
        ok = (rest.size() == 3 && rest[0] == QLatin1String("raw") && rest[1] == QLatin1String("meetings"))
             || (rest.size() == 4 && rest[0] == kTrash && rest[1] == QLatin1String("raw")
                 && rest[2] == QLatin1String("meetings"));
    }
    if (!ok) {
        snapshot.globalIssues.push_back(Issue(QStringLiteral("Legacy evidence pin does not identify a meeting: ") + *pin));
        return;
    }
    if (snapshot.records.contains(*pin)) {
        snapshot.records.insert(*pin, Issue(QStringLiteral("Duplicate legacy evidence pins: ") + *pin));
        return;
    }
    snapshot.records.insert(*pin, std::move(resolution));
}

void NoteTakerLegacyEvidenceReader::scanWorkStore(NoteTakerLegacyEvidenceSnapshot &snapshot) const
{
    using Issue = NoteTakerCompatibilityIssue;
    const QString W = trimmedPath(workStoreRoot);
    const QString D = joined(W, QStringLiteral("meetings"));
    QStringList entries;
    try {
        validateRequestedRoot(requestedWorkStoreRoot);
        if (!Package::present(W))
            return;
        validatePath(W, W, true);
        if (!Package::present(D))
            return;
        validatePath(D, W, true);
        entries = listEntries(D);
    } catch (...) {
        snapshot.globalIssues = {Issue(QStringLiteral("Legacy inventory unavailable: ") + D,
                                       NoteTakerReadIssue::from(std::current_exception()))};
        return;
    }
    std::sort(entries.begin(), entries.end());
    for (const QString &M : entries) {
        const QString U = joined(M, QStringLiteral("meta.json"));
        std::optional<QString> rawPin;
        try {
            validatePath(M, W, true);
            if (didReadMeta)
                didReadMeta(U);
            const QByteArray data = checkedData(U, W);
            const QJsonDocument generic = QJsonDocument::fromJson(data);
            if (generic.isObject() && generic.object().value(QStringLiteral("vaultPath")).isString())
                rawPin = generic.object().value(QStringLiteral("vaultPath")).toString();
            const NoteTakerWorkStoreMeetingMeta meta = NoteTakerWorkStoreMeetingMeta::decode(data);
            if (!meta.vaultPath || !isExactAbsolutePin(*meta.vaultPath)) {
                snapshot.globalIssues.push_back(Issue(QStringLiteral("Legacy evidence has no exact physical pin: ") + U));
                continue;
            }
            NoteTakerWorkStoreRecord record;
            if (meta.meetingUUID) {
                const QUuid uuid = QUuid::fromString(*meta.meetingUUID);
                if (uuid.isNull() || meta.meetingUUID->size() != 36)
                    throw Issue(QStringLiteral("Invalid legacy UUID provenance: ") + U);
                record.meetingUUID = uuid;
            } else {
                const QString name = lastComponent(M);
                const QUuid uuid = QUuid::fromString(name);
                if (!uuid.isNull() && name.size() == 36)
                    record.meetingUUID = uuid;
            }
            record.recording = meta.recording;
            record.metaURL = U;
            record.finalURL = joined(M, QStringLiteral("final.json"));
            record.evidenceURL = joined(M, QStringLiteral("evidence"));
            record.evidenceArtifactURL = joined(M, QStringLiteral("evidence/asr.json"));
            NoteTakerLegacyEvidenceSnapshot::validateRecord(record, W);
            insert(snapshot, meta.vaultPath, record);
        } catch (...) {
            insert(snapshot, rawPin,
                   Issue(QStringLiteral("Legacy evidence unavailable: ") + U,
                         NoteTakerReadIssue::from(std::current_exception())));
        }
    }
}

void NoteTakerLegacyEvidenceReader::scanPackages(NoteTakerLegacyEvidenceSnapshot &snapshot, const QString &base) const
{
    using Issue = NoteTakerCompatibilityIssue;
    const QString V = trimmedPath(vaultRoot);
    const QString B = joined(V, base);
    QStringList entries;
    try {
        if (!validateOptionalPath(B, V, true))
            return;
        entries = listEntries(B);
    } catch (...) {
        snapshot.globalIssues.push_back(
            Issue(QStringLiteral("Local inventory unavailable: ") + B, NoteTakerReadIssue::from(std::current_exception())));
        return;
    }
    for (const QString &F : entries) {
        const QString K = joined(F, kPackage);
        try {
            struct stat st {};
            if (::lstat(nativePath(F).constData(), &st) != 0)
                Failure::throwErrno();
            if (S_ISREG(st.st_mode) && st.st_nlink == 1 && !snapshot.records.contains(F))
                continue;
            validatePath(F, V, true);
            if (!Package::present(K))
                continue;
        } catch (...) {
            Issue issue(QStringLiteral("Local evidence unavailable: ") + K, NoteTakerReadIssue::from(std::current_exception()));
            if (snapshot.records.contains(F))
                snapshot.records.insert(F, issue);
            else
                snapshot.globalIssues.push_back(issue);
            continue;
        }
        try {
            snapshot.records.insert(F, Package::validate(K));
        } catch (...) {
            snapshot.records.insert(F, Issue(QStringLiteral("Local evidence unavailable: ") + K,
                                             NoteTakerReadIssue::from(std::current_exception())));
        }
    }
}

NoteTakerLegacyEvidenceSnapshot NoteTakerLegacyEvidenceReader::reloadSnapshot() const
{
    NoteTakerLegacyEvidenceSnapshot snapshot;
    snapshot.vaultRoot = vaultRoot;
    snapshot.workStoreRoot = workStoreRoot;
    scanWorkStore(snapshot);
    scanPackages(snapshot, QStringLiteral("raw/meetings"));
    scanPackages(snapshot, kTrash + QStringLiteral("/raw/meetings"));
    return snapshot;
}

// --- snapshot -------------------------------------------------------------------

void NoteTakerLegacyEvidenceSnapshot::validateRecord(const NoteTakerWorkStoreRecord &record, const QString &root)
{
    using Reader = NoteTakerLegacyEvidenceReader;
    Reader::validatePath(record.metaURL, root, false);
    Reader::validateOptionalPath(record.finalURL, root, false);
    Reader::validateOptionalPath(record.evidenceURL, root, true);
    Reader::validateOptionalPath(record.evidenceArtifactURL, root, false);
    Reader::validateOptionalPath(joined(record.evidenceURL, QStringLiteral("audio/microphone")), root, true);
    Reader::validateOptionalPath(joined(record.evidenceURL, QStringLiteral("audio/system")), root, true);
}

QString NoteTakerLegacyEvidenceSnapshot::inferredVaultRoot(const QString &meetingFolder, const QString &relativePath)
{
    if (relativePath.split(QLatin1Char('/')).size() != 3)
        throw Failure::invalidRelativePath();
    QString root = trimmedPath(meetingFolder);
    for (int i = 0; i < 3; ++i)
        root = parentPath(root);
    if (lastComponent(root) == kTrash)
        root = parentPath(root);
    return root;
}

NoteTakerLegacyEvidenceSnapshot::Resolution
NoteTakerLegacyEvidenceSnapshot::resolution(const QString &meetingFolder, const QString &vaultRelativePath) const
{
    const QStringList pieces = vaultRelativePath.split(QLatin1Char('/'));
    if (pieces.size() != 3 || pieces[0] != QLatin1String("raw") || pieces[1] != QLatin1String("meetings")
        || pieces[2].isEmpty() || pieces[2] == QLatin1String(".") || pieces[2] == QLatin1String("..")
        || pieces[2].contains(QLatin1Char('\\')) || !meetingFolder.startsWith(QLatin1Char('/')))
        throw Failure::invalidRelativePath();
    const QString inferred = inferredVaultRoot(meetingFolder, vaultRelativePath);
    if (NoteTakerLegacyEvidenceReader::physicalRoot(inferred) != trimmedPath(vaultRoot))
        throw Failure::escapedRoot();
    const QString folder = trimmedPath(meetingFolder);
    const bool live = folder == joined(inferred, vaultRelativePath);
    const bool trashed = folder == joined(inferred, kTrash + QLatin1Char('/') + vaultRelativePath);
    if (!live && !trashed)
        throw Failure::escapedRoot();
    NoteTakerLegacyEvidenceReader::validatePath(folder, inferred, true);
    const QString key = joined(trimmedPath(vaultRoot),
                               trashed ? QString(kTrash + QLatin1Char('/') + vaultRelativePath) : vaultRelativePath);
    const auto it = records.constFind(key);
    if (it == records.constEnd())
        return std::monostate{};
    if (auto *record = std::get_if<NoteTakerWorkStoreRecord>(&*it)) {
        if (!record->localPackageRoot)
            return *record;
        NoteTakerWorkStoreRecord r = *record;
        const QString K = joined(folder, kPackage);
        r.localPackageRoot = K;
        r.metaURL = joined(K, QStringLiteral("source/meta.json"));
        r.finalURL = joined(K, QStringLiteral("current/final.json"));
        r.evidenceArtifactURL = joined(K, QStringLiteral("source/evidence/asr.json"));
        r.evidenceURL = joined(K, QStringLiteral("source/evidence"));
        return r;
    }
    return *it;
}

std::optional<NoteTakerWorkStoreRecord> NoteTakerLegacyEvidenceSnapshot::record(const QString &meetingFolder,
                                                                                const QString &vaultRelativePath) const
{
    Resolution r = resolution(meetingFolder, vaultRelativePath);
    if (std::holds_alternative<std::monostate>(r))
        return std::nullopt;
    if (auto *issue = std::get_if<CompatibilityIssue>(&r))
        throw *issue;
    const auto &record = std::get<NoteTakerWorkStoreRecord>(r);
    try {
        validateRecord(record, record.localPackageRoot ? *record.localPackageRoot : workStoreRoot);
    } catch (...) {
        throw CompatibilityIssue(QStringLiteral("Legacy evidence path unavailable: ") + record.metaURL,
                                 NoteTakerReadIssue::from(std::current_exception()));
    }
    return record;
}

void NoteTakerLegacyEvidenceSnapshot::requireRoots(const QString &vaultRootURL, const QString &workStoreRootURL) const
{
    if (NoteTakerLegacyEvidenceReader::physicalRoot(vaultRootURL) != trimmedPath(vaultRoot)
        || NoteTakerLegacyEvidenceReader::physicalRoot(workStoreRootURL) != trimmedPath(workStoreRoot))
        throw CompatibilityIssue(QStringLiteral("Legacy evidence snapshot belongs to another vault or WorkStore."));
}

} // namespace brintovale
