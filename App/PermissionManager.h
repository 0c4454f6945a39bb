#pragma once
#include "Models/TranscriptionModel.h"

#include <QObject>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class QTimer;

namespace brintovale {

class PermissionProbe;

// Joins concurrent requests for one permission into one system request.
template <typename T> class PermissionRequestCallbacks {
public:
    // True when the caller must start the request; false when it joined one.
    bool begin(std::function<void(T)> callback)
    {
        std::lock_guard lock(m_lock);
        if (callback)
            m_callbacks.push_back(std::move(callback));
        const bool wasActive = m_active;
        m_active = true;
        return !wasActive;
    }
    void complete(T result)
    {
        std::vector<std::function<void(T)>> taken;
        {
            std::lock_guard lock(m_lock);
            taken.swap(m_callbacks);
            m_active = false;
        }
        for (auto &cb : taken)
            cb(result);
    }
    bool isActive() const
    {
        std::lock_guard lock(m_lock);
        return m_active;
    }

private:
    mutable std::mutex m_lock;
    bool m_active = false;
    std::vector<std::function<void(T)>> m_callbacks;
};

// The permissions the application depends on, as Linux really has them: the
// microphone (the sound server answers), accessibility (the AT-SPI bus), global
// keys (XInput 2) and synthetic keys (XTest). Speech recognition has no system
// service here: restricted, not available; the system dictation switch counts
// as on. Checks accessibility once after a start-up delay, then polls every 2 s
// until it is there, and then has the shortcut manager reinstall its key tap.
// Main thread.
class PermissionManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isAccessibilityGranted READ isAccessibilityGranted NOTIFY changed)
    Q_PROPERTY(int microphoneAuthorizationStatus READ microphoneAuthorizationStatus NOTIFY changed)
public:
    // Status numbers as the settings pages show them.
    enum Status { notDetermined = 0, restricted = 1, denied = 2, authorized = 3 };

    struct Hooks {
        // The shortcut manager's tap: whether it is installed, and reinstalling it.
        std::function<bool()> isEventTapInstalled;
        std::function<void()> reinstallEventTap;
    };

    // allowSystemAccess false (the unit-test host): no probe is ever asked.
    PermissionManager(std::shared_ptr<PermissionProbe> probe, bool allowSystemAccess, Hooks hooks = {},
                      QObject *parent = nullptr);
    ~PermissionManager() override;

    int speechAuthorizationStatus() const { return m_speechAuthorizationStatus; }
    int microphoneAuthorizationStatus() const { return m_microphoneAuthorizationStatus; }
    void setMicrophoneAuthorizationStatus(int status);
    bool isSpeechAvailable() const { return m_isSpeechAvailable; }
    bool isDictationEnabledGlobally() const { return m_isDictationEnabledGlobally; }
    bool isAccessibilityGranted() const { return m_isAccessibilityGranted; }
    bool isPolling() const { return m_pollTimer != nullptr; }
    bool allowsSystemPermissionAccess() const { return m_allowed; }
    void setHooks(Hooks hooks) { m_hooks = std::move(hooks); }

    // Re-reads every state, queued on the main loop. Never lowers accessibility.
    // Accessibility is read off the main thread (the bus may take its whole time-out
    // to answer): its state changes, with changed(), when the answer comes.
    void refreshPermissionStatus();
    void checkAccessibility();
    // The first accessibility check, 1.5 s after start (once per process); `done` runs
    // after its answer, or answerBoundMs after it was asked if the bus is slower.
    void delayedAccessibilityCheck(std::function<void()> done);
    void startPermissionPolling();
    // Switches accessibility on for the session. The bus calls run off the main
    // thread, before any read asked later, so that read sees their effect.
    void requestAccessibilityPermission();
    void requestMicrophonePermission(std::function<void(bool)> completion);
    void requestSpeechPermission(std::function<void(int)> completion);
    void requestRecordingPermissions(TranscriptionModel model, std::function<void(bool)> completion);

    // The launch line, "Startup: Microphone=…, AXIsProcessTrusted=…, …", composed off
    // the main thread and handed to `then` on it.
    void startupLine(const QString &appPath, std::function<void(const QString &)> then);

    static constexpr int initialDelayMs = 1500;
    static constexpr int answerBoundMs = 1500;
    static constexpr int pollIntervalMs = 2000;

Q_SIGNALS:
    void changed();

private:
    void setAccessibility(bool granted);
    void reinstallEventTapIfMissing();
    void pollTick();
    // Asks the probe on the reader thread; `apply` gets the answer on the main
    // thread, unless this manager has gone.
    void ask(std::function<bool(PermissionProbe &)> question, std::function<void(bool)> apply);
    void readAccessibilityThen(std::function<void(bool)> apply);
    // A read that raises the state only (as refreshing does), logged as `who`'s.
    void applyRaisingRead(bool trusted, const QString &who);

    std::shared_ptr<PermissionProbe> m_probe;
    const bool m_allowed;
    Hooks m_hooks;
    int m_speechAuthorizationStatus = notDetermined;
    int m_microphoneAuthorizationStatus = notDetermined;
    bool m_isSpeechAvailable = false;
    bool m_isDictationEnabledGlobally = true;
    bool m_isAccessibilityGranted = false;
    bool m_hasCompletedInitialDelay = false;
    QTimer *m_pollTimer = nullptr;
    bool m_pollReadOpen = false;
    PermissionRequestCallbacks<bool> m_microphoneRequests;
    PermissionRequestCallbacks<int> m_speechRequests;
};

} // namespace brintovale
