/*
 * Turns the states of three sources, the dictation, the recorder and the shortcuts, into calls on
 * one HUD window. They share that window's processing flag, retry action and retry label, so what
 * one source sets stays in force for the next state another one shows. Here a label is set only
 * for a download offer, and the code relies on this to tell that offer from a recovery retry. The
 * functions handed out capture the window, not this object, so the window must outlive them.
 */
#include "Views/HUD/Bindings/RecordingHUDServiceBindings.h"

#include "Views/HUD/RecordingHUDWindow.h"

namespace brintovale {

namespace {

HUDState::Tone hudTone(DictationHUDState::Tone tone)
{
    switch (tone) {
    case DictationHUDState::Tone::pasted: return HUDState::Tone::pasted;
    case DictationHUDState::Tone::copied: return HUDState::Tone::copied;
    case DictationHUDState::Tone::fellBack: return HUDState::Tone::fellBack;
    }
    // Reached only by a value outside the enumerators; the switch has no default, so a compiler
    // can warn when a tone is added.
    return HUDState::Tone::pasted;
}

constexpr char kDownloadLabel[] = "下载模型";

// A download control belongs to the one error that offered it, never to a later one.
void dropDownloadControl(RecordingHUDWindow &window)
{
    // A recovery retry carries no label, so it passes this check untouched and remains for the
    // error about to be shown.
    if (!window.retryLabel)
        return;
    window.onRetry = nullptr;
    window.retryLabel.reset();
}

} // namespace

void RecordingHUDServiceBindings::present(const DictationHUDState &state, bool processingSessionActive)
{
    m_window.processingSessionActive = processingSessionActive;
    using K = DictationHUDState::Kind;
    switch (state.kind) {
    case K::recording: m_window.show(HUDState::recording()); break;
    case K::transcribing: m_window.show(HUDState::transcribing(state.text)); break;
    case K::cancelled: m_window.show(HUDState::cancelled()); break;
    case K::emptyResult: m_window.show(HUDState::emptyResult()); break;
    case K::error:
        // The offer needs both the action and a handler. If either is missing, the error keeps a
        // bound recovery retry and loses only an earlier download offer.
        if (state.action == DictationHUDState::Action::downloadSpeechModel && downloadSpeechModel) {
            m_window.onRetry = downloadSpeechModel;
            m_window.retryLabel = QString::fromUtf8(kDownloadLabel);
        } else {
            dropDownloadControl(m_window);
        }
        m_window.show(HUDState::error(state.text));
        break;
    case K::success: m_window.show(HUDState::success(state.text, state.count, hudTone(state.tone))); break;
    }
}

// Stores the retry and shows nothing. Clearing the label also shields it from dropDownloadControl.
void RecordingHUDServiceBindings::bindRecoveryRetry(std::function<void()> retry)
{
    m_window.onRetry = std::move(retry);
    m_window.retryLabel.reset(); // a retry reads "重试", whatever the control did before
}

void RecordingHUDServiceBindings::withdrawSpeechModelOffer()
{
    // The text is what identifies the offer, so present and this check must use the same constant.
    if (!m_window.retryLabel || *m_window.retryLabel != QString::fromUtf8(kDownloadLabel))
        return;
    dropDownloadControl(m_window);
    // Only an error on display outside a processing session is hidden. In any other state the
    // control goes and the capsule stays.
    if (m_window.currentState().kind() == HUDState::Kind::error && !m_window.processingSessionActive)
        m_window.hide(false);
}

RecordingHUDPort RecordingHUDServiceBindings::recorderPort()
{
    RecordingHUDWindow *window = &m_window;
    RecordingHUDPort port;
    // The recorder sets the flag through this separate call; its present callback below leaves the
    // flag alone, unlike the shortcut presenter.
    port.setProcessingSessionActive = [window](bool active) { window->processingSessionActive = active; };
    port.present = [window](RecordingHUDPort::State state, const QString &errorText) {
        using S = RecordingHUDPort::State;
        switch (state) {
        case S::preparingRecording: window->show(HUDState::preparingRecording()); break;
        case S::recording: window->show(HUDState::recording()); break;
        case S::transcribing: window->show(HUDState::transcribing()); break;
        case S::cancelled: window->show(HUDState::cancelled()); break;
        case S::error:
            // Only an error settles the control, and it does so before show; the other states
            // leave a bound retry in place.
            dropDownloadControl(*window);
            window->show(HUDState::error(errorText));
            break;
        }
    };
    // Unconditional, unlike dropDownloadControl: this also removes a recovery retry, which has no
    // label.
    port.clearRetry = [window] {
        window->onRetry = nullptr;
        window->retryLabel.reset();
    };
    port.updateRecordingProgress = [window](double elapsed, double limit) { window->updateRecordingProgress(elapsed, limit); };
    port.updateCountdown = [window](int seconds) { window->updateCountdown(seconds); };
    port.resetRecordingProgress = [window] { window->resetRecordingProgress(); };
    return port;
}

std::function<void(ShortcutManager::HUDState, const QString &)> RecordingHUDServiceBindings::shortcutPresenter()
{
    RecordingHUDWindow *window = &m_window;
    return [window](ShortcutManager::HUDState state, const QString &text) {
        switch (state) {
        case ShortcutManager::HUDState::preparingRecording:
            window->processingSessionActive = true;
            window->show(HUDState::preparingRecording());
            break;
        case ShortcutManager::HUDState::recording:
            window->processingSessionActive = true;
            window->show(HUDState::recording());
            break;
        case ShortcutManager::HUDState::error:
            // An error lowers the flag that the two other states raise, so a shortcut that failed
            // to start leaves no session marked active.
            window->processingSessionActive = false;
            dropDownloadControl(*window);
            window->show(HUDState::error(text));
            break;
        }
    };
}

std::function<void()> RecordingHUDServiceBindings::shortcutScreenPin()
{
    RecordingHUDWindow *window = &m_window;
    // The pin is made when the returned function runs, not when it is handed out.
    return [window] { window->pinTargetScreenToCurrentMouse(); };
}

} // namespace brintovale
