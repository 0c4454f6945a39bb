#pragma once
#include <QString>
#include <exception>

namespace brintovale {

// The session's own errors. The source text looks at the file system each time
// it is asked, so it tells what is wrong with the file now.
class DictationSessionError : public std::exception {
public:
    enum class Kind { sourceUnavailable, archiveUnavailable, invalidDuration, emptyTranscript };

    static DictationSessionError sourceUnavailable(QString path) { return {Kind::sourceUnavailable, std::move(path)}; }
    static DictationSessionError archiveUnavailable() { return {Kind::archiveUnavailable, {}}; }
    static DictationSessionError invalidDuration() { return {Kind::invalidDuration, {}}; }
    static DictationSessionError emptyTranscript() { return {Kind::emptyTranscript, {}}; }

    Kind kind() const { return m_kind; }
    const QString &path() const { return m_path; }
    QString localizedDescription() const;
    const char *what() const noexcept override;

private:
    DictationSessionError(Kind kind, QString path) : m_kind(kind), m_path(std::move(path)) {}
    Kind m_kind;
    QString m_path;
    mutable QByteArray m_what;
};

} // namespace brintovale
