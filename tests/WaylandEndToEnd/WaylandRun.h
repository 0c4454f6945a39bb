#pragma once
// What both Wayland suites do around the application: speech into its
// microphone, and the user's way of quitting it.
#include "tests/Support/EndToEnd/AccessibleFocus.h"
#include "tests/Support/EndToEnd/AppHarness.h"
#include "tests/Support/TargetAppProcess.h"
#include "tests/Support/TestSupport.h"

#include <QRegularExpression>
#include <QThread>
#include <csignal>
#include <gtest/gtest.h>

namespace brintovale::test {

// How long a test waits for a state it expects (a log line, a field's text): the
// wait ends the moment the state comes, and a loaded two-core machine has been
// seen to hold every process still for tens of seconds.
constexpr int kStateMs = 60000;

// Plays the speech and waits until the sound server has taken all of it.
inline void speakInto(PrivatePulseAudio &pulse, const std::vector<qint16> &speech)
{
    pulse.play(speech);
    ASSERT_TRUE(waitUntil([&] { return pulse.heard(); }, kStateMs));
}

// The GTK 3 window with the named field focused, as a Wayland client.
inline bool startGtkFields(TargetAppProcess &target, const char *field, const QProcessEnvironment &env)
{
    return target.start(QStringLiteral("/usr/bin/python3"),
                        {sourceDir() + QStringLiteral("/tests/Support/TargetApps/gtk_fields.py"), QStringLiteral("--focus"),
                         QString::fromLatin1(field)},
                        env);
}

// SIGTERM, as logging out sends it; the exit status.
inline int quitWithSigterm(AppUnderTest &app)
{
    app.sendSignal(SIGTERM);
    return app.waitForExit(8000);
}

// Rounds of a quit loop, which looks for a rare fault of the toolkit's teardown:
// BRINTOVALE_QUIT_ROUNDS, or a couple.
inline int quitRounds()
{
    bool ok = false;
    const int wanted = qEnvironmentVariableIntValue("BRINTOVALE_QUIT_ROUNDS", &ok);
    return ok && wanted > 0 ? wanted : 2;
}

// Quits of a loop, each by SIGTERM: the process ends by itself with exit code 0,
// the log says so, and its windows went with no frame of theirs pending (what
// Qt 6.4's Wayland client could abort on).
struct QuitTally {
    int rounds = 0, clean = 0, settled = 0, shown = 0;

    void quit(AppUnderTest &app, qsizetype since)
    {
        ++rounds;
        const int code = quitWithSigterm(app);
        const QString log = app.logSince(since);
        EXPECT_EQ(code, 0) << log.toStdString();
        EXPECT_TRUE(log.contains(QStringLiteral("exit code=0"))) << log.toStdString();
        static const QRegularExpression hidden(QStringLiteral("quit: (\\d+) of (\\d+) shown windows hidden with no frame pending"));
        const QRegularExpressionMatch m = hidden.match(log);
        EXPECT_TRUE(m.hasMatch() && m.captured(1) == m.captured(2)) << log.toStdString();
        settled += m.captured(1).toInt();
        shown += m.captured(2).toInt();
        clean += code == 0 ? 1 : 0;
    }

    std::string figures() const
    {
        return QStringLiteral("%1/%2 clean; windows hidden with no frame pending: %3/%4")
            .arg(clean).arg(rounds).arg(settled).arg(shown).toStdString();
    }
};

} // namespace brintovale::test
