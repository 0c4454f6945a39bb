/*
 * Holds the state behind the onboarding pages and turns what they do into calls on the
 * coordinator, the shared preferences and the functions in Ports. Readings flow in through the
 * ports when the object is built, when a page shows and on two polling timers, are kept in
 * members, and reach QML through the notify signals. pageShown starts what a page needs while
 * visible and pageHidden takes it down, so the two calls have to come in pairs with the same step
 * number. The coordinator is held weakly and most calls to it are skipped once it is gone.
 * Preference changes are written to the shared objects, whose own signals are relayed back to the
 * pages.
 */
#include "Views/Onboarding/OnboardingViewModel.h"

#include "Models/HUDPosition.h"
#include "Models/InterfacePreferences.h"
#include "Models/L10n.h"
#include "Models/MagicKey.h"
#include "Models/PostProcessingPreferences.h"
#include "Models/ShortcutPreferences.h"
#include "Models/ShortcutString.h"
#include "Services/Onboarding/OnboardingAgentAudience.h"
#include "Services/Onboarding/OnboardingCoordinator.h"
#include "Views/AgentConnection/AgentConnectionController.h"

#include <QTimer>

namespace brintovale {

namespace {

// Listed first in triggerKeys and flagged there as isDefault; selectedKeyIsDefault compares
// against the same constant, so the two agree.
constexpr MagicKey kDefaultKey = MagicKey::controlRight;

// Tells left from right, unlike keyGlyph. A value outside the listed cases falls through the
// switch and gives an empty string.
QString keyName(MagicKey key)
{
    switch (key) {
    case MagicKey::fn: return QStringLiteral("Fn");
    case MagicKey::control: return QStringLiteral("Left Ctrl");
    case MagicKey::controlRight: return QStringLiteral("Right Ctrl");
    case MagicKey::option: return QStringLiteral("Left Alt");
    case MagicKey::optionRight: return QStringLiteral("Right Alt");
    case MagicKey::command: return QStringLiteral("Left Super");
    case MagicKey::commandRight: return QStringLiteral("Right Super");
    }
    return {};
}

// The text drawn on a key cap. Both sides share one glyph, so control and controlRight both give
// "Ctrl"; triggerKeys sends the full name and a location hint along to tell them apart.
QString keyGlyph(MagicKey key)
{
    switch (key) {
    case MagicKey::fn: return QStringLiteral("fn");
    case MagicKey::control:
    case MagicKey::controlRight: return QStringLiteral("Ctrl");
    case MagicKey::option:
    case MagicKey::optionRight: return QStringLiteral("Alt");
    case MagicKey::command:
    case MagicKey::commandRight: return QStringLiteral("Super");
    }
    return {};
}

} // namespace

// Takes a first reading of the ports so that pages have values before any poll runs. ports has
// been moved from by the time the body starts, so the body must read m_ports. m_reported stays
// false, which makes the first poll announce its result even if nothing differs from this reading.
OnboardingViewModel::OnboardingViewModel(OnboardingCoordinator &coordinator, Ports ports, QObject *parent)
    : QObject(parent), m_coordinator(&coordinator), m_ports(std::move(ports))
{
    // Status 3 is the value that counts as granted; without a port the status is 0, so the
    // microphone reads as not granted.
    m_micStatus = m_ports.microphoneStatus ? m_ports.microphoneStatus() : 0;
    m_micVerified = m_micStatus == 3;
    // Each port is tested before it is called, since calling an empty std::function throws. A
    // missing probe therefore reads as "not available".
    m_accessibilityVerified = m_ports.accessibilityAvailable && m_ports.accessibilityAvailable();
    m_keyboard = m_ports.keyboardAvailable && m_ports.keyboardAvailable();
    m_keyring = m_ports.keyringAvailable && m_ports.keyringAvailable();
    m_keyboardGuidance = m_ports.keyboardGuidance ? m_ports.keyboardGuidance() : QString();
    m_selectedKey = MagicKeys::rawValue(ShortcutPreferences::shared().magicKey());
    // The result is ignored here because nothing can be connected to shortcutsChanged during
    // construction; later readings go through refreshDesktopKeys, which does signal.
    m_desktopKeys.takeFrom(m_ports.desktopKeys);
    m_tester = new MicTester(m_ports.micTester, this);
    connect(m_tester, &MicTester::audioLevelChanged, this, &OnboardingViewModel::audioLevelChanged);

    connect(&coordinator, &OnboardingCoordinator::currentStepChanged, this, &OnboardingViewModel::stepChanged);
    InterfacePreferences &ui = InterfacePreferences::shared();
    connect(&ui, &InterfacePreferences::appLanguageChanged, this, &OnboardingViewModel::languageChanged);
    connect(&ui, &InterfacePreferences::hudPositionChanged, this, &OnboardingViewModel::hudPositionChanged);
    ShortcutPreferences &keys = ShortcutPreferences::shared();
    // The three signals share one member-pointer type, which is what lets them stand in a single
    // braced list. A signal with other parameters would need its own connect.
    for (auto signal : {&ShortcutPreferences::dictateShortcutChanged, &ShortcutPreferences::translateShortcutChanged,
                        &ShortcutPreferences::askAnythingShortcutChanged})
        connect(&keys, signal, this, &OnboardingViewModel::shortcutsChanged);
    connect(&PostProcessingPreferences::shared(), &PostProcessingPreferences::targetLanguageChanged, this,
            &OnboardingViewModel::targetLanguageChanged);
}

// Runs while the tester, a child object, still exists: QObject deletes children only after this
// body. Sound-test timers that are still running go with the other children.
OnboardingViewModel::~OnboardingViewModel() { stopPolls(); }

// Gives null once the coordinator has been destroyed, because m_coordinator is a QPointer.
QObject *OnboardingViewModel::coordinatorObject() const { return m_coordinator.data(); }

// Dereferences without a check, so a caller must be sure that the coordinator is still alive.
OnboardingCoordinator &OnboardingViewModel::coordinator() const { return *m_coordinator; }

// Groups step numbers into header stages by upper bound: 0 or less gives 0, steps 1 and 2 give 1,
// steps 3 to 6 give 2, and 7 upwards gives 3. Inserting or reordering steps means moving these
// bounds too.
int OnboardingViewModel::stageOf(int step)
{
    if (step <= 0) return 0;
    if (step <= 2) return 1;
    if (step <= 6) return 2;
    return 3;
}

int OnboardingViewModel::stage() const { return m_coordinator ? stageOf(m_coordinator->currentStepRaw()) : 0; }

QString OnboardingViewModel::language() const { return InterfacePreferences::shared().appLanguage(); }

// Signals only when takeFrom reports a difference, so the polls can call this on each tick without
// making the pages re-read their shortcuts every time.
void OnboardingViewModel::refreshDesktopKeys()
{
    if (m_desktopKeys.takeFrom(m_ports.desktopKeys))
        Q_EMIT shortcutsChanged();
}

void OnboardingViewModel::pageShown(int step)
{
    // The desktop binds its keys a while after the start, and the user may change
    // them in its settings meanwhile: each page names them as they are now.
    refreshDesktopKeys();
    switch (OnboardingStep(step)) {
    case OnboardingStep::permissions:
        // The null check keeps a second pageShown without a pageHidden from stacking another
        // timer. With pollPermissions false there is neither a timer nor the immediate poll.
        if (m_ports.pollPermissions && !m_permissionPoll) {
            m_permissionPoll = new QTimer(this);
            m_permissionPoll->setInterval(permissionPollMs);
            connect(m_permissionPoll, &QTimer::timeout, this, &OnboardingViewModel::pollPermissionsNow);
            m_permissionPoll->start();
            // Polls at once, otherwise the page would show old states until the first tick 1500 ms
            // later.
            pollPermissionsNow();
        }
        break;
    case OnboardingStep::magicKeySetup:
        // Starts again from the saved key, so a choice made on an earlier visit but never saved is
        // dropped.
        m_selectedKey = MagicKeys::rawValue(ShortcutPreferences::shared().magicKey());
        m_fnNeedsConfig = m_coordinator && m_coordinator->fnKeyNeedsConfiguration();
        if (!m_fnPoll) {
            m_fnPoll = new QTimer(this);
            m_fnPoll->setInterval(fnPollMs);
            connect(m_fnPoll, &QTimer::timeout, this, [this] {
                // The desktop may bind its keys (its dialog answered) while the page shows.
                refreshDesktopKeys();
                const bool needs = m_coordinator && m_coordinator->fnKeyNeedsConfiguration();
                // Compared with the last value so that the key list is rebuilt only when the
                // answer flips, not every two seconds.
                if (needs != m_fnNeedsConfig) {
                    m_fnNeedsConfig = needs;
                    Q_EMIT triggerKeyChanged();
                }
            });
            m_fnPoll->start();
        }
        Q_EMIT triggerKeyChanged();
        break;
    case OnboardingStep::testAskAnything: {
        // Replaces the whole progress record, so a request left pending by an earlier showing is
        // not carried over.
        m_aiPractice = {true, false, std::nullopt};
        // The callbacks hold a QPointer rather than this: it turns null when the view model dies,
        // and a notification arriving after that does nothing.
        QPointer<OnboardingViewModel> self(this);
        m_started = NotificationObservation(QStringLiteral("com.brintovale.aiAssistantRequestStarted"),
                                            [self](const Notification &n) {
                                                if (self) self->handleAssistantNotification(false, n.userInfo);
                                            });
        m_completed = NotificationObservation(QStringLiteral("com.brintovale.aiAssistantRequestCompleted"),
                                              [self](const Notification &n) {
                                                  if (self) self->handleAssistantNotification(true, n.userInfo);
                                              });
        Q_EMIT practiceChanged();
        break;
    }
    case OnboardingStep::fileTranscription:
        if (m_ports.refreshModelReadiness)
            m_ports.refreshModelReadiness();
        // The copy controller lives only while this page shows. A factory that returns null leaves
        // m_copy null, and the next showing tries again.
        if (!m_copy && m_ports.makeCopyController) {
            m_copy = m_ports.makeCopyController(this);
            if (m_copy)
                connect(m_copy, &AgentConnectionController::changed, this, &OnboardingViewModel::copyChanged);
        }
        Q_EMIT copyChanged();
        break;
    default:
        break;
    }
}

// Undoes pageShown for the same step. It also works without a matching pageShown, as deleting a
// null pointer does nothing.
void OnboardingViewModel::pageHidden(int step)
{
    switch (OnboardingStep(step)) {
    case OnboardingStep::permissions:
        delete m_permissionPoll;
        m_permissionPoll = nullptr;
        // Comes before the check is reset, because stopMicTest still acts on m_check; the signal
        // after the reset makes the page read the cleared state.
        stopMicTest();
        // A fresh page starts idle.
        m_check = {};
        Q_EMIT micTestChanged();
        break;
    case OnboardingStep::magicKeySetup:
        delete m_fnPoll;
        m_fnPoll = nullptr;
        break;
    case OnboardingStep::testAskAnything:
        // Closes the answer window only if a practice request started during this showing, so a
        // window opened some other way is left alone.
        if (m_practiceOpenedAnswer && m_ports.closeAnswerWindow)
            m_ports.closeAnswerWindow();
        m_practiceOpenedAnswer = false;
        m_aiPractice.isActive = false;
        m_aiPractice.pendingRequestID.reset();
        m_started = {};
        m_completed = {};
        break;
    case OnboardingStep::fileTranscription:
        // The pointer is cleared before the signal, since the copy getters run in response to it
        // and would otherwise read a deleted controller.
        delete m_copy;
        m_copy = nullptr;
        Q_EMIT copyChanged();
        break;
    default:
        break;
    }
}

void OnboardingViewModel::stopPolls()
{
    delete m_permissionPoll;
    m_permissionPoll = nullptr;
    delete m_fnPoll;
    m_fnPoll = nullptr;
    if (m_tester)
        m_tester->stop();
}

// ---- Permissions ----

void OnboardingViewModel::pollPermissionsNow()
{
    refreshDesktopKeys();
    // Has to come before the probes below, which would otherwise report the states from before
    // this refresh.
    if (m_ports.refreshPermissions)
        m_ports.refreshPermissions();
    const int status = m_ports.microphoneStatus ? m_ports.microphoneStatus() : 0;
    const bool accessibility = m_ports.accessibilityAvailable && m_ports.accessibilityAvailable();
    const bool keyboard = m_ports.keyboardAvailable && m_ports.keyboardAvailable();
    const bool keyring = m_ports.keyringAvailable && m_ports.keyringAvailable();
    const QString guidance = m_ports.keyboardGuidance ? m_ports.keyboardGuidance() : QString();
    // Accessibility is missing from this comparison on purpose of the latch below: it counts as a
    // change only the first time it is seen on. Losing it later raises no signal by itself.
    bool changed = !m_reported || status != m_micStatus || keyboard != m_keyboard || keyring != m_keyring;
    // Kept apart from changed so that new guidance text refreshes the page without writing another
    // permissions line to the log.
    const bool guidanceChanged = guidance != m_keyboardGuidance;
    m_keyboardGuidance = guidance;
    m_reported = true;
    m_micStatus = status;
    m_keyboard = keyboard;
    m_keyring = keyring;
    // The verified flags are latches: nothing here sets them back. If the microphone status goes
    // from 3 to 0, microphoneGranted turns false while microphoneVerified stays true.
    if (accessibility && !m_accessibilityVerified) {
        m_accessibilityVerified = true;
        m_log.info(QStringLiteral("[Onboarding] Accessibility permission verified"));
        changed = true;
    }
    // An input has appeared, so the help on connecting one is withdrawn without the user doing
    // anything.
    if (status == 3 && m_micHelp) {
        m_micHelp = false;
        changed = true;
    }
    if (status == 3 && !m_micVerified) {
        m_micVerified = true;
        m_log.info(QStringLiteral("[Onboarding] Microphone permission verified"));
        changed = true;
    }
    if (changed) {
        auto b = [](bool v) { return v ? QStringLiteral("true") : QStringLiteral("false"); };
        m_log.info(QStringLiteral("[Onboarding] permissions: microphone=%1 accessibility=%2 keys=%3 keyring=%4")
                       .arg(b(status == 3), b(accessibility), b(keyboard), b(keyring)));
        Q_EMIT permissionsChanged();
    } else if (guidanceChanged) {
        Q_EMIT permissionsChanged();
    }
}

void OnboardingViewModel::requestMicrophone()
{
    m_log.info(QStringLiteral("[Onboarding] User tapped microphone permission"));
    if (m_ports.requestMicrophone)
        m_ports.requestMicrophone();
    // Refreshes m_micStatus right after the request, so the check and the log line below judge the
    // state as it is now rather than as of the last tick.
    pollPermissionsNow();
    // Nothing to grant here: without an input the page says how to get one.
    if (!microphoneGranted() && !m_micHelp) {
        m_log.info(QStringLiteral("[Onboarding] no microphone: the page says how to connect one"));
        // Stays set until a poll sees status 3. The guard above keeps repeated taps from
        // signalling again.
        m_micHelp = true;
        Q_EMIT permissionsChanged();
    }
    m_log.info(QStringLiteral("[Onboarding] Mic permission callback: granted = ")
               + (microphoneGranted() ? QStringLiteral("true") : QStringLiteral("false")));
}

void OnboardingViewModel::requestAccessibility()
{
    m_log.info(QStringLiteral("[Onboarding] User tapped accessibility permission"));
    if (m_ports.turnOnAccessibility)
        m_ports.turnOnAccessibility();
    // The port's return value is not used; the poll asks accessibilityAvailable instead, so the
    // page shows what the probe finds.
    pollPermissionsNow();
}

// ---- Sound test ----

void OnboardingViewModel::startMicTest()
{
    m_log.info(QStringLiteral("[Onboarding] User tapped mic test — status = %1, verified = %2")
                   .arg(m_micStatus)
                   .arg(m_micVerified ? QStringLiteral("true") : QStringLiteral("false")));
    // Ends a test already running, so a second tap does not leave the earlier pair of timers
    // alive. It must precede m_check.start(), or abandon() would hit the new test.
    stopMicTest();
    m_check.start();
    m_tester->start();
    m_micTimer = new QTimer(this);
    m_micTimer->setInterval(MicSoundCheck::tickMs);
    connect(m_micTimer, &QTimer::timeout, this, &OnboardingViewModel::micTick);
    m_micTimer->start();
    // Two timers share the test: the repeating one samples the level, this single shot bounds how
    // long it may go on. stopMicTest removes both, whichever ends it.
    m_micTimeout = new QTimer(this);
    m_micTimeout->setSingleShot(true);
    m_micTimeout->setInterval(MicSoundCheck::timeoutMs);
    connect(m_micTimeout, &QTimer::timeout, this, &OnboardingViewModel::micTimeout);
    m_micTimeout->start();
    Q_EMIT micTestChanged();
}

void OnboardingViewModel::micTick()
{
    // A true result from tick ends the test early, which also cancels the pending timeout.
    if (m_check.tick(m_tester->audioLevel())) {
        m_log.info(QStringLiteral("[Onboarding] Mic test passed"));
        stopMicTest();
    }
}

void OnboardingViewModel::micTimeout()
{
    if (m_check.timeOut()) {
        m_log.warning(QStringLiteral("[Onboarding] Mic test failed — no audio within timeout"));
        stopMicTest();
    }
}

// Common end for a pass, a timeout, a restart and leaving the page. With no test running it still
// emits micTestChanged.
void OnboardingViewModel::stopMicTest()
{
    m_check.abandon();
    m_tester->stop();
    delete m_micTimer;
    m_micTimer = nullptr;
    delete m_micTimeout;
    m_micTimeout = nullptr;
    Q_EMIT micTestChanged();
}

// ---- Trigger key ----

QVariantList OnboardingViewModel::triggerKeys() const
{
    // Three keys are offered, or four when the keyboard reports Fn. The right Alt and both Super
    // keys have names above because a saved preference may hold them, but they are not offered
    // here.
    QList<MagicKey> offered{kDefaultKey, MagicKey::control, MagicKey::option};
    if (m_ports.fnKeyAvailable && m_ports.fnKeyAvailable())
        offered.append(MagicKey::fn);
    QVariantList out;
    for (MagicKey key : offered)
        out.append(QVariantMap{{QStringLiteral("raw"), MagicKeys::rawValue(key)},
                               {QStringLiteral("name"), keyName(key)},
                               {QStringLiteral("glyph"), keyGlyph(key)},
                               {QStringLiteral("hint"), MagicKeys::locationHint(key, language())},
                               {QStringLiteral("isDefault"), key == kDefaultKey}});
    return out;
}

QString OnboardingViewModel::selectedKey() const { return m_selectedKey; }

QString OnboardingViewModel::selectedKeyName() const
{
    const auto key = MagicKeys::fromRawValue(m_selectedKey);
    // A raw value that MagicKeys does not recognise is shown as it stands rather than as a blank.
    return key ? keyName(*key) : m_selectedKey;
}

bool OnboardingViewModel::selectedKeyIsDefault() const { return m_selectedKey == MagicKeys::rawValue(kDefaultKey); }

// Changes the selection in memory only; saveKeyAndAdvance writes it to the preferences. An unknown
// raw value is ignored and the previous selection stays.
void OnboardingViewModel::selectKey(const QString &raw)
{
    if (!MagicKeys::fromRawValue(raw))
        return;
    m_selectedKey = raw;
    Q_EMIT triggerKeyChanged();
}

void OnboardingViewModel::saveKeyAndAdvance()
{
    // Where the desktop owns the keys, a key saved here would rebind nothing.
    refreshDesktopKeys();
    // Ownership is judged on the reading just taken, as the desktop may have claimed the keys
    // since the last poll. The step advances below whichever branch runs, even if no key was
    // saved.
    if (m_desktopKeys.owned)
        m_log.info(QStringLiteral("[Onboarding] trigger key left to the desktop"));
    else if (const auto key = MagicKeys::fromRawValue(m_selectedKey))
        ShortcutPreferences::shared().setMagicKey(*key);
    if (m_coordinator)
        m_coordinator->advance();
}

void OnboardingViewModel::openKeyboardSettings()
{
    if (m_coordinator)
        m_coordinator->openKeyboardSettings();
}

// ---- Shortcuts and preferences ----

// The desktop's key for the mode as one cap, in its own words (none where it bound
// none; "waiting" while it asks).
QStringList OnboardingViewModel::modeKeys(int mode, const QStringList &ours) const
{
    if (!m_desktopKeys.owned)
        return ours;
    // asking is tested first, so a mode without a key still gets its waiting cap while the desktop
    // asks. Once it has stopped asking, an empty key gives an empty list and no cap is drawn.
    if (!m_desktopKeys.asking && m_desktopKeys.keys.value(mode).isEmpty())
        return {};
    return {m_desktopKeys.keyName(mode, QString(), language())};
}

QStringList OnboardingViewModel::dictateKeys() const
{
    // The numbers passed to modeKeys index the desktop's keys: 0 dictate, 1 translate, 2 ask
    // anything.
    return modeKeys(0, ShortcutPreferences::shared().dictateShortcut().keyCaps());
}
QStringList OnboardingViewModel::translateKeys() const
{
    return modeKeys(1, ShortcutPreferences::shared().translateShortcut().keyCaps());
}
QStringList OnboardingViewModel::askAnythingKeys() const
{
    return modeKeys(2, ShortcutPreferences::shared().askAnythingShortcut().keyCaps());
}
QString OnboardingViewModel::dictateDisplayName() const
{
    return m_desktopKeys.keyName(0, ShortcutPreferences::shared().dictateShortcut().displayName(), language());
}

QString OnboardingViewModel::targetLanguage() const { return PostProcessingPreferences::shared().targetLanguage(); }
// Emits nothing itself; targetLanguageChanged comes back through the connection to
// PostProcessingPreferences made in the constructor.
void OnboardingViewModel::setTargetLanguage(const QString &code) { PostProcessingPreferences::shared().setTargetLanguage(code); }

QString OnboardingViewModel::hudPosition() const { return rawValue(InterfacePreferences::shared().hudPosition()); }

void OnboardingViewModel::setHudPosition(const QString &raw)
{
    // An unknown position is dropped and the saved one kept. The change signal is relayed from
    // InterfacePreferences.
    if (const auto position = fromRawValue<HUDPosition>(raw))
        InterfacePreferences::shared().setHudPosition(*position);
}

// ---- Practices ----

void OnboardingViewModel::practiceTextChanged(int step, const QString &text)
{
    if (!m_coordinator)
        return;
    // Any step other than testTranslate is treated as plain dictation.
    const PracticeCombo combo = step == int(OnboardingStep::testTranslate) ? PracticeCombo::fnShift : PracticeCombo::fn;
    // Readiness is only ever raised here, so emptying the field afterwards does not take it back.
    if (OnboardingPracticeRules::textChangeMakesReady(combo, m_coordinator->currentStep(), text, QString()))
        m_coordinator->setCurrentStepReady(true);
}

void OnboardingViewModel::handleAssistantNotification(bool completed, const QVariantMap &userInfo)
{
    if (!m_coordinator)
        return;
    // The rules see the current step and the practice's progress, and return no id for a
    // notification that does not belong to this practice; it is then ignored.
    const auto id = OnboardingPracticeRules::askAnythingRequest(PracticeCombo::fnSpace, m_coordinator->currentStep(),
                                                                m_aiPractice, userInfo);
    if (!id)
        return;
    if (!completed) {
        // A start only records the request id for the completion to be matched against. It does
        // not make the step ready, but it does mark the answer window for closing in pageHidden.
        m_aiPractice.pendingRequestID = *id;
        m_practiceOpenedAnswer = true;
        return;
    }
    if (m_aiPractice.complete(*id)) {
        m_coordinator->setCurrentStepReady(true);
        Q_EMIT practiceChanged();
    }
}

// ---- Agent copy ----

QString OnboardingViewModel::copyError() const
{
    return m_copy && m_copy->copyError() ? *m_copy->copyError() : QString();
}

// An error outranks an earlier success, so a copy that worked once and then failed no longer
// counts as done.
bool OnboardingViewModel::copyDone() const { return m_copy && m_copy->didCopyMCPConfiguration() && !m_copy->copyError(); }

QString OnboardingViewModel::copyTitle() const
{
    if (!copyError().isEmpty())
        return L10n::translated(QStringLiteral("重新复制"));
    if (copyDone())
        return L10n::translated(QStringLiteral("已复制连接说明"));
    return L10n::translated(QStringLiteral("复制给 AI Agent"));
}

void OnboardingViewModel::copyMCPConfiguration()
{
    if (!m_copy) {
        m_log.warning(QStringLiteral("[Onboarding] agent copy not available"));
        return;
    }
    m_copy->copyMCPConfiguration();
    // Signals here as well as through the controller's own changed signal, so the title and error
    // are read again after each attempt.
    Q_EMIT copyChanged();
}

QStringList OnboardingViewModel::agentNames() const
{
    QStringList out;
    const auto audience = OnboardingAgentAudiences::resolve(
        InterfacePreferences::shared().appLanguage(), m_ports.preferredLanguages);
    for (const auto &agent : OnboardingAgentAudiences::agents(audience))
        out << agent.name;
    return out;
}

void OnboardingViewModel::finishFromCompletion()
{
    // Does not touch the window: OnboardingWindow::sync hides it when the coordinator reports the
    // walkthrough inactive.
    if (m_coordinator)
        m_coordinator->finish();
}

} // namespace brintovale
