#pragma once
#include "Platform/Workspace/RunningApplication.h"
#include "Platform/Workspace/TerminalForeground.h"
#include "Services/Delivery/DictationDeliveryReport.h"
#include "Services/Delivery/TerminalDetection.h"

#include <QCoroTask>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace brintovale {

class PreparedDictationDeliveryTarget;
struct PreparedDeliveryAdmission;

// Pastes one finished text into the field captured at recording start and
// proves it arrived: clipboard write, paste keystroke, and a re-read of the field
// that must hold exactly what the paste should produce. Main thread only.
class PreparedDictationDelivery {
public:
    // Proves later that the clipboard still holds what was written.
    struct ClipboardReceipt {
        qint64 changeCount = 0;
        QString text;
        bool operator==(const ClipboardReceipt &o) const
        {
            return changeCount == o.changeCount && text.toUtf8() == o.text.toUtf8();
        }
    };

    // Everything the procedures touch outside themselves.
    struct Environment {
        std::function<std::optional<ClipboardReceipt>(const QString &)> writeClipboard;
        std::function<std::optional<ClipboardReceipt>()> readClipboard;
        std::function<std::optional<qint32>()> frontmostPID;
        // The paste chord to that process; the target's accessible role tells
        // whether it is a terminal.
        std::function<bool(qint32 pid, bool targetIsTerminal)> postPaste;
        // The pause before each re-read of the field: `arrived` tells whether the
        // field shows the paste now.
        std::function<QCoro::Task<void>(PreparedDictationDeliveryTarget &target, std::function<bool()> arrived)>
            confirmationBarrier;
        std::function<bool()> secureEventInputEnabled;
        std::function<bool()> postCompatibility;
        // For a terminal admitted by its window: the front window, the sessions on
        // a process's pseudo-terminals, a keyboard grab held by another client (empty:
        // not known), and the paste keys typed into whatever has the focus.
        std::function<std::optional<RunningApplication>()> frontmostApplication;
        std::function<std::vector<TerminalForeground>(qint32 pid)> terminalForeground;
        std::function<std::optional<bool>()> keyboardHeldElsewhere;
        std::function<bool(TerminalDetection::PasteKeys)> postKeys;

        static Environment live();
        // A pause of at most `upTo` that ends once a change of the target's
        // field shows the paste arrived.
        static std::function<QCoro::Task<void>(PreparedDictationDeliveryTarget &, std::function<bool()>)>
        earlyEndingBarrier(std::chrono::milliseconds upTo);
    };

    static std::optional<ClipboardReceipt> copyLatestText(const QString &text, const std::optional<Environment> &env = {});

    static QCoro::Task<DictationDeliveryReport>
    deliverContinuousReporting(QString text, std::shared_ptr<PreparedDictationDeliveryTarget> target,
                               std::optional<Environment> env = {}, std::optional<ClipboardReceipt> existingReceipt = {},
                               std::function<bool()> isCancelled = {});

    static DictationDeliveryReport deliverCompatibilityReporting(const QString &text,
                                                                 const PreparedDeliveryAdmission &admission,
                                                                 const ClipboardReceipt &receipt,
                                                                 const std::optional<Environment> &env = {},
                                                                 std::function<bool()> isCancelled = {});

    // Pastes into the terminal window admitted at the start, when it is still in
    // front and its foreground job is not asking for a secret. Nothing reads the
    // text back: at best the report says "pasted, not confirmed".
    static DictationDeliveryReport deliverTerminalReporting(const QString &text, const PreparedDeliveryAdmission &admission,
                                                            const ClipboardReceipt &receipt,
                                                            const std::optional<Environment> &env = {},
                                                            std::function<bool()> isCancelled = {});

    // After a compatibility paste into our own field: whether the field came to hold
    // the text within the bound (it reads the paste from the window system, later).
    static QCoro::Task<bool> ownFieldShowsPaste(QString text, PreparedDeliveryAdmission admission,
                                                std::chrono::milliseconds within = std::chrono::milliseconds(1500));

    static QCoro::Task<DictationDeliveryOutcome> deliver(QString text,
                                                         std::shared_ptr<PreparedDictationDeliveryTarget> target,
                                                         std::optional<Environment> env = {},
                                                         std::function<bool()> isCancelled = {});

    // The message of the error thrown when the procedure's own clipboard write
    // cannot be verified.
    static QString clipboardVerificationFailedMessage();
    // Test only: while `holding` answers true, a paste whose keys went out waits
    // before it reads its text back (a test ends the process in between).
    static void setReadBackHold(std::function<bool()> holding);
};

} // namespace brintovale
