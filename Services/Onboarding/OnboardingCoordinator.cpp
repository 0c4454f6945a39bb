/*
 * Drives the first-run walkthrough as a small state machine over the onboarding steps. Moves in
 * either direction go through one helper that updates direction, step and readiness and then
 * stores the position in the user defaults. Starting and resetting set the in-memory state
 * directly, without writing to the defaults. Moving past the last step ends the walkthrough, which
 * records completion and drops the stored step. The ports supply the model check, the guide's
 * closing and the keyboard settings, and a port left empty is skipped or treated as a negative
 * answer.
 */
#include "Services/Onboarding/OnboardingCoordinator.h"

#include "Models/ShortcutPreferences.h"
#include "Models/ShortcutString.h"
#include "Platform/Core/UserDefaults.h"

#include <QPointer>

namespace brintovale {

OnboardingCoordinator::OnboardingCoordinator(std::shared_ptr<UserDefaults> defaults, ShortcutPreferences &shortcuts,
                                             Ports ports, QObject *parent)
    : QObject(parent), m_defaults(std::move(defaults)), m_shortcuts(shortcuts), m_ports(std::move(ports))
{
}

namespace {
QPointer<OnboardingCoordinator> &sharedCoordinator()
{
    // A QPointer does not own the coordinator and turns null when it is destroyed, so shared()
    // never hands out a dangling pointer.
    static QPointer<OnboardingCoordinator> coordinator;
    return coordinator;
}
} // namespace

OnboardingCoordinator *OnboardingCoordinator::shared() { return sharedCoordinator(); }

void OnboardingCoordinator::setShared(OnboardingCoordinator *coordinator) { sharedCoordinator() = coordinator; }

QString OnboardingCoordinator::name(OnboardingStep step)
{
    switch (step) {
    case OnboardingStep::permissions: return QStringLiteral("permissions");
    case OnboardingStep::magicKeySetup: return QStringLiteral("magicKeySetup");
    case OnboardingStep::shortcutOverview: return QStringLiteral("shortcutOverview");
    case OnboardingStep::testDictate: return QStringLiteral("testDictate");
    case OnboardingStep::testTranslate: return QStringLiteral("testTranslate");
    case OnboardingStep::testAskAnything: return QStringLiteral("testAskAnything");
    case OnboardingStep::fileTranscription: return QStringLiteral("fileTranscription");
    case OnboardingStep::hudPosition: return QStringLiteral("hudPosition");
    case OnboardingStep::complete: return QStringLiteral("complete");
    }
    // Reached only for a value outside the enumeration; kept out of the switch so the compiler can
    // warn about an unhandled step.
    return {};
}

void OnboardingCoordinator::setIsOnboardingActive(bool v)
{
    if (m_active == v)
        return;
    m_active = v;
    Q_EMIT isOnboardingActiveChanged();
}

void OnboardingCoordinator::setCurrentStepReady(bool v)
{
    if (m_ready == v)
        return;
    m_ready = v;
    Q_EMIT currentStepReadyChanged();
}

void OnboardingCoordinator::setStep(OnboardingStep step)
{
    // Setting the step already shown emits neither signal, so starting at the default permissions
    // step causes no step change notification.
    if (m_step == step)
        return;
    m_step = step;
    Q_EMIT currentStepChanged();
    Q_EMIT modelReadinessChanged(); // the check only counts on one step
}

void OnboardingCoordinator::setDirection(Direction d)
{
    if (m_direction == d)
        return;
    m_direction = d;
    Q_EMIT lastDirectionChanged();
}

bool OnboardingCoordinator::isModelReadinessChecking() const
{
    // The step is tested first, so the port is asked only on the file transcription step; on other
    // steps a running check does not hold up advance().
    return m_step == OnboardingStep::fileTranscription && m_ports.isPinnedModelChecking && m_ports.isPinnedModelChecking();
}

void OnboardingCoordinator::beginIfNeeded(const FirstRun &firstRun)
{
    if (firstRun.isReady)
        return;
    m_log.info(QStringLiteral("[Onboarding] beginIfNeeded: starting onboarding at ") + name(firstRun.step));
    // Step and readiness are settled before activation, so whoever reacts to the active signal
    // already reads the right step.
    setStep(firstRun.step);
    setCurrentStepReady(false);
    setIsOnboardingActive(true);
}

void OnboardingCoordinator::moveTo(OnboardingStep step, Direction direction)
{
    // Direction goes first, because listeners to the step change may read movedBackward to choose
    // their animation.
    setDirection(direction);
    setStep(step); // the window animates the change
    // Readiness belongs to one step, so it is cleared on each move, also when going back to a step
    // that was completed before.
    setCurrentStepReady(false);
    m_defaults->set(stepKey, qint64(step));
    // The schema number is written beside the step so that the raw step value can be matched to
    // the numbering it was stored under.
    m_defaults->set(schemaKey, qint64(schemaVersion));
}

void OnboardingCoordinator::advance()
{
    // Only forward moves wait for the check; goBack() stays possible meanwhile. The request is
    // dropped, not queued, so advance() must be called again afterwards.
    if (isModelReadinessChecking()) {
        m_log.info(QStringLiteral("[Onboarding] advance deferred while model readiness is checking"));
        return;
    }
    // Steps are ordered by raw value, and an empty result means there is no step after this one.
    const auto next = onboardingStepFromRaw(qint64(m_step) + 1);
    if (!next) {
        finish();
        return;
    }
    // Leaving the shortcut overview forwards switches the trigger key on.
    if (m_step == OnboardingStep::shortcutOverview && !m_shortcuts.useFnKey())
        m_shortcuts.setUseFnKey(true);
    m_log.info(QStringLiteral("[Onboarding] advance: ") + name(m_step) + QString::fromUtf8(" → ") + name(*next));
    moveTo(*next, Direction::forward);
}

void OnboardingCoordinator::goBack()
{
    const auto previous = onboardingStepFromRaw(qint64(m_step) - 1);
    // On the first step this does nothing: no signal is sent and nothing is stored.
    if (!previous)
        return;
    m_log.info(QStringLiteral("[Onboarding] goBack: ") + name(m_step) + QString::fromUtf8(" → ") + name(*previous));
    moveTo(*previous, Direction::backward);
}

// Can be called from any step, not only through advance() on the last one. The current step stays
// as it is in memory.
void OnboardingCoordinator::finish()
{
    if (m_ports.finishGuide)
        m_ports.finishGuide(false);
    m_log.info(QStringLiteral("[Onboarding] finish: onboarding completed"));
    m_defaults->set(completedKey, true);
    // Set here as well, since finishing early may bypass the shortcut overview, where advance()
    // would have switched the key on.
    m_shortcuts.setUseFnKey(true);
    setIsOnboardingActive(false);
    // A completed walkthrough has no position to resume; the schema entry remains.
    m_defaults->remove(stepKey);
}

// Changes memory only: the defaults keep their values until the next move stores a step, and the
// last direction is left alone.
void OnboardingCoordinator::reset()
{
    m_log.info(QStringLiteral("[Onboarding] reset: restarting onboarding from permissions"));
    setStep(OnboardingStep::permissions);
    setCurrentStepReady(false);
    setIsOnboardingActive(true);
}

void OnboardingCoordinator::openKeyboardSettings()
{
    // A missing port and a port that answers false end in the same log entry.
    if (!m_ports.openKeyboardSettings || !m_ports.openKeyboardSettings())
        m_log.error(QStringLiteral("[Onboarding] openKeyboardSettings: no keyboard settings to open on this desktop"));
}

bool OnboardingCoordinator::fnKeyNeedsConfiguration() const
{
    // There is no system setting for what Fn does here: a shortcut that starts with
    // Fn needs another trigger key wherever the keyboard does not report Fn.
    for (const auto &entry : m_shortcuts.allShortcuts()) {
        const QStringList modifiers = entry.second.modifierComponents();
        // The empty check protects first(), which needs a non-empty list. Only the leading
        // modifier counts, so an Fn listed after another one does not match.
        if (!modifiers.isEmpty() && modifiers.first() == QLatin1String("Fn"))
            return true;
    }
    return false;
}

} // namespace brintovale
