#pragma once
#include "Services/DictationState/DictationHUDState.h"
#include "Services/DictationState/DictationStatusModel.h"

#include <QStringList>
#include <vector>

namespace brintovale {

// writes counts only the status, description, progress and error setters; the remaining setters
// leave it unchanged.
class FakeStatus : public DictationStatusModel {
public:
    PipelineStatus status = PipelineStatus::idle;
    QString description = QStringLiteral("等待设备连接...");
    double prog = 0;
    std::optional<QString> error;
    std::optional<QString> lastProcessed;
    QList<RecoveryRecording> rows;
    QStringList recents;
    int writes = 0;

    PipelineStatus currentStatus() const override { return status; }
    // The comma assigns first and counts second, so setting the value already held still counts as
    // a write.
    void setCurrentStatus(PipelineStatus s) override { status = s, ++writes; }
    QString currentTaskDescription() const override { return description; }
    void setCurrentTaskDescription(const QString &d) override { description = d, ++writes; }
    double progress() const override { return prog; }
    void setProgress(double p) override { prog = p, ++writes; }
    std::optional<QString> errorMessage() const override { return error; }
    void setErrorMessage(const std::optional<QString> &e) override { error = e, ++writes; }
    void setLastProcessedFile(const std::optional<QString> &f) override { lastProcessed = f; }
    // The slice and stall setters drop their values, so a test on this fake cannot observe them.
    void setTotalSlices(int) override {}
    void setCurrentSliceNumber(std::optional<int>) override {}
    void setCurrentCompletedSlices(int) override {}
    void setCurrentSliceFile(const std::optional<QString> &) override {}
    void setIsPipelineStalled(bool) override {}
    void setPipelineStallMessage(const std::optional<QString> &) override {}
    QList<RecoveryRecording> recoveryRecordings() const override { return rows; }
    void setRecoveryRecordings(const QList<RecoveryRecording> &r) override { rows = r; }
    void addRecentTranscription(const QString &text, DictationMode) override { recents.prepend(text); }
};

class FakeHUD : public DictationHUDPresenting {
public:
    // In call order, so back() is the latest state shown; second is the processing flag.
    std::vector<std::pair<DictationHUDState, bool>> shown;
    void present(const DictationHUDState &s, bool processing) override { shown.emplace_back(s, processing); }
};

} // namespace brintovale
