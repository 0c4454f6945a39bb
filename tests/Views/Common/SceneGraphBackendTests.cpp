#include <gtest/gtest.h>

#include "Views/Common/SceneGraphBackend.h"

using namespace brintovale;

// OpenGL is kept only where a GPU draws it; a renderer picked in the environment wins.
TEST(SceneGraphBackend, SoftwareOnlyWhereOpenGLWouldRasteriseOnTheCPU)
{
    struct Case {
        const char *name;
        GraphicsFacts facts;
        bool software;
        bool onRenderThread = false;
    };
    GraphicsFacts gpuX11;
    gpuX11.gpuDeviceNode = true;
    gpuX11.x11 = true;
    gpuX11.x11DirectRendering = true;
    GraphicsFacts gpuWayland;
    gpuWayland.gpuDeviceNode = true;
    auto with = [](GraphicsFacts f, auto change) {
        change(f);
        return f;
    };
    const Case cases[] = {
        {"GPU on X11", gpuX11, false},
        {"GPU on Wayland", gpuWayland, false},
        {"no GPU device", with(gpuX11, [](GraphicsFacts &f) { f.gpuDeviceNode = false; }), true},
        {"no GPU device on Wayland", GraphicsFacts{}, true},
        {"X server without DRI (Xvfb, remote X)", with(gpuX11, [](GraphicsFacts &f) { f.x11DirectRendering = false; }), true},
        {"NVIDIA's GLX needs no DRI", with(gpuX11, [](GraphicsFacts &f) {
             f.x11DirectRendering = false;
             f.gpuDeviceNode = false;
             f.nvidiaDriver = true;
         }), false},
        {"LIBGL_ALWAYS_SOFTWARE", with(gpuX11, [](GraphicsFacts &f) { f.softwareGLForced = true; }), true},
        // OpenGL asked for without a GPU: llvmpipe, drawn on the render thread
        // unless the user set its threads too.
        {"renderer chosen by the user", with(GraphicsFacts{}, [](GraphicsFacts &f) { f.backendChosenByUser = true; }), false, true},
        {"user's choice over forced software GL", with(gpuX11, [](GraphicsFacts &f) {
             f.backendChosenByUser = true;
             f.softwareGLForced = true;
         }), false, true},
        {"user's choice on Xvfb", with(gpuX11, [](GraphicsFacts &f) {
             f.backendChosenByUser = true;
             f.x11DirectRendering = false;
         }), false, true},
        {"user's choice and rasteriser threads", with(GraphicsFacts{}, [](GraphicsFacts &f) {
             f.backendChosenByUser = true;
             f.rasteriserThreadsChosenByUser = true;
         }), false, false},
        {"user's choice with a GPU", with(gpuX11, [](GraphicsFacts &f) { f.backendChosenByUser = true; }), false, false},
        {"our software choice leaves the rasteriser alone", GraphicsFacts{}, true, false},
    };
    for (const Case &c : cases) {
        const SceneGraphChoice choice = chooseSceneGraph(c.facts);
        EXPECT_EQ(choice.software, c.software) << c.name;
        EXPECT_EQ(choice.rasteriseOnRenderThread, c.onRenderThread) << c.name;
        EXPECT_FALSE(choice.reason.isEmpty()) << c.name;
    }
}
