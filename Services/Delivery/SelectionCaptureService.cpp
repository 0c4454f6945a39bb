#include "Services/Delivery/SelectionCaptureService.h"

#include "Platform/Input/SyntheticKeyboard.h"
#include "Platform/Pasteboard/Pasteboard.h"
#include "Services/Delivery/TerminalDetection.h"

#include <QCoroTimer>
#include <QElapsedTimer>
#include <chrono>

namespace brintovale {

namespace {
QCoro::Task<void> cancellableWait(int ms, CancellationToken token)
{
    // Short steps keep a cancellation from waiting out the whole interval.
    QElapsedTimer clock;
    clock.start();
    while (!token.isCancelled() && clock.elapsed() < ms) {
        const int step = int(std::min<qint64>(10, ms - clock.elapsed()));
        co_await QCoro::sleepFor(std::chrono::milliseconds(std::max(step, 1)));
    }
}
} // namespace

SelectionCaptureService::Environment SelectionCaptureService::Environment::live()
{
    Environment env;
    env.pasteboard = &Pasteboard::general();
    env.keyboard = &SyntheticKeyboard::shared();
    env.frontIsTerminal = [] { return TerminalDetection::focusedIsTerminal(); };
    env.wait = cancellableWait;
    return env;
}

QCoro::Task<std::optional<QString>> SelectionCaptureService::captureSelectedText(CancellationToken token,
                                                                                std::optional<Environment> given)
{
    const Environment env = given ? *given : Environment::live();
    Pasteboard &pb = *env.pasteboard;

    const qint64 before = pb.changeCount();
    const std::vector<PasteboardItem> saved = pb.items();

    // In a terminal Ctrl+C is an interrupt, not a copy.
    if (env.frontIsTerminal && env.frontIsTerminal())
        co_return std::nullopt;
    if (!env.keyboard->canPost() || !env.keyboard->post(SyntheticKeyboard::Chord::copy))
        co_return std::nullopt;

    auto waiting = env.wait(copyWaitMs, token);
    co_await waiting;

    const qint64 afterCopy = pb.changeCount();
    // Nothing was copied: the clipboard still holds its earlier contents.
    if (afterCopy == before)
        co_return std::nullopt;
    const std::optional<QString> copied = pb.string();

    // Put the earlier contents back only over our own copy; anything newer came
    // from another program and is left alone.
    if (pb.changeCount() == afterCopy)
        pb.writeItems(saved);
    co_return copied;
}

} // namespace brintovale
