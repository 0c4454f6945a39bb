#pragma once

namespace brintovale {

// The timed steps of a handheld-recorder start, for the device's link diagnostics.
enum class DravikPreparationPhase {
    buttonHandler,
    permissionTask,
    modelPreparation,
    sessionStartup,
    archive,
    context,
    mute,
    captureStart,
    shortcutHUD,
};

} // namespace brintovale
