#pragma once
#include <QString>
#include <array>
#include <optional>
#include <utility>

namespace brintovale {

// What a terminal did with a dictation whose arrival cannot be read back: the run
// finished and the user was told, so the record keeps this as data (its words are
// the interface's at display) and the dictation is not offered again at a later start.
enum class TerminalDeliveryResult {
    pastedNotConfirmed, // pasted with the terminal's keys; nothing reads its screen back
    refusedSecret,      // a program on the terminal reads a secret: copied, not pasted
    refusedUnseen,      // what the terminal waits for cannot be seen: copied, not pasted
    refusedKeyboardHeld, // another program holds the keyboard: copied, not pasted
    windowChanged,      // another window came to the front before the paste: copied
};

inline constexpr std::array<std::pair<TerminalDeliveryResult, const char *>, 5> terminalDeliveryResultNames{{
    {TerminalDeliveryResult::pastedNotConfirmed, "pastedNotConfirmed"},
    {TerminalDeliveryResult::refusedSecret, "refusedSecret"},
    {TerminalDeliveryResult::refusedUnseen, "refusedUnseen"},
    {TerminalDeliveryResult::refusedKeyboardHeld, "refusedKeyboardHeld"},
    {TerminalDeliveryResult::windowChanged, "windowChanged"},
}};

inline QString terminalDeliveryResultRawValue(TerminalDeliveryResult result)
{
    for (const auto &[value, name] : terminalDeliveryResultNames)
        if (value == result)
            return QString::fromLatin1(name);
    return {};
}

inline std::optional<TerminalDeliveryResult> terminalDeliveryResultFromRawValue(const QString &raw)
{
    for (const auto &[value, name] : terminalDeliveryResultNames)
        if (raw == QLatin1String(name))
            return value;
    return std::nullopt;
}

} // namespace brintovale
