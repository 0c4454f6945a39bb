#pragma once
#include <QObject>
#include <QPointer>
#include <functional>

class QQuickView;
class QWindow;

class QQmlEngine;

namespace brintovale {

class AuthSheet;
class AuthSheetForm;

// Shows the sign-in sheet as a modal 460 by 560 window while the controller's
// isPresented is true, and clears the flag whenever the window goes away.
class AuthSheetPresenter : public QObject {
    Q_OBJECT
public:
    AuthSheetPresenter(AuthSheet &sheet, std::function<QWindow *()> transientParent, QObject *parent = nullptr);
    ~AuthSheetPresenter() override;

    QQuickView *view() const { return m_view; }
    AuthSheetForm *form() const { return m_form; }
    static void registerTypes();
    // The sheet's engine: the types above and the shared window environment.
    static void prepareEngine(QQmlEngine &engine);

private:
    void sync();
    void ensureView();

    QPointer<AuthSheet> m_sheet;
    std::function<QWindow *()> m_parent;
    AuthSheetForm *m_form = nullptr;
    QQuickView *m_view = nullptr;
};

} // namespace brintovale
