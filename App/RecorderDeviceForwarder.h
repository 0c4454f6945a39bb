#pragma once
#include <memory>

namespace brintovale {

class DravikRecorderDevice;
struct RecorderDeviceSlot;

// The handheld recorder for the audio recorder, which exists before the device
// slot is wired: every call reads the slot's device at that moment.
std::shared_ptr<DravikRecorderDevice> makeRecorderDeviceForwarder(const RecorderDeviceSlot *slot);

} // namespace brintovale
