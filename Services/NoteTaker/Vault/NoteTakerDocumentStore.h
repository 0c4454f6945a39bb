#pragma once
#include "Services/NoteTaker/Vault/MeetingAudioFileIdentity.h"
#include "Services/NoteTaker/Vault/NoteTakerCommitAuthority.h"

#include <QByteArray>
#include <QFuture>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace brintovale {

class SerialExecutor;

// Reads and replaces the text files of a meeting folder: a write never leaves a
// half-written target, never overwrites a change somebody else made (compare and
// swap on the file's SHA-256), and never lands for a retired piece of work.
class NoteTakerDocumentStore {
public:
    class Version {
    public:
        Version() = default; // missing
        static Version missing() { return Version(); }
        static Version digest(QString hex) { return Version(std::move(hex)); }
        bool isMissing() const { return !m_digest.has_value(); }
        QString digestText() const { return m_digest.value_or(QString()); }
        bool operator==(const Version &) const = default;

        QJsonObject toJson() const;
        static Version fromJson(const QJsonObject &o); // throws NoteTakerDecodingError

    private:
        explicit Version(QString d) : m_digest(std::move(d)) {}
        std::optional<QString> m_digest;
    };

    struct Snapshot {
        QString text;
        Version version;
    };

    enum class Stage { staged, willPublish, published };

    class Failure : public std::exception {
    public:
        enum class Kind { posix, invalidURL, invalidUTF8, notRegularFile, staleRevision, revisionReused, externalChange };
        Failure(Kind kind, int errorNumber = 0) : m_kind(kind), m_errno(errorNumber) {}
        static Failure posix(int errorNumber) { return {Kind::posix, errorNumber}; }
        Kind kind() const { return m_kind; }
        int errorNumber() const { return m_errno; }
        const char *what() const noexcept override;
        bool operator==(const Failure &o) const { return m_kind == o.m_kind && m_errno == o.m_errno; }

    private:
        Kind m_kind;
        int m_errno;
    };

    // A save that failed after its temporary folder was created.
    class SaveFailure : public std::exception {
    public:
        SaveFailure(std::exception_ptr underlying, QString recoveryURL, bool published)
            : underlying(std::move(underlying)), recoveryURL(std::move(recoveryURL)), published(published)
        {
        }
        std::exception_ptr underlying;
        QString recoveryURL; // the staged file, or the target once published
        bool published = false;
        const char *what() const noexcept override;
        // Whether the underlying error is of type E.
        template <typename E> const E *underlyingAs() const
        {
            try {
                std::rethrow_exception(underlying);
            } catch (const E &e) {
                return &e;
            } catch (...) {
            }
            return nullptr;
        }

    private:
        mutable QByteArray m_what;
    };

    struct SourceArtifact {
        QString url;
        QString digest;
    };

    struct SaveRequest {
        QString text;
        QString url;
        quint64 revision = 0;
        Version expected = Version::missing();
        std::shared_ptr<NoteTakerCommitAuthority> authority;
        std::optional<MeetingAudioFileIdentity> trustedIdentity;
        std::optional<SourceArtifact> sourceArtifact;
        QList<std::pair<QString, Version>> sourceVersions;
    };

    using FaultHook = std::function<void(Stage, const QString &)>;
    using ReadFaultHook = std::function<void(const QString &)>;

    explicit NoteTakerDocumentStore(FaultHook faultHook = {}, ReadFaultHook readFaultHook = {});
    ~NoteTakerDocumentStore();
    NoteTakerDocumentStore(const NoteTakerDocumentStore &) = delete;
    NoteTakerDocumentStore &operator=(const NoteTakerDocumentStore &) = delete;

    quint64 allocateRevision();

    // Run on the store's own worker, one operation at a time (co_await the future).
    QFuture<Snapshot> load(const QString &url);
    QFuture<Snapshot> save(SaveRequest request);

    // The same operations, run on the calling thread (still one at a time).
    Snapshot loadNow(const QString &url);
    Snapshot saveNow(const SaveRequest &request);

    static QString digest(const QByteArray &bytes);
    // Documents are read with this limit, link-refusing (F1 of the house notes).
    static constexpr qint64 readLimit = 8000000;

private:
    struct Revision {
        quint64 revision;
        QString digest;
    };
    Snapshot replace(const SaveRequest &request, const QByteArray &bytes, const QString &digestText);
    void validateParents(const SaveRequest &request);
    void check(const QString &url, const Version &expected);

    FaultHook m_hook;
    ReadFaultHook m_readHook;
    std::mutex m_actor;
    quint64 m_allocatedRevision = 0;
    QHash<QString, Revision> m_revisions;
    std::unique_ptr<SerialExecutor> m_executor;
};

} // namespace brintovale
