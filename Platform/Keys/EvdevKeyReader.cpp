/*
 * Opens the event nodes of one folder through the access object, keeps those that can report a
 * wanted code, and turns their records into handler calls. Both the first listing in start() and
 * later inotify changes lead to openDevice, which accepts a path once. Each device's notifier
 * leads to readDevice, which updates the device's set of held codes before it calls the handler;
 * dropDevice and resync use that set to work out which releases are still owed. Devices are
 * identified by path, because pointers into the list go stale when it changes.
 */
#include "Platform/Keys/EvdevKeyReader.h"

#include "Platform/Keys/InputDeviceAccess.h"

#include <QDir>
#include <QFile>
#include <QSocketNotifier>
#include <cerrno>
#include <linux/input.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace brintovale {

namespace {
bool isEventNode(const QString &name) { return name.startsWith(QLatin1String("event")); }
} // namespace

// m_access is chosen from m_options, not from the moved-from parameter, so m_options has to stay
// declared before it. Nothing is opened until start().
EvdevKeyReader::EvdevKeyReader(Options options, Handler handler, QObject *parent)
    : QObject(parent), m_options(std::move(options)), m_handler(std::move(handler)),
      m_access(m_options.access ? m_options.access : InputDeviceAccess::system())
{
}

// Notifiers go before their descriptors are closed, so none is left watching a number the system
// may hand out again. Keys still held get no release call here.
EvdevKeyReader::~EvdevKeyReader()
{
    for (const Device &d : std::as_const(m_devices)) {
        delete d.notifier;
        m_access->close(d.fd);
    }
    delete m_folderNotifier;
    if (m_inotify >= 0)
        ::close(m_inotify);
}

int EvdevKeyReader::start()
{
    // The watch is set before the folder is listed: a node that appears in between is then seen by
    // one route or both, and openDevice ignores the second sighting.
    if (m_options.followHotPlug && m_inotify < 0) {
        // Permissions come a moment after the node (udev sets them): a refused
        // open is tried again when its attributes change.
        m_inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (m_inotify >= 0
            && ::inotify_add_watch(m_inotify, QFile::encodeName(m_options.directory).constData(),
                                   IN_CREATE | IN_ATTRIB | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM)
                >= 0) {
            m_folderNotifier = new QSocketNotifier(m_inotify, QSocketNotifier::Read);
            connect(m_folderNotifier, &QSocketNotifier::activated, this, &EvdevKeyReader::readFolderChanges);
        } else if (m_inotify >= 0) {
            ::close(m_inotify);
            // Back to -1, so that a later start() tries again and the destructor does not close
            // the number a second time.
            m_inotify = -1;
        }
    }
    // Device nodes are neither regular files nor folders; Qt lists them only with QDir::System.
    const QStringList names = QDir(m_options.directory).entryList({QStringLiteral("event*")}, QDir::System | QDir::Files);
    for (const QString &name : names)
        openDevice(m_options.directory + QLatin1Char('/') + name);
    return deviceCount();
}

// The pointer is good only until m_devices changes, so look the device up again after calls that
// may add or drop one.
EvdevKeyReader::Device *EvdevKeyReader::find(const QString &path)
{
    for (Device &d : m_devices)
        if (d.path == path)
            return &d;
    return nullptr;
}

// Returns true when the path is open afterwards, including when it already was; devicesChanged is
// emitted only for a newly added device.
bool EvdevKeyReader::openDevice(const QString &path)
{
    if (find(path))
        return true;
    const int fd = m_access->open(path);
    if (fd < 0)
        return false;
    const QByteArray bits = m_access->keyBits(fd);
    bool reportsOne = false;
    // One wanted code among the capability bits is enough to keep the device.
    for (int code : std::as_const(m_options.codes))
        reportsOne = reportsOne || InputDeviceAccess::hasBit(bits, code);
    if (!reportsOne || (!m_options.skipName.isEmpty() && m_access->name(fd) == m_options.skipName)) {
        m_access->close(fd);
        return false;
    }
    Device device;
    device.path = path;
    device.fd = fd;
    device.notifier = new QSocketNotifier(fd, QSocketNotifier::Read);
    // The lambda holds the path and not a Device pointer, since appending or removing moves the
    // list's elements.
    connect(device.notifier, &QSocketNotifier::activated, this, [this, path] { readDevice(path); });
    m_devices.append(device);
    Q_EMIT devicesChanged();
    return true;
}

void EvdevKeyReader::dropDevice(const QString &path)
{
    for (qsizetype i = 0; i < m_devices.size(); ++i) {
        if (m_devices.at(i).path != path)
            continue;
        // The entry leaves the list before the handler runs, so handler code that asks isKeyDown
        // no longer finds this device. The copy keeps the held codes for the loop below.
        const Device gone = m_devices.takeAt(i);
        gone.notifier->setEnabled(false);
        // This can run inside the notifier's own activated signal, by way of readDevice, so
        // deletion waits for the event loop. Disabling it first stops it from watching the
        // descriptor closed next.
        gone.notifier->deleteLater();
        m_access->close(gone.fd);
        // An unplugged keyboard sends no release: its held keys go up here.
        for (int code : gone.down)
            if (m_handler)
                m_handler(code, false, false);
        Q_EMIT devicesChanged();
        return;
    }
}

void EvdevKeyReader::readDevice(const QString &path)
{
    input_event events[64];
    for (;;) {
        Device *device = find(path);
        if (!device)
            return;
        const ssize_t n = ::read(device->fd, events, sizeof events);
        // Nothing to read, or interrupted: the device stays open and its notifier fires again when
        // data is waiting.
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        if (n <= 0) { // ENODEV (unplugged) or the end of the stream
            dropDevice(path);
            return;
        }
        const ssize_t count = n / ssize_t(sizeof(input_event));
        for (ssize_t i = 0; i < count; ++i) {
            const input_event &e = events[i];
            if (e.type == EV_SYN && e.code == SYN_DROPPED) {
                // The kernel's queue overflowed: what it dropped may hold a release.
                resync(*device);
                continue;
            }
            // Any other key's record ends here: its code is compared, nothing more.
            if (e.type != EV_KEY || !m_options.codes.contains(e.code))
                continue;
            // The kernel sends 0 for a release, 1 for a press and 2 for a repeat, so a value of 2
            // reaches the handler as pressed and autoRepeat both true.
            const bool pressed = e.value != 0;
            if (pressed)
                device->down.insert(e.code);
            else
                device->down.remove(e.code);
            if (m_handler)
                m_handler(e.code, pressed, e.value == 2);
            device = find(path); // the handler may have changed the list
            if (!device)
                return;
        }
        // A short read means the queue was emptied; a full buffer may have left records behind, so
        // the loop reads again.
        if (n < ssize_t(sizeof events))
            return;
    }
}

// Compares the kernel's current key state with the held set and reports only the differences. If
// 464 is in the set but its bit is now clear, the handler gets (464, false, false). An empty state
// means unknown and changes nothing.
void EvdevKeyReader::resync(Device &device)
{
    const QByteArray state = m_access->keyState(device.fd);
    if (state.isEmpty())
        return;
    // Copied before the first handler call, because that call may remove the device and leave the
    // reference dangling.
    const QString path = device.path;
    for (int code : std::as_const(m_options.codes)) {
        Device *d = find(path);
        if (!d)
            return;
        const bool down = InputDeviceAccess::hasBit(state, code);
        if (down == d->down.contains(code))
            continue;
        if (down)
            d->down.insert(code);
        else
            d->down.remove(code);
        if (m_handler)
            m_handler(code, down, false);
    }
}

void EvdevKeyReader::readFolderChanges()
{
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(m_inotify, buffer, sizeof buffer);
        if (n <= 0)
            return;
        for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= n;) {
            const auto *e = reinterpret_cast<const inotify_event *>(buffer + at);
            // Records vary in length: a 16-byte header, then len bytes of padded name. With len 16
            // the next record starts 32 bytes on.
            at += ssize_t(sizeof(inotify_event)) + e->len;
            const QString name = e->len ? QFile::decodeName(e->name) : QString();
            if (!isEventNode(name))
                continue;
            const QString path = m_options.directory + QLatin1Char('/') + name;
            // Creation, moving in and attribute changes all try to open the node; for one already
            // open that does nothing.
            if (e->mask & (IN_DELETE | IN_MOVED_FROM))
                dropDevice(path);
            else
                openDevice(path);
        }
    }
}

// Down on one device is enough. The kernel's answer comes first; the set built from records read
// so far serves only where a device gives no state.
bool EvdevKeyReader::isKeyDown(int evdevCode) const
{
    for (const Device &d : m_devices) {
        const QByteArray state = m_access->keyState(d.fd);
        if (state.isEmpty() ? d.down.contains(evdevCode) : InputDeviceAccess::hasBit(state, evdevCode))
            return true;
    }
    return false;
}

} // namespace brintovale
