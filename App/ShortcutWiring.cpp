// Global keys: the key source of the session type and the shortcut manager,
// which drives the recorder.
#include "App/AppDelegate.h"
#include "App/PermissionManager.h"

#include "Platform/Keys/X11KeySource.h"
#include "Services/Capture/AudioRecorder.h"
#include "Services/Shortcuts/ShortcutManager.h"

namespace brintovale {

void AppDelegate::buildShortcuts()
{
    X11KeySource::Options keyOptions;
    keyOptions.dropXTestDevice = !m_options.observeSyntheticKeys;
    m_keySource = std::make_unique<X11KeySource>(keyOptions);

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

} // namespace brintovale
