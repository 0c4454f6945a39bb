#include "Services/NoteTaker/Vault/NoteTakerDocumentStore.h"

#include "Services/NoteTaker/Vault/NoteTakerJson.h"
#include "Services/NoteTaker/Vault/NoteTakerLegacyEvidencePackage.h"
#include "Services/NoteTaker/Vault/NoteTakerPathText.h"
#include "Services/NoteTaker/Vault/NoteTakerVaultFailure.h"

#include "Platform/Core/SerialExecutor.h"

#include "Services/NoteTaker/Vault/NoteTakerSha256.h"
#include <QDir>
#include <QStringDecoder>
#include <cerrno>
#include <climits>
#include <limits>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brintovale {

using namespace notetaker;
using Package = NoteTakerLegacyEvidencePackage;

namespace {

// Stands in for file coordination: cooperating writers of one file in this process
// are kept apart while a replacing write runs.
std::shared_ptr<std::mutex> coordination(const QString &path)
{
    static std::mutex guard;
    static QHash<QString, std::weak_ptr<std::mutex>> locks;
    std::lock_guard lock(guard);
    auto existing = locks.value(path).lock();
    if (existing)
        return existing;
    auto created = std::make_shared<std::mutex>();
    locks.insert(path, created);
    return created;
}

bool isValidURL(const QString &url)
{
    return url.startsWith(QLatin1Char('/')) && !url.endsWith(QLatin1Char('/'));
}

// The bounded, link-refusing read of a document: nothing is followed and nothing
// larger than the limit is read.
QByteArray readDocument(const QString &url)
{
    return Package::bytes(url, parentPath(url), NoteTakerDocumentStore::readLimit);
}

int lstatErrno(const QString &url, struct stat &st)
{
    return ::lstat(nativePath(url).constData(), &st) == 0 ? 0 : errno;
}

void synchronizePath(const QString &path)
{
    const int fd = ::open(nativePath(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw NoteTakerDocumentStore::Failure::posix(errno);
    if (::fsync(fd) != 0) {
        const int e = errno;
        ::close(fd);
        throw NoteTakerDocumentStore::Failure::posix(e);
    }
    ::close(fd);
}

void synchronizeFileAndFolder(const QString &url)
{
    synchronizePath(url);
    synchronizePath(parentPath(url));
}

// Digest of whatever regular file is at url now (empty when there is none).
QString fileDigest(const QString &url)
{
    try {
        struct stat st {};
        if (::lstat(nativePath(url).constData(), &st) != 0 || !S_ISREG(st.st_mode))
            return {};
        return NoteTakerSha256::hex(readDocument(url));
    } catch (...) {
        return {};
    }
}

int exchange(const QString &a, const QString &b)
{
    return ::renameat2(AT_FDCWD, nativePath(a).constData(), AT_FDCWD, nativePath(b).constData(), RENAME_EXCHANGE);
}

} // namespace

const char *NoteTakerDocumentStore::Failure::what() const noexcept
{
    switch (m_kind) {
    case Kind::posix: return "posix";
    case Kind::invalidURL: return "invalidURL";
    case Kind::invalidUTF8: return "invalidUTF8";
    case Kind::notRegularFile: return "notRegularFile";
    case Kind::staleRevision: return "staleRevision";
    case Kind::revisionReused: return "revisionReused";
    case Kind::externalChange: return "externalChange";
    }
    return "";
}

const char *NoteTakerDocumentStore::SaveFailure::what() const noexcept
{
    try {
        std::rethrow_exception(underlying);
    } catch (const std::exception &e) {
        m_what = QByteArray("save failed: ") + e.what();
    } catch (...) {
        m_what = "save failed";
    }
    return m_what.constData();
}

QJsonObject NoteTakerDocumentStore::Version::toJson() const
{
    QJsonObject o;
    if (isMissing())
        o.insert(QStringLiteral("missing"), QJsonObject());
    else
        o.insert(QStringLiteral("digest"), QJsonObject{{QStringLiteral("_0"), *m_digest}});
    return o;
}

NoteTakerDocumentStore::Version NoteTakerDocumentStore::Version::fromJson(const QJsonObject &o)
{
    const bool hasMissing = o.contains(QStringLiteral("missing"));
    const bool hasDigest = o.contains(QStringLiteral("digest"));
    if (hasMissing == hasDigest)
        throw NoteTakerDecodingError(QStringLiteral("Invalid number of keys found, expected one."));
    if (hasMissing) {
        json::requiredObject(o, QStringLiteral("missing"));
        return missing();
    }
    return digest(json::requiredString(json::requiredObject(o, QStringLiteral("digest")), QStringLiteral("_0")));
}

NoteTakerDocumentStore::NoteTakerDocumentStore(FaultHook faultHook, ReadFaultHook readFaultHook)
    : m_hook(std::move(faultHook)), m_readHook(std::move(readFaultHook))
{
}

NoteTakerDocumentStore::~NoteTakerDocumentStore() = default;

QString NoteTakerDocumentStore::digest(const QByteArray &bytes)
{
    return NoteTakerSha256::hex(bytes);
}

quint64 NoteTakerDocumentStore::allocateRevision()
{
    std::lock_guard lock(m_actor);
    if (m_allocatedRevision == std::numeric_limits<quint64>::max())
        throw Failure(Failure::Kind::staleRevision);
    return ++m_allocatedRevision;
}

QFuture<NoteTakerDocumentStore::Snapshot> NoteTakerDocumentStore::load(const QString &url)
{
    if (!m_executor)
        m_executor = std::make_unique<SerialExecutor>("document-store");
    return m_executor->run<Snapshot>([this, url] { return loadNow(url); });
}

QFuture<NoteTakerDocumentStore::Snapshot> NoteTakerDocumentStore::save(SaveRequest request)
{
    if (!m_executor)
        m_executor = std::make_unique<SerialExecutor>("document-store");
    return m_executor->run<Snapshot>([this, request = std::move(request)] { return saveNow(request); });
}

NoteTakerDocumentStore::Snapshot NoteTakerDocumentStore::loadNow(const QString &url)
{
    std::lock_guard lock(m_actor);
    if (!isValidURL(url))
        throw Failure(Failure::Kind::invalidURL);
    if (m_readHook)
        m_readHook(url);
    struct stat st {};
    if (const int e = lstatErrno(url, st)) {
        if (e == ENOENT)
            return {QString(), Version::missing()};
        throw Failure::posix(e);
    }
    if (!S_ISREG(st.st_mode))
        throw Failure(Failure::Kind::notRegularFile);
    const QByteArray bytes = readDocument(url);
    QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
    const QString text = decoder(bytes);
    if (decoder.hasError())
        throw Failure(Failure::Kind::invalidUTF8);
    return {text, Version::digest(digest(bytes))};
}

void NoteTakerDocumentStore::check(const QString &url, const Version &expected)
{
    struct stat st {};
    if (const int e = lstatErrno(url, st)) {
        if (e != ENOENT)
            throw Failure::posix(e);
        if (!expected.isMissing())
            throw Failure(Failure::Kind::externalChange);
        return;
    }
    if (!S_ISREG(st.st_mode))
        throw Failure(Failure::Kind::notRegularFile);
    if (expected.isMissing())
        throw Failure(Failure::Kind::externalChange);
    QByteArray bytes;
    try {
        bytes = readDocument(url);
    } catch (const NoteTakerVaultFailure &) {
        // Replaced, linked or grown while we looked: not the version we expect.
        throw Failure(Failure::Kind::externalChange);
    }
    if (digest(bytes) != expected.digestText())
        throw Failure(Failure::Kind::externalChange);
}

void NoteTakerDocumentStore::validateParents(const SaveRequest &request)
{
    if (request.trustedIdentity)
        request.trustedIdentity->validateParents(request.url);
    for (const auto &[url, version] : request.sourceVersions) {
        if (request.trustedIdentity)
            request.trustedIdentity->validateParents(url);
        check(url, version);
    }
    if (request.sourceArtifact) {
        if (request.trustedIdentity)
            request.trustedIdentity->validateParents(request.sourceArtifact->url);
        const QByteArray bytes =
            Package::bytes(request.sourceArtifact->url, parentPath(request.sourceArtifact->url), readLimit);
        if (digest(bytes) != request.sourceArtifact->digest)
            throw Failure(Failure::Kind::externalChange);
    }
}

NoteTakerDocumentStore::Snapshot NoteTakerDocumentStore::saveNow(const SaveRequest &request)
{
    std::lock_guard lock(m_actor);
    if (!isValidURL(request.url))
        throw Failure(Failure::Kind::invalidURL);
    const QByteArray bytes = request.text.toUtf8();
    const QString digestText = digest(bytes);
    const QString key = QDir::cleanPath(request.url);
    if (auto it = m_revisions.constFind(key); it != m_revisions.constEnd()) {
        if (request.revision < it->revision)
            throw Failure(Failure::Kind::staleRevision);
        if (request.revision == it->revision && digestText != it->digest)
            throw Failure(Failure::Kind::revisionReused);
    }
    m_revisions.insert(key, {request.revision, digestText});
    m_allocatedRevision = std::max(m_allocatedRevision, request.revision);

    auto coordinated = coordination(key);
    std::lock_guard writing(*coordinated);
    return replace(request, bytes, digestText);
}

NoteTakerDocumentStore::Snapshot NoteTakerDocumentStore::replace(const SaveRequest &request, const QByteArray &bytes,
                                                                 const QString &digestText)
{
    const QString target = request.url;
    validateParents(request);
    check(target, request.expected);
    std::unique_ptr<NoteTakerCommitAuthority::Lease> lease1;
    if (request.authority)
        lease1 = request.authority->admit();

    QByteArray templ = nativePath(joined(parentPath(target), QStringLiteral(".note-save-XXXXXX")));
    if (!::mkdtemp(templ.data()))
        throw Failure::posix(errno);
    const QString tempFolder = QFile::decodeName(templ);
    const QString staged = joined(tempFolder, QStringLiteral("text.utf8"));
    bool published = false;
    std::unique_ptr<NoteTakerCommitAuthority::Lease> lease2;
    try {
        {
            const int fd = ::open(nativePath(staged).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd < 0)
                throw Failure::posix(errno);
            qsizetype written = 0;
            while (written < bytes.size()) {
                const ssize_t n = ::write(fd, bytes.constData() + written, size_t(bytes.size() - written));
                if (n < 0) {
                    if (errno == EINTR)
                        continue;
                    const int e = errno;
                    ::close(fd);
                    throw Failure::posix(e);
                }
                written += n;
            }
            ::close(fd);
        }
        synchronizeFileAndFolder(staged);
        if (m_hook)
            m_hook(Stage::staged, staged);
        lease1.reset();
        if (m_hook)
            m_hook(Stage::willPublish, staged);
        if (request.authority)
            lease2 = request.authority->admit();
        check(target, request.expected);
        validateParents(request);

        if (request.expected.isMissing()) {
            // Exclusive: a file that appeared meanwhile makes this fail with EEXIST.
            if (::renameat2(AT_FDCWD, nativePath(staged).constData(), AT_FDCWD, nativePath(target).constData(),
                            RENAME_NOREPLACE)
                != 0) {
                if (errno != EINVAL)
                    throw Failure::posix(errno);
                if (::link(nativePath(staged).constData(), nativePath(target).constData()) != 0)
                    throw Failure::posix(errno);
                ::unlink(nativePath(staged).constData());
            }
            published = true;
        } else if (exchange(staged, target) == 0) {
            // The check above and the swap are not one step: an outside save may land
            // in between. The swapped-out file shows what was really replaced; when it
            // is not the version we expected, the outside save goes back in place.
            published = true;
            bool matches = false;
            struct stat st {};
            if (lstatErrno(staged, st) == 0 && S_ISREG(st.st_mode)) {
                try {
                    matches = digest(readDocument(staged)) == request.expected.digestText();
                } catch (...) {
                    matches = false;
                }
            }
            if (!matches) {
                // Undo. An outside save may also land while our bytes sit at the
                // target; what we pull out is then that newer save, which belongs
                // back in place. Each swap puts back what the last one pulled out,
                // until a swap pulls out exactly what the previous one put in.
                QString putIn = digestText;
                QString pulledOut = fileDigest(staged);
                bool settled = false;
                for (int attempt = 0; attempt < 16 && !settled; ++attempt) {
                    if (exchange(staged, target) != 0)
                        break;
                    const QString pulled = fileDigest(staged);
                    settled = pulled == putIn;
                    putIn = pulledOut;
                    pulledOut = pulled;
                }
                if (!settled)
                    throw SaveFailure(std::make_exception_ptr(NoteTakerVaultFailure::renameRecovery(staged)), target,
                                      true);
                published = false;
                throw Failure(Failure::Kind::externalChange);
            }
            ::unlink(nativePath(staged).constData());
        } else {
            if (errno != EINVAL)
                throw Failure::posix(errno);
            // A file system without exchange: the plain replacing rename.
            if (::rename(nativePath(staged).constData(), nativePath(target).constData()) != 0)
                throw Failure::posix(errno);
            published = true;
        }

        if (m_hook)
            m_hook(Stage::published, target);
        synchronizeFileAndFolder(target);
        ::rmdir(nativePath(tempFolder).constData());
        lease2.reset();
        return {request.text, Version::digest(digestText)};
    } catch (const SaveFailure &) {
        throw;
    } catch (...) {
        throw SaveFailure(std::current_exception(), published ? target : staged, published);
    }
}

} // namespace brintovale
