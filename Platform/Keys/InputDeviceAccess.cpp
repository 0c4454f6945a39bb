/*
 * Puts the key questions to the kernel as ioctls and tests single bits of the answers. A failed
 * request gives an empty array, in which hasBit finds no code set.
 */
#include "Platform/Keys/InputDeviceAccess.h"

#include <QFile>
#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace brintovale {

InputDeviceAccess::~InputDeviceAccess() = default;

// Code 464 is bit 0 of byte 58. A negative code or one past the end of the array counts as not
// set.
bool InputDeviceAccess::hasBit(const QByteArray &bits, int code)
{
    if (code < 0 || code / 8 >= bits.size())
        return false;
    return (static_cast<unsigned char>(bits.at(code / 8)) >> (code % 8)) & 1;
}

namespace {
class KernelInputDevices final : public InputDeviceAccess {
public:
    int open(const QString &path) override
    {
        return ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    QByteArray keyBits(int fd) override { return ask(fd, EVIOCGBIT(EV_KEY, KEY_MAX / 8 + 1)); }
    QByteArray keyState(int fd) override { return ask(fd, EVIOCGKEY(KEY_MAX / 8 + 1)); }
    QByteArray name(int fd) override
    {
        // Zero-filled, with one byte fewer offered to the kernel, so the text is terminated even
        // when the name is cut.
        char text[256] = {};
        if (::ioctl(fd, EVIOCGNAME(sizeof text - 1), text) < 0)
            return {};
        return QByteArray(text);
    }
    void close(int fd) override { ::close(fd); }

private:
    static QByteArray ask(int fd, unsigned long request)
    {
        // The extra byte makes room for KEY_MAX itself after the division rounds down.
        QByteArray bits(KEY_MAX / 8 + 1, '\0');
        if (::ioctl(fd, request, bits.data()) < 0)
            return {};
        return bits;
    }
};
} // namespace

std::shared_ptr<InputDeviceAccess> InputDeviceAccess::system()
{
    static const auto kernel = std::make_shared<KernelInputDevices>();
    return kernel;
}

} // namespace brintovale
