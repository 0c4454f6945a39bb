#pragma once
#include "Errors/DescribedError.h"

namespace brintovale {

enum class AudioErrorKind { copyFailed, invalidFormat, slicingFailed, sourceCleanupFailed };

// Failures while copying, checking or slicing audio files.
// Thrown as an exception; the description is the user-facing text.
class AudioError : public DescribedError<AudioErrorKind> {
public:
    static AudioError copyFailed(const QString &reason) { return {Kind::copyFailed, reason}; }
    static AudioError invalidFormat(const QString &path) { return {Kind::invalidFormat, path}; }
    static AudioError slicingFailed(const QString &reason) { return {Kind::slicingFailed, reason}; }
    static AudioError sourceCleanupFailed(const QString &reason) { return {Kind::sourceCleanupFailed, reason}; }

    // The path or reason carried by the case (empty for cases without one).
    const QString &payload() const { return m_payload; }

private:
    AudioError(Kind kind, QString payload);
    static QString describe(Kind kind, const QString &payload);
    QString m_payload;
};

} // namespace brintovale
