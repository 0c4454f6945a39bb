#pragma once
#include "Errors/DescribedError.h"

namespace brintovale {

// The runtime's own refusals; the text is rendered in the interface language when the
// error is made.
enum class NoteTakerRuntimeFailureKind { unavailable, readOnly, existingTranscriptionMaterial };

class NoteTakerRuntimeFailure : public DescribedError<NoteTakerRuntimeFailureKind> {
public:
    explicit NoteTakerRuntimeFailure(NoteTakerRuntimeFailureKind kind);
    static QString message(NoteTakerRuntimeFailureKind kind);
    static NoteTakerRuntimeFailure unavailable() { return NoteTakerRuntimeFailure(Kind::unavailable); }
    static NoteTakerRuntimeFailure readOnly() { return NoteTakerRuntimeFailure(Kind::readOnly); }
    static NoteTakerRuntimeFailure existingTranscriptionMaterial()
    {
        return NoteTakerRuntimeFailure(Kind::existingTranscriptionMaterial);
    }
};

} // namespace brintovale
