#pragma once
#include "Errors/DescribedError.h"

namespace brintovale {

enum class PipelineErrorKind { importedModelsNotReady, cancelled, invalidState, unsupportedImportedFileModel };

// Failures of the file-import pipeline.
// Thrown as an exception; the description is the user-facing text.
class PipelineError : public DescribedError<PipelineErrorKind> {
public:
    static PipelineError importedModelsNotReady(const QString &reason) { return {Kind::importedModelsNotReady, reason}; }
    static PipelineError cancelled() { return {Kind::cancelled, QString()}; }
    static PipelineError invalidState() { return {Kind::invalidState, QString()}; }
    static PipelineError unsupportedImportedFileModel() { return {Kind::unsupportedImportedFileModel, QString()}; }

    // The path or reason carried by the case (empty for cases without one).
    const QString &payload() const { return m_payload; }

private:
    PipelineError(Kind kind, QString payload);
    static QString describe(Kind kind, const QString &payload);
    QString m_payload;
};

} // namespace brintovale
