/*
 * Chooses the key label to show and detects changes in the desktop's bindings.
 */
#include "Views/Onboarding/DesktopKeys.h"

#include "Models/L10n.h"

namespace brintovale {

QString DesktopKeys::keyName(int mode, const QString &ours, const QString &language) const
{
    if (!owned)
        return ours;
    if (asking)
        return L10n::render(QStringLiteral("等待桌面绑定"), {}, language);
    // value() gives an empty string past the end: with one key bound, mode 1 yields the not-set
    // text.
    const QString key = keys.value(mode);
    return key.isEmpty() ? L10n::render(QStringLiteral("未设置"), {}, language) : key;
}

bool DesktopKeys::takeFrom(const std::function<DesktopKeys()> &source)
{
    DesktopKeys now = source ? source() : DesktopKeys();
    if (now == *this)
        return false;
    *this = std::move(now);
    return true;
}

} // namespace brintovale
