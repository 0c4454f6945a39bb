#pragma once
#include "Services/Delivery/TerminalDetection.h"
#include "Services/DictationState/TerminalDeliveryResult.h"

#include <QString>
#include <QUuid>
#include <functional>
#include <vector>

namespace brintovale {

struct TerminalForeground;

// A terminal window that publishes no accessible text, admitted as the target by
// the window itself: its pasted text cannot be read back, only the window and
// the state of its pseudo-terminal can be checked before the paste.
struct TerminalDeliveryTarget {
    qint32 pid = 0;
    quint64 windowId = 0;
    QString windowClass;
    QUuid diagnosticCaptureID;
    // That very process instance is still running and in front.
    std::function<bool()> appInstanceIsCurrent;
    // One delivery per target.
    bool used = false;

    QString shortCaptureID() const;
    TerminalDetection::PasteKeys pasteKeys() const { return TerminalDetection::pasteKeys(true, windowClass); }
};

// Whether the terminal's foreground job may be typed into, decided from what its
// pseudo-terminal shows; the texts are lookup keys the user reads.
struct TerminalPasteDecision {
    enum class Verdict { paste, secretPrompt, cannotSee };
    Verdict verdict = Verdict::cannotSee;
    // For the log: why, in one word.
    QString reason;

    static TerminalPasteDecision decide(const TerminalForeground &foreground);
    // For every session of one emulator: which of its tabs the window shows is not
    // known, so the paste goes only where none of them could take it for a secret.
    static TerminalPasteDecision decide(const std::vector<TerminalForeground> &sessions);
    // What the HUD and the history record say of a refusal and of a paste.
    static QString refusalText(Verdict verdict);
    static QString secureKeyboardText();
    static QString pastedNotConfirmedText();
    // The same as data, for the record.
    static TerminalDeliveryResult refusalResult(Verdict verdict);
};

} // namespace brintovale
