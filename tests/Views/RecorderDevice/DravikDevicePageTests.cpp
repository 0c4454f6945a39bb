/*
 * Drives a DravikDeviceViewModel over a fixture device, first by itself and then behind the
 * rendered QML page. The tests change fixture state such as portList, browser, bonded and
 * recording, act on the view model, and read back its status line and enabled flags. The
 * recorder's side is played through link(), which is used only after a connect call has been made.
 * The last test loads the page in one engine, then again in a second engine with the language
 * switched to English.
 */
#include "Models/L10n.h"
#include "Platform/Bluetooth/BleCentral.h"
#include "Views/Common/WindowEnvironment.h"
#include "Views/RecorderDevice/DravikDeviceViewModel.h"
#include "tests/Services/RecorderDevice/DeviceFixture.h"
#include "tests/Support/ShownTexts.h"
#include "tests/Support/TestSupport.h"

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

using namespace brintovale;
using namespace brintovale::test;

namespace {

// The view model works on a raw pointer to the fixture's device, so it is built after the base
// SetUp and dropped in TearDown while the device still exists.
struct RecorderPage : DeviceFixture {
    void SetUp() override
    {
        DeviceFixture::SetUp();
        // Emptied before the view model is built, so each test starts with no recorder attached.
        portList.clear();
        vm = std::make_unique<DravikDeviceViewModel>(device.get());
    }
    void TearDown() override { vm.reset(); }
    std::unique_ptr<DravikDeviceViewModel> vm;
};

} // namespace

TEST_F(RecorderPage, OffersWhatTheConnectionAllows)
{
    vm->appear();
    EXPECT_EQ(vm->connection(), QStringLiteral("usb"));
    EXPECT_EQ(vm->portOptions().size(), 1) << "only 选择设备 with no recorder attached";
    EXPECT_EQ(vm->connectionStatus(), QStringLiteral("未连接"));
    EXPECT_FALSE(vm->connectEnabled());
    EXPECT_FALSE(vm->showsDisconnect());

    // The new list counts for the view model once refreshPorts has run, so the refresh comes
    // before the choice.
    portList = {QStringLiteral("/dev/ttyACM0")};
    vm->refreshPorts();
    vm->choosePort(QStringLiteral("/dev/ttyACM0"));
    EXPECT_TRUE(vm->connectEnabled());
    // The attempt stays pending until the hello below. In between, the pickers are locked but
    // disconnecting is already offered.
    vm->connectDevice();
    EXPECT_EQ(vm->connectionStatus(), QStringLiteral("正在连接…"));
    EXPECT_FALSE(vm->pickersEnabled());
    EXPECT_TRUE(vm->showsDisconnect());
    link().hello(usbIdentity);
    EXPECT_EQ(vm->connectionStatus(), QStringLiteral("已连接"));

    // Switching while a recording runs does nothing; otherwise it disconnects first.
    recording = true;
    vm->chooseConnection(QStringLiteral("ble"));
    EXPECT_EQ(vm->connection(), QStringLiteral("usb"));
    EXPECT_TRUE(device->isConnected());
    recording = false;
    vm->chooseConnection(QStringLiteral("ble"));
    EXPECT_FALSE(device->isConnected());
    // No Bluetooth recorder has been chosen yet, so there is nothing to connect to.
    EXPECT_EQ(vm->bluetoothID(), QString());
    EXPECT_FALSE(vm->connectEnabled());

    // A port that went away clears the choice.
    vm->chooseConnection(QStringLiteral("usb"));
    vm->choosePort(QStringLiteral("/dev/ttyACM0"));
    portList.clear();
    vm->refreshPorts();
    EXPECT_EQ(vm->port(), QString());
    EXPECT_FALSE(vm->connectEnabled());
    EXPECT_EQ(vm->connectionStatus(), QStringLiteral("未连接"));
}

TEST_F(RecorderPage, AnUnusableRadioIsWhatTheBluetoothStatusSays)
{
    vm->appear();
    // Set before Bluetooth is chosen, so the very first status line must already be this text,
    // word for word.
    browser->issue = QStringLiteral("蓝牙已关闭，请在系统设置中开启");
    vm->chooseConnection(QStringLiteral("ble"));
    EXPECT_GE(browser->watches, 1) << "the radio is followed as soon as Bluetooth is chosen";
    EXPECT_EQ(vm->connectionStatus(), QStringLiteral("蓝牙已关闭，请在系统设置中开启"));

    // Also while a bonded recorder is awaited and after a failed attempt.
    const QUuid peer = blePeerFromAddress(0xA1);
    browser->list = {{peer, QStringLiteral("AI Dravik")}};
    bonded.insert(peer);
    // The choice is passed as the peer's UUID in text form without braces.
    vm->chooseBluetooth(peer.toString(QUuid::WithoutBraces));
    vm->connectDevice();
    // The failure handler below is called on this link, so the test stops here if the attempt made
    // none.
    ASSERT_TRUE(device->hasLink());
    EXPECT_EQ(vm->connectionStatus(), QStringLiteral("蓝牙已关闭，请在系统设置中开启"));
    // Plays a dropped connection. Its own message must not displace the radio's, which explains
    // why no attempt can succeed.
    link().failureHandler(QStringLiteral("蓝牙连接中断"));
    EXPECT_EQ(vm->connectionStatus(), QStringLiteral("蓝牙已关闭，请在系统设置中开启"));

    // Over USB the radio does not matter; back on, the usual lines return.
    vm->chooseConnection(QStringLiteral("usb"));
    EXPECT_EQ(vm->connectionStatus(), QStringLiteral("未连接"));
    browser->issue.reset();
    vm->chooseConnection(QStringLiteral("ble"));
    // Checks just that the radio text is gone, and leaves open which of the usual lines replaces
    // it.
    EXPECT_NE(vm->connectionStatus(), QStringLiteral("蓝牙已关闭，请在系统设置中开启"));
}

TEST_F(RecorderPage, LoadsWithoutWarningsAndShowsTheThemeOnceReported)
{
    portList = {QStringLiteral("/dev/ttyACM0")};
    // Connects on the device itself, not through the view model, which must still pick up the
    // state and the theme.
    device->connect(QStringLiteral("/dev/ttyACM0"));
    link().hello(usbIdentity);
    // The payload is 3 + 8 + 4 = 15 bytes. Once it is delivered the theme counts as known and
    // reads "dark".
    link().deliver(DravikFrame{DravikFrame::themeAck, 0, 0, 0,
                               QByteArray::fromHex("010100") + QByteArray::fromHex("0102030405060708") + QByteArray::fromHex("01000000")});
    ASSERT_TRUE(vm->themeKnown());
    EXPECT_EQ(vm->theme(), QStringLiteral("dark"));
    EXPECT_TRUE(vm->themeEnabled());

    // The page is imported from a qrc path, so the resources are set up before a component is
    // loaded.
    initRecorderDeviceViewResources();
    QQmlEngine engine;
    WindowEnvironment::install(engine);
    QList<QQmlError> warnings;
    // Connected before the component is loaded, so warnings raised while the page is being created
    // are collected too.
    QObject::connect(&engine, &QQmlEngine::warnings, [&](const QList<QQmlError> &w) { warnings += w; });
    // Must be set before create(), because the page binds its vm to pageModel. The engine does not
    // take ownership; the fixture keeps it.
    engine.rootContext()->setContextProperty("pageModel", vm.get());
    QQmlComponent component(&engine);
    component.setData("import QtQuick\nimport QtQuick.Window\nimport \"qrc:/Brintovale/RecorderDevice\"\n"
                      "Window { width: 820; height: 640; visible: true\n"
                      "  DravikDevicePage { anchors.fill: parent; vm: pageModel } }\n",
                      QUrl("qrc:/test/Host.qml"));
    std::unique_ptr<QObject> window(component.create());
    ASSERT_TRUE(window) << component.errorString().toStdString();
    drainEvents();
    auto *quick = qobject_cast<QQuickWindow *>(window.get());
    ASSERT_TRUE(quick);
    QStringList shown;
    // A std::function because the lambda calls itself by name. QQuickItem::isVisible is false
    // under a hidden parent, so named items in a hidden section are left out.
    std::function<void(QQuickItem *)> walk = [&](QQuickItem *item) {
        if (item->isVisible() && !item->objectName().isEmpty())
            shown << item->objectName();
        for (QQuickItem *child : item->childItems())
            walk(child);
    };
    walk(quick->contentItem());
    for (const char *name : {"dravikStatus", "dravikDisconnect", "dravikTheme"})
        EXPECT_TRUE(shown.contains(QLatin1String(name))) << name;
    // The recorder is connected, so the page offers disconnecting in place of connecting.
    EXPECT_FALSE(shown.contains(QStringLiteral("dravikConnect")));
    const QString shots = qEnvironmentVariable("BRINTOVALE_SCREENSHOT_DIR");
    if (!shots.isEmpty())
        quick->grabWindow().save(shots + "/recorder-page.png");
    // Read after the page was created, walked and perhaps grabbed; each collected warning becomes
    // its own failure.
    for (const QQmlError &w : warnings)
        ADD_FAILURE() << w.toString().toStdString();

    // The same page in English: its status lines, pickers and buttons included.
    const QString saved = L10n::language();
    L10n::setLanguage(QStringLiteral("en"));
    // A fresh engine builds the page anew, so its texts are evaluated under the new language.
    QQmlEngine englishEngine;
    WindowEnvironment::install(englishEngine);
    englishEngine.rootContext()->setContextProperty("pageModel", vm.get());
    QQmlComponent english(&englishEngine);
    english.setData("import QtQuick\nimport QtQuick.Window\nimport \"qrc:/Brintovale/RecorderDevice\"\n"
                    "Window { width: 820; height: 640; visible: true\n"
                    "  DravikDevicePage { anchors.fill: parent; vm: pageModel } }\n",
                    QUrl("qrc:/test/HostEnglish.qml"));
    std::unique_ptr<QObject> englishWindow(english.create());
    ASSERT_TRUE(englishWindow) << english.errorString().toStdString();
    drainEvents();
    auto *englishQuick = qobject_cast<QQuickWindow *>(englishWindow.get());
    // Comparing with an empty list makes a failure print the texts that are still Chinese.
    EXPECT_EQ(chineseShown(englishQuick), QStringList());
    if (!shots.isEmpty())
        englishQuick->grabWindow().save(shots + "/recorder-page-en.png");
    L10n::setLanguage(saved);
}
