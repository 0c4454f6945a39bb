#pragma once
#include <QString>

namespace brintovale {

// What the recording HUD shows. Four cases carry a payload: the live text of the
// two streaming cases, the message of `error`, and the caption and delivered
// character count of `success`.
class HUDState {
public:
    enum class Kind {
        streaming,
        streamingFallback,
        error,
        success,
        preparingRecording,
        recording,
        transcribing,
        thinking,
        cancelled,
        emptyResult
    };

    // How a success looks: inserted, only copied, or delivered after a failed step.
    enum class Tone { pasted, copied, fellBack };

    HUDState() = default;
    static HUDState streaming(QString text) { return {Kind::streaming, std::move(text), 0}; }
    static HUDState streamingFallback(QString text) { return {Kind::streamingFallback, std::move(text), 0}; }
    static HUDState error(QString message) { return {Kind::error, std::move(message), 0}; }
    static HUDState success(QString caption, int count, Tone tone = Tone::pasted)
    {
        HUDState s{Kind::success, std::move(caption), count};
        s.m_tone = tone;
        return s;
    }
    static HUDState preparingRecording() { return {Kind::preparingRecording, {}, 0}; }
    static HUDState recording() { return {Kind::recording, {}, 0}; }
    // With a hint: still processing, but an outside service keeps it waiting.
    static HUDState transcribing(QString hint = {}) { return {Kind::transcribing, std::move(hint), 0}; }
    static HUDState thinking() { return {Kind::thinking, {}, 0}; }
    static HUDState cancelled() { return {Kind::cancelled, {}, 0}; }
    static HUDState emptyResult() { return {Kind::emptyResult, {}, 0}; }

    Kind kind() const { return m_kind; }
    // Live text, error message, success caption or the processing hint; empty otherwise.
    const QString &text() const { return m_text; }
    int count() const { return m_count; }
    Tone tone() const { return m_tone; }

    // The case name: a new identity is a new phase, the same identity a new payload.
    QString contentIdentity() const;
    // For log lines, e.g. success("已粘贴", 12).
    QString description() const;

    bool isLive() const { return m_kind == Kind::streaming || m_kind == Kind::streamingFallback || m_kind == Kind::recording; }
    bool isProcessing() const { return m_kind == Kind::transcribing || m_kind == Kind::thinking; }
    bool isFinished() const
    {
        return m_kind == Kind::error || m_kind == Kind::success || m_kind == Kind::cancelled || m_kind == Kind::emptyResult;
    }
    bool isStreaming() const { return m_kind == Kind::streaming || m_kind == Kind::streamingFallback; }

    friend bool operator==(const HUDState &, const HUDState &) = default;

private:
    HUDState(Kind kind, QString text, int count) : m_kind(kind), m_text(std::move(text)), m_count(count) {}
    Kind m_kind = Kind::recording;
    QString m_text;
    int m_count = 0;
    Tone m_tone = Tone::pasted;
};

} // namespace brintovale
