#pragma once
#include "Services/ModelStore/ManagedModelPaths.h"

#include <functional>
#include <memory>
#include <mutex>

namespace brintovale {

// The one channel by which a stage announces an event to a stage it does not hold.
struct ModelStageEventRelay {
    std::function<void(bool)> gemmaInstalledPublished;
};

// What the stages of one store share; copies refer to the same lock and relay.
struct ModelStageContext {
    ManagedModelRoots roots;
    std::shared_ptr<std::mutex> mutationLock = std::make_shared<std::mutex>();
    std::shared_ptr<ModelStageEventRelay> relay = std::make_shared<ModelStageEventRelay>();
    // Publishes the hub endpoint order to the download engine (the preferences' rule).
    std::function<void()> applyModelDownloadEnvironment;
    // Reads a ready-looking recognition copy's weights as the loader will (their headers
    // only); throws when they cannot be. Empty: the files' presence is all that counts.
    std::function<void(const QString &folder)> verifyCopy;
};

} // namespace brintovale
