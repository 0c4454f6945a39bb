/*
 * Creates a virtual keyboard through uinput and types chords on it. The factory opens the node,
 * declares the keys, names the device and creates it, in that order, and only then builds the
 * object, which owns the descriptor until its destructor. Posting waits out the settle time, then
 * writes each stroke as a key event followed by a sync report. Setup goes through the replaceable
 * calls, while the events are written straight to the descriptor.
 */
#include "Platform/Input/UinputKeyboard.h"

#include "Platform/Keys/SyntheticKeyGuard.h"

#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace brintovale {

UinputKeyboard::Io UinputKeyboard::kernelIo(const QString &path)
{
    Io io;
    const QByteArray node = QFile::encodeName(path);
    // The encoded path is captured by value, because the function outlives this call.
    io.open = [node] { return ::open(node.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); };
    io.control = [](int fd, unsigned long request, unsigned long argument) { return ::ioctl(fd, request, argument); };
    io.setup = [](int fd, const uinput_setup &setup) { return ::ioctl(fd, UI_DEV_SETUP, &setup); };
    io.close = [](int fd) { ::close(fd); };
    return io;
}

bool UinputKeyboard::ruleInstalled(const QStringList &folders)
{
    for (const QString &folder : folders)
        if (QFileInfo::exists(folder + QLatin1Char('/') + QLatin1String(ruleFileName)))
            return true;
    return false;
}

std::shared_ptr<UinputKeyboard> UinputKeyboard::create(Options options, Status *status)
{
    auto report = [status](Status s) {
        if (status)
            *status = s;
    };
    const int fd = options.io.open();
    if (fd < 0) {
        report(errno == ENOENT || errno == ENODEV || errno == ENXIO ? Status::missing
               : errno == EACCES || errno == EPERM                  ? Status::denied
                                                                    : Status::failed);
        return nullptr;
    }
    // Every key a keymap can put a letter on (the chord's letter moves with the layout).
    bool ok = options.io.control(fd, UI_SET_EVBIT, EV_KEY) >= 0;
    // A failed call clears ok, which ends this loop and skips the setup and creation after it, so
    // one check below handles every failure.
    for (unsigned long code = KEY_ESC; ok && code <= KEY_MICMUTE; ++code)
        ok = options.io.control(fd, UI_SET_KEYBIT, code) >= 0;
    uinput_setup setup;
    std::memset(&setup, 0, sizeof setup);
    setup.id.bustype = BUS_VIRTUAL;
    // Copying at most one byte less than the field leaves the last zero from memset as terminator.
    std::strncpy(setup.name, deviceName, UINPUT_MAX_NAME_SIZE - 1);
    ok = ok && options.io.setup(fd, setup) >= 0 && options.io.control(fd, UI_DEV_CREATE, 0) >= 0;
    if (!ok) {
        options.io.close(fd);
        report(Status::failed);
        return nullptr;
    }
    report(Status::ready);
    return std::shared_ptr<UinputKeyboard>(new UinputKeyboard(std::move(options), fd));
}

// The settle time counts from here, just after the kernel made the device.
UinputKeyboard::UinputKeyboard(Options options, int fd) : m_options(std::move(options)), m_fd(fd) { m_created.start(); }

UinputKeyboard::~UinputKeyboard()
{
    m_options.io.control(m_fd, UI_DEV_DESTROY, 0);
    m_options.io.close(m_fd);
}

bool UinputKeyboard::write(quint16 type, quint16 code, qint32 value)
{
    input_event e;
    std::memset(&e, 0, sizeof e);
    e.type = type;
    e.code = code;
    e.value = value;
    return ::write(m_fd, &e, sizeof e) == ssize_t(sizeof e);
}

bool UinputKeyboard::post(Chord chord)
{
    // The compositor opens a new keyboard only once udev has announced it.
    const qint64 wait = m_options.settleMs - m_created.elapsed();
    // Only the rest of the settle time is slept: with 300 ms set and 120 ms gone, 180 ms. Later
    // chords go out at once.
    if (wait > 0)
        QThread::msleep(static_cast<unsigned long>(wait));
    const SyntheticKeyGuard::Scope injecting;
    const QList<KeyStroke> strokes = chordStrokes(chord, m_options.keycodeFor);
    QList<quint32> down;
    for (const KeyStroke &s : strokes) {
        if (!write(EV_KEY, quint16(s.code), s.pressed ? 1 : 0) || !write(EV_SYN, SYN_REPORT, 0)) {
            // A key left down on our keyboard would hold Ctrl for every key the user types.
            for (quint32 code : std::as_const(down))
                write(EV_KEY, quint16(code), 0) && write(EV_SYN, SYN_REPORT, 0);
            return false;
        }
        // Tracks what is still pressed, for the cleanup above: if V down cannot be written in
        // Ctrl+V, the list holds Ctrl and that is released.
        if (s.pressed)
            down.append(s.code);
        else
            down.removeOne(s.code);
    }
    return true;
}

} // namespace brintovale
