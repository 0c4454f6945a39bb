#pragma once
#include "Errors/DescribedError.h"

namespace brintovale {

enum class TranscriptionErrorKind { engineInitFailed, transcriptionFailed, modelDownloadFailed, saveFailed };

// Failures of recognition, model download and saving.
// Thrown as an exception; the description is the user-facing text.
class TranscriptionError : public DescribedError<TranscriptionErrorKind> {
public:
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
    // No recognition model is installed: nothing failed to download, the user has to fetch
    // it. Of kind modelDownloadFailed (callers handle both alike); its text says so.
    static TranscriptionError modelNotInstalled(const QString &modelName);

    int sliceIndex() const { return m_sliceIndex; }
    const QString &reason() const { return m_reason; }

private:
    TranscriptionError(Kind kind, int sliceIndex, QString reason);
    TranscriptionError(Kind kind, QString reason, const QString &description);
    static QString describe(Kind kind, int sliceIndex, const QString &reason);
    int m_sliceIndex;
    QString m_reason;
};

} // namespace brintovale
