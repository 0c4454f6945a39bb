/*
 * Captures the focused text field with its value and selection, then later tells whether that same
 * field still has the focus, reads it again or watches it. Capture resolves the focus and puts
 * live attribute reads through readDetailed; a later read puts the answers of one batched request
 * through the same checks, so both accept the same fields. The target does not change once capture
 * has returned it. An observation holds its target through the focus question it asks, so the
 * target lives at least as long as the observation does.
 */
#include "Services/Delivery/AXRetainedTextTarget.h"

#include "Platform/Accessibility/Accessibility.h"
#include "Platform/Workspace/Workspace.h"

#include <QMetaObject>

namespace brintovale {

namespace {
const QString kRole = QStringLiteral("AXRole");
const QString kSubrole = QStringLiteral("AXSubrole");
const QString kEnabled = QStringLiteral("AXEnabled");
const QString kValue = QStringLiteral("AXValue");
const QString kRange = QStringLiteral("AXSelectedTextRange");
const QString kFocused = QStringLiteral("AXFocused");
const QString kMain = QStringLiteral("AXMain");

using Kind = AXAttributeValue::Kind;

// Watches one captured field: its value and selection, the focus inside its
// application, and which application is in front.
class AXRetainedTargetObservation {
public:
    // Setup runs in steps: the observer, four notifications, then the front application signal.
    // `ok` turns true only after the last one; on an earlier stop failedNotification names the
    // step that failed and the caller has to drop the object.
    AXRetainedTargetObservation(AXElement element, AXElement window, qint32 pid, std::function<bool()> sameFocusedTarget,
                                std::function<void(AXRetainedTargetChange)> changed, QString *failedNotification)
        : element(std::move(element)), window(std::move(window)), sameFocusedTarget(std::move(sameFocusedTarget)),
          changed(std::move(changed))
    {
        Accessibility &ax = Accessibility::shared();
        application = ax.applicationElement(pid);
        observer = ax.createObserver(pid, [this](const AXElement &notified, const QString &name) { handle(notified, name); });
        if (!observer) {
            *failedNotification = QStringLiteral("observerCreate");
            return;
        }
        // The parameters of the same names were moved from in the initializer list, so the
        // addresses must be those of the members, hence `this->element`.
        const std::pair<const AXElement *, QString> wanted[] = {
            {&this->element, AXNotification::valueChanged},
            {&this->element, AXNotification::selectedTextChanged},
            {&application, AXNotification::focusedUIElementChanged},
            {&application, AXNotification::focusedWindowChanged},
        };
        // The first refusal ends the setup. Registrations made before it are taken back by the
        // destructor, which runs even though `ok` stayed false.
        for (const auto &[on, name] : wanted) {
            if (on->isNull() || observer->addNotification(*on, name) != AXResult::success) {
                *failedNotification = name;
                return;
            }
        }
        // Connected without a context object, so Qt does not end the connection when this object
        // goes: the destructor has to do it through the stored handle.
        activation = QObject::connect(&Workspace::shared(), &Workspace::frontmostApplicationChanged,
                                      [this, pid](const std::optional<RunningApplication> &app) {
                                          const std::shared_ptr<bool> alive = this->alive;
                                          const auto notify = this->changed;
                                          const auto focused = this->sameFocusedTarget;
                                          // Having the captured application in front is not
                                          // enough, the field must also still hold the focus. For
                                          // another application, or none, the slower focus
                                          // question is skipped and the change is reported at
                                          // once.
                                          if (app && app->pid == pid && focused())
                                              return;
                                          // The focus question may have ended this observation,
                                          // and a report after that would reach an owner who has
                                          // already let go.
                                          if (*alive)
                                              notify(AXRetainedTargetChange::focus);
                                      });
        ok = true;
    }

    ~AXRetainedTargetObservation()
    {
        *alive = false;
        // On a setup that stopped early the handle is still the default one, and disconnecting
        // that does nothing.
        QObject::disconnect(activation);
        if (observer) {
            observer->removeNotification(element, AXNotification::valueChanged);
            observer->removeNotification(element, AXNotification::selectedTextChanged);
            observer->removeNotification(application, AXNotification::focusedUIElementChanged);
            observer->removeNotification(application, AXNotification::focusedWindowChanged);
        }
    }

    // The focus question may serve events (a slow accessibility read), and the
    // owner may let this observation go meanwhile, or in the change it hears:
    // neither a member nor the callback being run is touched after that.
    void handle(const AXElement &notified, const QString &name)
    {
        const std::shared_ptr<bool> alive = this->alive;
        const auto notify = changed;
        const auto focused = sameFocusedTarget;
        if (name == AXNotification::focusedUIElementChanged || name == AXNotification::focusedWindowChanged) {
            // A focus event is compared with the captured field, a window event with the captured
            // window. The event is swallowed only if that object matches and the focus question
            // agrees; focus moving to a button, for example, fails the match and is reported
            // whatever the question answers.
            const bool same = notified == (name == AXNotification::focusedUIElementChanged ? element : window);
            const bool resolved = focused();
            if (!*alive || (same && resolved))
                return;
            notify(AXRetainedTargetChange::focus);
            return;
        }
        // Value and selection changes both arrive here as the same kind. Nothing was read since
        // entry, so `alive` needs no second look.
        notify(AXRetainedTargetChange::content);
    }

    AXElement element;
    AXElement window;
    AXElement application;
    std::unique_ptr<AXObserver> observer;
    std::function<bool()> sameFocusedTarget;
    std::function<void(AXRetainedTargetChange)> changed;
    QMetaObject::Connection activation;
    bool ok = false;
    // Shared, so that a handler still running holds its own reference and can read the flag after
    // this object is gone.
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};
} // namespace

AXRetainedTextTarget::AXRetainedTextTarget(AXElement element, AXElement window, qint32 pid, QString role,
                                           AXRetainedTextSnapshot original)
    : m_element(std::move(element)), m_window(std::move(window)), m_pid(pid), m_role(std::move(role)),
      m_original(std::move(original))
{
}

AXRetainedTextTarget::AttributeReader AXRetainedTextTarget::platformReader()
{
    return [](const AXElement &e, const QString &name) { return Accessibility::shared().copyAttribute(e, name); };
}

// Checks role, subrole, enabled state, value and selection in that order and stops at the first
// that fails. The result then has either a snapshot or a reason, never both. The reader is a
// parameter so that the same rules serve live reads and answers already fetched.
AXRetainedTextTarget::ReadResult AXRetainedTextTarget::readDetailed(const AXElement &element, const AttributeReader &read)
{
    ReadResult out;
    // Writes into `out` rather than a fresh result, so a role read earlier is still reported with
    // a later failure.
    const auto fail = [&](AXCaptureFailureReason reason, std::optional<QString> attribute, std::optional<int> code,
                          std::optional<AXAttributeIssue> issue) {
        out.reason = reason;
        out.attribute = std::move(attribute);
        out.attributeError = code;
        out.attributeIssue = issue;
        return out;
    };

    const AXAttributeResult role = read(element, kRole);
    if (role.code != AXResult::success)
        return fail(AXCaptureFailureReason::unsupportedRole, kRole, role.code, AXAttributeIssue::readError);
    if (role.value.kind != Kind::text)
        return fail(AXCaptureFailureReason::typeMismatch, kRole, 0, AXAttributeIssue::typeMismatch);
    out.role = role.value.text;
    // The read itself succeeded here and only the role is unsuitable, so no attribute or code is
    // given; the role is already in `out`.
    if (role.value.text != QLatin1String("AXTextField") && role.value.text != QLatin1String("AXTextArea"))
        return fail(AXCaptureFailureReason::unsupportedRole, std::nullopt, std::nullopt, std::nullopt);

    const AXAttributeResult subrole = read(element, kSubrole);
    // Only a clear "there is none" lets a field without a subrole pass. After any other error it
    // is unknown whether the field is secure, and the field is refused.
    if (subrole.code == AXResult::noValue || subrole.code == AXResult::attributeUnsupported) {
        // no subrole
    } else if (subrole.code != AXResult::success) {
        return fail(AXCaptureFailureReason::unsupportedRole, kSubrole, subrole.code, AXAttributeIssue::readError);
    } else if (subrole.value.kind != Kind::text) {
        return fail(AXCaptureFailureReason::typeMismatch, kSubrole, 0, AXAttributeIssue::typeMismatch);
    } else if (subrole.value.text.toLower().contains(QLatin1String("secure"))) {
        // Matches anywhere in the name and in any case: AXSecureTextField becomes
        // axsecuretextfield, which contains "secure". With live reads this returns before the
        // value is asked for.
        return fail(AXCaptureFailureReason::secure, kSubrole, 0, std::nullopt);
    }

    // A field that does not know the attribute passes. One that does must answer with a true
    // boolean: no value, another error, false or a different type all refuse it as disabled, and
    // the issue tells some of these apart.
    const AXAttributeResult enabled = read(element, kEnabled);
    if (enabled.code == AXResult::attributeUnsupported) {
        // accepted whatever the value
    } else if (enabled.code != AXResult::success) {
        return fail(AXCaptureFailureReason::disabled, kEnabled, enabled.code,
                    enabled.code == AXResult::noValue ? AXAttributeIssue::missingValue : AXAttributeIssue::readError);
    } else if (enabled.value.kind == Kind::none) {
        return fail(AXCaptureFailureReason::disabled, kEnabled, 0, AXAttributeIssue::typeMismatch);
    } else if (enabled.value.kind != Kind::boolean || !enabled.value.boolean) {
        return fail(AXCaptureFailureReason::disabled, kEnabled, 0, std::nullopt);
    }

    const AXAttributeResult value = read(element, kValue);
    // Decided by the kind of value, not by the code, which is only passed on in the failure. Empty
    // text is still text and passes.
    if (value.value.kind == Kind::none)
        return fail(AXCaptureFailureReason::valueUnavailable, kValue, value.code, AXAttributeIssue::missingValue);
    if (value.value.kind != Kind::text)
        return fail(AXCaptureFailureReason::valueUnavailable, kValue, value.code, AXAttributeIssue::typeMismatch);

    const AXAttributeResult range = read(element, kRange);
    if (range.code != AXResult::success)
        return fail(AXCaptureFailureReason::rangeUnavailable, kRange, range.code,
                    range.value.kind != Kind::none ? AXAttributeIssue::typeMismatch : AXAttributeIssue::missingValue);
    if (range.value.kind == Kind::none)
        return fail(AXCaptureFailureReason::rangeUnavailable, kRange, 0, AXAttributeIssue::missingValue);
    if (range.value.kind != Kind::range)
        return fail(AXCaptureFailureReason::rangeUnavailable, kRange, 0, AXAttributeIssue::typeMismatch);
    // The selection and the value come from separate reads and need not fit together. A selection
    // reaching to 5 in a value of 3 units is refused here, so a snapshot always has a selection
    // inside its own value.
    if (!AXRetainedTextSnapshot::validSelection(range.value.range, value.value.text))
        return fail(AXCaptureFailureReason::rangeUnavailable, kRange, 0, AXAttributeIssue::typeMismatch);

    out.snapshot = AXRetainedTextSnapshot{value.value.text, range.value.range};
    return out;
}

AXRetainedTextTarget::CaptureResult AXRetainedTextTarget::captureDetailed(std::optional<qint32> expectedPID)
{
    // Used only in failures: the expected process if one was given, otherwise the application in
    // front before the focus was resolved.
    const std::optional<qint32> report = expectedPID ? expectedPID : Workspace::shared().frontmostPID();
    const AXFocusResolver resolver = AXFocusResolver::standard(expectedPID);
    const auto resolved = resolver.resolve();
    // No field was found in this case, so the process, role and attribute entries stay unset.
    if (const auto *f = std::get_if<AXFocusResolver::Failure>(&resolved)) {
        AXCaptureFailure failure;
        failure.reason = f->reason;
        failure.systemError = f->systemError;
        failure.applicationError = f->applicationError;
        failure.focusSource = f->focusSource;
        failure.frontmostPID = report;
        return failure;
    }
    const auto &res = std::get<AXFocusResolver::Resolution>(resolved);
    const ReadResult read = readDetailed(res.element, platformReader());
    if (read.snapshot) {
        // The constructor is private, which rules out make_shared, and the object must be owned by
        // a shared_ptr because observe() calls shared_from_this().
        auto target = std::shared_ptr<AXRetainedTextTarget>(new AXRetainedTextTarget(
            res.element, res.window, res.pid, read.role.value_or(QStringLiteral("unknown")), *read.snapshot));
        target->m_terminal = Accessibility::shared().isTerminal(res.element);
        return target;
    }
    AXCaptureFailure failure;
    // readDetailed gives a reason whenever it gives no snapshot, so the fallback only guards the
    // access.
    failure.reason = read.reason.value_or(AXCaptureFailureReason::valueUnavailable);
    failure.pid = res.pid;
    failure.frontmostPID = report;
    failure.role = read.role;
    failure.attribute = read.attribute;
    failure.attributeError = read.attributeError;
    failure.attributeIssue = read.attributeIssue;
    failure.focusSource = res.focusSource;
    return failure;
}

namespace {
// A failed read, another type or false all count as no.
bool holds(const AXAttributeResult &r) { return r.code == AXResult::success && r.value.kind == Kind::boolean && r.value.boolean; }
} // namespace

// The field and its window were resolved when it was captured and stay the
// objects they are. What can change since is whether its application is still
// in front, its window still the active one and the field still holds the
// focus: that is asked of the two objects directly, in one trip with whatever
// else is read of the field, instead of resolving the focus anew.
bool AXRetainedTextTarget::frontIsOwn() const
{
    // With no front application the optional is empty and compares unequal to the pid, which gives
    // false.
    return Accessibility::shared().isTrusted() && Workspace::shared().frontmostPID() == std::optional<qint32>(m_pid);
}

bool AXRetainedTextTarget::stillFocused() const
{
    if (!frontIsOwn())
        return false;
    const auto answers = Accessibility::shared().copyAttributes({{m_element, kFocused}, {m_window, kMain}});
    // The front application is asked again because it can change while the attributes are being
    // fetched.
    return holds(answers[0]) && holds(answers[1]) && frontIsOwn();
}

std::optional<AXRetainedTextSnapshot> AXRetainedTextTarget::readFocused() const
{
    if (!frontIsOwn())
        return std::nullopt;
    // The focus is asked before and after the content: focus that moved during
    // the read means the content is not the target's.
    const QString *const fieldAttributes[] = {&kRole, &kSubrole, &kEnabled, &kValue, &kRange};
    // Answers are used by position: 0 is the focus, 1 the main window, 2 to 6 the field attributes
    // in the order above, and the last is the focus again.
    std::vector<AXAttributeRequest> asked{{m_element, kFocused}, {m_window, kMain}};
    for (const QString *name : fieldAttributes)
        asked.push_back({m_element, *name});
    asked.push_back({m_element, kFocused});
    const auto answers = Accessibility::shared().copyAttributes(asked);
    if (!holds(answers[0]) || !holds(answers[1]) || !holds(answers.back()))
        return std::nullopt;
    const auto read = readDetailed(m_element, [&](const AXElement &, const QString &name) {
        // Turns a name back into its position: kValue has index 3 in the list, so its answer is
        // answers[5].
        for (size_t i = 0; i < std::size(fieldAttributes); ++i)
            if (name == *fieldAttributes[i])
                return answers[2 + i];
        // An attribute newly read in readDetailed must also join fieldAttributes, or it is
        // answered as unsupported here, which the subrole and enabled checks accept.
        return AXAttributeResult::error(AXResult::attributeUnsupported);
    });
    if (!read.snapshot || !frontIsOwn())
        return std::nullopt;
    return read.snapshot;
}

AXObservationResult AXRetainedTextTarget::observe(std::function<void(AXRetainedTargetChange)> changed) const
{
    QString failed;
    auto self = shared_from_this();
    auto observation = std::make_shared<AXRetainedTargetObservation>(
        m_element, m_window, m_pid, [self] { return self->stillFocused(); }, std::move(changed), &failed);
    // Returning without the observation destroys it, and with it the registrations already made.
    if (!observation->ok)
        return {nullptr, failed};
    return {observation, std::nullopt};
}

} // namespace brintovale
