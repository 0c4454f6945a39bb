// Global keys: the key source of the session type and the shortcut manager,
// which drives the recorder.
#include "App/AppDelegate.h"
#include "App/PermissionManager.h"

#include "Models/ShortcutPreferences.h"
#include "Platform/Keys/BindingKeySource.h"
#include "Platform/Keys/KeyTable.h"
#include "Platform/Keys/X11KeySource.h"
#include "Services/Capture/AudioRecorder.h"
#include "Services/Shortcuts/ShortcutManager.h"

#include "Platform/Logging/AppLog.h"

#include <QGuiApplication>
#include <QTimer>

namespace brintovale {

namespace {
const AppLog &shortcutLog()
{
    static const AppLog l(QStringLiteral("App"));
    return l;
}
} // namespace

void AppDelegate::buildShortcuts()
{
    // A Wayland client sees no global keys: the desktop's own bindings run the
    // dictation command instead. Under X11 (XWayland included) the X server tells.
    if (isWaylandClient()) {
        auto binding = std::make_unique<BindingKeySource>();
        m_bindingKeys = binding.get();
        m_keySource = std::move(binding);
    } else {
        X11KeySource::Options keyOptions;
        keyOptions.dropXTestDevice = !m_options.observeSyntheticKeys;
        m_keySource = std::make_unique<X11KeySource>(keyOptions);
    }

    AudioRecorder *rec = m_recorder.get();
    const HUDSlot *hud = &m_services.hud;
    ShortcutManager::Ports p;
    p.isRecording = [rec] { return rec->isRecording(); };
    p.isStartRequested = [rec] { return rec->isStartRequested(); };
    p.isTranscribing = [rec] { return rec->isTranscribing(); };
    p.startRecording = [rec](ShortcutManager::InputSource source) {
        return rec->startRecording(source == ShortcutManager::InputSource::aiDravik
                                       ? AudioRecorder::InputSource::aiDravik
                                       : AudioRecorder::InputSource::computerMicrophone);
    };
    p.stopRecording = [rec] { rec->stopRecording(); };
    p.cancelRecording = [rec] { rec->cancelRecording(); };
    p.openEarlyMicrophone = [rec] { rec->openEarlyMicrophone(); };
    p.dropEarlyMicrophone = [rec](const QString &reason) { rec->dropEarlyMicrophone(reason); };
    p.applyModeUpgradeFromShortcut = [rec](DictationMode mode) { rec->applyModeUpgradeFromShortcut(mode); };
    p.currentMode = [rec] { return rec->currentMode(); };
    p.presentHUD = [hud](ShortcutManager::HUDState state, const QString &text) {
        if (hud->presentShortcutState) hud->presentShortcutState(state, text);
    };
    p.setProcessingSessionActive = [hud](bool v) {
        if (hud->setProcessingSessionActive) hud->setProcessingSessionActive(v);
    };
    p.pinHUDToScreenUnderMouse = [hud] {
        if (hud->pinToScreenUnderMouse) hud->pinToScreenUnderMouse();
    };
    p.setAppNamePreview = [hud](const std::optional<QString> &name) {
        if (hud->setAppNamePreview) hud->setAppNamePreview(name);
    };
    QPointer<AppDelegate> owner(this);
    p.requestAccessibilityPermission = [owner] {
        if (owner && owner->m_permissions) owner->m_permissions->requestAccessibilityPermission();
    };
    p.startPermissionPolling = [owner] {
        if (owner && owner->m_permissions) owner->m_permissions->startPermissionPolling();
    };
    m_shortcuts = std::make_unique<ShortcutManager>(std::move(p), m_keySource.get());
    // The busy queries are installed with the recorder's admission hooks.
}

ShortcutManager &AppDelegate::shortcutManager() { return *m_shortcuts; }

bool AppDelegate::isWaylandClient() { return QGuiApplication::platformName().startsWith(QLatin1String("wayland")); }

void AppDelegate::handleDictationCommand(InstanceMessage::Dictation command)
{
    using Dictation = InstanceMessage::Dictation;
    shortcutLog().info(QStringLiteral("dictation command %1").arg(InstanceMessage::dictationName(command)));
    if (!m_shortcuts || m_quitting)
        return;
    if (!m_bindingKeys) {
        // Keys of the X server drive the shortcut engine: the command works the
        // recorder as the window's control does.
        const bool running = m_recorder->isRecording() || m_recorder->isStartRequested();
        if (command == Dictation::cancel)
            m_shortcuts->handleEscapePressed();
        else if (command == Dictation::toggle || (command == Dictation::press && !running)
                 || (command == Dictation::release && running))
            toggleDictationFromWindow();
        return;
    }
    if (command == Dictation::cancel) {
        m_bindingKeys->press({KeyCodes::escape});
        m_bindingKeys->release({KeyCodes::escape});
        return;
    }
    // The dictation shortcut's keys, as if the user pressed them.
    QList<quint16> keys;
    const auto &names = ShortcutString::nameToKeyCode();
    for (const QString &name : ShortcutPreferences::shared().dictateShortcut().components())
        if (names.contains(name))
            keys.append(names.value(name));
    if (keys.isEmpty())
        keys.append(KeyCodes::rightCtrl);
    if (command == Dictation::press) {
        m_bindingKeys->press(keys);
    } else if (command == Dictation::release) {
        m_bindingKeys->release(keys);
    } else {
        // A tap: down, and up a moment later, as a quick press of the key would be.
        m_bindingKeys->press(keys);
        QPointer<AppDelegate> self(this);
        QTimer::singleShot(40, this, [self, keys] {
            if (self && self->m_bindingKeys)
                self->m_bindingKeys->release(keys);
        });
    }
}

} // namespace brintovale
