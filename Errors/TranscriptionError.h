#pragma once
#include <QByteArray>
#include <QString>
#include <exception>
#include <optional>

namespace brintovale {

// Failures of recognition, model download and saving.
// Thrown as an exception; the description is the user-facing text.
class TranscriptionError : public std::exception {
public:
    enum class Kind { engineInitFailed, transcriptionFailed, modelDownloadFailed, saveFailed };

    static TranscriptionError engineInitFailed(const QString &reason) { return {Kind::engineInitFailed, 0, reason}; }
    // sliceIndex counts from 0; the text shows it counted from 1.
    static TranscriptionError transcriptionFailed(int sliceIndex, const QString &reason)
    {
        return {Kind::transcriptionFailed, sliceIndex, reason};
    }
    static TranscriptionError modelDownloadFailed(const QString &reason)
    {
        return {Kind::modelDownloadFailed, 0, reason};
    }
    static TranscriptionError saveFailed(const QString &reason) { return {Kind::saveFailed, 0, reason}; }

    Kind kind() const { return m_kind; }
    int sliceIndex() const { return m_sliceIndex; }
    const QString &reason() const { return m_reason; }

    std::optional<QString> errorDescription() const { return localizedDescription(); }
    QString localizedDescription() const;
    const char *what() const noexcept override;

private:
    TranscriptionError(Kind kind, int sliceIndex, QString reason);
    Kind m_kind;
    int m_sliceIndex;
    QString m_reason;
    QByteArray m_what;
};

} // namespace brintovale
