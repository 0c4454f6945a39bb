#pragma once
#include "Platform/Core/NotificationCenter.h"
#include "Platform/Logging/AppLog.h"
#include "Services/Onboarding/MicSoundCheck.h"
#include "Services/Onboarding/MicTester.h"
#include "Services/Onboarding/OnboardingPractice.h"

#include "Views/Onboarding/DesktopKeys.h"

#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <functional>

class QTimer;

namespace brintovale {

class AgentConnectionController;
class OnboardingCoordinator;

// What the onboarding window's pages read and do, over the step machine: the
// permission states as Linux has them (an input to record from, the accessibility
// bus, global and synthetic keys, the keyring), the sound test, the trigger-key
// choice, the saved shortcuts, the practices' readiness, the agent copy, the HUD
// position. Pages bind to it; every answer is read through its ports. Main thread.
class OnboardingViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject *coordinator READ coordinatorObject CONSTANT)
    Q_PROPERTY(int stage READ stage NOTIFY stepChanged)
    Q_PROPERTY(QString language READ language NOTIFY languageChanged)
    Q_PROPERTY(QString appIcon READ appIcon CONSTANT)
    // Permissions
    Q_PROPERTY(bool microphoneGranted READ microphoneGranted NOTIFY permissionsChanged)
    Q_PROPERTY(bool microphoneVerified READ microphoneVerified NOTIFY permissionsChanged)
    Q_PROPERTY(bool accessibilityVerified READ accessibilityVerified NOTIFY permissionsChanged)
    Q_PROPERTY(bool keyboardAvailable READ keyboardAvailable NOTIFY permissionsChanged)
    Q_PROPERTY(bool keyringAvailable READ keyringAvailable NOTIFY permissionsChanged)
    Q_PROPERTY(bool wayland READ wayland CONSTANT)
    // Whether this desktop shows the recording HUD at all (where a compositor would
    // give it the keyboard it does not).
    Q_PROPERTY(bool hudShown READ hudShown CONSTANT)
    // Wayland: which roads the trigger and paste keys take (empty elsewhere).
    Q_PROPERTY(QString keyboardGuidance READ keyboardGuidance NOTIFY permissionsChanged)
    Q_PROPERTY(bool microphoneHelpShown READ microphoneHelpShown NOTIFY permissionsChanged)
    // Sound test
    Q_PROPERTY(float audioLevel READ audioLevel NOTIFY audioLevelChanged)
    Q_PROPERTY(bool micTestActive READ micTestActive NOTIFY micTestChanged)
    Q_PROPERTY(bool micTestPassed READ micTestPassed NOTIFY micTestChanged)
    Q_PROPERTY(bool micTestFailed READ micTestFailed NOTIFY micTestChanged)
    // Trigger key
    Q_PROPERTY(QVariantList triggerKeys READ triggerKeys NOTIFY triggerKeyChanged)
    Q_PROPERTY(QString selectedKey READ selectedKey NOTIFY triggerKeyChanged)
    Q_PROPERTY(QString selectedKeyName READ selectedKeyName NOTIFY triggerKeyChanged)
    Q_PROPERTY(bool selectedKeyIsDefault READ selectedKeyIsDefault NOTIFY triggerKeyChanged)
    Q_PROPERTY(bool fnNeedsConfig READ fnNeedsConfig NOTIFY triggerKeyChanged)
    // The desktop's shortcut service owns the keys: it bound them, the choice of a
    // key here cannot change them, and the pages name what it bound.
    Q_PROPERTY(bool desktopOwnsKeys READ desktopOwnsKeys NOTIFY shortcutsChanged)
    Q_PROPERTY(QString desktopKeysText READ desktopKeysText NOTIFY shortcutsChanged)
    // Holding the dictation key talks (false: the desktop reports taps only).
    Q_PROPERTY(bool holdToTalk READ holdToTalk NOTIFY shortcutsChanged)
    // Shortcuts and preferences
    Q_PROPERTY(QStringList dictateKeys READ dictateKeys NOTIFY shortcutsChanged)
    Q_PROPERTY(QStringList translateKeys READ translateKeys NOTIFY shortcutsChanged)
    Q_PROPERTY(QStringList askAnythingKeys READ askAnythingKeys NOTIFY shortcutsChanged)
    Q_PROPERTY(QString dictateDisplayName READ dictateDisplayName NOTIFY shortcutsChanged)
    Q_PROPERTY(QString targetLanguage READ targetLanguage WRITE setTargetLanguage NOTIFY targetLanguageChanged)
    Q_PROPERTY(QString hudPosition READ hudPosition WRITE setHudPosition NOTIFY hudPositionChanged)
    // Practices
    Q_PROPERTY(bool aiPracticeCompleted READ aiPracticeCompleted NOTIFY practiceChanged)
    // Agent copy
    Q_PROPERTY(QString copyTitle READ copyTitle NOTIFY copyChanged)
    Q_PROPERTY(bool copyDone READ copyDone NOTIFY copyChanged)
    Q_PROPERTY(QString copyError READ copyError NOTIFY copyChanged)
    Q_PROPERTY(QStringList agentNames READ agentNames CONSTANT)
    // The selected speech model's readiness for the practices (null: not shown).
    Q_PROPERTY(QObject *speechModel READ speechModel CONSTANT)
public:
    using DesktopKeys = brintovale::DesktopKeys;

    struct Ports {
        // Probes of the desktop, read at each poll.
        std::function<int()> microphoneStatus;             // 3 = an input exists
        std::function<bool()> accessibilityAvailable;      // the AT-SPI bus answers and is on
        std::function<bool()> turnOnAccessibility;         // switches the bus on; whether it is on now
        std::function<bool()> keyboardAvailable;           // XInput 2 and XTest
        std::function<bool()> keyringAvailable;
        std::function<void()> refreshPermissions;          // re-reads the manager's states
        std::function<void()> requestMicrophone;           // asks the manager once more
        bool wayland = false;
        std::function<QString()> keyboardGuidance;
        // Null or not owned: the keys are ours, chosen on the trigger-key page.
        std::function<DesktopKeys()> desktopKeys;
        bool pollPermissions = true;                        // false under the unit-test host
        // Whether the keyboard reports Fn at all (only then is Fn offered).
        std::function<bool()> fnKeyAvailable;
        MicTester::Ports micTester;
        // The copy of the companion's client configuration (null: not available).
        std::function<AgentConnectionController *(QObject *parent)> makeCopyController;
        // A rescan of model readiness when the agent page shows.
        std::function<void()> refreshModelReadiness;
        // Closes the answer window: one a practice request opened (with its answer or
        // its failure) would otherwise stand over the steps that follow.
        std::function<void()> closeAnswerWindow;
        QStringList preferredLanguages;
        // The application's own icon (empty: none is drawn).
        QString appIcon;
        // The speech model's readiness (a SpeechModelStatus; null: none is shown).
        QObject *speechModel = nullptr;
        bool hudShown = true;
    };

    OnboardingViewModel(OnboardingCoordinator &coordinator, Ports ports, QObject *parent = nullptr);
    ~OnboardingViewModel() override;

    QObject *coordinatorObject() const;
    QObject *speechModel() const { return m_ports.speechModel; }
    OnboardingCoordinator &coordinator() const;
    // Stage of the header's bar: 0 prepare, 1 shortcuts, 2 try it, 3 in place.
    int stage() const;
    static int stageOf(int step);
    QString language() const;
    QString appIcon() const { return m_ports.appIcon; }

    bool microphoneGranted() const { return m_micStatus == 3; }
    bool microphoneVerified() const { return m_micVerified; }
    bool accessibilityVerified() const { return m_accessibilityVerified; }
    bool keyboardAvailable() const { return m_keyboard; }
    bool keyringAvailable() const { return m_keyring; }
    bool wayland() const { return m_ports.wayland; }
    bool hudShown() const { return m_ports.hudShown; }
    QString keyboardGuidance() const { return m_keyboardGuidance; }
    bool microphoneHelpShown() const { return m_micHelp; }

    float audioLevel() const { return m_tester ? m_tester->audioLevel() : 0.0f; }
    bool micTestActive() const { return m_check.active; }
    bool micTestPassed() const { return m_check.passed; }
    bool micTestFailed() const { return m_check.failed; }

    QVariantList triggerKeys() const;
    QString selectedKey() const;
    QString selectedKeyName() const;
    bool selectedKeyIsDefault() const;
    bool fnNeedsConfig() const { return m_fnNeedsConfig; }
    bool desktopOwnsKeys() const { return m_desktopKeys.owned; }
    QString desktopKeysText() const { return m_desktopKeys.text; }
    bool holdToTalk() const { return m_desktopKeys.holdToTalk(); }

    QStringList dictateKeys() const;
    QStringList translateKeys() const;
    QStringList askAnythingKeys() const;
    QString dictateDisplayName() const;
    QString targetLanguage() const;
    void setTargetLanguage(const QString &code);
    QString hudPosition() const;
    void setHudPosition(const QString &raw);

    bool aiPracticeCompleted() const { return m_aiPractice.didComplete; }

    QString copyTitle() const;
    bool copyDone() const;
    QString copyError() const;
    QStringList agentNames() const;

    // Page lifetimes: a page coming on screen and leaving it.
    Q_INVOKABLE void pageShown(int step);
    Q_INVOKABLE void pageHidden(int step);

    Q_INVOKABLE void requestMicrophone();
    Q_INVOKABLE void requestAccessibility();
    Q_INVOKABLE void pollPermissionsNow();
    Q_INVOKABLE void startMicTest();
    Q_INVOKABLE void stopMicTest();

    Q_INVOKABLE void selectKey(const QString &raw);
    // The trigger-key page's continue: saves the selection, then advances.
    Q_INVOKABLE void saveKeyAndAdvance();
    Q_INVOKABLE void openKeyboardSettings();

    // A change of a practice field (dictate 3, translate 4).
    Q_INVOKABLE void practiceTextChanged(int step, const QString &text);
    Q_INVOKABLE void copyMCPConfiguration();
    Q_INVOKABLE void finishFromCompletion();

    // Tests: the sound test's tester.
    MicTester *micTester() const { return m_tester; }
    // Answer-window notifications, as the page receives them.
    void handleAssistantNotification(bool completed, const QVariantMap &userInfo);

    static constexpr int permissionPollMs = 1500;
    static constexpr int fnPollMs = 2000;

Q_SIGNALS:
    void stepChanged();
    void languageChanged();
    void permissionsChanged();
    void audioLevelChanged();
    void micTestChanged();
    void triggerKeyChanged();
    void shortcutsChanged();
    void targetLanguageChanged();
    void hudPositionChanged();
    void practiceChanged();
    void copyChanged();

private:
    void micTick();
    void micTimeout();
    void stopPolls();
    void refreshDesktopKeys();
    QStringList modeKeys(int mode, const QStringList &ours) const;

    QPointer<OnboardingCoordinator> m_coordinator;
    Ports m_ports;
    AppLog m_log{QStringLiteral("PermissionsStep")};
    // Permissions
    int m_micStatus = 0;
    bool m_micVerified = false;
    bool m_accessibilityVerified = false;
    bool m_keyboard = false;
    bool m_keyring = false;
    // As last polled: it changes on its own (the desktop binds the keys after the start).
    QString m_keyboardGuidance;
    bool m_micHelp = false;
    bool m_reported = false;
    QTimer *m_permissionPoll = nullptr;
    // Sound test
    MicTester *m_tester = nullptr;
    MicSoundCheck m_check;
    QTimer *m_micTimer = nullptr;
    QTimer *m_micTimeout = nullptr;
    // Trigger key
    QString m_selectedKey;
    bool m_fnNeedsConfig = false;
    QTimer *m_fnPoll = nullptr;
    DesktopKeys m_desktopKeys;
    // Practices
    OnboardingAIPracticeProgress m_aiPractice;
    bool m_practiceOpenedAnswer = false;
    NotificationObservation m_started;
    NotificationObservation m_completed;
    // Agent copy
    AgentConnectionController *m_copy = nullptr;
};

} // namespace brintovale
