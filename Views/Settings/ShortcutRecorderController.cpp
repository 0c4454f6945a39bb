/*
 * Captures a key combination while recording and stores it as a shortcut string. Window events
 * enter through keyEvent, which turns them into internal codes and routes modifiers and other keys
 * separately. Both routes fill one list in press order, and commitRecording converts that list.
 * Starting or stopping a recording empties the list, so nothing carries over between attempts.
 */
#include "Views/Settings/ShortcutRecorderController.h"

#include "Models/ShortcutString.h"
#include "Platform/Keys/KeyCodeMap.h"

namespace brintovale {

ShortcutRecorderController::ShortcutRecorderController(QObject *parent) : QObject(parent) {}

void ShortcutRecorderController::setShortcut(const QString &value)
{
    if (value == m_shortcut) return;
    m_shortcut = value;
    Q_EMIT shortcutChanged();
    // keyCaps is notified through stateChanged, so a view showing the stored shortcut needs this
    // signal too.
    Q_EMIT stateChanged();
}

QStringList ShortcutRecorderController::keyCaps() const
{
    if (!m_isRecording) return ShortcutString(m_shortcut).keyCaps();
    const auto captured = ShortcutString::fromOrderedKeyCodes(m_recordingKeyCodes);
    return captured ? captured->keyCaps() : QStringList();
}

void ShortcutRecorderController::click()
{
    if (m_isRecording)
        stopRecording();
    else
        startRecording();
}

void ShortcutRecorderController::startRecording()
{
    m_recordingKeyCodes.clear();
    m_isRecording = true;
    Q_EMIT stateChanged();
}

void ShortcutRecorderController::stopRecording()
{
    m_recordingKeyCodes.clear();
    m_isRecording = false;
    Q_EMIT stateChanged();
}

void ShortcutRecorderController::commitRecording()
{
    // Convert before stopRecording clears the list. If no shortcut results, the previous one
    // stays.
    const auto value = ShortcutString::fromOrderedKeyCodes(m_recordingKeyCodes);
    if (value) setShortcut(value->rawValue);
    stopRecording();
}

bool ShortcutRecorderController::keyDown(quint16 keyCode)
{
    if (!m_isRecording) return false;
    if (keyCode == KeyCodes::escape) {
        stopRecording();
        return true;
    }
    if (keyCode == KeyCodes::tab || keyCode == KeyCodes::space) {
        if (!m_recordingKeyCodes.contains(keyCode)) m_recordingKeyCodes.append(keyCode);
        commitRecording();
        return true;
    }
    return false;
}

bool ShortcutRecorderController::modifierChanged(quint16 keyCode, bool pressed)
{
    if (!m_isRecording || !ShortcutString::modifierKeyCodes().contains(keyCode)) return false;
    if (pressed) {
        if (!m_recordingKeyCodes.contains(keyCode)) {
            m_recordingKeyCodes.append(keyCode);
            Q_EMIT stateChanged();
        }
        return true;
    }
    // The first release commits the whole chord: press Ctrl, press Shift, release either, and both
    // are stored. The second release then finds recording over and is not swallowed. An empty list
    // means the modifier was already down when recording began, so recording continues.
    if (!m_recordingKeyCodes.isEmpty()) commitRecording();
    return true;
}

void ShortcutRecorderController::cleanup()
{
    if (m_isRecording) stopRecording();
}

std::optional<quint16> ShortcutRecorderController::keyCodeFor(int qtKey, int nativeScanCode)
{
    // X keycodes are evdev codes plus 8, so 37 becomes 29, left Ctrl. Smaller values, or codes
    // without a mapping, fall back to the Qt key, where plain Control, Alt, Shift and Meta count
    // as left.
    if (nativeScanCode > 8)
        if (const auto code = KeyCodeMap::fromEvdev(nativeScanCode - 8)) return code;
    switch (qtKey) {
    case Qt::Key_Control: return KeyCodes::leftCtrl;
    case Qt::Key_Alt: return KeyCodes::leftOption;
    case Qt::Key_AltGr: return KeyCodes::rightOption;
    case Qt::Key_Meta:
    case Qt::Key_Super_L: return KeyCodes::leftCmd;
    case Qt::Key_Super_R: return KeyCodes::rightCmd;
    case Qt::Key_Shift: return KeyCodes::leftShift;
    case Qt::Key_Space: return KeyCodes::space;
    case Qt::Key_Tab:
    case Qt::Key_Backtab: return KeyCodes::tab;
    case Qt::Key_Escape: return KeyCodes::escape;
    default: return std::nullopt;
    }
}

bool ShortcutRecorderController::keyEvent(int qtKey, int nativeScanCode, bool pressed)
{
    const auto code = keyCodeFor(qtKey, nativeScanCode);
    if (!code) return false; // letters and digits pass on to the application
    if (ShortcutString::modifierKeyCodes().contains(*code)) return modifierChanged(*code, pressed);
    // Releasing Space, Tab or Escape never commits; it is only swallowed while recording.
    return pressed ? keyDown(*code) : m_isRecording;
}

} // namespace brintovale
