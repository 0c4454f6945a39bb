#pragma once
#include "Services/Capture/DravikPreparationPhase.h"
#include <QString>
#include <QUuid>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace brintovale {

class DravikCapturing;

// The handheld recorder as a start from it needs it: connection, the bookkeeping
// that follows one start request through its preparation, phase timing and the
// capture session. Main thread only; the device model implements it.
class DravikRecorderDevice {
public:
    using Stamp = std::optional<quint64>;
    using SamplesHandler = std::function<void(const std::vector<float> &samples)>;

    virtual ~DravikRecorderDevice() = default;
    virtual bool isConnected() const = 0;
    // Each acts only for the request the device is preparing (prepareToRecord only while connected).
    virtual void prepareToRecord(const QUuid &requestID) = 0;
    virtual void preparationCancelled(const QUuid &requestID) = 0;
    virtual void preparationFailed(const QString &message, const QUuid &requestID) = 0;
    virtual void captureAdopted(const QUuid &requestID) = 0;
    virtual Stamp beginPreparationPhase(DravikPreparationPhase phase) = 0;
    virtual void endPreparationPhase(Stamp stamp) = 0;
    // A session writing the recording to `url` with the next run identifier and the
    // current link protocol; it calls `samples` on the main thread.
    virtual std::shared_ptr<DravikCapturing> makeCaptureSession(const QString &url, SamplesHandler samples) = 0;
};

} // namespace brintovale
