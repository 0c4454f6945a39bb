/*
 * Exercises DravikDevice over fake links: handshakes, buttons, capture runs, themes, and
 * remembering and reconnecting recorders. A test delivers the frames a recorder would send, then
 * reads the state text, the host status and the frames the device sent in return. The USB and
 * Bluetooth suites share one fixture and differ in how they connect. Each accepted connection
 * attempt adds a link, so the size of links shows whether the device tried at all, and deadlines
 * pass only when the test advances the clock.
 */
#include "tests/Services/RecorderDevice/DeviceFixture.h"

#include <QDir>
#include <QUrl>

using namespace brintovale;
using namespace brintovale::test;

using RecorderDeviceUSB = DeviceFixture;
using RecorderDeviceBLE = DeviceFixture;

TEST_F(RecorderDeviceUSB, HandshakesWithinThreeSecondsAndChecksTheIdentity)
{
    // This port is not in portList, so it is refused before a link is made.
    device->connect(QStringLiteral("/dev/ttyACM9"));
    EXPECT_EQ(device->state(), QStringLiteral("请选择检测到的 USB 端口"));
    EXPECT_TRUE(links.empty());

    device->connect(QStringLiteral("/dev/ttyACM0"));
    EXPECT_EQ(device->state(), QStringLiteral("正在确认设备…"));
    // Held separately because later attempts add links, and this one is to speak once more after
    // it has failed.
    auto silent = links.back();
    clock->advance(3.01);
    EXPECT_EQ(device->state(), QStringLiteral("设备握手或配对超时，请检查连接和固件后重试"));
    EXPECT_EQ(device->hostStatus(), 4);
    EXPECT_TRUE(silent->cancelled);
    silent->hello(usbIdentity); // a late hello of the failed link
    EXPECT_FALSE(device->isConnected());
    EXPECT_TRUE(lost.empty()) << "a connection that was never made is not reported lost";

    struct Case {
        const char *name;
        DravikFrame hello;
    };
    // Each hello is wrong in one respect: a sequence other than 0, an unknown version, or a
    // Bluetooth identity on a USB link.
    const Case wrong[] = {{"sequence", {DravikFrame::hello, 0, 1, 0, usbIdentity}},
                          {"identity", {DravikFrame::hello, 0, 0, 0, "AI-DRAVIK/2"}},
                          {"bluetooth identity", {DravikFrame::hello, 0, 0, 0, singleRun}}};
    for (const Case &c : wrong) {
        device->connect(QStringLiteral("/dev/ttyACM0"));
        link().deliver(c.hello);
        EXPECT_EQ(device->state(), QStringLiteral("设备身份不匹配")) << c.name;
    }

    device->connect(QStringLiteral("/dev/ttyACM0"));
    link().hello(usbIdentity);
    EXPECT_TRUE(device->isConnected());
    EXPECT_EQ(device->state(), QStringLiteral("已连接：UP 转文字 · DOWN 翻译 · OK 提问"));
    EXPECT_EQ(link().statuses, std::vector<quint8>{0});
    EXPECT_EQ(ready, std::vector<DravikSessionProtocol>{DravikSessionProtocol::usb});
    // The handshake limit is 3 s, so a deadline still pending after the hello would end the
    // connection here.
    clock->advance(10);
    EXPECT_TRUE(device->isConnected()) << "the deadline was cancelled";

    // The test calls the handler on the link directly, as the link would when the port breaks.
    link().failureHandler(QStringLiteral("AI Dravik 连接中断：ioFailed(5)"));
    EXPECT_EQ(lost, std::vector<DravikSessionProtocol>{DravikSessionProtocol::usb});
    EXPECT_EQ(device->state(), QStringLiteral("AI Dravik 连接中断：ioFailed(5)"));
    // One silent attempt, three wrong hellos and one good connection make five. The refused port
    // added none, and a reconnection would make six.
    EXPECT_EQ(links.size(), 5u) << "a USB failure never reconnects by itself";
}

TEST_F(RecorderDeviceUSB, ButtonsBecomeHotKeyPressesOncePerSequence)
{
    connectUSB();
    // The first press may have any sequence; from then on only a higher one counts, so the second
    // 5 and the 4 are dropped.
    link().button(5);             // empty payload: dictate
    link().button(5, "\x01");     // a repeat
    link().button(4, "\x02");     // older
    link().button(6, "\x04");     // unknown button
    link().button(7, "\x01\x01"); // two bytes
    link().deliver(DravikFrame{DravikFrame::button, 9, 8, 0, "\x03"}); // not runID 0
    link().button(9, "\x03");
    // Of seven frames just two get through: sequence 5 with an empty payload and sequence 9 with
    // 3.
    EXPECT_EQ(keyDowns, (std::vector<DictationMode>{DictationMode::dictate, DictationMode::askAnything}));

    recording = true;
    // The running recording is in dictate mode, so button 2, another mode, is refused with a hint
    // and does not reach the host.
    link().button(10, "\x02");
    EXPECT_EQ(device->state(), QStringLiteral("当前录音中，请再次按原模式键结束"));
    link().button(11, "\x01"); // the same mode stops the recording
    EXPECT_EQ(keyDowns.back(), DictationMode::dictate);
    recording = false;

    acceptKeys = false;
    // The host is asked and declines, so the press is still recorded in keyDowns, but the state
    // tells the user to wait.
    link().button(12);
    EXPECT_EQ(device->state(), QStringLiteral("当前正在处理语音或文件，请稍后重试"));
    EXPECT_EQ(device->hostStatus(), 5);

    // After a failure any sequence is taken again.
    acceptKeys = true;
    device->connect(QStringLiteral("/dev/ttyACM0"));
    link().hello(usbIdentity);
    link().button(1);
    // Two presses from the first group, the one that stopped the recording, the one the host
    // declined, and this one make five. Sequence 1 is below the earlier 12 and counts because the
    // connection is new.
    EXPECT_EQ(keyDowns.size(), 5u);
}

TEST_F(RecorderDeviceUSB, ARecorderFailureStatusEndsTheConnectionOnlyForItsRun)
{
    connectUSB();
    link().deliver(DravikFrame{DravikFrame::status, 77, 0, 0, "\x04"}); // another run while idle: ignored
    EXPECT_TRUE(device->isConnected());
    // Run ID 0 speaks for the recorder itself, so this failure applies even though no run is
    // active.
    link().deliver(DravikFrame{DravikFrame::status, 0, 0, 0, "\x04"});
    EXPECT_EQ(device->state(), QStringLiteral("AI Dravik 采音或传输失败，已采集音频已保留"));
    EXPECT_FALSE(device->isConnected());
}

// While a run is active the device accepts neither a new connection nor a second run. An explicit
// disconnect is still allowed and has to reach the run's failure handler, so that its session does
// not wait for audio.
TEST_F(RecorderDeviceUSB, ConnectionChangesWaitForTheRecordingAndDisconnectTellsTheRun)
{
    connectUSB();
    QStringList failures;
    const quint32 run = device->allocateRunID();
    device->beginCapture(run, QStringLiteral("/tmp/x.wav"), [](const DravikFrame &) {},
                         [&](const QString &m) { failures << m; });
    EXPECT_EQ(link().sentOfType(DravikFrame::beginCapture).at(0).runID, run);
    EXPECT_EQ(device->state(), QStringLiteral("正在准备采音…"));
    device->connect(QStringLiteral("/dev/ttyACM0"));
    EXPECT_EQ(device->state(), QStringLiteral("录音结束后再切换连接"));
    // The exception is the only sign the caller gets; the first run goes on undisturbed.
    EXPECT_THROW(device->beginCapture(run + 1, QStringLiteral("/tmp/y.wav"), {}, {}), std::exception);

    device->disconnect();
    EXPECT_EQ(failures, QStringList{QStringLiteral("AI Dravik 已断开，已采集音频已保留")});
    EXPECT_EQ(device->state(), QStringLiteral("未连接"));
    EXPECT_EQ(device->hostStatus(), 0);
    // A disconnect the user asked for is not a loss, so onConnectionLost stays silent.
    EXPECT_TRUE(lost.empty());
}

// Walks through the host status of one USB recording: 2 while recording, 3 after the stop request,
// 5 while the file is recognised and 1 when the next recording may start.
TEST_F(RecorderDeviceUSB, HostStatusFollowsPreparationRunAndRecognition)
{
    connectUSB();
    const QUuid a = QUuid::createUuid(), b = QUuid::createUuid();
    device->prepareToRecord(a);
    EXPECT_EQ(device->state(), QStringLiteral("正在准备录音…"));
    // The first request keeps the preparation. The second does not take it over, so a failure
    // reported for it changes nothing.
    device->prepareToRecord(b);
    device->preparationFailed(QStringLiteral("x"), b); // not the preparing request
    EXPECT_EQ(device->state(), QStringLiteral("正在准备录音…"));
    EXPECT_FALSE(device->beginPreparationPhase(DravikPreparationPhase::archive)) << "USB is not timed";
    device->captureAdopted(a);

    const QString dir = QDir::tempPath();
    const quint32 run = device->allocateRunID();
    // The path is given in a roundabout form on purpose; the device has to recognise the same file
    // when recognition reports it differently.
    device->beginCapture(run, dir + QStringLiteral("/./rec.wav"), {}, {});
    device->captureIsRecording(run);
    EXPECT_EQ(device->hostStatus(), 2);
    EXPECT_EQ(device->state(), QStringLiteral("正在收音"));
    // A stop for a run other than the current one must not send a frame, or a late caller could
    // end somebody else's recording.
    device->requestStop(run + 1); // not the run
    EXPECT_TRUE(link().sentOfType(DravikFrame::stop).empty());
    device->requestStop(run);
    EXPECT_EQ(link().sentOfType(DravikFrame::stop).size(), 1u);
    EXPECT_EQ(device->hostStatus(), 3);
    device->captureIsRecording(run);
    EXPECT_EQ(device->hostStatus(), 3) << "no recording status once stopping";
    // The run ended normally, so its file counts as being processed until processingFinished names
    // it.
    device->captureEnded(run, false, std::nullopt);
    EXPECT_EQ(device->hostStatus(), 5);
    EXPECT_EQ(device->state(), QStringLiteral("正在识别，请稍候…"));

    device->processingFinished(dir + QStringLiteral("/other.wav"), false); // unknown path
    EXPECT_EQ(device->hostStatus(), 5);
    // A file URL that passes through sub/.. and the earlier path with /./ both come down to
    // dir/rec.wav, so this report ends the processing.
    device->processingFinished(QUrl::fromLocalFile(dir + QStringLiteral("/sub/../rec.wav")).toString(), false);
    EXPECT_EQ(device->hostStatus(), 1);
    EXPECT_EQ(device->state(), QStringLiteral("可以继续录音"));
    // The file is no longer being processed, so the repeated report is ignored whatever its flag
    // says.
    device->processingFinished(dir + QStringLiteral("/rec.wav"), true); // a second report
    EXPECT_EQ(device->hostStatus(), 1);
}

TEST_F(RecorderDeviceUSB, AnInterruptedRunWithoutRecoveryDisconnects)
{
    connectUSB();
    const quint32 run = device->allocateRunID();
    device->beginCapture(run, QStringLiteral("/tmp/r.wav"), {}, {});
    // An interrupted run with no recovery given takes the connection down with it, as the link
    // checks below show.
    device->captureEnded(run, true, std::nullopt);
    EXPECT_EQ(device->state(), QStringLiteral("录音中断，音频已保留，请重新连接"));
    EXPECT_EQ(device->hostStatus(), 4);
    EXPECT_FALSE(device->isConnected());
    EXPECT_TRUE(links.back()->cancelled);

    // After the highest value the counter goes to 1 and skips 0, because frames that belong to no
    // run, such as button presses, carry run ID 0.
    device->setNextRunID(0xFFFFFFFFu);
    EXPECT_EQ(device->allocateRunID(), 0xFFFFFFFFu);
    EXPECT_EQ(device->allocateRunID(), 1u);
}

// A theme counts as changed when the recorder confirms it, not when it is requested. The first
// unasked report supplies the nonce and the revision that later requests and answers are checked
// against.
TEST_F(RecorderDeviceUSB, ThemeFollowsTheRecordersReports)
{
    connectUSB();
    const QByteArray nonce = QByteArray::fromHex("1122334455667788");
    // Builds the 15 bytes of a report: a leading 1, theme, status, 8 nonce bytes, and the revision
    // with its low byte first. Leaving out n selects the usual nonce.
    auto report = [&](quint32 seq, quint8 theme, quint8 status, quint32 revision, QByteArray n = {}) {
        QByteArray p;
        p.append(char(1));
        p.append(char(theme));
        p.append(char(status));
        p.append(n.isEmpty() ? nonce : n);
        for (int i = 0; i < 4; ++i) p.append(char((revision >> (8 * i)) & 0xFF));
        link().deliver(DravikFrame{DravikFrame::themeAck, 0, seq, 0, p});
    };
    device->requestTheme(DravikTheme::dark);
    EXPECT_TRUE(link().sentOfType(DravikFrame::theme).empty()) << "nothing before the first report";
    report(3, 0, 0, 1); // not of its own accord: ignored as a first report
    report(0, 0, 0, 1, QByteArray(8, 0));
    EXPECT_FALSE(device->confirmedTheme());
    // This report sets the starting point at revision 1, from which an answer with a new theme
    // must move on.
    report(0, 0, 0, 1);
    ASSERT_EQ(device->confirmedTheme(), DravikTheme::light);

    device->requestTheme(DravikTheme::dark);
    const auto sent = link().sentOfType(DravikFrame::theme);
    ASSERT_EQ(sent.size(), 1u);
    // The request returns the nonce from the report. Dark is sent as 2 here, although a report of
    // dark carries 1.
    EXPECT_EQ(sent[0].payload, QByteArray("\x01\x02", 2) + nonce);
    EXPECT_TRUE(device->isThemePending());
    device->requestTheme(DravikTheme::light); // one at a time
    EXPECT_EQ(link().sentOfType(DravikFrame::theme).size(), 1u);
    report(sent[0].sequence, 1, 0, 1); // same revision, another theme: ignored entirely
    EXPECT_TRUE(device->isThemePending());
    // The same answer with revision 2 is newer than the known 1, so it settles the request.
    report(sent[0].sequence, 1, 0, 2);
    EXPECT_FALSE(device->isThemePending());
    EXPECT_EQ(device->confirmedTheme(), DravikTheme::dark);
    EXPECT_FALSE(device->themeError());

    device->requestTheme(DravikTheme::light);
    // Although the revision is behind the known 2, the answer still ends the request with an
    // error. The confirmed theme stays as it was.
    report(link().sentOfType(DravikFrame::theme).back().sequence, 1, 1, 1); // stale revision answers with busy
    EXPECT_EQ(device->themeError(), QStringLiteral("设备忙碌，请稍后切换外观"));
    EXPECT_EQ(device->confirmedTheme(), DravikTheme::dark);

    // The busy answer cleared the pending request, so a new one may go out. It gets no answer and
    // runs into the 3 s limit.
    device->requestTheme(DravikTheme::light);
    clock->advance(3.01);
    EXPECT_EQ(device->themeError(), QStringLiteral("设备未确认外观设置，请稍后重试"));

    // A new connection starts unreported, and sequences keep rising.
    const quint32 last = link().sentOfType(DravikFrame::theme).back().sequence;
    device->connect(QStringLiteral("/dev/ttyACM0"));
    link().hello(usbIdentity);
    EXPECT_FALSE(device->confirmedTheme());
    report(0, 1, 0, 9);
    device->requestTheme(DravikTheme::light);
    // The sequence continues from the previous connection, so an answer meant for an earlier
    // request cannot match this one.
    EXPECT_EQ(link().sentOfType(DravikFrame::theme).back().sequence, last + 1);
}

TEST_F(RecorderDeviceBLE, RefusesAPeerBlueZHasNotBonded)
{
    const QUuid peer = QUuid::createUuid();
    browser->list = {{peer, QStringLiteral("AI Dravik")}};
    // The browser already lists the peer, but the device has not scanned yet, so it is refused for
    // that reason first.
    device->connectBluetooth(peer);
    EXPECT_EQ(device->state(), QStringLiteral("请先扫描并选择蓝牙设备"));
    device->scanBluetooth();
    // After the scan the peer may be selected, and now the missing bond stops it.
    device->connectBluetooth(peer);
    EXPECT_TRUE(links.empty()) << "an unbonded peer is never connected to";
    EXPECT_TRUE(device->state().contains(QStringLiteral("尚未配对")));

    // Restoring needs no scan but goes through the same bond check.
    device->restoreBluetoothConnection(peer, [this](const std::optional<QUuid> &p) { remembered.push_back(p); });
    EXPECT_TRUE(links.empty()) << "nor restored";
}

// Takes the Bluetooth handshake through its refusals and then to success: an echo without a hello,
// a USB identity, an altered echo, a failed recorder tried again, and a hello that changes after
// connecting.
TEST_F(RecorderDeviceBLE, NegotiatesTheAnnouncedCapability)
{
    // A failed handshake marks a peer as failed for the run: each attempt uses a new recorder.
    auto attempt = [&] {
        const QUuid peer = QUuid::createUuid();
        bonded.insert(peer);
        browser->list = {{peer, QStringLiteral("AI Dravik")}};
        device->scanBluetooth();
        device->connectBluetooth(peer);
        return peer;
    };
    attempt();
    EXPECT_EQ(device->state(), QStringLiteral("正在连接蓝牙，请按系统提示完成配对…"));
    // An echo before any hello.
    link().deliver(DravikFrame{DravikFrame::negotiate, 0, 0, 0, QByteArray::fromHex("0402400100")});
    EXPECT_EQ(device->state(), QStringLiteral("蓝牙音频协议不匹配，请更新配套固件"));

    attempt();
    link().hello("AI-DRAVIK/1");
    EXPECT_EQ(device->state(), QStringLiteral("设备身份不匹配"));

    attempt();
    link().hello(guardedMultiRun);
    link().hello(guardedMultiRun); // a repeat changes nothing
    ASSERT_EQ(link().sentOfType(DravikFrame::negotiate).size(), 1u);
    DravikFrame echo = link().sentOfType(DravikFrame::negotiate)[0];
    EXPECT_EQ(echo.payload, QByteArray::fromHex("0502400100"));
    // One changed byte at the end is enough, because the echo must equal the request in full.
    echo.payload[4] = 1;
    link().deliver(echo);
    EXPECT_EQ(device->state(), QStringLiteral("蓝牙音频协议不匹配，请更新配套固件"));

    // The peer is read from the link that has just failed, before another attempt adds a new one.
    const QUuid failed = link().peer;
    browser->list = {{failed, QStringLiteral("AI Dravik")}};
    device->connectBluetooth(failed);
    EXPECT_EQ(device->state(), device->prototypeLimitMessage()) << "a failed guarded recorder must be restarted";

    attempt();
    link().hello(guardedMultiRun);
    link().deliver(link().sentOfType(DravikFrame::negotiate)[0]);
    EXPECT_TRUE(device->isConnected());
    EXPECT_TRUE(link().negotiated);
    EXPECT_EQ(ready.back(), DravikSessionProtocol::bleAcceptedPrefix);
    // The check goes on after the handshake: a repeated hello may only confirm the agreed
    // capability, never change it.
    link().hello(singleRun);
    EXPECT_EQ(device->state(), QStringLiteral("设备身份不匹配")) << "a hello with another capability";
}

TEST_F(RecorderDeviceBLE, ASingleRunRecorderRecordsOncePerApplicationRun)
{
    const QUuid peer = connectBLE(singleRun);
    ASSERT_TRUE(device->isConnected());
    const quint32 run = device->allocateRunID();
    device->beginCapture(run, QStringLiteral("/tmp/s.wav"), {}, {});
    device->captureEnded(run, false, std::nullopt);
    device->processingFinished(QStringLiteral("/tmp/s.wav"), false);
    // A USB recorder would return to status 1 here, ready for another run. This one drops to 0,
    // because its single run is used up.
    EXPECT_EQ(device->hostStatus(), 0);
    EXPECT_TRUE(device->state().startsWith(QStringLiteral("本轮处理结束。当前蓝牙固件为单轮实验版")));
    EXPECT_THROW(device->beginCapture(device->allocateRunID(), QStringLiteral("/tmp/t.wav"), {}, {}), std::exception);
    // The press is stopped before it reaches the host, so no recording is started that could not
    // be carried out.
    link().button(1);
    EXPECT_TRUE(keyDowns.empty());
    EXPECT_EQ(device->state(), device->prototypeLimitMessage());
    (void)peer;
}

TEST_F(RecorderDeviceBLE, ARecoverableRecorderIsRememberedAndReconnectedAfterATransportLoss)
{
    // There is no peer to restore, so no link is made; the call serves to install the callback
    // that fills remembered.
    device->restoreBluetoothConnection(std::nullopt, [this](const std::optional<QUuid> &p) { remembered.push_back(p); });
    const QUuid peer = connectBLE(recoverable("sessionA", 5));
    ASSERT_TRUE(device->isConnected());
    // connectBluetooth forgot the old one first, then the handshake remembered this one.
    EXPECT_EQ(remembered.back(), std::optional<QUuid>(peer));
    EXPECT_EQ(device->bluetoothCandidates().size(), 1u);
    browser->list.clear(); // the scan no longer sees it: still selectable
    ASSERT_EQ(device->bluetoothCandidates().size(), 1u);
    EXPECT_EQ(device->bluetoothCandidates()[0].name, QStringLiteral("AI Dravik"));

    // The kind is set before the handler runs, because the handler passes only a text and the
    // device needs the kind to decide about reconnecting.
    link().kind = DravikLinkFailureKind::transport;
    link().failureHandler(QStringLiteral("蓝牙连接中断"));
    EXPECT_EQ(lost.size(), 1u);
    ASSERT_EQ(links.back()->peer, peer) << "reconnected at once";
    EXPECT_FALSE(links.back()->cancelled);
    // A Bluetooth attempt gets 15 s rather than the 3 s of USB. The automatic reconnection is
    // silent here and runs into that limit.
    clock->advance(15.01);
    EXPECT_EQ(device->state(), QStringLiteral("设备握手或配对超时，请检查连接和固件后重试"));
    browser->list = {{peer, QStringLiteral("AI Dravik")}};

    // The same session with a counter not newer than the one accepted is stale; a new session is not.
    device->connectBluetooth(peer);
    // This hello repeats session and counter of the accepted one. 5 is not greater than 5, so it
    // is taken for an old announcement.
    link().hello(recoverable("sessionA", 5));
    EXPECT_EQ(device->state(), QStringLiteral("设备重连会话已过期"));
    device->connectBluetooth(peer);
    // The counter is compared only within one session, so 1 is enough under a new name.
    link().hello(recoverable("sessionB", 1));
    link().deliver(link().sentOfType(DravikFrame::negotiate).at(0));
    EXPECT_TRUE(device->isConnected());

    // A recorder known to reconnect must keep announcing it.
    device->connectBluetooth(peer);
    // The peer connected as recoverable before, so an identity without that ability is refused,
    // even though a new recorder could connect with it.
    link().hello(guardedMultiRun);
    EXPECT_EQ(device->state(), QStringLiteral("设备重连能力已改变"));
}

TEST_F(RecorderDeviceBLE, RestoreCountsOnceAndTimesPreparation)
{
    const QUuid peer = QUuid::createUuid();
    bonded.insert(peer);
    device->restoreBluetoothConnection(peer, [this](const std::optional<QUuid> &p) { remembered.push_back(p); });
    // Restoring opens the link by itself, without a scan or a selection by the user.
    ASSERT_EQ(links.size(), 1u);
    // A second restore is ignored, so it cannot replace the attempt that is already under way.
    device->restoreBluetoothConnection(QUuid::createUuid(), {});
    EXPECT_EQ(links.size(), 1u);
    link().hello(recoverable("restored", 1));
    link().deliver(link().sentOfType(DravikFrame::negotiate).at(0));
    ASSERT_TRUE(device->isConnected());
    EXPECT_EQ(remembered.back(), std::optional<QUuid>(peer));

    // Over Bluetooth a stamp is returned, where USB gives none. The caller must hand it back to
    // endPreparationPhase, and the pair leaves two entries on the link.
    const auto stamp = device->beginPreparationPhase(DravikPreparationPhase::mute);
    ASSERT_TRUE(stamp);
    clock->advance(0.25);
    device->endPreparationPhase(stamp);
    ASSERT_EQ(link().phases.size(), 2u);
    EXPECT_EQ(link().phases[1], std::make_tuple(quint8(7), quint32(1), true));

    // Disconnecting by hand also forgets the recorder, so it would not be restored at the next
    // start.
    device->disconnect();
    EXPECT_EQ(remembered.back(), std::nullopt);
}
