/*
 * Watches input devices that have an Fn key and reports its presses, releases and repeats to a
 * handler. Opening a directory keeps the matching devices, each with a notifier that calls the
 * reader when data arrives. The current state is asked from the kernel where a device allows it,
 * and otherwise taken from the last event read.
 */
#include "Platform/Keys/EvdevFnReader.h"

#include <QDir>
#include <QSocketNotifier>
#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace brintovale {

namespace {
// Bit 464 is bit 0 of byte 58. The array must reach that byte, hence the KEY_MAX / 8 + 1 sizes
// below.
bool testBit(const unsigned char *bits, int bit) { return bits[bit / 8] & (1 << (bit % 8)); }
} // namespace

EvdevFnReader::EvdevFnReader(Handler handler, QObject *parent) : QObject(parent), m_handler(std::move(handler)) {}

EvdevFnReader::~EvdevFnReader()
{
    // Descriptors handed to addDescriptor are owned here. Each notifier goes before its descriptor
    // is closed, so it never watches a closed one.
    for (const Device &d : std::as_const(m_devices)) {
        delete d.notifier;
        ::close(d.fd);
    }
}

int EvdevFnReader::openDevices(const QString &directory)
{
    const QStringList names = QDir(directory).entryList({QStringLiteral("event*")}, QDir::System);
    int found = 0;
    for (const QString &name : names) {
        const QByteArray path = QFile::encodeName(directory + QLatin1Char('/') + name);
        const int fd = ::open(path.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        unsigned char keyBits[KEY_MAX / 8 + 1] = {};
        // Devices that cannot list their keys, or list no Fn, are closed at once and not counted.
        if (::ioctl(fd, EVIOCGBIT(EV_KEY, sizeof keyBits), keyBits) < 0 || !testBit(keyBits, KEY_FN)) {
            ::close(fd);
            continue;
        }
        addDescriptor(fd, true);
        ++found;
    }
    return found;
}

void EvdevFnReader::addDescriptor(int fd, bool queryState)
{
    auto *notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this, fd] { readDevice(fd); });
    m_devices.append({fd, queryState, notifier});
}

void EvdevFnReader::readDevice(int fd)
{
    input_event events[32];
    for (;;) {
        const ssize_t n = ::read(fd, events, sizeof events);
        if (n <= 0) break;
        for (ssize_t i = 0; i < n / ssize_t(sizeof(input_event)); ++i) {
            const input_event &e = events[i];
            if (e.type != EV_KEY || e.code != KEY_FN) continue;
            // The kernel sends 0 for up, 1 for down and 2 for autorepeat, so a repeat counts as
            // pressed too.
            const bool pressed = e.value != 0;
            const bool repeat = e.value == 2;
            m_down = pressed;
            if (m_handler) m_handler(pressed, repeat);
        }
        if (n < ssize_t(sizeof events)) break;
    }
}

bool EvdevFnReader::isFnDown() const
{
    bool anyQueried = false;
    for (const Device &d : m_devices) {
        if (!d.queryState) continue;
        anyQueried = true;
        unsigned char keys[KEY_MAX / 8 + 1] = {};
        if (::ioctl(d.fd, EVIOCGKEY(sizeof keys), keys) >= 0 && testBit(keys, KEY_FN)) return true;
    }
    // Once one device can be queried, the remembered state is ignored, even if the query failed.
    return anyQueried ? false : m_down;
}

} // namespace brintovale
