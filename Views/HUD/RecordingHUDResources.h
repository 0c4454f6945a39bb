#pragma once

namespace brintovale {

// The HUD's QML resources, its English texts, and the desktop's motion setting.
namespace RecordingHUDResources {
// Idempotent: loads the resources ("qrc:/Brintovale/HUD/...") and the English table.
void registerTypes();
// The desktop's "reduce animations" wish: GNOME's enable-animations set to false.
// False where the desktop has no such setting.
bool systemReducesMotion();
} // namespace RecordingHUDResources

} // namespace brintovale
