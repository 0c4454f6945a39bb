#pragma once
#include "Models/TranscriptionModel.h"

#include <QString>
#include <QUuid>
#include <optional>

namespace brintovale {

enum class DiagnosticStatus { pending, loading, transcribing, success, failed, blocked };

// "pending", "loading", "transcribing", "success", "failed", "blocked".
QString statusWord(DiagnosticStatus status);

// One model's entry of a health-check run.
struct DiagnosticResult {
    QUuid id;
    TranscriptionModel model = TranscriptionModel::qwen3ASR06B4Bit;
    DiagnosticStatus status = DiagnosticStatus::pending;
    std::optional<QString> fixtureDescription;
    std::optional<QString> outputText;
    std::optional<double> loadTime;
    std::optional<double> transcriptionTime;
    std::optional<double> audioDuration;
    std::optional<QString> errorMessage;
    bool operator==(const DiagnosticResult &) const = default;
};

// One fixture's record of the dictation smoke checks.
struct DictationSmokeResult {
    QString name;
    bool passed = false;
    QString detail;
    QString outputText;
    bool operator==(const DictationSmokeResult &) const = default;
};

} // namespace brintovale
