#include <gtest/gtest.h>

#include "Platform/Keys/EvdevKeyReader.h"
#include "Platform/Keys/InputDeviceAccess.h"
#include "Platform/Keys/KeyCodeMap.h"
#include "Platform/Keys/KeyTable.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QTemporaryDir>
#include <cerrno>
#include <fcntl.h>
#include <linux/input.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace brintovale;

namespace {

// Keyboards behind a folder standing in for /dev/input: each node's records come
// through a real pipe; what the kernel's ioctls would answer is set per node.
class StandInDevices : public InputDeviceAccess {
public:
    struct Node {
        QSet<int> codes;    // what EVIOCGBIT reports
        QByteArray name;
        bool refused = false; // open fails with EACCES (no "input" group yet)
        int readEnd = -1;
        int writeEnd = -1;
        QSet<int> stateDown; // what EVIOCGKEY reports; only where `reportsState`
        bool reportsState = false;
    };

    QHash<QString, Node> nodes; // by file name
    QStringList closed;

    // The node's records start flowing once the reader opens it.
    Node &add(const QString &name, QSet<int> codes, QByteArray deviceName = "AT keyboard")
    {
        Node n;
        n.codes = std::move(codes);
        n.name = std::move(deviceName);
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
        n.readEnd = fds[0];
        n.writeEnd = fds[1];
        return nodes[name] = n;
    }
    void send(const QString &name, int type, int code, int value)
    {
        input_event e{};
        e.type = type;
        e.code = code;
        e.value = value;
        ASSERT_EQ(::write(nodes[name].writeEnd, &e, sizeof e), ssize_t(sizeof e));
    }
    void key(const QString &name, int code, int value)
    {
        send(name, EV_KEY, code, value);
        send(name, EV_SYN, SYN_REPORT, 0);
    }
    // The keyboard goes away: its stream ends.
    void unplug(const QString &name)
    {
        ::close(nodes[name].writeEnd);
        nodes[name].writeEnd = -1;
    }

    int open(const QString &path) override
    {
        const QString name = QFileInfo(path).fileName();
        if (!nodes.contains(name) || nodes[name].refused) {
            errno = EACCES;
            return -1;
        }
        return ::dup(nodes[name].readEnd);
    }
    QByteArray keyBits(int fd) override { return bitsOf(nodeOf(fd) ? nodeOf(fd)->codes : QSet<int>()); }
    QByteArray keyState(int fd) override
    {
        const Node *n = nodeOf(fd);
        return n && n->reportsState ? bitsOf(n->stateDown) : QByteArray();
    }
    QByteArray name(int fd) override { return nodeOf(fd) ? nodeOf(fd)->name : QByteArray(); }
    void close(int fd) override
    {
        if (const Node *n = nodeOf(fd))
            for (auto it = nodes.cbegin(); it != nodes.cend(); ++it)
                if (&it.value() == n)
                    closed.append(it.key());
        ::close(fd);
    }

private:
    const Node *nodeOf(int fd) const
    {
        struct stat mine{};
        if (::fstat(fd, &mine) != 0)
            return nullptr;
        for (const Node &n : nodes) {
            struct stat theirs{};
            if (::fstat(n.readEnd, &theirs) == 0 && theirs.st_ino == mine.st_ino)
                return &n;
        }
        return nullptr;
    }
    static QByteArray bitsOf(const QSet<int> &codes)
    {
        QByteArray bits(KEY_MAX / 8 + 1, '\0');
        for (int c : codes)
            bits[c / 8] = char(bits[c / 8] | (1 << (c % 8)));
        return bits;
    }
};

struct Seen {
    int code;
    bool pressed;
    bool repeat;
    bool operator==(const Seen &) const = default;
};

struct Rig {
    QTemporaryDir folder;
    std::shared_ptr<StandInDevices> devices = std::make_shared<StandInDevices>();
    QList<Seen> seen;
    std::unique_ptr<EvdevKeyReader> reader;

    void touch(const QString &name)
    {
        QFile f(folder.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    int start(QSet<int> codes = {KEY_RIGHTCTRL, KEY_LEFTSHIFT, KEY_ESC})
    {
        EvdevKeyReader::Options o;
        o.directory = folder.path();
        o.codes = std::move(codes);
        o.access = devices;
        o.skipName = "Brintovale paste keyboard";
        reader = std::make_unique<EvdevKeyReader>(
            std::move(o), [this](int code, bool pressed, bool repeat) { seen.append({code, pressed, repeat}); });
        return reader->start();
    }
};

} // namespace

TEST(EvdevKeyReader, KeepsOnlyKeyboardsWithTheTriggerKeysAndReportsNothingButThoseKeys)
{
    Rig rig;
    rig.devices->add("event0", {KEY_A, KEY_V, KEY_RIGHTCTRL, KEY_LEFTSHIFT, KEY_ESC});
    rig.devices->add("event1", {BTN_LEFT, BTN_RIGHT});                   // a mouse
    rig.devices->add("event2", {KEY_POWER});                             // the power button
    rig.devices->add("event3", {KEY_LEFTCTRL, KEY_RIGHTCTRL, KEY_V}, "Brintovale paste keyboard");
    rig.devices->add("event4", {KEY_RIGHTCTRL}).refused = true;         // not in the input group
    for (const char *name : {"event0", "event1", "event2", "event3", "event4", "mouse0"})
        rig.touch(QString::fromLatin1(name));
    ASSERT_EQ(rig.start(), 1);
    EXPECT_EQ(rig.devices->closed.size(), 3); // the mouse, the power button, our own keyboard

    // Hold the trigger, type a word with it (a shortcut), let go; then Escape.
    rig.devices->key("event0", KEY_RIGHTCTRL, 1);
    rig.devices->key("event0", KEY_RIGHTCTRL, 2);
    rig.devices->key("event0", KEY_A, 1);
    rig.devices->key("event0", KEY_A, 0);
    rig.devices->send("event0", EV_MSC, MSC_SCAN, 0x1d);
    ASSERT_TRUE(test::waitUntil([&] { return rig.seen.size() == 2; }, 2000));
    EXPECT_TRUE(rig.reader->isKeyDown(KEY_RIGHTCTRL));
    rig.devices->key("event0", KEY_RIGHTCTRL, 0);
    rig.devices->key("event0", KEY_ESC, 1);
    rig.devices->key("event0", KEY_ESC, 0);
    ASSERT_TRUE(test::waitUntil([&] { return rig.seen.size() == 5; }, 2000));
    EXPECT_EQ(rig.seen, (QList<Seen>{{KEY_RIGHTCTRL, true, false},
                                     {KEY_RIGHTCTRL, true, true},
                                     {KEY_RIGHTCTRL, false, false},
                                     {KEY_ESC, true, false},
                                     {KEY_ESC, false, false}}));
    EXPECT_FALSE(rig.reader->isKeyDown(KEY_RIGHTCTRL));
}

TEST(EvdevKeyReader, FollowsKeyboardsPluggedInLaterAndLetsGoOfTheKeysOfOneUnplugged)
{
    Rig rig;
    ASSERT_EQ(rig.start(), 0);

    // Plugged in: udev makes the node first and gives the group access a moment later.
    auto &late = rig.devices->add("event7", {KEY_RIGHTCTRL});
    late.refused = true;
    rig.touch("event7");
    QElapsedTimer pause;
    pause.start();
    test::waitUntil([&] { return pause.elapsed() >= 100; }, 1000);
    EXPECT_EQ(rig.reader->deviceCount(), 0);
    rig.devices->nodes["event7"].refused = false;
    ASSERT_EQ(::chmod(QFile::encodeName(rig.folder.filePath("event7")).constData(), 0640), 0);
    ASSERT_TRUE(test::waitUntil([&] { return rig.reader->deviceCount() == 1; }, 2000));

    // Unplugged with the trigger held: no release ever comes from it, so one is reported.
    rig.devices->key("event7", KEY_RIGHTCTRL, 1);
    ASSERT_TRUE(test::waitUntil([&] { return rig.seen.size() == 1; }, 2000));
    rig.devices->unplug("event7");
    ASSERT_TRUE(test::waitUntil([&] { return rig.reader->deviceCount() == 0; }, 2000));
    EXPECT_EQ(rig.seen, (QList<Seen>{{KEY_RIGHTCTRL, true, false}, {KEY_RIGHTCTRL, false, false}}));
    QFile::remove(rig.folder.filePath("event7"));

    // A second keyboard, gone by its node being removed while idle: closed quietly.
    rig.devices->add("event8", {KEY_RIGHTCTRL});
    rig.touch("event8");
    ASSERT_TRUE(test::waitUntil([&] { return rig.reader->deviceCount() == 1; }, 2000));
    QFile::remove(rig.folder.filePath("event8"));
    ASSERT_TRUE(test::waitUntil([&] { return rig.reader->deviceCount() == 0; }, 2000));
    EXPECT_EQ(rig.seen.size(), 2);
}

TEST(EvdevKeyReader, AfterTheKernelDroppedRecordsTheKeyStateIsReadAgain)
{
    Rig rig;
    auto &node = rig.devices->add("event0", {KEY_RIGHTCTRL, KEY_LEFTSHIFT});
    node.reportsState = true;
    rig.touch("event0");
    ASSERT_EQ(rig.start(), 1);
    rig.devices->key("event0", KEY_RIGHTCTRL, 1);
    ASSERT_TRUE(test::waitUntil([&] { return rig.seen.size() == 1; }, 2000));
    // The queue overflowed: the release was among what was lost; Shift went down meanwhile.
    rig.devices->nodes["event0"].stateDown = {KEY_LEFTSHIFT};
    rig.devices->send("event0", EV_SYN, SYN_DROPPED, 0);
    ASSERT_TRUE(test::waitUntil([&] { return rig.seen.size() == 3; }, 2000));
    EXPECT_TRUE(rig.seen.contains(Seen{KEY_RIGHTCTRL, false, false}));
    EXPECT_TRUE(rig.seen.contains(Seen{KEY_LEFTSHIFT, true, false}));
    EXPECT_TRUE(rig.reader->isKeyDown(KEY_LEFTSHIFT));
    EXPECT_FALSE(rig.reader->isKeyDown(KEY_RIGHTCTRL));
}

TEST(EvdevKeyReader, TheKernelCodesMapOntoTheShortcutEnginesKeys)
{
    EXPECT_EQ(KeyCodeMap::fromEvdev(KeyCodeMap::evdevFn), KeyCodes::fn);
    EXPECT_EQ(KeyCodeMap::fromEvdev(KEY_RIGHTCTRL), KeyCodes::rightCtrl);
    EXPECT_EQ(KeyCodeMap::fromEvdev(KEY_ESC), KeyCodes::escape);
    EXPECT_FALSE(KeyCodeMap::fromEvdev(KEY_A).has_value());
}
