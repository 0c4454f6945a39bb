// The real application on a headless KWin (the session: KdeSession.h): the
// dictation key let go in every order and timing a hand lets go of Meta+Space,
// pressed on KWin's seat, and the text read back from a GTK entry. Plasma 5
// reports the release at the first key of the chord going up, so Meta may still
// be down when the paste keys go.
#include "tests/WaylandEndToEnd/KdeSession.h"

#include <QElapsedTimer>
#include <cstdio>
#include <gtest/gtest.h>
#include <vector>

using namespace brintovale;
using namespace brintovale::test;

namespace {

// A key going down or up, then the hand's pause before the next one.
struct Step {
    int code;
    bool down;
    int pauseMs = 0;
};

struct Gesture {
    const char *name;
    bool startByCommand; // the recording starts by the dictation command, not by a tap
    bool hold;           // the key held while speaking; otherwise a tap starts and a tap stops
    std::vector<Step> stop;
};

const Step metaDown{kKeyLeftMeta, true}, spaceDown{kKeySpace, true};

// Rounds per gesture: BRINTOVALE_CHORD_ROUNDS for a longer measurement.
int rounds()
{
    bool ok = false;
    const int n = qEnvironmentVariableIntValue("BRINTOVALE_CHORD_ROUNDS", &ok);
    return ok && n > 0 ? n : 3;
}

} // namespace

TEST_F(KdeEndToEnd, TheTextLandsHoweverTheDictationChordIsLetGo)
{
    const std::vector<Gesture> gestures{
        {"tap, tap with Meta up 20 ms after Space", false, false,
         {metaDown, spaceDown, {kKeySpace, false, 20}, {kKeyLeftMeta, false}}},
        {"command, tap with Meta up 20 ms after Space", true, false,
         {metaDown, spaceDown, {kKeySpace, false, 20}, {kKeyLeftMeta, false}}},
        {"hold, Space up, Meta up 300 ms later", false, true, {{kKeySpace, false, 300}, {kKeyLeftMeta, false}}},
        {"hold, Space up, Meta up 700 ms later", false, true, {{kKeySpace, false, 700}, {kKeyLeftMeta, false}}},
        {"hold, Meta up first", false, true, {{kKeyLeftMeta, false}, {kKeySpace, false}}},
        {"tap, tap, all keys back to back", false, false,
         {metaDown, spaceDown, {kKeySpace, false}, {kKeyLeftMeta, false}}},
    };
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_TRUE(app.waitForLog(QStringLiteral("KDE shortcut service state=bound dictate=Meta+Space"), kStateMs))
        << app.logText().toStdString();
    startTarget("entry");
    const int n = rounds();
    auto pause = [](int ms) {
        QElapsedTimer t;
        t.start();
        waitUntil([&] { return t.elapsed() >= ms; }, ms + 1000);
    };
    auto play = [&](const std::vector<Step> &steps) {
        for (const Step &s : steps) {
            if (!keyEvent(s.code, s.down))
                return false;
            if (s.pauseMs)
                pause(s.pauseMs);
        }
        return true;
    };
    QStringList table;
    for (const Gesture &g : gestures) {
        SCOPED_TRACE(g.name);
        int landed = 0;
        for (int round = 0; round < n; ++round) {
            SCOPED_TRACE(round);
            target.command("set entry ");
            const qsizetype before = app.logSize();
            QElapsedTimer held;
            if (g.startByCommand) {
                ASSERT_NO_FATAL_FAILURE(shortcut("toggle"));
            } else {
                ASSERT_TRUE(keyEvent(kKeyLeftMeta, true) && keyEvent(kKeySpace, true));
                held.start();
                if (!g.hold) {
                    ASSERT_TRUE(keyEvent(kKeySpace, false) && keyEvent(kKeyLeftMeta, false));
                    ASSERT_TRUE(app.waitForLog(QStringLiteral("desktop shortcut up dictate"), kStateMs, before))
                        << app.logSince(before).toStdString();
                }
            }
            ASSERT_TRUE(app.waitForLog(QStringLiteral("Started recording at "), kStateMs, before))
                << app.logSince(before).toStdString();
            speak();
            // A hold is the key kept down past the tap's limit (0.4 s) and KWin's key repeat (0.6 s).
            if (g.hold)
                waitUntil([&] { return held.elapsed() >= 900; }, 2000);
            ASSERT_TRUE(play(g.stop)) << "KWin did not take a key";
            if (waitUntil([&] { return fieldText("entry") == kKdeTranscript; }, kStateMs))
                ++landed;
            else
                ADD_FAILURE() << "entry holds: " << fieldText("entry").toStdString() << "\n" << app.logSince(before).toStdString();
            ASSERT_TRUE(app.waitForLog(QStringLiteral("dictation.event terminal"), kStateMs, before))
                << app.logSince(before).toStdString();
        }
        table.append(QStringLiteral("%1: %2/%3").arg(QLatin1String(g.name)).arg(landed).arg(n));
    }
    std::printf("[KDE-CHORDS] %s\n", qPrintable(table.join(QStringLiteral("; "))));
    EXPECT_EQ(quitWithSigterm(), 0);
}
