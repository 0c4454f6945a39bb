#pragma once
#include <QObject>
#include <QPointer>
#include <QRect>
#include <functional>

class QQmlEngine;
class QQuickItem;
class QQuickWindow;
class QTimer;

namespace brintovale {

class MainWindowViewModel;
class SettingsWindowPlacement;

// The one main window: a native-decorated window of 1080 × 760 (at least 900 ×
// 680) titled "Brintovale", whose content is the main window view. Created on
// first use and reused; present() shows it, raises it and places it. Closed for a
// few seconds, it gives back its scene: the QML items, the pages and their view
// models, the QML engine that made them and the native window itself (its buffers
// and scene graph) go, and the next presentation builds them again where the
// window was. What attaches to the window does so through eachWindow().
class MainWindow : public QObject {
    Q_OBJECT
public:
    explicit MainWindow(MainWindowViewModel *viewModel, QObject *parent = nullptr);
    ~MainWindow() override;

    // Shows and activates the window; the first presentation centres it, a later
    // one only pulls it back inside its screen.
    void present();
    // The window shown now; null while its scene is released.
    QQuickWindow *view() const { return m_view; }
    QQuickItem *root() const;
    // The engine of the content shown now, if any.
    QQmlEngine *engine() const;
    MainWindowViewModel *viewModel() const { return m_viewModel; }
    bool isVisible() const;
    // Calls attach for the window there is now, if any, and for each one made after a
    // release, while context lives.
    void eachWindow(QObject *context, std::function<void(QQuickWindow &)> attach);
    // How long the window stays closed before its scene goes.
    static constexpr int kReleaseAfterMs = 5000;
    // Lets go of the scene now if the window is closed; true when it did.
    bool releaseContent();
    bool hasContent() const;

Q_SIGNALS:
    // Its first frame is on screen: the first interface is ready.
    void firstFrameDrawn();
    // The closed window let go of its scene.
    void contentReleased();
    // Shown again before its scene went: the scene stays.
    void releaseCalledOff();
    // A new engine for the content (on the first showing and after each release).
    void engineCreated(QQmlEngine *engine);
    // A new native window (on the first use and after each release).
    void windowCreated(QQuickWindow *window);
    // The window was shown or hidden (whichever window it is now).
    void visibleChanged(bool visible);

private:
    void createWindow();
    // Deletes the hidden window, keeping where it was; false while a shown window
    // stands on it (a sheet or dialog whose parent it is).
    bool destroyWindow();
    void loadContent();
    void fitContent();
    void destroyContent();

    QQuickWindow *m_view = nullptr;
    QPointer<QQmlEngine> m_engine;
    QPointer<QQuickItem> m_root;
    QTimer *m_releaseTimer = nullptr;
    MainWindowViewModel *m_viewModel = nullptr;
    SettingsWindowPlacement *m_placement = nullptr;
    // Where the window was when it went, for the next one.
    QRect m_geometry;
    Qt::WindowStates m_windowStates;
    bool m_presented = false;
    bool m_drawn = false;
};

} // namespace brintovale
