/*
 * Keeps the process-wide centre in one function-local static that current() fills on demand and
 * setCurrent() replaces, both on the main thread, so no lock is used.
 */
#include "Platform/Notifications/UserNotificationCenter.h"

#include "Platform/Core/MainThread.h"
#include "Platform/Notifications/FreedesktopNotificationCenter.h"

namespace brintovale {

UserNotificationCenter::~UserNotificationCenter() = default;

namespace {
std::shared_ptr<UserNotificationCenter> &currentCenter()
{
    static std::shared_ptr<UserNotificationCenter> center;
    return center;
}
} // namespace

UserNotificationCenter &UserNotificationCenter::current()
{
    assertMainThread();
    std::shared_ptr<UserNotificationCenter> &center = currentCenter();
    // An empty slot, never filled or set to null through setCurrent, gets a new desktop centre
    // here.
    if (!center)
        center = std::make_shared<FreedesktopNotificationCenter>();
    return *center;
}

void UserNotificationCenter::setCurrent(std::shared_ptr<UserNotificationCenter> center)
{
    assertMainThread();
    currentCenter() = std::move(center);
}

} // namespace brintovale
