#pragma once
#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QScreen>
#include <QWindow>
#include <functional>


namespace brintovale {

// Where the main window sits: centred when first presented, pulled back inside
// its screen when presented again, and centred on the screen where onboarding
// ended once its sheet has gone. One per main window; main thread.
class SettingsWindowPlacement : public QObject {
    Q_OBJECT
public:
    explicit SettingsWindowPlacement(QObject *parent = nullptr);

    // The frame rule: unchanged for an empty visible frame, or when not asked to
    // centre and the window lies inside; otherwise centred and no larger than the
    // visible frame less min(quarter, 12) at each edge.
    static QRectF frame(const QRectF &window, const QRectF &visible, bool centered);
    // Moves a window for a presentation (nothing while a sheet is up).
    static void positionForPresentation(QWindow *window, bool center, bool hasAttachedSheet = false);

    void attach(QWindow *window);
    QWindow *window() const { return m_window; }
    // Whether the window shows a sheet (the onboarding or sign-in sheet); set by the view.
    void setSheetAttached(bool attached);
    bool isSheetAttached() const { return m_sheetAttached; }

    void rememberOnboardingScreen();
    void onboardingDidDismiss();
    void centerIfReady();

    bool onboardingActive = false;
    bool pendingCenter = false;
    QPointer<QScreen> onboardingScreen;

private:
    QPointer<QWindow> m_window;
    QMetaObject::Connection m_screenChange;
    bool m_sheetAttached = false;
};

} // namespace brintovale
