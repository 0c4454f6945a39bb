// The frame of the headless mode (flag order, arguments, the report) and the
// checks that run on fixtures of their own, with the output recorded.
#include "Services/ModelHealth/DiagnosticService.h"
#include "Services/SelfCheck/HeadlessCheckHost.h"
#include "Services/SelfCheck/HeadlessSelfCheckReporting.h"
#include "Services/SelfCheck/HeadlessSelfCheckService.h"
#include "tests/Support/InMemorySettings.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QPromise>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace brintovale;
using namespace brintovale::test;

namespace {

// Runs the headless checks inside the test program and compares the lines they print and the exit
// code they ask for. The frame tests call the static selection, parsing and report functions
// directly. The check tests build a service from an argument list, a Recorded's output and a host
// provider, then call one run method; the coroutine ones go through runToEnd. Recorded takes the
// place of standard output and process exit: the first fail or terminate fixes the code, and lines
// printed later are dropped, as from a process that has ended.
struct Recorded {
    QStringList lines;
    // Empty until the check ends. A test that expects 0 therefore also proves that the check asked
    // to end at all.
    std::optional<int> exitCode;

    // The callbacks capture this Recorded by pointer, so it must stay in place and outlive the
    // service that was given them.
    HeadlessCheckOutput output()
    {
        HeadlessCheckOutput o;
        o.print = [this](const QString &l) {
            if (!exitCode)
                lines.append(l);
        };
        o.fail = [this] {
            if (!exitCode)
                exitCode = 1;
        };
        // A terminate after a fail leaves the code at 1, so a check that falls through to its
        // normal end cannot hide an earlier failure.
        o.terminate = [this] {
            if (!exitCode)
                exitCode = 0;
        };
        return o;
    }
};

// The position in this list is the registryIndex that the selection cases expect: 0 for the window
// check, 1 for the vocabulary check. The window entry gets a flag and a parser and nothing to run,
// which is enough for selection.
QList<HeadlessCheckDescriptor> twoRegistryChecks()
{
    HeadlessCheckDescriptor window;
    window.flag = QStringLiteral("--run-window-lifecycle-self-check");
    window.parse = HeadlessCheckDescriptor::exactFlag(window.flag);
    return {window, VocabularySelfCheckDescriptor::descriptor()};
}

// Puts a program path first, as in a real argument list, so that the flags start at index 1.
QStringList args(std::initializer_list<const char *> list)
{
    QStringList out{QStringLiteral("/usr/bin/Brintovale")};
    for (const char *a : list)
        out.append(QString::fromUtf8(a));
    return out;
}

// Waits until the task finishes or an exit code is recorded, whichever comes first, because a
// check may ask to end before its coroutine returns. A timeout is a non-fatal failure: the caller
// goes on and compares whatever was recorded.
void runToEnd(QCoro::Task<> task, Recorded &recorded)
{
    bool done = false;
    // Awaiting the task inside a second coroutine turns its completion into a plain flag that
    // waitUntil can poll.
    auto wrapper = [&]() -> QCoro::Task<> {
        co_await std::move(task);
        done = true;
    };
    auto t = wrapper();
    EXPECT_TRUE(waitUntil([&] { return done || recorded.exitCode.has_value(); }, 60000));
}

} // namespace

TEST(HeadlessSelfCheckFrame, TheFirstFlagInTheFixedOrderWins)
{
    using C = HeadlessSelfCheckService::Check;
    struct Case {
        QStringList arguments;
        C check;
        int registryIndex;
    };
    // Pairs given in both orders, or in the reverse of the fixed order, show that the position on
    // the command line does not decide. The download flag counts only with a word after it: at the
    // end of the line it selects nothing, or leaves the choice to diagnostics. Flags match as
    // whole words and by case, so "--run-diagnostics=1" selects nothing.
    const QList<Case> cases{
        {args({}), C::none, -1},
        {args({"--run-dictation-check", "--run-prompt-self-check"}), C::promptSelfCheck, -1},
        {args({"--run-prompt-self-check", "--run-dictation-check"}), C::promptSelfCheck, -1},
        {args({"--download-model"}), C::none, -1},
        {args({"--run-diagnostics", "--download-model"}), C::diagnostics, -1},
        {args({"--download-model", "--run-diagnostics"}), C::downloadModel, -1},
        {args({"--run-vocabulary-self-check", "--run-window-lifecycle-self-check"}), C::registry, 0},
        {args({"--run-vocabulary-self-check", "--run-local-postprocess-check"}), C::registry, 1},
        {args({"--run-diagnostics", "--run-shortcut-ghost-shift-check"}), C::shortcutGhostShift, -1},
        {args({"--run-file-queue-check", "--run-dji-auto-transcription-check"}), C::djiAutoTranscription, -1},
        {args({"--run-imported-transcription-check", "--run-dictation-smoke-check"}), C::dictationSmoke, -1},
        {args({"--RUN-DIAGNOSTICS"}), C::none, -1},
        {args({"--run-diagnostics=1"}), C::none, -1},
        {args({"--run-unknown-check"}), C::none, -1},
    };
    for (const Case &c : cases) {
        const auto s = HeadlessSelfCheckService::select(c.arguments, twoRegistryChecks());
        // The enum values are compared as int so that a failure prints readable numbers.
        EXPECT_EQ(int(s.check), int(c.check)) << c.arguments.join(' ').toStdString();
        EXPECT_EQ(s.registryIndex, c.registryIndex) << c.arguments.join(' ').toStdString();
        // The yes-or-no question must agree with select for the same arguments; otherwise the
        // program could enter the headless mode with no check to run, or miss one.
        EXPECT_EQ(HeadlessSelfCheckService::hasHeadlessCheckArgument(c.arguments, twoRegistryChecks()),
                  c.check != C::none);
    }
    // The word after the download flag is taken as the model identifier even when it looks like a
    // flag itself. The registry is empty here, so this does not depend on any registered check.
    EXPECT_EQ(HeadlessSelfCheckService::select(args({"--download-model", "--run-diagnostics"}), {}).modelIdentifier,
              QStringLiteral("--run-diagnostics"));
}

TEST(HeadlessSelfCheckFrame, ArgumentsModesAndModelLists)
{
    // The first occurrence of a repeated flag supplies the value, so the later "b" is not
    // returned.
    EXPECT_EQ(HeadlessSelfCheckService::argumentValue(args({"--x", "", "--x", "b"}), "--x"), QString());
    // A flag at the end of the line has no word after it, which gives no value at all.
    EXPECT_FALSE(HeadlessSelfCheckService::argumentValue(args({"--x"}), "--x"));
    struct ModeCase {
        const char *word;
        DictationMode mode;
    };
    // The word is trimmed and compared without regard to case, so " Ask " and "ASKANYTHING" both
    // mean askAnything. An unknown word such as "shout" falls back to dictate and is not an error.
    for (const ModeCase &c : {ModeCase{" Ask ", DictationMode::askAnything}, {"ASKANYTHING", DictationMode::askAnything},
                              {"translate", DictationMode::translate}, {"shout", DictationMode::dictate}})
        EXPECT_EQ(HeadlessSelfCheckService::requestedDictationMode(args({"--dictation-mode", c.word})), c.mode) << c.word;
    EXPECT_EQ(HeadlessSelfCheckService::requestedDictationMode(args({})), DictationMode::dictate);

    using M = TranscriptionModel;
    struct ListCase {
        QStringList arguments;
        std::optional<QList<M>> models;
    };
    // The list is split at commas and its parts are matched exactly. The space in ", large-v3"
    // makes that part unknown, and it is dropped while the first model stays. Empty parts are
    // skipped and duplicates are kept in order, so "tiny,,tiny" gives tiny twice. When no part
    // names a model the result is nullopt, not an empty list.
    const QList<ListCase> lists{
        {args({"--diagnostic-models", "qwen3-asr-0.6b-4bit,large-v3"}), QList<M>{M::qwen3ASR06B4Bit, M::largeV3}},
        {args({"--diagnostic-models", "qwen3-asr-0.6b-4bit, large-v3"}), QList<M>{M::qwen3ASR06B4Bit}},
        {args({"--diagnostic-models", "tiny,,tiny"}), QList<M>{M::tiny, M::tiny}},
        {args({"--diagnostic-models", ",,"}), std::nullopt},
        {args({"--diagnostic-models", "Tiny,nope"}), std::nullopt},
        {args({"--diagnostic-models"}), std::nullopt},
    };
    for (const ListCase &c : lists)
        EXPECT_EQ(HeadlessSelfCheckService::requestedDiagnosticModels(c.arguments), c.models)
            << c.arguments.join(' ').toStdString();
}

TEST(HeadlessSelfCheckFrame, ReportPrintsEveryResultThenEnds)
{
    Recorded passed;
    HeadlessSelfCheckReporting::reportAndTerminate({{"a", true, "x=1"}, {"b", true, ""}}, passed.output());
    // Each result is a block of four lines closed by "---", and the DETAIL line is printed for
    // both results.
    EXPECT_EQ(passed.lines, QStringList({"CHECK=a", "STATUS=success", "DETAIL=x=1", "---", "CHECK=b", "STATUS=success",
                                         "DETAIL=", "---"}));
    EXPECT_EQ(passed.exitCode, 0);
    Recorded failed;
    HeadlessSelfCheckReporting::reportAndTerminate({{"a", false, "bad"}, {"b", true, ""}}, failed.output());
    // Two results of four lines make 8. Recorded drops lines after the exit code is set, so this
    // count would be 4 if the failing first result ended the run at once.
    EXPECT_EQ(failed.lines.size(), 8) << "all results are printed before the failure ends the process";
    EXPECT_EQ(failed.lines[1], QStringLiteral("STATUS=failed"));
    EXPECT_EQ(failed.exitCode, 1);
    // No results count as a pass: nothing is printed and the code is 0.
    Recorded empty;
    HeadlessSelfCheckReporting::reportAndTerminate({}, empty.output());
    EXPECT_TRUE(empty.lines.isEmpty());
    EXPECT_EQ(empty.exitCode, 0);
}

TEST(HeadlessChecks, GhostShiftDeviceQueueAndFileQueuePassOnTheirFixtures)
{
    installInMemorySettings();
    {
        Recorded r;
        // The host provider is empty because this check needs nothing from the application. It
        // runs synchronously, so the lines can be compared as soon as the call returns.
        HeadlessSelfCheckService(args({"--run-shortcut-ghost-shift-check"}), r.output(), {})
            .runHeadlessShortcutGhostShiftCheck();
        EXPECT_EQ(r.lines, QStringList({"STATUS=complete", "STALE_SHIFT_TRANSLATE_MATCHED=false",
                                        "RECENT_SHIFT_TRANSLATE_MATCHED=true", "FN_SINGLE_DELAYED_WITH_SPACE_CHORD=true",
                                        "FN_SPACE_WINS_OVER_FN=true", "FN_SINGLE_NOT_DELAYED_WITHOUT_CHORD=true",
                                        "FN_TAB_FIRES_PENDING_SINGLE_BEFORE_CYCLING=true",
                                        "DUPLICATE_ACTIVATION_IGNORED=true"}));
        EXPECT_EQ(r.exitCode, 0);
    }
    // The fixtures go to a temporary folder of this test's own: other test programs running
    // beside it create and remove their own "brintovale-*" folders in the shared one.
    QTemporaryDir privateTemp;
    // Checked before TMPDIR changes, so a failure here leaves the environment as it was.
    ASSERT_TRUE(privateTemp.isValid());
    const QByteArray sharedTemp = qgetenv("TMPDIR");
    qputenv("TMPDIR", QFile::encodeName(privateTemp.path()));
    // Declared after privateTemp and therefore run before it on every way out, an ASSERT's early
    // return included: TMPDIR is put back before the folder it names is deleted. qgetenv gives an
    // empty value for an unset variable, hence the unset branch.
    const auto restoreTemp = qScopeGuard([&] {
        if (sharedTemp.isEmpty())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", sharedTemp);
    });
    // Taken after the switch of TMPDIR, so it lists the private folder and not the shared one.
    const QStringList before = QDir::temp().entryList({"brintovale-*"});
    EXPECT_TRUE(before.isEmpty());
    {
        Recorded r;
        HeadlessSelfCheckService(args({}), r.output(), {}).runHeadlessDJIAutoTranscriptionCheck();
        // Follows one recording through the queue: found and untranscribed (1), completed and off
        // the untranscribed list (0) while still on the full list (1), then untranscribed again
        // (1) once the file has changed.
        EXPECT_EQ(r.lines, QStringList({"DISCOVERED=1", "UNTRANSCRIBED_FIRST=1", "UNTRANSCRIBED_AFTER_COMPLETED=0",
                                        "ALL_AFTER_COMPLETED=1", "STATUS_AFTER_COMPLETED=completed",
                                        "UNTRANSCRIBED_AFTER_CHANGE=1", "STATUS=complete"}));
        EXPECT_EQ(r.exitCode, 0);
    }
    {
        Recorded r;
        HeadlessSelfCheckService service(args({}), r.output(), {});
        runToEnd(service.runHeadlessFileQueueCheck(), r);
        // Fatal, because lines are read by index further down.
        ASSERT_GE(r.lines.size(), 8) << r.lines.join('\n').toStdString();
        EXPECT_EQ(r.lines.mid(0, 8),
                  QStringList({"PLAIN_CHUNKED_POLICY=true", "PLAIN_SEGMENTATION_POLICY=false", "CHUNK_SECONDS=30",
                               "ORDER=TX02_MIC008_20260305_145713_orig.wav,first.wav,second.wav", "START_AVAILABLE=true",
                               "CANCELLED_FIRST=true", "CANCELLED_MESSAGE=转录已取消", "COUNT_AFTER_REMOVE=1"}));
        // The store names an imported transcript by its generation time (the source's
        // name plays no part), with the JSON sidecar of the same stem.
        ASSERT_EQ(r.lines.size(), 14) << r.lines.join('\n').toStdString();
        // Cuts off the 16 characters of the key. The prefix itself is checked on the next line, so
        // a wrong key cannot pass unnoticed.
        const QString name = r.lines[8].mid(QStringLiteral("TRANSCRIPT_NAME=").size());
        EXPECT_TRUE(r.lines[8].startsWith(QStringLiteral("TRANSCRIPT_NAME=")));
        // The time of the run is not known in advance, so only the shape is checked:
        // 2026-03-05_14-57-13.md would match.
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}_\\d{2}-\\d{2}-\\d{2}\\.md$"))
                        .match(name).hasMatch()) << name.toStdString();
        // The last five lines, indices 9 to 13 of the 14. The two cache lines expect that neither
        // the audio copy nor its slice remains after the import.
        EXPECT_EQ(r.lines.mid(9), QStringList({"PLAIN_MARKDOWN_TIMESTAMPS=false", "PLAIN_JSON_EXISTS=true",
                                               "CACHE_AUDIO_EXISTS=false", "CACHE_SLICE_EXISTS=false",
                                               "STATUS=complete"}));
        EXPECT_EQ(r.exitCode, 0);
    }
    EXPECT_EQ(QDir::temp().entryList({"brintovale-*"}), before) << "a passing run leaves no fixture folder";
}

namespace {

// The application as the dictation check sees it, with a scripted outcome.
class ScriptedHost : public HeadlessCheckHost {
public:
    HeadlessAppStatus status;
    // Becomes the status when handleDictation runs, so the check sees one state before the
    // dictation and another after it.
    HeadlessAppStatus after;
    QString dictatedPath;
    bool dictatedFileExisted = false;
    HeadlessAppStatus appStatus() const override { return status; }
    // Leaves recoveryCount alone, because the check reports the difference between the counts
    // before and after the dictation.
    void resetAppStatus() override { status.phase = HeadlessAppStatus::Phase::idle, status.errorMessage.reset(); }
    QCoro::Task<> handleDictation(QString url, DictationMode, std::optional<TranscriptionModel>) override
    {
        dictatedPath = url;
        // Must be noted during the call: the check deletes its working copy afterwards, so the
        // test could not find out later.
        dictatedFileExisted = QFileInfo::exists(url);
        status = after;
        // Finishes without suspending, so the outcome is already in place when the check resumes.
        co_return;
    }
    std::shared_ptr<Pipeline> installPipeline(std::shared_ptr<TranscriptStore>) override { return nullptr; }
};

} // namespace

TEST(HeadlessChecks, DictationVerdictsFromTheApplicationStatus)
{
    installInMemorySettings();
    // The name has no extension on purpose; that is what makes the check give its copy the default
    // one.
    const QString audio = QDir(makeTempDir()).filePath("clip");
    QFile f(audio);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("RIFF");
    f.close();
    using P = HeadlessAppStatus::Phase;
    struct Case {
        P phase;
        const char *error; // null: none
        int recoveries;
        QString verdict;
        int delta;
        bool errorLine;
        int exitCode;
    };
    // A run is complete only if no recording was added to the recovery list: in the fourth row the
    // phase says complete, but the count goes from 2 to 3, so the delta is 1 and the verdict is
    // failed. An idle phase with no error is a silent skip and still exits with 0.
    const QList<Case> cases{
        {P::complete, nullptr, 2, "complete", 0, false, 0},
        {P::idle, nullptr, 2, "silent-skip", 0, false, 0},
        {P::error, "识别失败", 3, "failed", 1, true, 1},
        {P::complete, nullptr, 3, "failed", 1, false, 1},
        {P::idle, "", 2, "failed", 0, false, 1},
    };
    for (const Case &c : cases) {
        ScriptedHost host;
        // Starting from 2 and not 0 shows that a difference is reported: a count of 3 afterwards
        // must print RECOVERY_DELTA=1, not 3.
        host.status.recoveryCount = 2;
        host.after.phase = c.phase;
        if (c.error)
            host.after.errorMessage = QString::fromUtf8(c.error);
        host.after.recoveryCount = c.recoveries;
        Recorded r;
        // The provider hands out a pointer to the local host, which is declared before the service
        // and so outlives it.
        HeadlessSelfCheckService service(
            args({"--run-dictation-check", "--dictation-audio", audio.toUtf8().constData(), "--dictation-mode", "ask"}),
            r.output(), [&host] { return &host; });
        runToEnd(service.runHeadlessDictationCheck(), r);
        EXPECT_TRUE(host.dictatedFileExisted);
        EXPECT_TRUE(host.dictatedPath.endsWith(QStringLiteral(".m4a"))) << "a copy named with the default extension";
        EXPECT_FALSE(QFileInfo::exists(host.dictatedPath)) << "the working copy is removed";
        EXPECT_TRUE(QFileInfo::exists(audio)) << "the user's file is left alone";
        QStringList expected{QStringLiteral("MODEL=Qwen3-ASR 0.6B (4-bit)"), QStringLiteral("MODE=askAnything"),
                             QStringLiteral("STATUS=") + c.verdict,
                             QStringLiteral("RECOVERY_DELTA=") + QString::number(c.delta)};
        if (c.errorLine)
            expected.append(QStringLiteral("ERROR=识别失败"));
        EXPECT_EQ(r.lines, expected);
        EXPECT_EQ(r.exitCode, c.exitCode);
    }

    struct EarlyCase {
        QStringList arguments;
        QStringList lines;
    };
    // Each row meets one more precondition than the row before: an audio argument, a file that
    // exists, then an application. The application is asked for last, and all three end before a
    // MODEL line is printed.
    const QList<EarlyCase> early{
        {args({"--run-dictation-check"}), {"STATUS=failed", "ERROR=missing-dictation-audio"}},
        {args({"--run-dictation-check", "--dictation-audio", "/nonexistent/a.wav"}),
         {"STATUS=failed", "ERROR=audio-file-not-found:/nonexistent/a.wav"}},
        {args({"--run-dictation-check", "--dictation-audio", audio.toUtf8().constData()}),
         {"STATUS=failed", "ERROR=missing-app-state"}},
    };
    for (const EarlyCase &c : early) {
        Recorded r;
        // This provider exists but returns null, which is reported as missing-app-state once the
        // audio has been accepted.
        HeadlessSelfCheckService service(c.arguments, r.output(), [] { return nullptr; });
        runToEnd(service.runHeadlessDictationCheck(), r);
        EXPECT_EQ(r.lines, c.lines);
        EXPECT_EQ(r.exitCode, 1);
    }
}

TEST(HeadlessChecks, DiagnosticsBlocksAndModelDownloadErrors)
{
    installInMemorySettings();
    DiagnosticService::Ports ports;
    ports.isDownloaded = [](TranscriptionModel) { return true; };
    ports.refreshModels = [] {};
    // The promise is started and finished before its future is returned, so a waiting caller gets
    // its answer at once. The shared state lives on in the future after the local promise is gone.
    ports.initializeEngine = [](TranscriptionModel) {
        QPromise<void> p;
        p.start();
        p.finish();
        return p.future();
    };
    ports.transcribe = [](AudioSlice) {
        QPromise<RecognitionResult> p;
        p.start();
        // The result has to be added before finish, since a finished promise accepts no more
        // results.
        p.addResult(RecognitionResult::fromText(QStringLiteral("这是一个自动化测试录音用于验证模型转写是否正常")));
        p.finish();
        return p.future();
    };
    ports.selectedModel = [] { return TranscriptionModel::qwen3ASR06B4Bit; };
    ports.fixtureURL = [](const QString &, const QString &) -> std::optional<QString> {
        return QStringLiteral("/sample.m4a");
    };
    ports.audioDuration = [](const QString &) { return 9.0; };
    // Diagnostics go through a shared service, so the scripted ports have to be installed before
    // the check starts.
    DiagnosticService::setSharedForTesting(std::make_unique<DiagnosticService>(ports));
    Recorded r;
    HeadlessSelfCheckService service(args({"--run-diagnostics", "--diagnostic-models", "tiny"}), r.output(), {});
    runToEnd(service.runHeadlessDiagnostics(QList<TranscriptionModel>{TranscriptionModel::tiny}), r);
    // One model gives one block of 7 lines. The line at index 5 is counted but not compared.
    ASSERT_EQ(r.lines.size(), 7) << r.lines.join('\n').toStdString();
    EXPECT_EQ(r.lines[0], QStringLiteral("MODEL=") + displayName(TranscriptionModel::tiny));
    EXPECT_EQ(r.lines[1], QStringLiteral("STATUS=success"));
    EXPECT_EQ(r.lines[2], QStringLiteral("FIXTURE=中文体检样本 (zh-CN)"));
    // The measured times differ from run to run, so the test asks only that they stay below one
    // second.
    EXPECT_TRUE(r.lines[3].startsWith(QStringLiteral("LOAD_TIME=0.")));
    EXPECT_TRUE(r.lines[4].startsWith(QStringLiteral("TRANSCRIPTION_TIME=0.")));
    EXPECT_EQ(r.lines[6], QStringLiteral("---"));
    EXPECT_EQ(r.exitCode, 0);
    // Drops the scripted service, so tests that run later in this process do not meet its ports.
    DiagnosticService::setSharedForTesting(nullptr);

    Recorded unknown;
    HeadlessSelfCheckService download(args({}), unknown.output(), {});
    // Identifiers match by case: the known one is "qwen3-asr-0.6b-4bit". The error repeats the
    // word exactly as it was given.
    runToEnd(download.runHeadlessModelDownload(QStringLiteral("Qwen3-ASR-0.6B-4bit")), unknown);
    EXPECT_EQ(unknown.lines, QStringList({"ERROR=unknown-model:Qwen3-ASR-0.6B-4bit"}));
    EXPECT_EQ(unknown.exitCode, 1);
}
