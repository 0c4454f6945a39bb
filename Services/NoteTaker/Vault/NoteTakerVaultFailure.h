#pragma once
#include <QByteArray>
#include <QString>
#include <exception>

namespace brintovale {

// The failure every vault operation reports. Thrown as an exception; the user-facing
// text is rendered when asked for, so a language switch shows in the next message.
class NoteTakerVaultFailure : public std::exception {
public:
    enum class Kind {
        renameRecovery,
        io,
        unsupportedLayout,
        invalidRoot,
        invalidRelativePath,
        escapedRoot,
        symbolicLink,
        notFound,
        collision,
        invalidOrdinal,
        renameUnavailable,
        pendingTranscription,
        externalChange,
        invalidCalendarMetadata,
    };

    static NoteTakerVaultFailure renameRecovery(const QString &path) { return {Kind::renameRecovery, 0, path}; }
    static NoteTakerVaultFailure io(int errorNumber) { return {Kind::io, errorNumber, {}}; }
    static NoteTakerVaultFailure unsupportedLayout() { return Kind::unsupportedLayout; }
    static NoteTakerVaultFailure invalidRoot() { return Kind::invalidRoot; }
    static NoteTakerVaultFailure invalidRelativePath() { return Kind::invalidRelativePath; }
    static NoteTakerVaultFailure escapedRoot() { return Kind::escapedRoot; }
    static NoteTakerVaultFailure symbolicLink() { return Kind::symbolicLink; }
    // With the name of the required file that is missing, where a folder is there.
    static NoteTakerVaultFailure notFound(const QString &missingFile = {}) { return {Kind::notFound, 0, missingFile}; }
    static NoteTakerVaultFailure collision() { return Kind::collision; }
    static NoteTakerVaultFailure invalidOrdinal() { return Kind::invalidOrdinal; }
    static NoteTakerVaultFailure renameUnavailable() { return Kind::renameUnavailable; }
    static NoteTakerVaultFailure pendingTranscription() { return Kind::pendingTranscription; }
    static NoteTakerVaultFailure externalChange() { return Kind::externalChange; }
    static NoteTakerVaultFailure invalidCalendarMetadata() { return Kind::invalidCalendarMetadata; }

    NoteTakerVaultFailure(Kind kind) : NoteTakerVaultFailure(kind, 0, {}) {}

    Kind kind() const { return m_kind; }
    // The errno of `io` (0 for the other cases).
    int errorNumber() const { return m_errno; }
    // The path of `renameRecovery`, the missing file of `notFound` (empty otherwise).
    const QString &path() const { return m_path; }

    // The user-facing text in the current interface language.
    QString errorDescription() const;
    QString localizedDescription() const { return errorDescription(); }
    const char *what() const noexcept override;

    bool operator==(const NoteTakerVaultFailure &o) const
    {
        return m_kind == o.m_kind && m_errno == o.m_errno && m_path == o.m_path;
    }

    // Throws io(errno) with the errno of the call that just failed.
    [[noreturn]] static void throwErrno();

private:
    NoteTakerVaultFailure(Kind kind, int errorNumber, QString path)
        : m_kind(kind), m_errno(errorNumber), m_path(std::move(path))
    {
    }
    Kind m_kind;
    int m_errno = 0;
    QString m_path;
    mutable QByteArray m_what;
};

} // namespace brintovale
