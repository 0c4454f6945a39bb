#pragma once
#include "Platform/Core/NotificationCenter.h"

#include <QString>

namespace brintovale {

// The rule every preference group follows on a set: the value is stored and its
// key written every time; the property's observers hear of it only when the value
// changed; the group's named notification (if any) is posted synchronously on
// every set, after the write.
template <typename T, typename Write, typename Changed>
void assignPreference(T &member, const T &value, Write &&write, Changed &&changed,
                      const QString &notification = QString())
{
    const bool differs = !(member == value);
    member = value;
    write();
    if (differs)
        changed();
    if (!notification.isEmpty())
        NotificationCenter::shared().post(notification);
}

} // namespace brintovale
