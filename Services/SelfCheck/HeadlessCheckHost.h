#pragma once
#include "Models/DictationMode.h"
#include "Models/TranscriptionModel.h"

#include <QCoroTask>
#include <QString>
#include <memory>
#include <optional>

namespace brintovale {

class Pipeline;
class TranscriptStore;

// What the dictation check reads back from the application's status.
struct HeadlessAppStatus {
    enum class Phase { idle, complete, error, other };
    Phase phase = Phase::idle;
    std::optional<QString> errorMessage;
    int recoveryCount = 0;
};

// How the checks reach the running application (the composition root
// implements it); held only for the duration of a step.
class HeadlessCheckHost {
public:
    virtual ~HeadlessCheckHost();

    virtual HeadlessAppStatus appStatus() const = 0;
    // Status idle, progress 0, no error, the task text of a fresh state.
    virtual void resetAppStatus() = 0;
    // One dictation of the file through the session, projected onto the status;
    // returns once it has finished.
    virtual QCoro::Task<> handleDictation(QString url, DictationMode mode,
                                          std::optional<TranscriptionModel> modelOverride) = 0;
    // Builds an import pipeline on the application's state with the given store
    // (none: the store on the output preference) and makes it the application's.
    virtual std::shared_ptr<Pipeline> installPipeline(std::shared_ptr<TranscriptStore> store) = 0;
};

} // namespace brintovale
