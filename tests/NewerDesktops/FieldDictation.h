// Dictation by key into the fields of today's toolkits on a Debian 13 desktop: a
// GTK 4 entry and a Qt 6 line edit, each a Wayland client of the desktop as the
// application is, and rounds of dictation into one of them with the exact text
// read back from the field's own program. For a program whose CMake entry names
// DELIVERY_TARGET_APP (the Qt field program).
#pragma once
#include "tests/Support/EndToEnd/AppHarness.h"
#include "tests/Support/TargetAppProcess.h"
#include "tests/Support/TestSupport.h"
#include "tests/WaylandEndToEnd/WaylandRun.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <vector>

namespace brintovale::test {

// Rounds per field: BRINTOVALE_HOLD_ROUNDS for a longer (or, on a slow machine,
// shorter) measurement.
inline int dictationRounds(int byDefault)
{
    bool ok = false;
    const int n = qEnvironmentVariableIntValue("BRINTOVALE_HOLD_ROUNDS", &ok);
    return ok && n > 0 ? n : byDefault;
}

// A field program on the desktop: its toolkit, the field's name in its dumps, and
// how it starts (with the field focused).
struct FieldProgram {
    const char *toolkit;
    const char *field;
    bool (*start)(TargetAppProcess &, const QProcessEnvironment &);
};

inline bool startGtk4Field(TargetAppProcess &target, const QProcessEnvironment &env)
{
    return target.start(QStringLiteral("/usr/bin/python3"),
                        {sourceDir() + QStringLiteral("/tests/Support/TargetApps/gtk_fields.py"), QStringLiteral("--gtk"),
                         QStringLiteral("4"), QStringLiteral("--focus"), QStringLiteral("entry")},
                        env);
}

inline bool startQt6Field(TargetAppProcess &target, const QProcessEnvironment &env)
{
    return target.start(buildPath(DELIVERY_TARGET_APP), {}, env) && target.command("focus line") == "ok";
}

inline const FieldProgram kGtk4Field{"GTK 4", "entry", startGtk4Field};
inline const FieldProgram kQt6Field{"Qt 6", "line", startQt6Field};

inline QString fieldText(TargetAppProcess &target, const FieldProgram &program)
{
    return target.commandJson("dump").value(QLatin1String(program.field)).toString();
}

// The field program shown, its window active and the field focused. A desktop
// that leaves the focus where it was for a new window gets `switchTo` (the user's
// way there) once the window is up and not active.
inline void startField(TargetAppProcess &target, const FieldProgram &program, const QProcessEnvironment &env,
                       const std::function<void()> &switchTo = {})
{
    ASSERT_TRUE(program.start(target, env)) << "the " << program.toolkit << " window did not start";
    const auto focused = [&] {
        const QJsonObject dump = target.commandJson("dump");
        return dump.value(QStringLiteral("active")).toBool() && dump.value(QStringLiteral("focus")).toString() == QLatin1String(program.field);
    };
    if (switchTo && !focused())
        switchTo();
    ASSERT_TRUE(waitUntil(focused, kStateMs)) << "the " << program.toolkit << " window did not take the focus; it says "
                                              << QJsonDocument(target.commandJson("dump")).toJson(QJsonDocument::Compact).toStdString();
}

// What a dictation round runs against: the application, its microphone and the
// words that are spoken and expected back.
struct DictationSetup {
    AppUnderTest &app;
    PrivatePulseAudio &pulse;
    const std::vector<qint16> &speech;
    QString transcript;
};

// What a test checks around each round besides the text: with the recording going
// (before the release), and once the dictation ended.
struct RoundChecks {
    std::function<void()> whileRecording;
    std::function<void()> afterwards;
};

// Rounds of one dictation each into an emptied field: `press` starts it, the
// speech plays, `release` ends it; the recording runs until then (a held key is
// reported up only at its release) and the exact text lands, once. The times
// from the stopping key to the text are printed for the record.
template <typename Press, typename Release>
void dictateRounds(const DictationSetup &s, TargetAppProcess &target, const FieldProgram &program, const char *how, int count,
                   bool held, Press press, Release release, const RoundChecks &checks = {})
{
    QList<qint64> times;
    int landed = 0;
    for (int round = 0; round < count; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(target.command(QByteArray("set ") + program.field + ' '), "ok");
        const qsizetype before = s.app.logSize();
        press();
        ASSERT_TRUE(s.app.waitForLog(QStringLiteral("Started recording at "), kStateMs, before)) << s.app.logSince(before).toStdString();
        ASSERT_NO_FATAL_FAILURE(speakInto(s.pulse, s.speech));
        if (checks.whileRecording) {
            ASSERT_NO_FATAL_FAILURE(checks.whileRecording());
        }
        const QString whileDown = s.app.logSince(before);
        EXPECT_FALSE(whileDown.contains(QStringLiteral("Stopped recording"))) << "the recording ended before its key: " << whileDown.toStdString();
        if (held) {
            EXPECT_FALSE(whileDown.contains(QStringLiteral("desktop shortcut up dictate"))) << whileDown.toStdString();
        }
        QElapsedTimer sinceStop;
        sinceStop.start();
        release();
        const bool exact = waitUntil([&] { return fieldText(target, program) == s.transcript; }, kStateMs);
        times.append(sinceStop.elapsed());
        EXPECT_TRUE(exact) << program.toolkit << " field holds: " << fieldText(target, program).toStdString() << "\n"
                           << s.app.logSince(before).toStdString();
        landed += exact ? 1 : 0;
        ASSERT_TRUE(s.app.waitForLog(QStringLiteral("dictation.event terminal"), kStateMs, before)) << s.app.logSince(before).toStdString();
        if (held) {
            EXPECT_EQ(s.app.logSince(before).count(QStringLiteral("desktop shortcut up dictate")), 1) << s.app.logSince(before).toStdString();
        }
        if (checks.afterwards) {
            ASSERT_NO_FATAL_FAILURE(checks.afterwards());
        }
        // Nothing more lands after the dictation ended (a second paste, a stray key).
        EXPECT_EQ(fieldText(target, program), s.transcript);
    }
    QStringList shown;
    for (qint64 t : times)
        shown << QString::number(t);
    std::cout << "[figures] " << program.toolkit << ", " << how << ": " << landed << "/" << count
              << " exact, stopping key → text ms: " << shown.join(QLatin1Char(' ')).toStdString() << std::endl;
}

} // namespace brintovale::test
