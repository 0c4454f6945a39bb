#pragma once
#include "Platform/Core/CancellationToken.h"

#include <QCoroTask>
#include <QString>
#include <functional>
#include <optional>

namespace brintovale {

class Pasteboard;
class SyntheticKeyboard;

// Takes the front application's selection for Ask Anything by asking it to copy
// (a synthetic Ctrl+C), reading the clipboard, and putting back what the
// clipboard held before: every format of every item, and only while the
// clipboard still holds the copy (newer content of another program stays).
// Never posts Ctrl+C into a terminal, where it would interrupt the running program.
// Main thread; suspends while the front application answers.
class SelectionCaptureService {
public:
    // Time given to the front application to answer the copy.
    static constexpr int copyWaitMs = 150;

    struct Environment {
        Pasteboard *pasteboard = nullptr;
        SyntheticKeyboard *keyboard = nullptr;
        // The focused object or the front window is a terminal.
        std::function<bool()> frontIsTerminal;
        // Waits the given time; ends early (without an error) when cancelled.
        std::function<QCoro::Task<void>(int ms, CancellationToken token)> wait;

        static Environment live();
    };

    // The copied selection (an empty copy gives empty text), or nothing when the
    // front application copied nothing or no copy could be asked for.
    static QCoro::Task<std::optional<QString>> captureSelectedText(CancellationToken token = {},
                                                                   std::optional<Environment> env = {});
};

} // namespace brintovale
