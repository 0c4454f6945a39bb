#pragma once
#include "Services/LanguageModels/TextPostProcessor.h"
#include "Services/Recognition/UnifiedTranscriptionEngine.h"

#include <QCoroTask>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

namespace brintovale::test {

// A recognition engine over the stand-in speech library and a model folder of
// its own: it answers the transcripts registered for the audio it reads.
struct StandInEngine {
    QString folder;
    std::unique_ptr<UnifiedTranscriptionEngine> engine;
    explicit StandInEngine(bool downloaded = true);
};

// Post-processor ports over the built-in skills, dictate clean-up on, no
// vocabulary or web search, with the given provider settings.
TextPostProcessor::Ports postProcessorPorts(const AIProviderSettings &provider);

// Runs a task to its end and hands back what it threw, if anything.
template <typename T> T runTask(QCoro::Task<T> task)
{
    std::exception_ptr thrown;
    auto guarded = [](QCoro::Task<T> inner, std::exception_ptr *out) -> QCoro::Task<std::optional<T>> {
        try {
            T value = co_await std::move(inner);
            co_return value;
        } catch (...) {
            *out = std::current_exception();
        }
        co_return std::nullopt;
    };
    auto result = QCoro::waitFor(guarded(std::move(task), &thrown));
    if (thrown)
        std::rethrow_exception(thrown);
    return std::move(*result);
}

inline void runTask(QCoro::Task<void> task)
{
    std::exception_ptr thrown;
    auto guarded = [](QCoro::Task<void> inner, std::exception_ptr *out) -> QCoro::Task<void> {
        try {
            co_await std::move(inner);
        } catch (...) {
            *out = std::current_exception();
        }
    };
    QCoro::waitFor(guarded(std::move(task), &thrown));
    if (thrown)
        std::rethrow_exception(thrown);
}

// The text of what a call threw ("<no error>" when it returned).
template <typename F> QString errorText(F &&fn)
{
    try {
        fn();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    }
    return QStringLiteral("<no error>");
}

} // namespace brintovale::test
