#include "App/PermissionManager.h"

#include "Platform/Logging/AppLog.h"
#include "Platform/Permissions/PermissionProbe.h"

#include <QFutureWatcher>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>
#include <QTimer>

namespace brintovale {

namespace {
const AppLog &permissionManagerLog()
{
    static const AppLog l(QStringLiteral("PermissionManager"));
    return l;
}
QString b(bool v) { return v ? QStringLiteral("true") : QStringLiteral("false"); }

// Runs fn on the main loop, after the caller returns.
template <typename F> void later(QObject *context, F fn)
{
    QMetaObject::invokeMethod(context, std::move(fn), Qt::QueuedConnection);
}
} // namespace

PermissionManager::PermissionManager(std::shared_ptr<PermissionProbe> probe, bool allowSystemAccess, Hooks hooks,
                                     QObject *parent)
    : QObject(parent), m_probe(std::move(probe)), m_allowed(allowSystemAccess), m_hooks(std::move(hooks))
{
    refreshPermissionStatus();
}

PermissionManager::~PermissionManager() = default;

void PermissionManager::setMicrophoneAuthorizationStatus(int status)
{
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
        self->setMicrophoneAuthorizationStatus(self->m_probe->microphoneAvailable() ? authorized : denied);
        const bool old = self->m_isAccessibilityGranted;
        const bool trusted = self->readAccessibility();
        if (trusted)
            self->setAccessibility(true);
        if (trusted != old) {
            permissionManagerLog().info(QStringLiteral("[Accessibility] refreshPermissionStatus: AXIsProcessTrusted changed %1 → %2")
                           .arg(b(old), b(trusted)));
            if (trusted)
                self->reinstallEventTapIfMissing();
        }
    });
}

void PermissionManager::checkAccessibility()
{
    if (!m_allowed)
        return;
    const bool old = m_isAccessibilityGranted;
    const bool trusted = readAccessibility();
    if (trusted)
        setAccessibility(true);
    if (trusted != old) {
        permissionManagerLog().info(QStringLiteral("[Accessibility] checkAccessibility: AXIsProcessTrusted changed %1 → %2")
                       .arg(b(old), b(trusted)));
        if (trusted)
            reinstallEventTapIfMissing();
    }
}

void PermissionManager::delayedAccessibilityCheck(std::function<void()> done)
{
    QPointer<PermissionManager> self(this);
    auto check = [self, done] {
        if (self) {
            const bool trusted = self->readAccessibility();
            permissionManagerLog().info(QStringLiteral("[Accessibility] delayedAccessibilityCheck: AXIsProcessTrusted() = ") + b(trusted));
            const bool old = self->m_isAccessibilityGranted;
            self->setAccessibility(trusted);
            if (trusted && !old)
                self->reinstallEventTapIfMissing();
        }
        if (done)
            done();
    };
    if (!m_allowed) {
        later(this, [done] {
            if (done)
                done();
        });
        return;
    }
    if (m_hasCompletedInitialDelay) {
        later(this, check);
        return;
    }
    permissionManagerLog().info(QStringLiteral("[Accessibility] Initial delay (1.5s) before first check..."));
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
    if (m_pollTimer)
        return;
    permissionManagerLog().info(QStringLiteral("[Accessibility] startPermissionPolling: starting 2s poll (AXIsProcessTrusted = false)"));
    m_pollTimer = new QTimer(this);
    connect(m_pollTimer, &QTimer::timeout, this, &PermissionManager::pollTick);
    m_pollTimer->start(pollIntervalMs);
}

void PermissionManager::pollTick()
{
    const bool trusted = readAccessibility();
    const bool old = m_isAccessibilityGranted;
    if (trusted && !old)
        permissionManagerLog().info(QStringLiteral("[Accessibility] poll: AXIsProcessTrusted changed false → true ✓"));
    setAccessibility(trusted);
    if (!trusted)
        return;
    m_pollTimer->stop();
    m_pollTimer->deleteLater();
    m_pollTimer = nullptr;
    permissionManagerLog().info(QStringLiteral("[Accessibility] poll: granted — stopped polling"));
    if (!old)
        reinstallEventTapIfMissing();
}

void PermissionManager::requestAccessibilityPermission()
{
    if (!m_allowed)
        return;
    permissionManagerLog().info(QStringLiteral("[Accessibility] requestAccessibilityPermission: calling AXIsProcessTrustedWithOptions(prompt: true)"));
    // Turning it on and reading it back are bus round trips (the first one also
    // waits for the accessibility connection): not on the main thread at start.
    std::shared_ptr<PermissionProbe> probe = m_probe;
    m_accessibilityRequest = QtConcurrent::run([probe] { return probe->requestAccessibility(); });
    auto *watcher = new QFutureWatcher<bool>(this);
    connect(watcher, &QFutureWatcher<bool>::finished, this, [this, watcher] {
        const bool result = watcher->result();
        watcher->deleteLater();
        permissionManagerLog().info(QStringLiteral("[Accessibility] requestAccessibilityPermission: result = ") + b(result));
        setAccessibility(result);
    });
    watcher->setFuture(m_accessibilityRequest);
}

bool PermissionManager::readAccessibility() const
{
    // A read right after the request must not overtake it.
    if (m_accessibilityRequest.isValid())
        m_accessibilityRequest.waitForFinished();
    return m_probe->accessibilityAvailable();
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
            self->setMicrophoneAuthorizationStatus(granted ? authorized : denied);
            self->m_microphoneRequests.complete(granted);
        });
        return;
    }
    permissionManagerLog().info(QStringLiteral("[Mic Permission] Already determined (%1), skipping requestAccess").arg(status));
    later(this, [completion, status] {
        if (completion) completion(status == authorized);
    });
}

void PermissionManager::requestSpeechPermission(std::function<void(int)> completion)
{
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

QString PermissionManager::startupLine(const QString &appPath) const
{
    const bool mic = m_allowed && m_probe->microphoneAvailable();
    const bool ax = m_allowed && readAccessibility();
    const bool listen = m_allowed && m_probe->inputMonitoringAvailable();
    const bool post = m_allowed && m_probe->eventPostingAvailable();
    return QStringLiteral("Startup: Microphone=%1, AXIsProcessTrusted=%2, InputMonitoring=%3, CGEventPostAccess=%4, "
                          "AppleFnUsageType=-1 (3=doNothing), appPath=%5")
        .arg(b(mic), b(ax), b(listen), b(post), appPath);
}

} // namespace brintovale
