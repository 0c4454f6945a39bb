#pragma once
#include "Services/DictationState/DictationResult.h"

#include <variant>

namespace brintovale {

// The progress reports of a run. Not comparable: consumers branch on the case.
struct DictationEvent {
    struct Archived { std::optional<QUuid> recordID; };
    struct Transcribed { QString text; };
    struct Processed { QString text; };
    struct AgentOutput { QString text; };
    struct Delivered { DictationDeliveryOutcome outcome = DictationDeliveryOutcome::confirmedDelivery; };
    struct Recovery { DictationRecovery recovery; };
    struct Progress { double fraction = 0; };
    struct Terminal { DictationResult result; };
    struct Delivering {};
    // An outside service (the language model) has kept the run waiting; the text says so.
    struct Waiting { QString text; };

    std::variant<Archived, Transcribed, Processed, AgentOutput, Delivered, Recovery, Progress, Terminal, Delivering,
                 Waiting>
        value;

    static DictationEvent archived(std::optional<QUuid> id) { return {Archived{id}}; }
    static DictationEvent transcribed(QString t) { return {Transcribed{std::move(t)}}; }
    static DictationEvent processed(QString t) { return {Processed{std::move(t)}}; }
    static DictationEvent agentOutput(QString t) { return {AgentOutput{std::move(t)}}; }
    static DictationEvent delivered(DictationDeliveryOutcome o) { return {Delivered{o}}; }
    static DictationEvent recovery(DictationRecovery r) { return {Recovery{std::move(r)}}; }
    static DictationEvent progress(double f) { return {Progress{f}}; }
    static DictationEvent terminal(DictationResult r) { return {Terminal{std::move(r)}}; }
    static DictationEvent delivering() { return {Delivering{}}; }
    static DictationEvent waiting(QString t) { return {Waiting{std::move(t)}}; }

    template <typename T> const T *as() const { return std::get_if<T>(&value); }
    bool isTerminal() const { return as<Terminal>() != nullptr; }
};

} // namespace brintovale
