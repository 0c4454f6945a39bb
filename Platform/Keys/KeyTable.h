#pragma once
#include <QtGlobal>
#include <cstring>

namespace brintovale {

// Internal key codes of the shortcut engine. Only key names are ever stored; the
// platform key layer maps its own codes onto these.
namespace KeyCodes {
constexpr quint16 fn = 63;
constexpr quint16 leftCtrl = 59;
constexpr quint16 rightCtrl = 62;
constexpr quint16 leftOption = 58;
constexpr quint16 rightOption = 61;
constexpr quint16 leftCmd = 55;
constexpr quint16 rightCmd = 54;
constexpr quint16 leftShift = 56;
constexpr quint16 rightShift = 60;
constexpr quint16 space = 49;
constexpr quint16 tab = 48;
constexpr quint16 escape = 53;
constexpr quint16 none = 0xFFFF;
} // namespace KeyCodes

// Modifier flag bits of a key, in the engine's own flag vocabulary.
namespace ModifierFlags {
constexpr quint64 function = 0x800000;
constexpr quint64 control = 0x40000;
constexpr quint64 option = 0x80000;
constexpr quint64 command = 0x100000;
constexpr quint64 shift = 0x20000;
} // namespace ModifierFlags

// The keys a shortcut can name: code, stored name, display text, key-cap label and
// modifier flag (0 for the keys that are not modifiers). Escape is handled by the
// key layer but never part of a stored shortcut, so it has no row. The stored
// names are what settings files hold; the texts are what a Linux keyboard's caps
// say (the "option" and "command" modifiers are its Alt and Super keys).
namespace KeyTable {
struct Row {
    quint16 code;
    const char *name;
    const char *display;
    const char *cap;
    quint64 flag;
};

inline constexpr Row rows[] = {
    {KeyCodes::fn, "Fn", "Fn", "Fn", ModifierFlags::function},
    {KeyCodes::leftCtrl, "LeftCtrl", "Left Control", "Left Ctrl", ModifierFlags::control},
    {KeyCodes::rightCtrl, "RightCtrl", "Right Control", "Right Ctrl", ModifierFlags::control},
    {KeyCodes::leftOption, "LeftOption", "Left Alt", "Left Alt", ModifierFlags::option},
    {KeyCodes::rightOption, "RightOption", "Right Alt", "Right Alt", ModifierFlags::option},
    {KeyCodes::leftCmd, "LeftCmd", "Left Super", "Left Super", ModifierFlags::command},
    {KeyCodes::rightCmd, "RightCmd", "Right Super", "Right Super", ModifierFlags::command},
    {KeyCodes::leftShift, "LeftShift", "Left Shift", "Left Shift", ModifierFlags::shift},
    {KeyCodes::rightShift, "RightShift", "Right Shift", "Right Shift", ModifierFlags::shift},
    {KeyCodes::space, "Space", "Space", "Space", 0},
    {KeyCodes::tab, "Tab", "Tab", "Tab", 0},
};

inline const Row *rowForCode(quint16 code)
{
    for (const Row &r : rows)
        if (r.code == code) return &r;
    return nullptr;
}

// The stored names are plain ASCII; an unknown name has no row.
inline const Row *rowForName(const char *name)
{
    for (const Row &r : rows)
        if (std::strcmp(r.name, name) == 0) return &r;
    return nullptr;
}

inline quint64 modifierFlag(quint16 code)
{
    const Row *r = rowForCode(code);
    return r ? r->flag : 0;
}

inline bool isModifier(quint16 code) { return modifierFlag(code) != 0; }
} // namespace KeyTable

} // namespace brintovale
