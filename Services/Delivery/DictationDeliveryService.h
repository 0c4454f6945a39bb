#pragma once
#include "Models/AutomationAuthorizationStatus.h"
#include "Services/Delivery/AppleScriptPasteExecution.h"
#include "Services/Delivery/DirectWriteAttemptResult.h"
#include "Services/Delivery/PasteConfirmation.h"
#include "Services/Delivery/TextDeliveryAttemptResult.h"
#include "Services/Delivery/VocabularyDeliveryContext.h"

#include <QCoroTask>
#include <chrono>
#include <functional>
#include <memory>

namespace brintovale {

class VocabularyDeliveryLearner;


// Puts a finished dictation into the front application by a fixed ladder:
// (1) a direct write, which this system never performs; (2) the text on the
// clipboard, then a synthetic paste chord, checked by re-reading the focused
// field; (3) the scripted paste child, checked the same way; (4) the text left
// on the clipboard. It never fails; every way out stores the trace for the
// diagnostic report. Main thread only.
class DictationDeliveryService {
public:
    // Every step that touches the system; an empty member takes its default.
    struct Operations {
        std::function<DirectWriteAttemptResult()> directWrite;
        std::function<void(const QString &)> clipboardWrite;
        std::function<std::optional<QString>()> clipboardReadback;
        std::function<bool()> postPaste;
        std::function<QCoro::Task<PasteConfirmation>(std::optional<AXDeliverySnapshot> before, QString expectedText)>
            confirmPasteOverride;
        std::function<bool()> axTrusted;
        std::function<QCoro::Task<std::optional<AXDeliverySnapshot>>()> captureSnapshot;
        std::function<bool()> appleScriptFallbackEnabled;
        std::function<bool()> appleScriptAuthorized;
        std::function<QCoro::Task<AppleScriptPasteExecution>()> runAppleScript;

        // Facts for the trace, and the listen preflight that names failures.
        std::function<bool()> microphoneAuthorized;
        std::function<bool()> listenEventAccess;
        std::function<bool()> postEventAccess;
        std::function<std::optional<QString>()> frontmostBundleID;
        std::function<std::optional<QString>()> currentInputSource;
        // Records the scripted paste's permission as last seen.
        std::function<void(AutomationAuthorizationStatus)> setAutomationStatus;
        // The fixed pauses between the rungs.
        std::function<QCoro::Task<void>(std::chrono::milliseconds)> wait;
        // The pause between the clipboard write and the paste keys: at most
        // `upTo`, over as soon as this process holds the clipboard it serves.
        std::function<QCoro::Task<void>(std::chrono::milliseconds upTo)> awaitClipboard;
        // The pause between the paste keys and their check: at most `upTo`, over
        // as soon as the focused field shows the paste. A scripted `wait` stands
        // in for both where they are not scripted themselves.
        std::function<QCoro::Task<void>(std::optional<AXDeliverySnapshot> before, QString expectedText,
                                        std::chrono::milliseconds upTo)>
            awaitPaste;
        // Vocabulary hand-off; the installed learner when empty (none: nothing armed).
        std::function<std::shared_ptr<VocabularyDeliveryLearner>()> learner;
    };

    static QCoro::Task<TextDeliveryAttemptResult>
    attemptTextDelivery(QString text, QString deliveryPath, std::optional<VocabularyDeliveryContext> vocabularyContext,
                        std::function<void()> presentAccessibilityGuidance, Operations operations = {});

    // The real operations the ladder uses by default.
    static void writeClipboard(const QString &text);
    static std::optional<QString> readClipboard();
    // The paste chord into whatever has focus; false when no key can be posted.
    static bool postPasteKeystroke();
    static QCoro::Task<PasteConfirmation> confirmPaste(std::optional<AXDeliverySnapshot> before, QString expectedText);
    static QCoro::Task<void> awaitClipboardOwned(std::chrono::milliseconds upTo);
    static QCoro::Task<void> awaitPasteShown(std::optional<AXDeliverySnapshot> before, QString expectedText,
                                             std::chrono::milliseconds upTo);
    static QCoro::Task<AppleScriptPasteExecution> runAppleScriptPaste();
    // The scripted paste may run: recorded as authorized, or not denied and the
    // child program can type into this session.
    static bool scriptedPasteAuthorized();
};

} // namespace brintovale
