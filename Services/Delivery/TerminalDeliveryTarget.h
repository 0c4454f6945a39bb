#pragma once
#include "Services/Delivery/TerminalDetection.h"
#include "Services/DictationState/TerminalDeliveryResult.h"

#include <QString>
#include <QUuid>
#include <functional>
#include <optional>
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
    enum class Verdict { paste, secretPrompt, cannotSee, keyboardGrabbed };
    Verdict verdict = Verdict::cannotSee;
    // For the log: why, in one word.
    QString reason;

    static TerminalPasteDecision decide(const TerminalForeground &foreground);
    // For every session of one emulator: which of its tabs the window shows is not
    // known, so the paste goes only where none of them could take it for a secret.
    static TerminalPasteDecision decide(const std::vector<TerminalForeground> &sessions);
    // The whole rule right before the paste keys go to a terminal in front, the
    // same whether its screen is readable or only its window is known: a keyboard
    // held by another client, then a screen (when readable) whose last line asks
    // for a secret, then its pseudo-terminals.
    static TerminalPasteDecision admit(std::optional<bool> keyboardHeldElsewhere, const std::optional<QString> &screen,
                                       const std::vector<TerminalForeground> &sessions);
    // Whether the last line of a terminal's screen asks for a password, a
    // passphrase or a PIN (what a program that reads its keys itself, with its echo
    // muted, shows of itself).
    static bool screenAsksForSecret(const QString &screen);
    // What the HUD and the history record say of a refusal and of a paste: the
    // reason first, short enough for one line.
    static QString refusalText(Verdict verdict);
    static QString secureKeyboardText();
    static QString windowChangedText();
    static QString pastedNotConfirmedText();
    // The same as data, for the record.
    static TerminalDeliveryResult refusalResult(Verdict verdict);
};

} // namespace brintovale
