#include "Views/HUD/DeviceDisconnectNotice.h"

#include "Platform/Core/UnicodeText.h"

#include <array>

namespace brintovale {

namespace {
struct Pattern {
    const char16_t *text;
    DeviceDisconnectNotice::Transport transport;
};

using T = DeviceDisconnectNotice::Transport;
// Searched in this order; the first pattern that occurs decides.
const std::array<Pattern, 9> patterns{{
    {u"蓝牙已断开", T::bluetooth},
    {u"'s Bluetooth disconnected", T::bluetooth},
    {u" Bluetooth disconnected", T::bluetooth},
    {u" USB 已断开", T::usb},
    {u" USB disconnected", T::usb},
    {u" 已断开", T::unspecified},
    {u"已断开", T::unspecified},
    {u" disconnected", T::unspecified},
    {u" 连接中断：", T::usb},
}};

const QString followers = QStringLiteral(" ，,。:：[;；");

// Blanks (spaces, tabs, the other space characters) but never line breaks.
QString trimBlanks(const QString &text)
{
    qsizetype begin = 0, end = text.size();
    while (begin < end && UnicodeText::isSpaceOrTab(text.at(begin).unicode()))
        ++begin;
    while (end > begin && UnicodeText::isSpaceOrTab(text.at(end - 1).unicode()))
        --end;
    return text.mid(begin, end - begin);
}
} // namespace

std::optional<DeviceDisconnectNotice> DeviceDisconnectNotice::parse(const QString &message)
{
    for (const Pattern &pattern : patterns) {
        const QString needle = QString::fromUtf16(pattern.text);
        const qsizetype at = message.indexOf(needle, 0, Qt::CaseSensitive);
        if (at < 0)
            continue;
        const QString name = trimBlanks(message.left(at));
        if (name != QLatin1String("AI Dravik"))
            return std::nullopt;
        const qsizetype after = at + needle.size();
        if (needle.endsWith(QChar(u'：')) || after >= message.size() || followers.contains(message.at(after)))
            return DeviceDisconnectNotice{name, pattern.transport};
        return std::nullopt;
    }
    return std::nullopt;
}

} // namespace brintovale
