#include <gtest/gtest.h>

#include "Platform/Input/UinputKeyboard.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/uinput.h>
#include <unistd.h>

using namespace brintovale;
using Chord = SyntheticKeyboard::Chord;

namespace {

// The node stands in as a pipe: the setup ioctls are recorded, the records the
// keyboard writes are read back from the other end and decoded.
struct StandInNode {
    int readEnd = -1;
    int writeEnd = -1;
    int openErrno = 0;          // open fails with this
    unsigned long failRequest = 0; // this ioctl fails
    QList<std::pair<unsigned long, unsigned long>> controls;
    QByteArray setupName;
    quint16 setupBus = 0;
    bool closed = false;

    StandInNode()
    {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
        readEnd = fds[0];
        writeEnd = fds[1];
    }
    ~StandInNode()
    {
        ::close(readEnd);
        if (!closed)
            ::close(writeEnd);
    }
    UinputKeyboard::Io io()
    {
        UinputKeyboard::Io io;
        io.open = [this] {
            if (openErrno) {
                errno = openErrno;
                return -1;
            }
            return writeEnd;
        };
        io.control = [this](int, unsigned long request, unsigned long argument) {
            controls.append({request, argument});
            return request == failRequest ? -1 : 0;
        };
        io.setup = [this](int, const uinput_setup &setup) {
            setupName = QByteArray(setup.name);
            setupBus = setup.id.bustype;
            return 0;
        };
        io.close = [this](int fd) {
            EXPECT_EQ(fd, writeEnd);
            closed = true;
            ::close(fd);
        };
        return io;
    }
    bool set(unsigned long request, unsigned long argument) const
    {
        return controls.contains(std::pair<unsigned long, unsigned long>{request, argument});
    }
    // The key records written so far: code and value, the report records checked between them.
    QList<std::pair<int, int>> keys()
    {
        QList<std::pair<int, int>> out;
        input_event e;
        bool reported = true;
        while (::read(readEnd, &e, sizeof e) == ssize_t(sizeof e)) {
            if (e.type == EV_KEY) {
                EXPECT_TRUE(reported) << "two key records without a report between them";
                out.append({e.code, e.value});
                reported = false;
            } else if (e.type == EV_SYN && e.code == SYN_REPORT) {
                reported = true;
            }
        }
        EXPECT_TRUE(reported);
        return out;
    }
};

UinputKeyboard::Options optionsFor(StandInNode &node, std::function<quint32(quint32)> layout = {})
{
    UinputKeyboard::Options o;
    o.io = node.io();
    o.keycodeFor = std::move(layout);
    o.settleMs = 0;
    return o;
}

} // namespace

TEST(UinputKeyboard, MakesAKeyboardAndTypesTheChordWithTheUsersLayout)
{
    StandInNode node;
    UinputKeyboard::Status status = UinputKeyboard::Status::failed;
    // A layout with "v" where QWERTY has "." (Dvorak).
    auto keyboard = UinputKeyboard::create(optionsFor(node, [](quint32 sym) -> quint32 { return sym == 0x76 ? 52 : 0; }),
                                           &status);
    ASSERT_TRUE(keyboard);
    EXPECT_EQ(status, UinputKeyboard::Status::ready);
    ASSERT_FALSE(node.controls.isEmpty());
    EXPECT_EQ(node.controls.first(), (std::pair<unsigned long, unsigned long>{UI_SET_EVBIT, EV_KEY}));
    for (unsigned long key : {KEY_LEFTCTRL, KEY_LEFTSHIFT, KEY_INSERT, KEY_V, KEY_DOT})
        EXPECT_TRUE(node.set(UI_SET_KEYBIT, key)) << key;
    EXPECT_EQ(node.controls.last(), (std::pair<unsigned long, unsigned long>{UI_DEV_CREATE, 0}));
    EXPECT_EQ(node.setupName, QByteArray(UinputKeyboard::deviceName));
    EXPECT_EQ(node.setupBus, BUS_VIRTUAL);

    ASSERT_TRUE(keyboard->post(Chord::paste));
    EXPECT_EQ(node.keys(), (QList<std::pair<int, int>>{{KEY_LEFTCTRL, 1}, {KEY_DOT, 1}, {KEY_DOT, 0}, {KEY_LEFTCTRL, 0}}));
    ASSERT_TRUE(keyboard->post(Chord::terminalPaste));
    EXPECT_EQ(node.keys(), (QList<std::pair<int, int>>{{KEY_LEFTCTRL, 1}, {KEY_LEFTSHIFT, 1}, {KEY_DOT, 1}, {KEY_DOT, 0},
                                                       {KEY_LEFTSHIFT, 0}, {KEY_LEFTCTRL, 0}}));

    // Gone with the object: the device is destroyed before the node is closed.
    keyboard.reset();
    EXPECT_EQ(node.controls.last(), (std::pair<unsigned long, unsigned long>{UI_DEV_DESTROY, 0}));
    EXPECT_TRUE(node.closed);
}

TEST(UinputKeyboard, SaysWhyNoKeyboardCouldBeMade)
{
    struct Case {
        const char *name;
        int openErrno;
        unsigned long failRequest;
        UinputKeyboard::Status expected;
    };
    const Case cases[] = {
        {"no uinput in the kernel", ENOENT, 0, UinputKeyboard::Status::missing},
        {"no write access (rule not in effect)", EACCES, 0, UinputKeyboard::Status::denied},
        {"the kernel refuses the device", 0, UI_DEV_CREATE, UinputKeyboard::Status::failed},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StandInNode node;
        node.openErrno = c.openErrno;
        node.failRequest = c.failRequest;
        UinputKeyboard::Status status = UinputKeyboard::Status::ready;
        EXPECT_FALSE(UinputKeyboard::create(optionsFor(node), &status));
        EXPECT_EQ(status, c.expected);
        // A node opened for a device that was refused is not left open.
        EXPECT_EQ(node.closed, c.openErrno == 0);
    }
}

TEST(UinputKeyboard, AChordThatCannotBeWrittenReportsFailure)
{
    StandInNode node;
    auto keyboard = UinputKeyboard::create(optionsFor(node));
    ASSERT_TRUE(keyboard);
    // The kernel takes no more records (a full queue).
    const QByteArray filler(4096, '\0');
    while (::write(node.writeEnd, filler.constData(), filler.size()) > 0) {
    }
    EXPECT_FALSE(keyboard->post(Chord::paste));
}

TEST(UinputKeyboard, IsMadeOnlyWhereTheShippedUdevRuleIsInstalled)
{
    QTemporaryDir etc, lib;
    EXPECT_FALSE(UinputKeyboard::ruleInstalled({etc.path(), lib.path()}));
    QFile::copy(brintovale::test::sourcePath("share/udev/") + QLatin1String(UinputKeyboard::ruleFileName),
                lib.filePath(QLatin1String(UinputKeyboard::ruleFileName)));
    EXPECT_TRUE(UinputKeyboard::ruleInstalled({etc.path(), lib.path()}));
    // The shipped rule is the one the code looks for, and opens the node to the seat's user and the input group.
    QFile rule(lib.filePath(QLatin1String(UinputKeyboard::ruleFileName)));
    ASSERT_TRUE(rule.open(QIODevice::ReadOnly));
    const QByteArray text = rule.readAll();
    EXPECT_TRUE(text.contains("KERNEL==\"uinput\""));
    EXPECT_TRUE(text.contains("TAG+=\"uaccess\""));
    EXPECT_TRUE(text.contains("GROUP=\"input\""));
}
