#pragma once
#include <QList>
#include <QObject>
#include <functional>

class QSocketNotifier;

namespace brintovale {

// Reads the Fn key from keyboards whose kernel driver reports KEY_FN (X11 never
// sees it). Optional: without readable input devices nothing is found.
class EvdevFnReader : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<void(bool pressed, bool autoRepeat)>;

    explicit EvdevFnReader(Handler handler, QObject *parent = nullptr);
    ~EvdevFnReader() override;

    // Opens every /dev/input/event* device that can report KEY_FN; returns how many.
    int openDevices(const QString &directory = QStringLiteral("/dev/input"));
    // Reads input_event records from an already open descriptor (owned afterwards).
    void addDescriptor(int fd, bool queryState = true);
    int deviceCount() const { return int(m_devices.size()); }
    bool isFnDown() const;

private:
    struct Device {
        int fd;
        bool queryState;
        QSocketNotifier *notifier;
    };
    void readDevice(int fd);

    Handler m_handler;
    QList<Device> m_devices;
    bool m_down = false;
};

} // namespace brintovale
