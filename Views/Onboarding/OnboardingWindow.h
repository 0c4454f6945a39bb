#pragma once
#include <QObject>
#include <QPointer>

class QQuickView;
class QScreen;
class QWindow;

namespace brintovale {

class OnboardingViewModel;

// Registers the walkthrough's resources (QML, images, the sample) once.
void installOnboardingResources();

// The onboarding window: a fixed 960 × 660 card over the main window, modal to
// it, shown exactly while the step machine is active. The user cannot close it by
// hand; it goes when the walkthrough finishes. Main thread.
class OnboardingWindow : public QObject {
    Q_OBJECT
public:
    OnboardingWindow(OnboardingViewModel *viewModel, QObject *parent = nullptr);
    ~OnboardingWindow() override;

    // Shows or hides the window over `host` to follow the step machine.
    void follow(QWindow *host);
    QQuickView *view() const { return m_view; }
    bool isShown() const;

Q_SIGNALS:
    // The walkthrough's window went away (the host re-centres itself).
    void dismissed();
    void presented();

private:
    void sync();
    void raiseOverHost();
    void fitToScreen(QScreen *screen);

    OnboardingViewModel *m_viewModel;
    QQuickView *m_view = nullptr;
    QPointer<QWindow> m_host;
    QMetaObject::Connection m_hostFrame; // waiting for the host's first frame
};

} // namespace brintovale
