#pragma once
#include "Services/Capture/AudioRecorderPorts.h"
#include "Services/DictationState/DictationHUDState.h"
#include "Services/Shortcuts/ShortcutManager.h"

namespace brintovale {

class RecordingHUDWindow;

// The HUD window as the services drive it: the dictation projections present their
// states through DictationHUDPresenting, the recorder through its HUD port, the
// shortcuts through their two HUD calls. Each sets the processing flag the way the
// HUD window expects before it shows the state.
class RecordingHUDServiceBindings : public DictationHUDPresenting {
public:
    explicit RecordingHUDServiceBindings(RecordingHUDWindow &window) : m_window(window) {}

    void present(const DictationHUDState &state, bool processingSessionActive) override;
    RecordingHUDPort recorderPort();
    std::function<void(ShortcutManager::HUDState, const QString &)> shortcutPresenter();
    std::function<void()> shortcutScreenPin();

    // What an error's "download the speech model" control runs (absent: no control).
    std::function<void()> downloadSpeechModel;
    // The retry of a recording kept for recovery: the next error's "重试" runs it,
    // unless that error offers the model's download instead.
    void bindRecoveryRetry(std::function<void()> retry);
    // The speech model is in place: an error still offering its download is stale
    // (whichever control started the download), so the capsule goes.
    void withdrawSpeechModelOffer();

private:
    RecordingHUDWindow &m_window;
};

} // namespace brintovale
