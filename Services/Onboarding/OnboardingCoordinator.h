#pragma once
#include "Models/FirstRun.h"
#include "Models/OnboardingStep.h"
#include "Platform/Logging/AppLog.h"

#include <QObject>
#include <functional>
#include <memory>

namespace brintovale {

class ShortcutPreferences;
class UserDefaults;

// The one owner of the first-run walkthrough's progress: which step shows, whether
// the walkthrough is shown at all, whether the current practice is done, and the
// direction of the last move. It persists the step so an interrupted walkthrough
// resumes where it was, and performs the effects of leaving steps and finishing.
// Main thread only; every property notifies only when its value changed.
class OnboardingCoordinator : public QObject {
    Q_OBJECT
    Q_PROPERTY(int currentStep READ currentStepRaw NOTIFY currentStepChanged)
    Q_PROPERTY(QString currentStepName READ currentStepName NOTIFY currentStepChanged)
    Q_PROPERTY(bool isOnboardingActive READ isOnboardingActive WRITE setIsOnboardingActive NOTIFY isOnboardingActiveChanged)
    Q_PROPERTY(bool currentStepReady READ currentStepReady WRITE setCurrentStepReady NOTIFY currentStepReadyChanged)
    Q_PROPERTY(bool movedBackward READ movedBackward NOTIFY lastDirectionChanged)
    Q_PROPERTY(bool isModelReadinessChecking READ isModelReadinessChecking NOTIFY modelReadinessChanged)
public:
    enum class Direction { forward, backward };

    static inline const QString stepKey = QStringLiteral("com.brintovale.onboardingStep");
    static inline const QString schemaKey = QStringLiteral("com.brintovale.onboardingSchema");
    static inline const QString completedKey = QStringLiteral("com.brintovale.onboardingCompleted");
    static constexpr int schemaVersion = 4;

    struct Ports {
        // True while the model store still checks the pinned speech model.
        std::function<bool()> isPinnedModelChecking;
        // Closes the external flow guide (returnToApp).
        std::function<void(bool)> finishGuide;
        // Opens the desktop's keyboard settings; false when there is none.
        std::function<bool()> openKeyboardSettings;
    };

    OnboardingCoordinator(std::shared_ptr<UserDefaults> defaults, ShortcutPreferences &shortcuts, Ports ports,
                          QObject *parent = nullptr);

    // The application's one coordinator (null until the shell has built it).
    static OnboardingCoordinator *shared();
    static void setShared(OnboardingCoordinator *coordinator);

    OnboardingStep currentStep() const { return m_step; }
    int currentStepRaw() const { return int(m_step); }
    QString currentStepName() const { return name(m_step); }
    bool isOnboardingActive() const { return m_active; }
    void setIsOnboardingActive(bool v);
    bool currentStepReady() const { return m_ready; }
    void setCurrentStepReady(bool v);
    Direction lastDirection() const { return m_direction; }
    bool movedBackward() const { return m_direction == Direction::backward; }
    bool isModelReadinessChecking() const;

    void beginIfNeeded(const FirstRun &firstRun);
    Q_INVOKABLE void advance();
    Q_INVOKABLE void goBack();
    Q_INVOKABLE void finish();
    Q_INVOKABLE void reset();
    Q_INVOKABLE void openKeyboardSettings();
    // Whether a trigger shortcut uses Fn, which most Linux keyboards never report.
    bool fnKeyNeedsConfiguration() const;

    // The model check ended or began (the store's readiness changed).
    void notifyModelReadinessChanged() { Q_EMIT modelReadinessChanged(); }

    static QString name(OnboardingStep step);

Q_SIGNALS:
    void currentStepChanged();
    void isOnboardingActiveChanged();
    void currentStepReadyChanged();
    void lastDirectionChanged();
    void modelReadinessChanged();

private:
    void moveTo(OnboardingStep step, Direction direction);
    void setStep(OnboardingStep step);
    void setDirection(Direction d);

    std::shared_ptr<UserDefaults> m_defaults;
    ShortcutPreferences &m_shortcuts;
    Ports m_ports;
    AppLog m_log{QStringLiteral("OnboardingCoordinator")};
    OnboardingStep m_step = OnboardingStep::permissions;
    bool m_active = false;
    bool m_ready = false;
    Direction m_direction = Direction::forward;
};

} // namespace brintovale
