#pragma once
#include <QByteArray>
#include <QString>
#include <memory>

namespace brintovale {

// The system calls the input-device reader makes on /dev/input nodes, behind one
// small interface: tests stand in for the kernel's ioctls while the records
// themselves still come through real descriptors (pipes).
class InputDeviceAccess {
public:
    virtual ~InputDeviceAccess();
    // Read-only, non-blocking, close-on-exec; -1 (errno set) when refused.
    virtual int open(const QString &path) = 0;
    // The EV_KEY capability bits (EVIOCGBIT); empty when the device answers nothing.
    virtual QByteArray keyBits(int fd) = 0;
    // The keys down right now (EVIOCGKEY); empty when unknown.
    virtual QByteArray keyState(int fd) = 0;
    // The device's name (EVIOCGNAME).
    virtual QByteArray name(int fd) = 0;
    virtual void close(int fd) = 0;

    // The kernel's own.
    static std::shared_ptr<InputDeviceAccess> system();
    // Whether `bits` (one bit per code, as the kernel lays them out) has `code` set.
    static bool hasBit(const QByteArray &bits, int code);
};

} // namespace brintovale
