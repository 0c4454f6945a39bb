#pragma once
#include "Platform/Input/ChordStrokes.h"
#include "Platform/Input/SyntheticKeyboard.h"

#include <QElapsedTimer>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

struct uinput_setup;

namespace brintovale {

// Paste chords typed by a virtual keyboard of our own made through /dev/uinput:
// works on every compositor, without a daemon, where a udev rule gives the
// logged-in user write access to the node. The compositor treats it as one more
// keyboard and applies the user's keymap to it, so the chord's letter is looked
// up in that keymap. The device lives as long as the keyboard object: a new
// keyboard needs a moment before the compositor listens to it.
class UinputKeyboard final : public SyntheticKeyboard {
public:
    // The node's system calls, so tests can take the setup and read the records.
    struct Io {
        // O_WRONLY | O_NONBLOCK; -1 with errno on failure.
        std::function<int()> open;
        // The argument-taking ioctls (UI_SET_EVBIT, UI_SET_KEYBIT, UI_DEV_CREATE, UI_DEV_DESTROY).
        std::function<int(int fd, unsigned long request, unsigned long argument)> control;
        std::function<int(int fd, const uinput_setup &setup)> setup; // UI_DEV_SETUP
        std::function<void(int fd)> close;
    };
    static Io kernelIo(const QString &path = QStringLiteral("/dev/uinput"));

    enum class Status {
        ready,
        missing, // no /dev/uinput: the kernel's uinput module is not loaded
        denied,  // no write access: the udev rule is not installed (or the login predates it)
        failed,  // the kernel refused the device
    };
    struct Options {
        Io io = kernelIo();
        std::function<quint32(quint32 keysym)> keycodeFor;
        int settleMs = 300; // how long a new device waits before its first chord
    };

    static constexpr const char *deviceName = "Brintovale paste keyboard";
    // The udev rule we ship; the device is made only where it is installed (the
    // user's own step), so root or a loose node never brings it in unasked.
    static constexpr const char *ruleFileName = "70-brintovale-uinput.rules";
    static bool ruleInstalled(const QStringList &folders = {QStringLiteral("/etc/udev/rules.d"),
                                                            QStringLiteral("/run/udev/rules.d"),
                                                            QStringLiteral("/usr/lib/udev/rules.d"),
                                                            QStringLiteral("/lib/udev/rules.d")});

    // Makes the device; null with `status` saying why not.
    static std::shared_ptr<UinputKeyboard> create(Options options, Status *status = nullptr);
    ~UinputKeyboard() override;

    bool canPost() override { return true; }
    bool canListen() override { return false; }
    bool post(Chord chord) override;

private:
    UinputKeyboard(Options options, int fd);
    bool write(quint16 type, quint16 code, qint32 value);

    Options m_options;
    int m_fd;
    QElapsedTimer m_created;
};

} // namespace brintovale
