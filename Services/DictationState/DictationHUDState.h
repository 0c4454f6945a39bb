#pragma once
#include <QString>

namespace brintovale {

// A state of the recording HUD as the dictation projections present it.
struct DictationHUDState {
    enum class Kind { recording, transcribing, cancelled, emptyResult, error, success };
    Kind kind = Kind::transcribing;
    QString text;  // error message, or success label
    int count = 0; // success: user-perceived characters of the delivered text

    static DictationHUDState transcribing() { return {Kind::transcribing, {}, 0}; }
    static DictationHUDState cancelled() { return {Kind::cancelled, {}, 0}; }
    static DictationHUDState emptyResult() { return {Kind::emptyResult, {}, 0}; }
    static DictationHUDState error(QString message) { return {Kind::error, std::move(message), 0}; }
    static DictationHUDState success(QString label, int count) { return {Kind::success, std::move(label), count}; }
    friend bool operator==(const DictationHUDState &, const DictationHUDState &) = default;
};

// The recording HUD: sets its processing flag, then presents the state.
class DictationHUDPresenting {
public:
    virtual ~DictationHUDPresenting() = default;
    virtual void present(const DictationHUDState &state, bool processingSessionActive) = 0;
};

} // namespace brintovale
