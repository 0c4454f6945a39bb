/*
 * Tracks microphone, accessibility and speech status and emits changed() when one moves.
 * Accessibility questions pass through ask(), which runs them one by one on the permissions thread
 * and applies the answer on the main loop. A refresh or checkAccessibility can only raise the
 * accessibility flag; the delayed check, the poll and an explicit request store whatever they
 * read. Without system access the probe is not asked, and permission requests still complete, with
 * a negative or undetermined answer.
 */
#include "App/PermissionManager.h"

#include "Platform/Core/MainThread.h"
#include "Platform/Core/SerialExecutor.h"
#include "Platform/Logging/AppLog.h"
#include "Platform/Permissions/PermissionProbe.h"

#include <QPointer>
#include <QTimer>
#include <utility>

namespace brintovale {

namespace {
const AppLog &permissionManagerLog()
{
    static const AppLog l(QStringLiteral("PermissionManager"));
    return l;
}
QString b(bool v) { return v ? QStringLiteral("true") : QStringLiteral("false"); }

// The thread that asks the probe, one question after the other, so a read asked
// after a request sees its effect. Lives for the whole process: a question the
// desktop never answers holds neither the main thread nor the application's exit.
SerialExecutor &permissionReader()
{
    static auto *reader = new SerialExecutor("permissions");
    return *reader;
}

// Runs fn on the main loop, after the caller returns.
template <typename F> void later(QObject *context, F fn)
{
    // Queued even when called on the context's own thread, so callers return before fn runs. Qt
    // drops the call if the context is destroyed first.
    QMetaObject::invokeMethod(context, std::move(fn), Qt::QueuedConnection);
}
} // namespace

PermissionManager::PermissionManager(std::shared_ptr<PermissionProbe> probe, bool allowSystemAccess, Hooks hooks,
                                     QObject *parent)
    : QObject(parent), m_probe(std::move(probe)), m_allowed(allowSystemAccess), m_hooks(std::move(hooks))
{
    // Only queues the first read: the constructor returns before the probe is asked, and the
    // statuses are filled in once the event loop runs.
    refreshPermissionStatus();
}

PermissionManager::~PermissionManager() = default;

void PermissionManager::setMicrophoneAuthorizationStatus(int status)
{
    // Equal values return early, so repeated reads such as the poll's do not emit changed() each
    // time.
    if (m_microphoneAuthorizationStatus == status)
        return;
    m_microphoneAuthorizationStatus = status;
    Q_EMIT changed();
}

void PermissionManager::setAccessibility(bool granted)
{
    if (m_isAccessibilityGranted == granted)
        return;
    m_isAccessibilityGranted = granted;
    Q_EMIT changed();
}

void PermissionManager::reinstallEventTapIfMissing()
{
    // Without an isEventTapInstalled hook the tap counts as missing, and the reinstall hook is
    // called if there is one.
    if (m_hooks.isEventTapInstalled && m_hooks.isEventTapInstalled())
        return;
    // The shortcut manager writes the reinstall line itself.
    if (m_hooks.reinstallEventTap)
        m_hooks.reinstallEventTap();
}

void PermissionManager::refreshPermissionStatus()
{
    if (!m_allowed)
        return;
    QPointer<PermissionManager> self(this);
    later(this, [self] {
        if (!self)
            return;
        // No speech service on Linux: restricted, never available; the dictation switch counts as on.
        if (self->m_speechAuthorizationStatus != restricted) {
            self->m_speechAuthorizationStatus = restricted;
            Q_EMIT self->changed();
        }
        // The microphone is read directly on the main thread here, while startupLine reads it on
        // the permissions thread, so a probe has to accept this call from both.
        self->setMicrophoneAuthorizationStatus(self->m_probe->microphoneAvailable() ? authorized : denied);
        self->readAccessibilityThen([self](bool trusted) {
            self->applyRaisingRead(trusted, QStringLiteral("refreshPermissionStatus"));
        });
    });
}

void PermissionManager::checkAccessibility()
{
    if (!m_allowed)
        return;
    QPointer<PermissionManager> self(this);
    readAccessibilityThen([self](bool trusted) { self->applyRaisingRead(trusted, QStringLiteral("checkAccessibility")); });
}

// Raises the flag but does not lower it. With the flag false and a true read, it is set, the
// change is logged and the event tap is checked. With the flag true and a false read, the
// difference is logged and the flag stays true, so the next false read logs it again.
void PermissionManager::applyRaisingRead(bool trusted, const QString &who)
{
    // Taken before setAccessibility, which would otherwise hide the change from the comparison
    // below.
    const bool old = m_isAccessibilityGranted;
    if (trusted)
        setAccessibility(true);
    if (trusted != old) {
        permissionManagerLog().info(QStringLiteral("[Accessibility] %1: AXIsProcessTrusted changed %2 → %3")
                                        .arg(who, b(old), b(trusted)));
        if (trusted)
            reinstallEventTapIfMissing();
    }
}

void PermissionManager::delayedAccessibilityCheck(std::function<void()> done)
{
    // `done` runs once: after the answer, or once the bus has been waited for long
    // enough (what waits on it must not wait out the bus's time-out; the answer is
    // still taken when it comes).
    auto finish = std::make_shared<std::function<void()>>(std::move(done));
    // The time-out and the answer hold copies of this lambda but share one function object. The
    // exchange empties it before the call, so whichever comes second finds null and does nothing.
    // An empty `done` is covered the same way.
    auto runDone = [finish] {
        if (auto fn = std::exchange(*finish, nullptr))
            fn();
    };
    QPointer<PermissionManager> self(this);
    auto check = [self, runDone] {
        if (!self) {
            runDone();
            return;
        }
        // runDone already limits `done` to one call; this flag keeps the timer from also logging a
        // missing answer after one has arrived.
        auto answered = std::make_shared<bool>(false);
        QTimer::singleShot(answerBoundMs, self, [answered, runDone] {
            if (*answered)
                return;
            permissionManagerLog().info(QStringLiteral("[Accessibility] delayedAccessibilityCheck: no answer from the "
                                                       "accessibility bus within %1 ms; going on without it")
                                            .arg(answerBoundMs));
            runDone();
        });
        self->readAccessibilityThen([self, runDone, answered](bool trusted) {
            *answered = true;
            permissionManagerLog().info(QStringLiteral("[Accessibility] delayedAccessibilityCheck: AXIsProcessTrusted() = ") + b(trusted));
            const bool old = self->m_isAccessibilityGranted;
            // Stores false as well as true, unlike applyRaisingRead, so this check can withdraw an
            // earlier grant. It also runs for an answer that comes after the bound.
            self->setAccessibility(trusted);
            if (trusted && !old)
                self->reinstallEventTapIfMissing();
            runDone();
        });
    };
    // Even with nothing to check, `done` is queued rather than called here, so the caller does not
    // meet it before this method returns.
    if (!m_allowed) {
        later(this, runDone);
        return;
    }
    if (m_hasCompletedInitialDelay) {
        later(this, check);
        return;
    }
    permissionManagerLog().info(QStringLiteral("[Accessibility] Initial delay (1.5s) before first check..."));
    // Set when the delay is scheduled, so the wait applies to the first allowed call alone; later
    // calls queue their check for the next pass of the loop.
    m_hasCompletedInitialDelay = true;
    QTimer::singleShot(initialDelayMs, this, check);
}

void PermissionManager::startPermissionPolling()
{
    if (!m_allowed)
        return;
    if (m_isAccessibilityGranted) {
        permissionManagerLog().info(QStringLiteral("[Accessibility] startPermissionPolling: already granted, skipping"));
        return;
    }
    // A non-null timer means a poll is already running, so repeated calls share it. pollTick
    // clears the pointer on success, which lets a later call start a new poll.
    if (m_pollTimer)
        return;
    permissionManagerLog().info(QStringLiteral("[Accessibility] startPermissionPolling: starting 2s poll (AXIsProcessTrusted = false)"));
    m_pollTimer = new QTimer(this);
    connect(m_pollTimer, &QTimer::timeout, this, &PermissionManager::pollTick);
    m_pollTimer->start(pollIntervalMs);
}

void PermissionManager::pollTick()
{
    // A read the bus has not answered yet stands for this tick too.
    if (m_pollReadOpen)
        return;
    // Without this mark a slow bus would gather one more question in the reader's queue at every
    // tick.
    m_pollReadOpen = true;
    QPointer<PermissionManager> self(this);
    readAccessibilityThen([self](bool trusted) {
        // Cleared before any return below, or the following ticks would all be skipped.
        self->m_pollReadOpen = false;
        if (!self->m_pollTimer)
            return;
        const bool old = self->m_isAccessibilityGranted;
        if (trusted && !old)
            permissionManagerLog().info(QStringLiteral("[Accessibility] poll: AXIsProcessTrusted changed false → true ✓"));
        self->setAccessibility(trusted);
        if (!trusted)
            return;
        // Only a true read made by the poll itself ends it. If another read raised the flag
        // between two ticks, the next tick still asks, finds `old` true, and stops the timer
        // without checking the event tap.
        self->m_pollTimer->stop();
        self->m_pollTimer->deleteLater();
        self->m_pollTimer = nullptr;
        permissionManagerLog().info(QStringLiteral("[Accessibility] poll: granted — stopped polling"));
        if (!old)
            self->reinstallEventTapIfMissing();
    });
}

void PermissionManager::requestAccessibilityPermission()
{
    if (!m_allowed)
        return;
    permissionManagerLog().info(QStringLiteral("[Accessibility] requestAccessibilityPermission: calling AXIsProcessTrustedWithOptions(prompt: true)"));
    // Turning it on and reading it back are bus round trips (the first one also
    // waits for the accessibility connection): made by the reader, before any
    // read asked after this.
    QPointer<PermissionManager> self(this);
    // The result is stored either way, so a refused request also lowers the flag.
    ask([](PermissionProbe &probe) { return probe.requestAccessibility(); }, [self](bool result) {
        permissionManagerLog().info(QStringLiteral("[Accessibility] requestAccessibilityPermission: result = ") + b(result));
        self->setAccessibility(result);
    });
}

void PermissionManager::readAccessibilityThen(std::function<void(bool)> apply)
{
    ask([](PermissionProbe &probe) { return probe.accessibilityAvailable(); }, std::move(apply));
}

// The question runs on the permissions thread and must touch only the probe, which the captured
// shared pointer keeps alive even if the manager goes. The guarded pointer is tested on the main
// thread, right before apply; that is why the callbacks passed in use `self` without testing it
// again.
void PermissionManager::ask(std::function<bool(PermissionProbe &)> question, std::function<void(bool)> apply)
{
    QPointer<PermissionManager> self(this);
    std::shared_ptr<PermissionProbe> probe = m_probe;
    permissionReader().post([self, probe, question = std::move(question), apply = std::move(apply)] {
        const bool answer = question(*probe);
        runOnMain([self, apply, answer] {
            if (self)
                apply(answer);
        });
    });
}

void PermissionManager::requestMicrophonePermission(std::function<void(bool)> completion)
{
    QPointer<PermissionManager> self(this);
    if (!m_allowed) {
        later(this, [completion] {
            if (completion) completion(false);
        });
        return;
    }
    // No prompt exists: the answer is whether the sound server offers an input.
    const int status = m_microphoneAuthorizationStatus;
    permissionManagerLog().info(QStringLiteral("[Mic Permission] requestMicrophonePermission called — currentStatus = %1 "
                              "(0=notDetermined, 1=restricted, 2=denied, 3=authorized), "
                              "isRequestingMicrophonePermission = %2")
                   .arg(status)
                   .arg(b(m_microphoneRequests.isActive())));
    if (status == notDetermined) {
        // begin() returns false for a caller that joins a request already under way. Only the
        // first caller queues the probe read, and its answer is handed to complete().
        if (!m_microphoneRequests.begin(std::move(completion))) {
            permissionManagerLog().info(QStringLiteral("[Mic Permission] Joining existing permission request"));
            return;
        }
        permissionManagerLog().info(QStringLiteral("[Mic Permission] Calling AVCaptureDevice.requestAccess(for: .audio)..."));
        later(this, [self] {
            if (!self)
                return;
            const bool granted = self->m_probe->microphoneAvailable();
            permissionManagerLog().info(QStringLiteral("[Mic Permission] requestAccess callback: granted = ") + b(granted));
            // The status is updated before complete(), so a completion that looks at the manager
            // already sees the new value.
            self->setMicrophoneAuthorizationStatus(granted ? authorized : denied);
            self->m_microphoneRequests.complete(granted);
        });
        return;
    }
    permissionManagerLog().info(QStringLiteral("[Mic Permission] Already determined (%1), skipping requestAccess").arg(status));
    // Answers from the stored status without asking the probe: denied (2) gives false, authorized
    // (3) gives true. The answer is therefore as recent as the last microphone read.
    later(this, [completion, status] {
        if (completion) completion(status == authorized);
    });
}

void PermissionManager::requestSpeechPermission(std::function<void(int)> completion)
{
    // No probe is involved: the outcome is restricted with system access and notDetermined without
    // it.
    const int status = m_allowed ? restricted : notDetermined;
    QPointer<PermissionManager> self(this);
    later(this, [self, completion, status] {
        if (self && self->m_allowed && self->m_speechAuthorizationStatus != status) {
            self->m_speechAuthorizationStatus = status;
            Q_EMIT self->changed();
        }
        if (completion) completion(status);
    });
}

void PermissionManager::requestRecordingPermissions(TranscriptionModel model, std::function<void(bool)> completion)
{
    QPointer<PermissionManager> self(this);
    requestMicrophonePermission([self, model, completion](bool granted) {
        // For models other than appleSpeech the microphone answer is final. For appleSpeech a
        // granted microphone leads on to the speech request, which reports restricted or
        // notDetermined, so the completion gets false.
        if (!granted || model != TranscriptionModel::appleSpeech) {
            if (completion) completion(granted);
            return;
        }
        if (!self) {
            if (completion) completion(false);
            return;
        }
        self->requestSpeechPermission([completion](int status) {
            if (completion) completion(status == authorized);
        });
    });
}

void PermissionManager::startupLine(const QString &appPath, std::function<void(const QString &)> then)
{
    // Copied along with the probe so that the reader's thread does not read the manager's members.
    const bool allowed = m_allowed;
    std::shared_ptr<PermissionProbe> probe = m_probe;
    QPointer<PermissionManager> self(this);
    // Each answer may take a bus or display round trip: read by the reader, in order
    // after the requests already asked.
    permissionReader().post([self, probe, allowed, appPath, then = std::move(then)] {
        // The && skips the probe without system access, so all four values then print as false.
        const bool mic = allowed && probe->microphoneAvailable();
        const bool ax = allowed && probe->accessibilityAvailable();
        const bool listen = allowed && probe->inputMonitoringAvailable();
        const bool post = allowed && probe->eventPostingAvailable();
        // The five values go into one arg() call, which substitutes in a single pass: a path
        // containing "%1" is printed as it is.
        const QString line = QStringLiteral("Startup: Microphone=%1, AXIsProcessTrusted=%2, InputMonitoring=%3, "
                                            "CGEventPostAccess=%4, AppleFnUsageType=-1 (3=doNothing), appPath=%5")
                                 .arg(b(mic), b(ax), b(listen), b(post), appPath);
        runOnMain([self, then, line] {
            if (self)
                then(line);
        });
    });
}

} // namespace brintovale
