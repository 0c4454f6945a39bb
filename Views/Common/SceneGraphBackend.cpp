/*
 * Decides whether Qt Quick draws with its software renderer or through the GPU, and applies that
 * to the process. The facts are gathered from the environment, the file system and the X server, a
 * pure function turns them into a choice, and the last step sets the graphics API or an
 * environment variable. Keeping the decision free of system calls lets it run on made-up facts.
 */
#include "Views/Common/SceneGraphBackend.h"

#include "Platform/Workspace/QtX11Connection.h"

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QSGRendererInterface>

#include <X11/Xlib.h>
// Xlib's macros would turn Qt's own names into keywords in the sources a unity
// batch compiles after this one; nothing below needs them.
#undef Bool
#undef None
#undef Status
#undef Unsorted
#undef CursorShape
#undef KeyPress
#undef KeyRelease
#undef FocusIn
#undef FocusOut
#undef FontChange
#undef Expose
#undef Always
#undef Success

namespace brintovale {

namespace {
SceneGraphChoice ownChoice(const GraphicsFacts &facts)
{
    // The order of the tests matters: forced software GL wins even when the NVIDIA driver is
    // present.
    if (facts.softwareGLForced)
        return {true, false, QStringLiteral("OpenGL forced to software")};
    // Tested before the device node and direct rendering, since this driver can draw on the GPU
    // without either.
    if (facts.nvidiaDriver)
        return {false, false, QStringLiteral("GPU (NVIDIA driver)")};
    if (!facts.gpuDeviceNode)
        return {true, false, QStringLiteral("no GPU device")};
    // The direct rendering fact is false off X11, so it counts only together with x11.
    if (facts.x11 && !facts.x11DirectRendering)
        return {true, false, QStringLiteral("the X server offers no direct rendering")};
    return {false, false, QStringLiteral("GPU")};
}
} // namespace

SceneGraphChoice chooseSceneGraph(const GraphicsFacts &facts)
{
    if (!facts.backendChosenByUser)
        return ownChoice(facts);
    SceneGraphChoice choice{false, false, QStringLiteral("chosen in the environment")};
    // Where we would have drawn in software, OpenGL can only mean the CPU rasteriser.
    if (ownChoice(facts).software && !facts.rasteriserThreadsChosenByUser) {
        // For example, QSG_RHI_BACKEND set on a machine with no GPU node keeps software false and
        // sets this flag instead.
        choice.rasteriseOnRenderThread = true;
        choice.reason += QStringLiteral(", rasterised on the render thread");
    }
    return choice;
}

namespace {
bool hasDrmNode()
{
    // Device nodes are not regular files, so QDir::System is needed for them to be listed.
    const QStringList nodes = QDir(QStringLiteral("/dev/dri")).entryList({QStringLiteral("renderD*"), QStringLiteral("card*")},
                                                                       QDir::System | QDir::Files);
    return !nodes.isEmpty();
}

bool x11OffersDirectRendering()
{
    Display *display = qtX11Display();
    // With no display to ask, the answer is yes, so a missing connection does not by itself force
    // software drawing.
    if (!display)
        return true;
    int opcode = 0, event = 0, error = 0;
    return XQueryExtension(display, "DRI3", &opcode, &event, &error)
        || XQueryExtension(display, "DRI2", &opcode, &event, &error);
}
} // namespace

GraphicsFacts currentGraphicsFacts()
{
    GraphicsFacts f;
    f.backendChosenByUser = !qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND") || !qEnvironmentVariableIsEmpty("QSG_RHI_BACKEND");
    // Even an empty value counts as chosen here, while the two backend variables above must be
    // non-empty.
    f.rasteriserThreadsChosenByUser = qEnvironmentVariableIsSet("LP_NUM_THREADS");
    f.softwareGLForced = qEnvironmentVariableIntValue("LIBGL_ALWAYS_SOFTWARE") != 0;
    f.gpuDeviceNode = hasDrmNode();
    f.nvidiaDriver = QFileInfo::exists(QStringLiteral("/proc/driver/nvidia/version"));
    f.x11 = QGuiApplication::platformName() == QLatin1String("xcb");
    f.x11DirectRendering = f.x11 && x11OffersDirectRendering();
    return f;
}

SceneGraphChoice applySceneGraphChoice()
{
    const SceneGraphChoice choice = chooseSceneGraph(currentGraphicsFacts());
    if (choice.software)
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    else if (choice.rasteriseOnRenderThread)
        qputenv("LP_NUM_THREADS", "0"); // read by Mesa when the first context is made
    return choice;
}

} // namespace brintovale
