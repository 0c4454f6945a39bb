#pragma once
#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <functional>
#include <memory>

class QSocketNotifier;

namespace brintovale {

class InputDeviceAccess;

// Keys read straight from the keyboards' kernel devices (/dev/input/event*), for
// the keys no display server passes on: Fn on X11, every key on a Wayland
// compositor. Readable only for members of the "input" group. A keyboard device
// carries every keystroke typed on it, so only the codes asked for are looked at:
// every other record is dropped the moment it is read, never kept or logged.
// Keyboards plugged in later are found through inotify on the folder; one that
// goes away is closed quietly, and the keys it held count as released.
class EvdevKeyReader : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<void(int evdevCode, bool pressed, bool autoRepeat)>;
    struct Options {
        QString directory = QStringLiteral("/dev/input");
        QSet<int> codes; // evdev key codes; devices reporting none of them are not kept open
        std::shared_ptr<InputDeviceAccess> access; // null: the kernel's
        bool followHotPlug = true;
        QByteArray skipName; // a virtual keyboard of our own, never read
    };

    EvdevKeyReader(Options options, Handler handler, QObject *parent = nullptr);
    ~EvdevKeyReader() override;

    // Opens the keyboards present now (and starts following the folder); returns how many.
    int start();
    int deviceCount() const { return int(m_devices.size()); }
    // The key's state as the devices report it (what was read, where they cannot say).
    bool isKeyDown(int evdevCode) const;

Q_SIGNALS:
    void devicesChanged();

private:
    struct Device {
        QString path;
        int fd = -1;
        QSocketNotifier *notifier = nullptr;
        QSet<int> down;
    };
    bool openDevice(const QString &path);
    void readDevice(const QString &path);
    void dropDevice(const QString &path);
    void resync(Device &device);
    void readFolderChanges();
    Device *find(const QString &path);

    Options m_options;
    Handler m_handler;
    std::shared_ptr<InputDeviceAccess> m_access;
    QList<Device> m_devices;
    int m_inotify = -1;
    QSocketNotifier *m_folderNotifier = nullptr;
};

} // namespace brintovale
