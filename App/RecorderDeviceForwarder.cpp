/*
 * Passes recorder-device calls through to whatever device the slot holds, looked up anew on each
 * call and never cached, so a device set or replaced later is picked up without rebuilding the
 * forwarder. While the slot is empty, notifications are dropped and calls with a result answer
 * false, no stamp or a null session.
 */
#include "App/RecorderDeviceForwarder.h"

#include "App/LaterServices.h"
#include "Services/Capture/DravikCapturing.h"
#include "Services/Capture/DravikRecorderDevice.h"

namespace brintovale {

namespace {

class Forwarder : public DravikRecorderDevice {
public:
    explicit Forwarder(const RecorderDeviceSlot *slot) : m_slot(slot) {}
    bool isConnected() const override { return device() && device()->isConnected(); }
    void prepareToRecord(const QUuid &id) override
    {
        if (auto d = device()) d->prepareToRecord(id);
    }
    void preparationCancelled(const QUuid &id) override
    {
        if (auto d = device()) d->preparationCancelled(id);
    }
    void preparationFailed(const QString &message, const QUuid &id) override
    {
        if (auto d = device()) d->preparationFailed(message, id);
    }
    void captureAdopted(const QUuid &id) override
    {
        if (auto d = device()) d->captureAdopted(id);
    }
    Stamp beginPreparationPhase(DravikPreparationPhase phase) override
    {
        auto d = device();
        return d ? d->beginPreparationPhase(phase) : std::nullopt;
    }
    void endPreparationPhase(Stamp stamp) override
    {
        if (auto d = device()) d->endPreparationPhase(stamp);
    }
    std::shared_ptr<DravikCapturing> makeCaptureSession(const QString &url, SamplesHandler samples) override
    {
        auto d = device();
        // The sample handler is moved only when there is a device to take it; callers must expect
        // a null session.
        return d ? d->makeCaptureSession(url, std::move(samples)) : nullptr;
    }

private:
    DravikRecorderDevice *device() const { return m_slot->device.get(); }
    // Not owned: the slot must outlive every holder of the shared forwarder.
    const RecorderDeviceSlot *m_slot;
};

} // namespace

std::shared_ptr<DravikRecorderDevice> makeRecorderDeviceForwarder(const RecorderDeviceSlot *slot)
{
    return std::make_shared<Forwarder>(slot);
}

} // namespace brintovale
