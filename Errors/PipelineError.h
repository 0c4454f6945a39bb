#pragma once
#include <QByteArray>
#include <QString>
#include <exception>
#include <optional>

namespace brintovale {

// Failures of the file-import pipeline.
// Thrown as an exception; the description is the user-facing text.
class PipelineError : public std::exception {
public:
    enum class Kind { importedModelsNotReady, cancelled, invalidState, unsupportedImportedFileModel };

    static PipelineError importedModelsNotReady(const QString &reason) { return PipelineError(Kind::importedModelsNotReady, reason); }
    static PipelineError cancelled() { return PipelineError(Kind::cancelled, QString()); }
    static PipelineError invalidState() { return PipelineError(Kind::invalidState, QString()); }
    static PipelineError unsupportedImportedFileModel() { return PipelineError(Kind::unsupportedImportedFileModel, QString()); }

    Kind kind() const { return m_kind; }
    // The path or reason carried by the case (empty for cases without one).
    const QString &payload() const { return m_payload; }

    std::optional<QString> errorDescription() const { return localizedDescription(); }
    QString localizedDescription() const;
    const char *what() const noexcept override;

private:
    PipelineError(Kind kind, QString payload);
    Kind m_kind;
    QString m_payload;
    QByteArray m_what;
};

} // namespace brintovale
