/*
 * Searches one small table in either direction. Each code occurs once on its side, so toEvdev
 * undoes fromEvdev; a code without a row gives nullopt.
 */
#include "Platform/Keys/KeyCodeMap.h"

#include "Platform/Keys/KeyTable.h"

namespace brintovale::KeyCodeMap {

namespace {
struct Pair {
    int evdev;
    quint16 internal;
};
constexpr Pair kPairs[] = {
    {evdevFn, KeyCodes::fn},         {29, KeyCodes::leftCtrl},    {97, KeyCodes::rightCtrl},
    {56, KeyCodes::leftOption},      {100, KeyCodes::rightOption}, {125, KeyCodes::leftCmd},
    {126, KeyCodes::rightCmd},       {42, KeyCodes::leftShift},   {54, KeyCodes::rightShift},
    {57, KeyCodes::space},           {15, KeyCodes::tab},         {1, KeyCodes::escape},
};
} // namespace

std::optional<quint16> fromEvdev(int evdevCode)
{
    for (const Pair &p : kPairs)
        if (p.evdev == evdevCode) return p.internal;
    return std::nullopt;
}

std::optional<int> toEvdev(quint16 keyCode)
{
    for (const Pair &p : kPairs)
        if (p.internal == keyCode) return p.evdev;
    return std::nullopt;
}

// Left and right Shift share 0x20000, so the flag stays until both are up. Fn with left Ctrl gives
// 0x840000; keys such as Space add nothing.
quint64 flagsForHeldKeys(const QSet<quint16> &held)
{
    quint64 flags = 0;
    for (quint16 k : held) flags |= KeyTable::modifierFlag(k);
    return flags;
}

bool isModifier(quint16 keyCode) { return KeyTable::isModifier(keyCode); }

} // namespace brintovale::KeyCodeMap
