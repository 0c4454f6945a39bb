#pragma once
#include <QByteArray>
#include <QString>
#include <exception>
#include <optional>

namespace brintovale {

// Failures while copying, checking or slicing audio files.
// Thrown as an exception; the description is the user-facing text.
class AudioError : public std::exception {
public:
    enum class Kind { copyFailed, invalidFormat, slicingFailed, sourceCleanupFailed };

    static AudioError copyFailed(const QString &reason) { return AudioError(Kind::copyFailed, reason); }
    static AudioError invalidFormat(const QString &path) { return AudioError(Kind::invalidFormat, path); }
    static AudioError slicingFailed(const QString &reason) { return AudioError(Kind::slicingFailed, reason); }
    static AudioError sourceCleanupFailed(const QString &reason) { return AudioError(Kind::sourceCleanupFailed, reason); }

    Kind kind() const { return m_kind; }
    // The path or reason carried by the case (empty for cases without one).
    const QString &payload() const { return m_payload; }

    std::optional<QString> errorDescription() const { return localizedDescription(); }
    QString localizedDescription() const;
    const char *what() const noexcept override;

private:
    AudioError(Kind kind, QString payload);
    Kind m_kind;
    QString m_payload;
    QByteArray m_what;
};

} // namespace brintovale
