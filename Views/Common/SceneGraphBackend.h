#pragma once
#include <QString>

namespace brintovale {

// Where the windows are drawn. OpenGL through a rasteriser that runs on the CPU
// (Mesa's llvmpipe, when there is no GPU or the X server cannot hand one out)
// costs more CPU per frame and some 150 MB more memory than Qt Quick's own
// software renderer, which draws the same pictures and repaints only what changed.
struct SceneGraphChoice {
    bool software = false;
    // OpenGL asked for in the environment where it can only be rasterised on the
    // CPU: llvmpipe then draws on the render thread itself. Its raster threads
    // save nothing on windows this small and cost a hand-off per frame between
    // them, the render thread and the X server (the HUD's CPU while recording).
    bool rasteriseOnRenderThread = false;
    QString reason; // for the log
};

struct GraphicsFacts {
    bool backendChosenByUser = false; // QT_QUICK_BACKEND or QSG_RHI_BACKEND set
    bool rasteriserThreadsChosenByUser = false; // LP_NUM_THREADS set
    bool softwareGLForced = false;    // LIBGL_ALWAYS_SOFTWARE
    bool gpuDeviceNode = false;       // a DRM node under /dev/dri
    bool nvidiaDriver = false;        // the proprietary driver (no DRM-based GLX)
    bool x11 = false;
    bool x11DirectRendering = false;  // the X server offers DRI3 or DRI2
};

// Pure: the choice for the given facts.
SceneGraphChoice chooseSceneGraph(const GraphicsFacts &facts);

// The facts of this process (after the QGuiApplication exists).
GraphicsFacts currentGraphicsFacts();

// Chooses and applies the renderer; before the first window is created.
SceneGraphChoice applySceneGraphChoice();

} // namespace brintovale
