#pragma once
#include "Models/DictationMode.h"
#include "Services/DictationState/PipelineStatus.h"
#include "Services/DictationState/RecoveryRecording.h"

#include <QList>
#include <QString>
#include <optional>

namespace brintovale {

// The part of the application's status object that dictation projections
// read and write. Setters given an equal value notify no observer.
class DictationStatusModel {
public:
    virtual ~DictationStatusModel() = default;

    virtual PipelineStatus currentStatus() const = 0;
    virtual void setCurrentStatus(PipelineStatus) = 0;
    virtual QString currentTaskDescription() const = 0;
    virtual void setCurrentTaskDescription(const QString &) = 0;
    virtual double progress() const = 0;
    virtual void setProgress(double) = 0;
    virtual std::optional<QString> errorMessage() const = 0;
    virtual void setErrorMessage(const std::optional<QString> &) = 0;

    virtual void setLastProcessedFile(const std::optional<QString> &) = 0;
    virtual void setTotalSlices(int) = 0;
    virtual void setCurrentSliceNumber(std::optional<int>) = 0;
    virtual void setCurrentCompletedSlices(int) = 0;
    virtual void setCurrentSliceFile(const std::optional<QString> &) = 0;
    virtual void setIsPipelineStalled(bool) = 0;
    virtual void setPipelineStallMessage(const std::optional<QString> &) = 0;

    virtual QList<RecoveryRecording> recoveryRecordings() const = 0;
    virtual void setRecoveryRecordings(const QList<RecoveryRecording> &) = 0;

    // Inserts the text first in the recent transcriptions and keeps the newest five.
    virtual void addRecentTranscription(const QString &text, DictationMode mode) = 0;
};

} // namespace brintovale
