// The real application on a headless KWin: a new user's first start, the desktop's
// keys and the dictation command into a GTK entry (the session: KdeSession.h).
#include "tests/WaylandEndToEnd/KdeSession.h"

#include <gtest/gtest.h>

using namespace brintovale;
using namespace brintovale::test;

// A new user's first start: every mode and the cancel key are proposed to the
// desktop on the keys the compositor lines bind, the page names what the desktop
// bound and where to change it; the dictation key held talks and its release
// pastes through the remote-control portal, as does the dictation command; a
// password entry gets nothing.
TEST_F(KdeEndToEnd, TheDesktopsKeysAndTheCommandDictateIntoAGtkEntryThroughTheRemoteControlPortalButNotIntoAPassword)
{
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_TRUE(app.waitForLog(QStringLiteral("shortcut portal state=bound dictate=Control_R translate=SHIFT+Control_R "
                                              "askAnything=ALT+Control_R cancel=SHIFT+Escape"),
                               kStateMs))
        << app.logText().toStdString();
    // The voice page's keys row, as the desktop answered.
    ui("press", QStringLiteral("语音输入 / 翻译"));
    const QString keys = ui("text", QStringLiteral("*桌面绑定的按键*"));
    EXPECT_TRUE(keys.contains(QStringLiteral("语音输入 Control_R，翻译 SHIFT+Control_R，AI 助手 ALT+Control_R，取消录音 SHIFT+Escape"))
                && keys.contains(QStringLiteral("系统设置 → 快捷键 → Brintovale")))
        << keys.toStdString();

    startTarget("entry");
    qsizetype before = app.logSize();
    key("press", "dictate");
    ASSERT_TRUE(app.waitForLog(QStringLiteral("portal shortcut down dictate"), kStateMs, before)) << app.logText().toStdString();
    ASSERT_TRUE(app.waitForLog(QStringLiteral("Started recording at "), kStateMs, before)) << app.logText().toStdString();
    speak();
    key("release", "dictate");
    ASSERT_TRUE(app.waitForLog(QStringLiteral("停止录音 (Push-to-Talk)"), kStateMs, before)) << app.logSince(before).toStdString();
    EXPECT_TRUE(waitUntil([&] { return fieldText("entry") == kKdeTranscript; }, kStateMs))
        << "entry holds: " << fieldText("entry").toStdString() << "\n" << app.logSince(before).toStdString();
    EXPECT_TRUE(waitUntil([&] { return confirmedSince(before); }, kStateMs)) << app.logSince(before).toStdString();

    before = app.logSize();
    shortcut("toggle");
    ASSERT_TRUE(app.waitForLog(QStringLiteral("Started recording at "), kStateMs, before)) << app.logText().toStdString();
    speak();
    shortcut("toggle");
    EXPECT_TRUE(waitUntil([&] { return fieldText("entry") == kKdeTranscript + kKdeTranscript; }, kStateMs))
        << "entry holds: " << fieldText("entry").toStdString() << "\n" << app.logSince(before).toStdString();
    EXPECT_TRUE(waitUntil([&] { return confirmedSince(before); }, kStateMs)) << app.logSince(before).toStdString();
    EXPECT_FALSE(app.logText().contains(QStringLiteral("nativePasteRejected")));

    target.command("focus password");
    ASSERT_NO_FATAL_FAILURE(waitForFocus("password"));
    before = app.logSize();
    shortcut("toggle");
    ASSERT_TRUE(app.waitForLog(QStringLiteral("Started recording at "), kStateMs, before)) << app.logText().toStdString();
    speak();
    shortcut("toggle");
    ASSERT_TRUE(app.waitForLog(QStringLiteral("reason=secure"), kStateMs, before)) << app.logSince(before).toStdString();
    ASSERT_TRUE(app.waitForLog(QStringLiteral("[DELIVERY-DIAG] terminal"), kStateMs, before)) << app.logSince(before).toStdString();
    // Then once more into the entry, once the password round has ended (a toggle during
    // its last moments is not taken): the application types its rounds in turn, so once
    // this one's text is there, text the password round should not have typed would
    // have come before it.
    ASSERT_TRUE(app.waitForLog(QStringLiteral("dictation.event terminal"), kStateMs, before)) << app.logSince(before).toStdString();
    target.command("set entry ");
    target.command("focus entry");
    ASSERT_NO_FATAL_FAILURE(waitForFocus("entry"));
    const qsizetype again = app.logSize();
    shortcut("toggle");
    ASSERT_TRUE(app.waitForLog(QStringLiteral("Started recording at "), kStateMs, again)) << app.logSince(again).toStdString();
    speak();
    shortcut("toggle");
    EXPECT_TRUE(waitUntil([&] { return fieldText("entry") == kKdeTranscript; }, kStateMs))
        << "entry holds: " << fieldText("entry").toStdString() << "\n" << app.logSince(again).toStdString();
    EXPECT_TRUE(app.waitForLog(QStringLiteral("[DELIVERY-DIAG] terminal"), kStateMs, again)) << app.logSince(again).toStdString();
    EXPECT_EQ(fieldText("password"), QString()) << app.logSince(before).toStdString();
    EXPECT_EQ(fieldText("entry"), kKdeTranscript);
    EXPECT_EQ(quitWithSigterm(), 0);
}

// A new user's first start: the desktop binds the keys a moment after the
// walkthrough has come up, and its keys row then says the desktop's portal gives
// the dictation key rather than that Wayland gives an application no keys (the
// paste keys still wait for the user's consent, so the row stays open).
TEST_F(KdeEndToEnd, TheWalkthroughsKeysRowFollowsTheDesktopsBindingAfterItShows)
{
    ASSERT_NO_FATAL_FAILURE(start("{}"));
    ASSERT_TRUE(app.waitForLog(QStringLiteral("[Onboarding] onboarding window shown"), kStateMs)) << app.logText().toStdString();
    ASSERT_TRUE(app.waitForLog(QStringLiteral("shortcut portal state=bound"), kStateMs)) << app.logText().toStdString();
    const QString row = QStringLiteral("全局快捷键与输入，*");
    EXPECT_TRUE(holds(row, QStringLiteral("听写键由桌面的全局快捷键门户提供（Control_R）"))) << ui("text", row).toStdString();
    EXPECT_FALSE(ui("text", row).contains(QStringLiteral("Wayland 下应用收不到全局按键"))) << ui("text", row).toStdString();
    EXPECT_EQ(quitWithSigterm(), 0);
}
