#pragma once
#include <QObject>
#include <QPoint>
#include <QRect>

class QQuickView;

namespace brintovale {

class MenuBarViewModel;

// The tray popover: a frameless popup holding the popover view, placed under the
// tray icon when the tray reports where it is, else near the pointer.
class MenuBarPopover : public QObject {
    Q_OBJECT
public:
    explicit MenuBarPopover(MenuBarViewModel *viewModel, QObject *parent = nullptr);
    ~MenuBarPopover() override;

    void showAt(const QRect &trayGeometry, const QPoint &pointer);
    void close();
    bool isVisible() const;
    QQuickView *view() const { return m_view; }

    // The top-left corner for a popover of `size` by an anchor, kept on `screen`.
    static QPoint placement(const QRect &trayGeometry, const QPoint &pointer, const QSize &size, const QRect &screen);

private:
    QQuickView *m_view = nullptr;
    MenuBarViewModel *m_viewModel = nullptr;
};

} // namespace brintovale
