/*
 * Runs a dictation session from recording to delivery against ports that live in memory, and
 * checks the order of its events, its checkpoints, its results and its recoveries. Harness
 * supplies a recording answer for the ports, lets a test replace some of them, then drives the run
 * to its end on the Qt event loop. The desktop tests install fake accessibility, workspace,
 * pasteboard and keyboard services as process-wide shared objects, so these must be in place
 * before a field is captured and be taken away at the end. The later tests cover the pieces a
 * session is built from: background recognition, recovery planning, transcript merging and error
 * texts.
 */
#include <gtest/gtest.h>

#include "Platform/Accessibility/FakeAccessibility.h"
#include "Platform/Core/CancellationToken.h"
#include "Platform/Core/MainThread.h"
#include "Platform/Input/FakeSyntheticKeyboard.h"
#include "Platform/Pasteboard/FakePasteboard.h"
#include "Platform/Workspace/FakeWorkspace.h"
#include "Errors/TranscriptionError.h"
#include "Services/Delivery/AXSelectionReader.h"
#include "Services/Delivery/DeliveryUnderway.h"
#include "Services/LanguageModels/CapturedDictationPostProcessing.h"
#include "Services/Delivery/PendingAskContext.h"
#include "Services/Delivery/PendingDeliveryCapture.h"
#include "Services/Delivery/PreparedDictationDeliveryTarget.h"
#include "Services/Delivery/TerminalDeliveryTarget.h"
#include "Services/Delivery/VocabularyDeliveryLearner.h"
#include "Services/DictationSession/DictationDeliveryBindings.h"
#include "Services/DictationSession/DictationBackgroundASRTranscriber.h"
#include "Services/DictationSession/DictationRecoveryPlanner.h"
#include "Services/DictationSession/DictationSession.h"
#include "Services/DictationSession/DictationSessionError.h"
#include "Services/DictationSession/LongTranscriptMerge.h"
#include "Services/DictationState/DictationRoundCoordinator.h"
#include "Services/DictationState/DictationSessionRoundExecutor.h"
#include "tests/Support/LiveLogCapture.h"
#include "tests/Support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTimer>
#include <thread>
#include <qcoro/qcorotask.h>
#include <qcoro/qcorotimer.h>

using namespace brintovale;
using namespace std::chrono_literals;

namespace {

// Creates the parent folders first, so a caller can name a path in a folder that does not exist
// yet. An existing file is truncated and rewritten, and the path is returned so that the call can
// stand inside an initialiser. Without a second argument the content is 64 bytes of the letter a:
// it is no real audio, which is enough because the recognisers here do not read it.
QString dictationSessionWriteFile(const QString &path, const QByteArray &bytes = QByteArray(64, 'a'))
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(bytes);
    return path;
}

// Turns an event into a short word by the position of its alternative in the event's variant, so
// that a whole run can be compared as one list of strings.
QString eventName(const DictationEvent &e)
{
    // The order must match the order of the variant's alternatives: index 0 reads "archived" and
    // index 7 reads "terminal". An alternative inserted in the middle shifts the names after it,
    // and one added at the end needs a tenth entry, or the lookup reads past the array.
    static const char *names[] = {"archived", "transcribed", "processed", "agentOutput", "delivered",
                                  "recovery", "progress", "terminal", "delivering"};
    return QString::fromLatin1(names[e.value.index()]);
}

// A session wired to in-memory ports that record what was called.
struct Harness {
    // Declared before source, whose initialiser builds on it; members are initialised in the order
    // of declaration.
    QString root = test::makeTempDir(QStringLiteral("session"));
    QString source = dictationSessionWriteFile(root + QStringLiteral("/rec/recording.wav"));
    double duration = 3.0;
    // The raw transcript and the processed text differ in their punctuation, so a test can tell
    // from the result whether post-processing was used or the raw text was taken instead.
    QString transcript = QStringLiteral("你好世界");
    QString processed = QStringLiteral("你好，世界。");
    // These switches are read when a port is called, not when the harness is built, so a test may
    // set them at any moment before the run reaches that port.
    bool processThrows = false;
    bool archiveReturnsNothing = false;
    bool slowTranscribe = false;
    // Empty means that no background recognition took place, and the run has to recognise the file
    // itself.
    std::optional<DictationBackgroundASRSnapshot> snapshot;
    DictationDeliveryOutcome outcome = DictationDeliveryOutcome::confirmedDelivery;
    // The ports append their own name here as they are called. Tests read both the presence and
    // the position of a name, so a port that logs earlier or later than its work would change what
    // they prove.
    QStringList calls;
    QList<DictationEvent> events;
    // Kept apart from calls because the tests look into the checkpoint's content as well as its
    // order; the record's id is stored beside it.
    std::vector<std::pair<QUuid, DictationCheckpoint>> checkpoints;
    DictationSessionSettings settings;
    // Declared last, so it is destroyed first: the ports it holds refer to the members above,
    // which are then still alive.
    std::unique_ptr<DictationSession> session;

    // Fills in the default ports, then hands them to customize, which may replace or wrap them,
    // and builds the session from the outcome. The ports capture this, so a harness has to stay
    // where it was built; moving it would leave them pointing at the old object.
    explicit Harness(std::function<void(DictationSessionDependencies &)> customize = {})
    {
        // Sends a dictate run through the process port; the tests that expect "processed" depend
        // on it.
        settings.dictatePostProcessing = true;
        DictationSessionDependencies d;
        // Returns a copy of the member at the time of the call, which is why tests can still
        // change h.settings after the harness is built.
        d.settings = [this] { return settings; };
        d.archive = [this](const RecordingArtifact &a, DictationMode mode) -> QCoro::Task<std::optional<ArchivedAudio>> {
            calls << QStringLiteral("archive");
            // An empty answer, rather than an exception, is how this port reports that nothing was
            // archived; the failure test expects it to end the run at the archive stage.
            if (archiveReturnsNothing)
                co_return std::nullopt;
            ArchivedAudio out;
            out.id = QUuid::createUuid();
            out.folderURL = root + QStringLiteral("/archive");
            // Writes a real file, because the cancellation test checks that the recovery's path
            // exists on disk. The path is fixed within a harness, so a second run in the same
            // harness writes over the first one's archive, though the id is new.
            out.url = dictationSessionWriteFile(out.folderURL + QStringLiteral("/recording.wav"));
            out.mode = mode;
            Q_UNUSED(a);
            co_return out;
        };
        d.duration = [this](const QString &) -> QCoro::Task<double> { co_return double(duration); };
        d.transcribe = [this](const QString &, const QString &, auto) -> QCoro::Task<QString> {
            calls << QStringLiteral("transcribe");
            // Suspends for 100 ms before answering, which leaves the test a window in which the
            // session is active and its recognition is pending.
            if (slowTranscribe)
                co_await QCoro::sleepFor(100ms);
            co_return QString(transcript);
        };
        d.transcribeLong = [this](const QString &, const QString &, auto) -> QCoro::Task<QString> {
            calls << QStringLiteral("transcribeLong");
            co_return QString(transcript);
        };
        d.consumeBackgroundASR = [this](const DictationRequest &) -> QCoro::Task<std::optional<DictationBackgroundASRSnapshot>> {
            co_return std::optional<DictationBackgroundASRSnapshot>(snapshot);
        };
        d.cancelBackgroundASR = [this] { calls << QStringLiteral("cancelBackgroundASR"); };
        d.transcribeTail = [this](const std::vector<float> &, const auto &, const auto &, const QString &)
            -> QCoro::Task<std::optional<QString>> {
            calls << QStringLiteral("tail");
            // The surrounding spaces are deliberate input: the snapshot test expects the joined
            // text without them.
            co_return QStringLiteral(" 下雨 ");
        };
        // Ignores the text it is given and answers with the fixed processed string, after logging
        // the call, so a failing call is logged too.
        d.process = [this](const QString &t, DictationMode, const auto &, double) -> QCoro::Task<QString> {
            calls << QStringLiteral("process");
            if (processThrows)
                throw std::runtime_error("network down");
            co_return QString(processed);
        };
        d.processAskAnything = [this](const AskAnythingRequest &r, double) -> QCoro::Task<QString> {
            calls << QStringLiteral("ask");
            // The message carries the instruction on purpose, so that a test can check it is
            // masked before it reaches the user-visible error.
            if (processThrows)
                throw std::runtime_error(QString(QStringLiteral("failed on ") + r.instruction).toStdString());
            // Padded with spaces so that the expected result, "答案", also proves the trimming.
            co_return QStringLiteral(" 答案 ");
        };
        d.selectedText = []() -> QCoro::Task<std::optional<QString>> { co_return QStringLiteral("选中"); };
        d.appName = [] { return std::optional<QString>(QStringLiteral("Editor")); };
        // Answers that the request was not taken and gives no explanation. This matters when agent
        // mode is switched on; the run must then find words for the refusal by itself.
        d.dispatchAgentPort = [](const AskAnythingRequest &) -> QCoro::Task<DictationAgentDispatch> {
            co_return DictationAgentDispatch{false, std::nullopt};
        };
        d.deliver = [this](const QString &, DictationRequest::Execution) -> QCoro::Task<DictationDeliveryOutcome> {
            calls << QStringLiteral("deliver");
            co_return DictationDeliveryOutcome(outcome);
        };
        d.copyLatestText = [this](const QString &t) {
            calls << QStringLiteral("copy");
            return std::optional<DictationClipboardReceipt>(DictationClipboardReceipt{1, t});
        };
        // Refuses the compatibility path by default; a test that wants it has to bind the real
        // check or its own.
        d.admissionAllowsCompatibility = [](const PreparedDeliveryAdmission &) { return false; };
        d.saveUndeliveredText = [this](const QString &, const QUuid &, DictationMode, const QString &) {
            calls << QStringLiteral("saveUndelivered");
        };
        d.updateUndeliveredDisposition = [this](const QString &, const auto &, RecoveryDisposition) {
            calls << QStringLiteral("updateUndelivered");
        };
        d.ackUndeliveredText = [this](const QString &) { calls << QStringLiteral("ack"); };
        d.updateRecordDisposition = [this](const QUuid &, RecoveryDisposition) -> QCoro::Task<void> {
            calls << QStringLiteral("recordDisposition");
            co_return;
        };
        d.createRecord = [this](const ArchivedAudio &, const QString &) {
            calls << QStringLiteral("createRecord");
            return std::optional<QUuid>(QUuid::createUuid());
        };
        // Keeps the checkpoints in the order they are written. The Delivered one is also logged in
        // calls, since its place relative to "ack" is what the crash-safety test measures, and the
        // two lists cannot be compared with each other.
        d.updateRecord = [this](const QUuid &id, const DictationCheckpoint &c) {
            checkpoints.emplace_back(id, c);
            if (c.as<DictationCheckpoint::Delivered>())
                calls << QStringLiteral("recordDelivered");
        };
        d.finalizeDelivery = [this](const QUuid &, const QString &, DictationDeliveryOutcome) { calls << QStringLiteral("finalize"); };
        d.configureQwenContext = [this](const auto &, const auto &, const QString &, double) -> QCoro::Task<void> {
            calls << QStringLiteral("configure");
            co_return;
        };
        d.clearQwenContext = [this]() -> QCoro::Task<void> {
            calls << QStringLiteral("clear");
            co_return;
        };
        // Reports that no recovery copy could be made, so a recovery in these runs has to point at
        // the archive or the source.
        d.preserveRecovery = [](const QString &, DictationMode, const QUuid &) { return std::optional<QString>(); };
        d.removeRecovery = [this](const QString &) { calls << QStringLiteral("removeRecovery"); };
        d.incrementRetryCount = [this](const QUuid &) -> QCoro::Task<void> {
            calls << QStringLiteral("retryCount");
            co_return;
        };
        // Runs after the defaults are set and before the session takes them. A customisation can
        // therefore copy a default port and call it from its replacement; once the dependencies
        // are moved below, changes to d would have no effect.
        if (customize)
            customize(d);
        session = std::make_unique<DictationSession>(std::move(d));
    }

    // Makes a request for the harness's one recording with a fresh event id, so two requests from
    // the same harness share the file but not the id. The delivery policy is left as the request's
    // own default.
    DictationRequest request(DictationMode mode = DictationMode::dictate) const
    {
        DictationRequest r;
        r.artifact.url = source;
        r.artifact.sourceEventID = QUuid::createUuid();
        r.mode = mode;
        return r;
    }

    // Blocks until the run ends while the Qt event loop keeps turning, so timers and queued calls
    // in a test still fire. Events are added to the existing list: a second run in the same
    // harness appends to the first one's.
    DictationResult run(const DictationRequest &r)
    {
        return QCoro::waitFor(session->start(r, std::nullopt, [this](const DictationEvent &e) { events << e; }));
    }

    QStringList eventNames() const
    {
        QStringList out;
        for (const auto &e : events)
            out << eventName(e);
        return out;
    }
};

} // namespace

// The whole path of a plain dictation, checked as one exact list, so an extra, missing or repeated
// event fails it. The last checkpoint must be the terminal one and the session must be free again
// afterwards.
TEST(DictationSession, DictateRunReportsEventsInOrderAndOneTerminal)
{
    Harness h;
    // Asks for the recording to be kept, which this run needs for the record that is checked
    // through "createRecord" and "finalize" below.
    h.settings.preserveAudio = true;
    const DictationResult result = h.run(h.request());
    EXPECT_EQ(h.eventNames(), (QStringList{"archived", "progress", "transcribed", "processed", "delivering",
                                           "delivered", "terminal"}));
    ASSERT_TRUE(result.isCompleted());
    const auto *done = result.as<DictationCompleted>();
    EXPECT_EQ(done->text, QStringLiteral("你好，世界。"));
    EXPECT_EQ(done->delivery, DictationDeliveryOutcome::confirmedDelivery);
    EXPECT_FALSE(done->recovery.has_value());
    EXPECT_TRUE(h.calls.contains(QStringLiteral("createRecord")));
    EXPECT_TRUE(h.calls.contains(QStringLiteral("finalize")));
    ASSERT_FALSE(h.checkpoints.empty());
    EXPECT_TRUE(h.checkpoints.back().second.as<DictationCheckpoint::Terminal>());
    EXPECT_FALSE(h.session->isActive());
}

// The first run is left pending in its slow recognition while two more requests arrive. One for
// the same recording is answered as a duplicate, one for another recording as busy, and neither
// may disturb the first.
TEST(DictationSession, RefusesASecondRequestWhileActive)
{
    Harness h;
    h.slowTranscribe = true;
    const DictationRequest first = h.request();
    // A QCoro task begins to run when it is called, so the session is already active here although
    // nobody has awaited the task yet.
    auto running = h.session->start(first, std::nullopt, [](const DictationEvent &) {});
    QList<DictationEvent> secondEvents;
    DictationRequest sameFile = first;
    // The same file spelled with an extra "/./". The copy also keeps the first request's event id,
    // so this case does not tell which of the two makes it a duplicate.
    sameFile.artifact.url = QFileInfo(first.artifact.url).absolutePath() + QStringLiteral("/./recording.wav");
    auto dup = QCoro::waitFor(h.session->start(sameFile, std::nullopt, [&](const DictationEvent &e) { secondEvents << e; }));
    EXPECT_EQ(dup, DictationResult::ignored(DictationIgnoredReason::duplicate));
    // Even a refused request gets its terminal event, exactly one, so a listener that waits for
    // the end is not left hanging.
    ASSERT_EQ(secondEvents.size(), 1);
    EXPECT_TRUE(secondEvents.first().isTerminal());
    DictationRequest other = h.request();
    // Both the path and the event id are new here, so the refusal can no longer be a duplicate and
    // has to be busy.
    other.artifact.url = dictationSessionWriteFile(h.root + QStringLiteral("/other.wav"));
    // The empty callback shows that a caller may pass no listener at all.
    EXPECT_EQ(QCoro::waitFor(h.session->start(other, std::nullopt, {})), DictationResult::ignored(DictationIgnoredReason::busy));
    EXPECT_TRUE(QCoro::waitFor(running).isCompleted());
}

// Cancels in the middle of recognition and checks what is left behind: a recovery for the archived
// copy, cleared recognition context, a cancelled background recognition, and no delivery. The
// second half repeats it for the application's quit, where the recovery must give a different
// reason.
TEST(DictationSession, CancelDuringRecognitionClearsContextAndEndsCancelled)
{
    Harness h;
    h.slowTranscribe = true;
    auto task = h.session->start(h.request(), std::nullopt, [&](const DictationEvent &e) { h.events << e; });
    // Fires 30 ms into a recognition that takes 100 ms, so the cancel is meant to arrive after the
    // recogniser was called and before it answers.
    QTimer::singleShot(30, [&] { h.session->cancel(); });
    const DictationResult result = QCoro::waitFor(task);
    ASSERT_TRUE(result.isCancelled());
    EXPECT_TRUE(result.recoveryValue().has_value()); // the archived copy stays recoverable
    EXPECT_FALSE(result.recoveryValue()->recoveryDisposition.has_value());
    EXPECT_EQ(result.recoveryValue()->reason, QStringLiteral("处理已取消")); // its row reads cancelled, not failed
    EXPECT_FALSE(h.eventNames().contains(QStringLiteral("transcribed")));
    // At least two clears are expected, so a single one at the end of the run is not enough. It is
    // a lower bound: further clears would do no harm here.
    EXPECT_GE(h.calls.count(QStringLiteral("clear")), 2);
    EXPECT_TRUE(h.calls.contains(QStringLiteral("cancelBackgroundASR")));
    EXPECT_FALSE(h.calls.contains(QStringLiteral("deliver")));

    // The application's quit cuts the next run short: its row says so.
    Harness quit;
    quit.slowTranscribe = true;
    auto cut = quit.session->start(quit.request(), std::nullopt, {});
    // The quit comes while the recording is being recognised, however slow the machine.
    QTimer quitting;
    // Polls each millisecond for the "transcribe" call instead of guessing a delay. Until the call
    // is logged the handler returns and tries again; then it stops the timer first, so the quit is
    // requested once.
    QObject::connect(&quitting, &QTimer::timeout, [&] {
        if (!quit.calls.contains(QStringLiteral("transcribe")))
            return;
        quitting.stop();
        quit.session->cancelForQuit();
    });
    quitting.start(1);
    const DictationResult ended = QCoro::waitFor(cut);
    ASSERT_TRUE(ended.isCancelled() && ended.recoveryValue());
    EXPECT_EQ(ended.recoveryValue()->reason, QStringLiteral("处理中断：应用已退出"));
}

// The other kind of cancel: it is requested right after the start, yet the archive still has to be
// completed, and the run ends before any recognition. The first event must therefore be
// "archived", and the result is still cancelled.
TEST(DictationSession, CancelAfterArchiveLetsArchiveFinish)
{
    Harness h;
    auto task = h.session->start(h.request(), std::nullopt, [&](const DictationEvent &e) { h.events << e; });
    h.session->cancelAfterArchive();
    const DictationResult result = QCoro::waitFor(task);
    EXPECT_TRUE(result.isCancelled());
    EXPECT_EQ(h.eventNames().first(), QStringLiteral("archived"));
    EXPECT_FALSE(h.calls.contains(QStringLiteral("transcribe")));
}

// Walks a table of the points where a cancel can arrive. Before the text is on its way the run
// ends as cancelled; from the clipboard write or the delivery on, it completes, because the text
// may already be with the user.
TEST(DictationSession, CancellationAtEachStageLeavesArchiveRecordAndCheckpointAsNamed)
{
    // cancel() is requested from inside a port; the run acts at the next check.
    struct Case {
        // The name of the port whose call triggers the cancel; it is compared with the names used
        // in the wrappers below.
        const char *port;
        DictationRequest::DeliveryPolicy policy;
        // True means the run ends as completed although it was cancelled, false that it ends as
        // cancelled. The result checks and the terminal checkpoint are both derived from this one
        // flag.
        bool completes;
        QStringList events;          // before the terminal event
        const char *lastRecordState; // the last checkpoint before the terminal one
        bool savesUndelivered;
    };
    using P = DictationRequest::DeliveryPolicy;
    // Read a row as a trace. With "duration" the archive is done and the length is being asked
    // for, so "archived" is followed by "recovery" with no "progress". With "process" the
    // transcript was already reported, so "transcribed" is both an event and the last record
    // state.
    const Case cases[] = {
        {"duration", P::legacy, false, {"archived", "recovery"}, "archived", false},
        {"transcribe", P::legacy, false, {"archived", "progress", "recovery"}, "archived", false},
        {"process", P::legacy, false, {"archived", "progress", "transcribed", "recovery"}, "transcribed", false},
        // A continuous round saves its text before the check: the checkpoint stays for recovery.
        {"process", P::continuousSafe, false, {"archived", "progress", "transcribed", "recovery"}, "transcribed", true},
        {"copy", P::continuousSafe, true,
         {"archived", "progress", "transcribed", "processed", "delivering", "delivered", "recovery"}, "delivered", true},
        {"deliver", P::legacy, true, {"archived", "progress", "transcribed", "processed", "delivering", "delivered"}, "delivered", false},
    };
    auto checkpointName = [](const DictationCheckpoint &c) -> QString {
        if (c.as<DictationCheckpoint::Archived>()) return QStringLiteral("archived");
        if (c.as<DictationCheckpoint::Transcribed>()) return QStringLiteral("transcribed");
        if (c.as<DictationCheckpoint::Processed>()) return QStringLiteral("processed");
        if (c.as<DictationCheckpoint::Delivery>()) return QStringLiteral("delivery");
        if (c.as<DictationCheckpoint::Delivered>()) return QStringLiteral("delivered");
        if (c.as<DictationCheckpoint::Terminal>()) return QStringLiteral("terminal");
        return QStringLiteral("other");
    };
    // Each row gets its own harness, so calls, events and checkpoints start empty.
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.port) + (c.policy == P::continuousSafe ? " continuous" : " legacy"));
        // The harness does not exist yet when its customisation runs, so the wrappers hold a
        // reference to this pointer and follow it when a port is called. It is set after
        // construction, before the run, and is declared ahead of the harness so that it outlives
        // it.
        Harness *hp = nullptr;
        const QString port = QString::fromLatin1(c.port);
        Harness h([&hp, port](DictationSessionDependencies &d) {
            // Captured by value in the wrappers, since this lambda is gone once the customisation
            // returns; the reference inside it still leads to hp in the loop body.
            auto cancelIn = [&hp, port](const char *name) {
                if (port == QLatin1String(name))
                    hp->session->cancel();
            };
            // The default port is copied out before the member is overwritten; the wrapper then
            // calls the copy, so the harness's answer and its log entry stay as they are.
            auto duration = d.duration;
            // The cancel comes before the port's own work, and the port still returns a valid
            // answer. The run thus sees a cancel together with a success, and has to notice the
            // cancel itself.
            d.duration = [=](const QString &u) { cancelIn("duration"); return duration(u); };
            auto transcribe = d.transcribe;
            d.transcribe = [=](const QString &u, const QString &m, auto p) { cancelIn("transcribe"); return transcribe(u, m, p); };
            auto process = d.process;
            d.process = [=](const QString &t, DictationMode m, const auto &l, double s) { cancelIn("process"); return process(t, m, l, s); };
            auto copy = d.copyLatestText;
            d.copyLatestText = [=](const QString &t) { cancelIn("copy"); return copy(t); };
            auto deliver = d.deliver;
            d.deliver = [=](const QString &t, DictationRequest::Execution e) { cancelIn("deliver"); return deliver(t, e); };
        });
        hp = &h;
        h.settings.preserveAudio = true;
        DictationRequest request = h.request();
        // Set on the request because the harness leaves the policy at its default; the rows
        // compare the two policies for the same "process" port.
        request.deliveryPolicy = c.policy;
        const DictationResult result = h.run(request);

        EXPECT_EQ(result.isCompleted(), c.completes);
        EXPECT_EQ(result.isCancelled(), !c.completes);
        QStringList names = h.eventNames();
        ASSERT_FALSE(names.isEmpty());
        // Takes the terminal event off the end, so the remaining names can be compared with the
        // table, which leaves it out.
        EXPECT_EQ(names.takeLast(), QStringLiteral("terminal"));
        EXPECT_EQ(names, c.events);
        EXPECT_EQ(h.calls.contains(QStringLiteral("saveUndelivered")), c.savesUndelivered);
        EXPECT_FALSE(h.calls.contains(QStringLiteral("ack"))) << "an unconfirmed or cancelled text keeps its checkpoint";
        // The archived recording is never given up: a cancelled run points its recovery at it.
        if (!c.completes) {
            const auto *cancelled = result.as<DictationResult::Cancelled>();
            ASSERT_TRUE(cancelled && cancelled->recovery);
            // The expected path is the one the archive port writes to, not the source recording,
            // and the file must still be there after the run.
            EXPECT_EQ(cancelled->recovery->url, h.root + QStringLiteral("/archive/recording.wav"));
            EXPECT_TRUE(QFileInfo::exists(cancelled->recovery->url));
        }
        // One checkpoint for the stage that was reached and the terminal one are the least a run
        // may leave.
        ASSERT_GE(h.checkpoints.size(), 2u);
        const auto &terminal = h.checkpoints.back().second;
        ASSERT_TRUE(terminal.as<DictationCheckpoint::Terminal>());
        // The stored terminal result has to agree with the returned one; otherwise the record
        // would tell another story than the caller was told.
        EXPECT_EQ(terminal.as<DictationCheckpoint::Terminal>()->result.isCancelled(), !c.completes);
        QString before;
        // Keeps overwriting the name, so the last match stays. Delivery checkpoints are skipped
        // along with the terminal one: for the sequence archived, transcribed, processed,
        // delivery, delivered, terminal the outcome is "delivered".
        for (const auto &[id, checkpoint] : h.checkpoints)
            if (!checkpoint.as<DictationCheckpoint::Terminal>() && !checkpoint.as<DictationCheckpoint::Delivery>())
                before = checkpointName(checkpoint);
        EXPECT_EQ(before, QString::fromLatin1(c.lastRecordState));
    }
}

// Checks both sides of the limits. A recording of 0.49 s is refused and one of 0.5 s is
// recognised; for the first model 30.0 s still goes to the short recogniser and 30.01 s to the
// long one, while the second model takes 50 s in one piece and is past its limit at 55.5 s.
TEST(DictationSession, DurationAndModelPickTheRecogniser)
{
    // A null expected name stands for a recording that is too short, where no recogniser is to be
    // called.
    struct Case { double duration; const char *model; const char *expected; } cases[] = {
        {0.49, "qwen3-asr-0.6b-4bit", nullptr},
        {0.5, "qwen3-asr-0.6b-4bit", "transcribe"},
        {30.0, "qwen3-asr-0.6b-4bit", "transcribe"},
        {30.01, "qwen3-asr-0.6b-4bit", "transcribeLong"},
        {50, "doubao-sentence-recognition", "transcribe"},
        {55.5, "doubao-sentence-recognition", "transcribeLong"},
    };
    for (const auto &c : cases) {
        Harness h;
        h.duration = c.duration;
        h.settings.model = QString::fromLatin1(c.model);
        const DictationResult r = h.run(h.request());
        if (!c.expected) {
            ASSERT_TRUE(r.as<DictationResult::NoContent>()) << c.duration;
            EXPECT_EQ(r.as<DictationResult::NoContent>()->reason, DictationNoContentReason::tooShort);
            // The refusal has to come before the run reports progress; a too short recording shows
            // no sign of work.
            EXPECT_FALSE(h.eventNames().contains(QStringLiteral("progress")));
        } else {
            EXPECT_TRUE(h.calls.contains(QString::fromLatin1(c.expected))) << c.duration;
        }
    }
}

// Four independent failures, each in its own block with its own harness. They check that the stage
// matches the cause, and that a failure after archiving still leaves something to recover.
TEST(DictationSession, FailuresMapToStagesAndKeepRecoveries)
{
    {
        Harness h;
        h.archiveReturnsNothing = true;
        const auto r = h.run(h.request());
        ASSERT_TRUE(r.as<DictationResult::Failed>());
        EXPECT_EQ(r.as<DictationResult::Failed>()->stage, DictationStage::archive);
        EXPECT_TRUE(r.as<DictationResult::Failed>()->error.startsWith(QStringLiteral("录音归档失败")));
    }
    {
        Harness h;
        DictationRequest req = h.request();
        // A retry of an earlier recording. Its count goes up even though this attempt fails at
        // once because the file is gone.
        req.origin = DictationRequest::Origin::retry(QUuid::createUuid());
        // Removed after the request was built, so neither an archive nor a recovery can be made
        // from it, which is what the end of the message tells the user.
        QFile::remove(h.source);
        const auto r = h.run(req);
        ASSERT_TRUE(r.as<DictationResult::Failed>());
        EXPECT_TRUE(h.calls.contains(QStringLiteral("retryCount")));
        EXPECT_TRUE(r.as<DictationResult::Failed>()->error.startsWith(QStringLiteral("录音源不存在或不可读取：")));
        EXPECT_TRUE(r.as<DictationResult::Failed>()->error.endsWith(QStringLiteral("；未生成可恢复录音，请检查文件权限或磁盘空间后重试")));
    }
    {
        Harness h; // post-processing failure falls back to the raw transcript
        h.processThrows = true;
        const auto r = h.run(h.request());
        ASSERT_TRUE(r.isCompleted());
        EXPECT_EQ(r.as<DictationCompleted>()->text, h.transcript);
        EXPECT_TRUE(r.as<DictationCompleted>()->usedRawFallback);
        // The text did reach its target, but it is not the text the user asked for, so the run
        // completes and is still marked for attention with a recovery.
        EXPECT_EQ(r.as<DictationCompleted>()->recoveryDisposition, RecoveryDisposition::attention);
        EXPECT_TRUE(r.as<DictationCompleted>()->recovery.has_value());
    }
    {
        // No speech model to load: the kept recording's row says so, not that the
        // transcription failed.
        Harness h([](DictationSessionDependencies &d) {
            d.transcribe = [](const QString &, const QString &, auto) -> QCoro::Task<QString> {
                // The co_return behind the throw is not reached, but it makes the lambda a
                // coroutine: the exception is then kept in the task and comes out where the
                // session awaits it, not at the call.
                throw TranscriptionError::engineInitFailed(QStringLiteral("no model installed"));
                co_return QString();
            };
        });
        const auto r = h.run(h.request());
        const auto *failed = r.as<DictationResult::Failed>();
        ASSERT_TRUE(failed);
        // The kind of the error decides the stage: an engine that cannot start is reported as a
        // model failure, even though it came out of the recognition port.
        EXPECT_EQ(failed->stage, DictationStage::model);
        ASSERT_TRUE(failed->recovery);
        EXPECT_EQ(failed->recovery->reason, QStringLiteral("语音识别模型不可用"));
    }
}

// The first half checks that an answer is shown instead of being typed into a target. The second
// lets the request fail with an error that quotes the instruction, and checks that the quote is
// gone from the message.
TEST(DictationSession, AskAnythingAnswerMasksUserTextInErrors)
{
    Harness h;
    DictationRequest req = h.request(DictationMode::askAnything);
    const auto ok = h.run(req);
    ASSERT_TRUE(ok.isCompleted());
    EXPECT_EQ(ok.as<DictationCompleted>()->text, QStringLiteral("答案"));
    // An answer counts as presented, and the deliver port must not be called for it.
    EXPECT_EQ(ok.as<DictationCompleted>()->delivery, DictationDeliveryOutcome::presented);
    EXPECT_FALSE(h.calls.contains(QStringLiteral("deliver")));

    Harness f;
    f.processThrows = true;
    const auto failed = f.run(f.request(DictationMode::askAnything));
    ASSERT_TRUE(failed.as<DictationResult::Failed>());
    EXPECT_EQ(failed.as<DictationResult::Failed>()->stage, DictationStage::skill);
    // The thrown text ends with the instruction, which is the transcript in this run. Its absence
    // alone could also mean that the message was dropped, so the next line looks for the
    // placeholder in its place.
    EXPECT_FALSE(failed.as<DictationResult::Failed>()->error.contains(f.transcript));
    EXPECT_TRUE(failed.as<DictationResult::Failed>()->error.contains(QStringLiteral("[context]")));
}

// An editor whose field holds a selection, while our own window has the keyboard focus a
// clipboard write of ours lent it; `giveFocusBack` is the compositor handing it back. The
// shared services are taken away with it, after everything the case declares later.
struct LentFocusEditor {
    std::shared_ptr<FakeAccessibility> ax = std::make_shared<FakeAccessibility>();
    std::shared_ptr<FakeWorkspace> ws = std::make_shared<FakeWorkspace>();
    RunningApplication editor = FakeWorkspace::makeApp(42, QStringLiteral("org.example.Editor"));
    bool lent = true;
    LentFocusEditor()
    {
        Accessibility::setShared(ax);
        Workspace::setShared(ws);
        editor.localizedName = QStringLiteral("Editor");
        // Uses this process's own id, so the application in front is the test itself, as when our
        // window holds the focus.
        auto ours = FakeWorkspace::makeApp(qint32(QCoreApplication::applicationPid()), QStringLiteral("org.example.ours"));
        ours.localizedName = QStringLiteral("Ours");
        // The selection {3, 2} begins at the fourth character and is two long: in "请翻译这段" that is
        // "这段", the text the ask must carry later.
        ax->addTextField(QStringLiteral("field"), 42, QStringLiteral("win"), QStringLiteral("请翻译这段"), {3, 2});
        ws->setFrontmost(ours);
        // An empty name means that no element has the focus, so a read at this moment finds
        // neither a field nor a selection.
        ax->focus(QString());
    }
    ~LentFocusEditor()
    {
        Accessibility::setShared(nullptr);
        Workspace::setShared(nullptr);
    }
    // The destructor clears the shared services, so a copy going out of scope would take them away
    // from the original.
    LentFocusEditor(const LentFocusEditor &) = delete;
    LentFocusEditor &operator=(const LentFocusEditor &) = delete;
    // Ends the lend and puts the editor and its field in front in one go, without returning to the
    // event loop in between; a waiting read that polls the flag cannot see the flag cleared while
    // the focus is still missing.
    void giveFocusBack()
    {
        lent = false;
        ws->setFrontmost(editor);
        ax->focus(QStringLiteral("field"));
    }
};

// The Ask Anything recording started while a clipboard write of ours held the keyboard
// focus, so its selection read waited for the focus to come back; it comes back while
// the instruction is being cleaned up. The question goes out with the user's selection
// and the application they were in, not with our own window's nothing; so does the
// rewriting captured at the start, which had no application to name then.
TEST(DictationSession, AnAskWaitsForASelectionReadThatWaitedForTheFocus)
{
    // Both ways of rewriting are run, because they go through different ports: the live one
    // through preprocessAskAnything and processAskAnything, the captured one through
    // processCaptured and processAskCaptured.
    for (const bool captured : {false, true}) {
        SCOPED_TRACE(captured ? "rewriting captured at the start" : "live rewriting");
        // Declared ahead of the harness whose ports refer to it, and so destroyed after it.
        LentFocusEditor desktop;
        std::optional<AskAnythingRequest> asked;
        std::optional<QString> rewritingApp;
        Harness h([&](DictationSessionDependencies &d) {
            // The focus comes back inside this port, at a point where the recognition is over and
            // the question has not yet been sent. The session must then wait for the pending read
            // before it builds the request.
            d.preprocessAskAnything = [&](const QString &text, double) -> QCoro::Task<QString> {
                desktop.giveFocusBack();
                co_return QString(text);
            };
            d.processCaptured = [&](const QString &text, DictationMode, const auto &, double,
                                    const CapturedDictationPostProcessing &) -> QCoro::Task<QString> {
                desktop.giveFocusBack();
                co_return QString(text);
            };
            d.processAskAnything = [&](const AskAnythingRequest &r, double) -> QCoro::Task<QString> {
                asked = r;
                co_return QStringLiteral("答案");
            };
            d.processAskCaptured = [&](const AskAnythingRequest &r, double,
                                       const CapturedDictationPostProcessing &c) -> QCoro::Task<QString> {
                asked = r;
                rewritingApp = c.context.appName;
                co_return QStringLiteral("答案");
            };
        });
        DictationRequest req = h.request(DictationMode::askAnything);
        // The lend is still on, so the read cannot be made now and the result has to carry a
        // pending one; the assertion below makes sure the test is really about waiting.
        const DictationCapturedAskContext atStart = AXSelectionReader::captureAtRecordingStart(
            [] { return AXSelectionReader::capturePotentialAskContext(); }, [&] { return desktop.lent; }, 5000);
        ASSERT_TRUE(atStart.pending);
        // Bound to the request's own event id. The selection and application are handed over as
        // they were at the start, together with the pending read that will replace them.
        req.askContext = DictationRequestAskContext{req.artifact.sourceEventID, atStart.selectedText, atStart.appName,
                                                    atStart.pending};
        if (captured) {
            auto rewriting = std::make_shared<CapturedDictationPostProcessing>();
            // Copies the application as known at the start, while the focus was lent. If the later
            // check finds "Editor", the name must have been filled in from the finished read.
            rewriting->context.appName = atStart.appName;
            req.postProcessingCapture = rewriting;
        }
        const auto res = h.run(req);

        ASSERT_TRUE(res.isCompleted());
        ASSERT_TRUE(asked);
        EXPECT_EQ(asked->selectedText, QStringLiteral("这段"));
        EXPECT_EQ(asked->appName, QStringLiteral("Editor"));
        if (captured) {
            EXPECT_EQ(rewritingApp, QStringLiteral("Editor"));
        }
    }
}

// A dictate or translate recording started while a clipboard write of ours held the
// keyboard focus, so the rewriting captured at its start had no application to name.
// Through the round coordinator and its executor, the session names the application
// the start's read finds once the focus is back (here while the words are recognised).
TEST(DictationSession, ARoundStartedDuringALendNamesTheUsersApplicationInItsRewriting)
{
    // Confirms each round at once with the recording's own path and a new id, so the coordinator
    // is not held up by storage.
    struct Durable : DictationRoundDurability {
        QCoro::Task<std::optional<DictationRoundDurabilityReceipt>> confirmDurable(DictationRound round) override
        {
            co_return DictationRoundDurabilityReceipt{round.artifact.url, QUuid::createUuid()};
        }
    };
    for (const DictationMode mode : {DictationMode::dictate, DictationMode::translate}) {
        SCOPED_TRACE(mode == DictationMode::dictate ? "dictate" : "translate");
        LentFocusEditor desktop;
        // Two levels: the outer one tells whether the rewriting port ran at all, the inner one
        // holds the application it was given, which may itself be empty.
        std::optional<std::optional<QString>> rewritingApp;
        Harness h([&](DictationSessionDependencies &d) {
            d.transcribe = [&](const QString &, const QString &, auto) -> QCoro::Task<QString> {
                // Gives the focus back before the transcript is returned, so the pending read can
                // finish before the rewriting is due.
                desktop.giveFocusBack();
                co_return QStringLiteral("你好世界");
            };
            d.processCaptured = [&](const QString &text, DictationMode, const auto &, double,
                                    const CapturedDictationPostProcessing &c) -> QCoro::Task<QString> {
                rewritingApp = c.context.appName;
                co_return QString(text);
            };
        });
        // The harness switches on post-processing for dictate; the translate pass of the loop is
        // to reach the rewriting port too.
        h.settings.translatePostProcessing = true;

        DictationCaptureIntent intent;
        intent.mode = mode;
        intent.askSelection = AXSelectionReader::captureAtRecordingStart(
            [] { return AXSelectionReader::capturePotentialAskContext(); }, [&] { return desktop.lent; }, 5000);
        ASSERT_TRUE(intent.askSelection->pending);
        auto rewriting = std::make_shared<CapturedDictationPostProcessing>();
        rewriting->context.appName = intent.askSelection->appName;
        intent.postProcessing = rewriting;

        // The executor gets a function that looks up the session, not the session itself, so it is
        // fetched when a round is run.
        DictationRoundCoordinator rounds(
            4, std::make_shared<DictationSessionRoundExecutor>([&]() -> DictationSessionRunning * { return h.session.get(); }),
            std::make_shared<Durable>());
        bool finished = false;
        rounds.onRoundFinished = [&](auto, const DictationResult &) { finished = true; };
        const auto token = rounds.reserve(intent);
        ASSERT_TRUE(token);
        RecordingArtifact artifact;
        artifact.url = h.source;
        artifact.sourceEventID = QUuid::createUuid();
        // The commit reports that the round was queued, not that it has run. The end is signalled
        // through onRoundFinished, so the test has to keep the event loop turning until the flag
        // is set.
        const auto committed =
            QCoro::waitFor(rounds.commit(*token, artifact, DictationRequest::Origin::finished(), std::nullopt));
        EXPECT_EQ(committed.kind, DictationRoundCoordinator::CommitOutcome::Kind::queued);
        ASSERT_TRUE(test::waitUntil([&] { return finished; }, 20000));

        // Checked before it is dereferenced: a round that skipped the rewriting would otherwise
        // look like one that named no application.
        ASSERT_TRUE(rewritingApp) << "the round was not rewritten";
        EXPECT_EQ(*rewritingApp, QStringLiteral("Editor"));
    }
}

// Preprocessing is allowed to fail: the run goes on with the raw transcript and completes. The
// error quotes the transcript, so the one log line about it must show the placeholder where the
// user's words stood.
TEST(DictationSession, FailedAskPreprocessingIsLoggedWithoutTheUsersWords)
{
    // Started before the harness so that it catches the whole run.
    test::LiveLogCapture logs;
    Harness h([](DictationSessionDependencies &d) {
        d.preprocessAskAnything = [](const QString &text, double) -> QCoro::Task<QString> {
            throw std::runtime_error(QString(QStringLiteral("bad request: ") + text).toStdString());
            co_return QString();
        };
    });
    DictationRequest req = h.request(DictationMode::askAnything);
    req.askContext = DictationRequestAskContext{QUuid::createUuid(), QStringLiteral("机密选区"), QStringLiteral("Editor")};
    ASSERT_TRUE(h.run(req).isCompleted()) << "the raw transcript is used instead";
    const QStringList lines = logs.matching(QStringLiteral("Ask Anything preprocessing failed"));
    // Exactly one line: a repeat would be noise, and none would hide the failure.
    ASSERT_EQ(lines.size(), 1);
    EXPECT_FALSE(lines[0].contains(h.transcript)) << lines[0].toStdString();
    EXPECT_TRUE(lines[0].contains(QStringLiteral("bad request: [context]"))) << lines[0].toStdString();
}

// The harness's agent port refuses without a reason, so the run has to fail at the agent stage
// with a message of its own, not with an empty one.
TEST(DictationSession, RefusedAgentDispatchWithoutTextNamesTheAgent)
{
    Harness h;
    h.settings.agentModeEnabled = true;
    const auto r = h.run(h.request(DictationMode::askAnything));
    ASSERT_TRUE(r.as<DictationResult::Failed>());
    EXPECT_EQ(r.as<DictationResult::Failed>()->stage, DictationStage::agent);
    EXPECT_TRUE(r.as<DictationResult::Failed>()->error.startsWith(QStringLiteral("Agent 未接受请求")));
}

// Two ends of the continuous policy where no text is confirmed: a headless run leaves the
// clipboard alone and needs attention, while an interactive run without a target leaves the text
// on the clipboard and can stay in the background.
TEST(DictationSession, ContinuousSafeDeliveryTable)
{
    {
        Harness h; // headless: no clipboard write, no delivery, attention
        DictationRequest r = h.request();
        r.deliveryPolicy = DictationRequest::DeliveryPolicy::continuousSafe;
        r.execution = DictationRequest::Execution::headless;
        r.origin = DictationRequest::Origin::headless();
        const auto res = h.run(r);
        ASSERT_TRUE(res.isCompleted());
        EXPECT_EQ(res.as<DictationCompleted>()->delivery, DictationDeliveryOutcome::unconfirmedDelivery);
        EXPECT_EQ(res.as<DictationCompleted>()->recoveryDisposition, RecoveryDisposition::attention);
        EXPECT_TRUE(h.calls.contains(QStringLiteral("saveUndelivered")));
        EXPECT_FALSE(h.calls.contains(QStringLiteral("copy")));
        // No acknowledgement, since the saved text is the one thing left to recover from.
        EXPECT_FALSE(h.calls.contains(QStringLiteral("ack")));
    }
    {
        Harness h; // no target: text copied, target missing, but on the clipboard -> background
        DictationRequest r = h.request();
        r.deliveryPolicy = DictationRequest::DeliveryPolicy::continuousSafe;
        const auto res = h.run(r);
        ASSERT_TRUE(res.isCompleted());
        EXPECT_TRUE(h.calls.contains(QStringLiteral("copy")));
        EXPECT_EQ(res.as<DictationCompleted>()->delivery, DictationDeliveryOutcome::unconfirmedDelivery);
        EXPECT_EQ(res.as<DictationCompleted>()->recoveryDisposition, RecoveryDisposition::background);
        // The text was saved before the outcome was known, so its disposition is brought up to
        // date afterwards instead of being saved anew.
        EXPECT_TRUE(h.calls.contains(QStringLiteral("updateUndelivered")));
        EXPECT_FALSE(h.calls.contains(QStringLiteral("ack")));
        ASSERT_TRUE(res.as<DictationCompleted>()->recovery.has_value());
        // A failed continuous run with an archive gets a record; this one completed without one.
        EXPECT_FALSE(h.calls.contains(QStringLiteral("createRecord")));
    }
}

// A text confirmed in its target gives up its recovery checkpoint, and its record says
// it was delivered, before any other bookkeeping: a crash in that bookkeeping must not
// offer the delivered text again.
// The record says delivered and the checkpoint goes, in that order, ahead of the rest of
// the bookkeeping: at the delivery's own confirmation when it reads the text back (before
// it says so to anyone), or once it returns when the confirmation came another way.
TEST(DictationSession, AConfirmedTextIsMarkedDeliveredBeforeTheBookkeeping)
{
    for (const bool atTheReadBack : {true, false}) {
        SCOPED_TRACE(atTheReadBack ? "confirmed at the read-back" : "confirmed on return");
        // The delivery port needs the harness's log, but is written before the harness exists; the
        // pointer is set right after construction, before the run starts.
        QStringList *calls = nullptr;
        QStringList whenConfirmed;
        Harness h([&](DictationSessionDependencies &d) {
            d.deliverContinuous = [&](const QString &, std::shared_ptr<PreparedDictationDeliveryTarget>,
                                      DictationClipboardReceipt, std::function<bool()>) -> QCoro::Task<DictationDeliveryReport> {
                if (atTheReadBack) {
                    // Reports the confirmation while the delivery is still running. The log is
                    // copied directly afterwards, so an "ack" in the copy proves that the record
                    // and the checkpoint were dealt with inside this call.
                    DeliveryUnderway::confirmed();
                    whenConfirmed = *calls;
                }
                co_return DictationDeliveryReport{DictationDeliveryOutcome::confirmedDelivery, RecoveryDisposition::background};
            };
        });
        calls = &h.calls;
        h.settings.preserveAudio = true;
        DictationRequest r = h.request();
        r.deliveryPolicy = DictationRequest::DeliveryPolicy::continuousSafe;
        // An empty target is enough: its presence sends the run to deliverContinuous, and the port
        // above does not look into it.
        r.deliveryTarget = std::make_shared<PreparedDictationDeliveryTarget>();
        const auto res = h.run(r);
        ASSERT_TRUE(res.isCompleted());
        EXPECT_EQ(res.as<DictationCompleted>()->delivery, DictationDeliveryOutcome::confirmedDelivery);
        EXPECT_FALSE(res.as<DictationCompleted>()->recovery.has_value());
        const qsizetype delivered = h.calls.indexOf(QStringLiteral("recordDelivered"));
        ASSERT_GE(delivered, 0) << h.calls.join(' ').toStdString();
        // Index plus one demands that the two steps are neighbours: with "recordDelivered" at
        // position 5, "ack" has to be at 6. If "recordDelivered" were missing, the assertion above
        // would already have stopped the test.
        EXPECT_EQ(h.calls.value(delivered + 1), QStringLiteral("ack")) << h.calls.join(' ').toStdString();
        // With the read-back the confirmation arrives twice, once from inside the delivery and
        // once with its report; the steps must still be done a single time.
        EXPECT_EQ(h.calls.count(QStringLiteral("recordDelivered")), 1);
        EXPECT_EQ(h.calls.count(QStringLiteral("ack")), 1);
        if (atTheReadBack) {
            EXPECT_TRUE(whenConfirmed.contains(QStringLiteral("ack"))) << whenConfirmed.join(' ').toStdString();
        }
        for (const char *later : {"recordDisposition", "finalize"}) {
            const qsizetype at = h.calls.indexOf(QLatin1String(later));
            // These steps may be left out altogether, which gives an index of -1. If they are
            // taken, they have to come after the "ack".
            EXPECT_TRUE(at < 0 || at > delivered + 1) << later << ": " << h.calls.join(' ').toStdString();
        }
        EXPECT_FALSE(h.calls.contains(QStringLiteral("updateUndelivered"))) << "a given-up checkpoint is not written again";
    }
}

// A terminal admitted by its window is delivered by its own procedure; what it says
// of the delivery (pasted, not confirmed; or why not) is what the result says, in
// words for the user and as data for the record.
TEST(DictationSession, ATerminalTargetsNoteReachesTheResultAndTheRecord)
{
    // Pairs of the note shown to the user and the result stored as data: one for a paste that was
    // sent but not confirmed, one for a paste that was refused.
    const std::vector<std::pair<QString, TerminalDeliveryResult>> cases{
        {TerminalPasteDecision::pastedNotConfirmedText(), TerminalDeliveryResult::pastedNotConfirmed},
        {TerminalPasteDecision::refusalText(TerminalPasteDecision::Verdict::secretPrompt), TerminalDeliveryResult::refusedSecret}};
    for (const auto &[note, result] : cases) {
        SCOPED_TRACE(note.toStdString());
        int terminalDeliveries = 0;
        Harness h([&](DictationSessionDependencies &d) {
            d.deliverTerminal = [&](const QString &, const PreparedDeliveryAdmission &admission, const DictationClipboardReceipt &,
                                    std::function<bool()>) {
                ++terminalDeliveries;
                EXPECT_TRUE(admission.terminalTarget);
                return DictationDeliveryReport{DictationDeliveryOutcome::unconfirmedDelivery, RecoveryDisposition::background,
                                               note, result};
            };
            // Fails the test when it is called, since the admission below would also permit this
            // path.
            d.deliverCompatibility = [](const QString &, const PreparedDeliveryAdmission &, const DictationClipboardReceipt &,
                                        std::function<bool()>) -> DictationDeliveryReport {
                ADD_FAILURE() << "a terminal target is never pasted into blind";
                return {};
            };
        });
        h.settings.preserveAudio = true;
        DictationRequest r = h.request();
        r.deliveryPolicy = DictationRequest::DeliveryPolicy::continuousSafe;
        auto admission = std::make_shared<PreparedDeliveryAdmission>();
        admission->terminalTarget = std::make_shared<TerminalDeliveryTarget>();
        // Both ways are open on purpose: the admission has a terminal target and is eligible for
        // the compatibility paste, and the terminal has to win.
        admission->compatibilityEligible = true;
        r.deliveryAdmission = admission;
        const auto res = h.run(r);
        ASSERT_TRUE(res.isCompleted());
        EXPECT_EQ(terminalDeliveries, 1);
        const DictationCompleted &done = *res.as<DictationCompleted>();
        EXPECT_EQ(done.delivery, DictationDeliveryOutcome::unconfirmedDelivery);
        EXPECT_EQ(done.deliveryNote, note);
        EXPECT_EQ(done.terminalResult, result);
        ASSERT_TRUE(done.recovery.has_value());
        // The same note has to serve as the reason of the recovery, so the list of kept recordings
        // and the result say the same.
        EXPECT_EQ(done.recovery->reason, note);
        // The record's mark carries what the terminal did, as data.
        bool marked = false;
        // Looks through the whole list, since a run writes several checkpoints and the mark sits
        // on the Delivered one.
        for (const auto &[id, c] : h.checkpoints)
            if (const auto *d = c.as<DictationCheckpoint::Delivered>())
                marked = marked || d->terminalResult == std::optional(result);
        EXPECT_TRUE(marked);
    }
}

// The legacy delivery returns an outcome without a disposition, so the disposition is derived from
// it. An unconfirmed text asks for attention and keeps a recovery; a confirmed one, or one that is
// available on the clipboard, stays in the background and keeps none.
TEST(DictationSession, LegacyDerivedDisposition)
{
    for (auto outcome : {DictationDeliveryOutcome::confirmedDelivery, DictationDeliveryOutcome::unconfirmedDelivery,
                         DictationDeliveryOutcome::clipboardAvailable}) {
        Harness h;
        h.outcome = outcome;
        const auto res = h.run(h.request());
        ASSERT_TRUE(res.isCompleted());
        const auto expected = outcome == DictationDeliveryOutcome::unconfirmedDelivery ? RecoveryDisposition::attention
                                                                                       : RecoveryDisposition::background;
        EXPECT_EQ(res.as<DictationCompleted>()->recoveryDisposition, expected);
        EXPECT_EQ(res.as<DictationCompleted>()->recovery.has_value(), expected == RecoveryDisposition::attention);
    }
}

// Text recognised in the background during the recording is used, and only the rest of the audio
// is recognised, without going through the file again. A snapshot that carries a failure ends the
// run at the recognition stage instead.
TEST(DictationSession, BackgroundSnapshotIsUsedInsteadOfWholeFile)
{
    Harness h;
    DictationBackgroundASRSnapshot s;
    s.chunks = QStringList{QStringLiteral("今天")};
    // One sample more than the 8000 that TailThresholdAndFallbacks treats as too few to recognise,
    // so the tail port has to be called.
    s.remainingPCM = std::vector<float>(8001, 0.1f);
    h.snapshot = s;
    const auto res = h.run(h.request());
    ASSERT_TRUE(h.eventNames().contains(QStringLiteral("transcribed")));
    EXPECT_TRUE(h.calls.contains(QStringLiteral("tail")));
    EXPECT_FALSE(h.calls.contains(QStringLiteral("transcribe")));
    for (const auto &e : h.events) {
        if (auto t = e.as<DictationEvent::Transcribed>()) {
            // The chunk "今天" and the tail " 下雨 " are joined with the tail's spaces removed.
            EXPECT_EQ(t->text, QStringLiteral("今天下雨"));
        }
    }

    Harness f;
    DictationBackgroundASRSnapshot failed;
    // The snapshot has a chunk as well as a failure message; the message must win over the text
    // that was already recognised.
    failed.chunks = QStringList{QStringLiteral("x")};
    failed.failureMessage = QStringLiteral("后台识别失败");
    f.snapshot = failed;
    const auto r = f.run(f.request());
    ASSERT_TRUE(r.as<DictationResult::Failed>());
    EXPECT_EQ(r.as<DictationResult::Failed>()->stage, DictationStage::asr);
}

// Runs the transcriber on its own, without a session, and checks when the background text is good
// enough and when the whole file is recognised after all.
TEST(BackgroundTranscriber, TailThresholdAndFallbacks)
{
    Harness h;
    DictationSessionDependencies deps;
    QStringList calls;
    // Empty at first, so the tail port answers with nothing until the test sets a text; it is read
    // anew at each call.
    std::optional<QString> tailText;
    deps.transcribeTail = [&](const std::vector<float> &, const auto &, const auto &, const QString &) -> QCoro::Task<std::optional<QString>> {
        calls << QStringLiteral("tail");
        co_return std::optional<QString>(tailText);
    };
    deps.transcribe = [&](const QString &, const QString &, auto) -> QCoro::Task<QString> {
        calls << QStringLiteral("file");
        co_return QStringLiteral(" whole ");
    };
    // Both recognisers share one answer, so the expectations do not depend on which of them the
    // length and the model select.
    deps.transcribeLong = deps.transcribe;
    // The check for cancellation does nothing here, so a run goes through to its end.
    DictationBackgroundASRTranscriber t(deps, [](DictationRunMachine::CancellationPoint) {});
    // Clears the log, builds a snapshot and waits for the text. A tail of 0 leaves the remaining
    // audio as a new snapshot has it.
    auto run = [&](QStringList chunks, size_t tail) {
        calls.clear();
        DictationBackgroundASRSnapshot s;
        s.chunks = chunks;
        if (tail)
            s.remainingPCM = std::vector<float>(tail, 0.f);
        return QCoro::waitFor(t.transcribeBackgroundOrFallback(s, QStringLiteral("/a.wav"), QStringLiteral("m"), 3, {}, {}));
    };
    // With no tail the chunks alone are the result, joined directly and with the outer spaces
    // removed.
    EXPECT_EQ(run({QStringLiteral(" 你好"), QStringLiteral("世界 ")}, 0), QStringLiteral("你好世界"));
    // At 8000 samples the tail is too short to be recognised by itself, yet too long to be
    // dropped, so the whole file is read again. The log shows that the tail port was not tried
    // first.
    EXPECT_EQ(run({QStringLiteral("a")}, 8000), QStringLiteral(" whole "));
    EXPECT_EQ(calls, QStringList{QStringLiteral("file")});
    tailText = QStringLiteral("  ");
    // One sample more and the tail port is asked, but its blank answer counts as no answer, and
    // the file is used.
    EXPECT_EQ(run({QStringLiteral("a")}, 8001), QStringLiteral(" whole "));
    tailText = QStringLiteral(" b ");
    // "a" and " b " become "ab": a tail is appended without a separator, unlike in
    // mergeLongTranscript, where two separate English words get a space between them.
    EXPECT_EQ(run({QStringLiteral("a")}, 8001), QStringLiteral("ab"));
    // Blank chunks are no result either, even when no audio is left over.
    EXPECT_EQ(run({QStringLiteral("  ")}, 0), QStringLiteral(" whole "));
}

// Goes down the order of preference step by step by changing one thing at a time: the archive,
// then a preserved copy, then the source itself, and nothing at all when the source does not
// exist.
TEST(RecoveryPlanner, PrefersArchiveThenCopyThenSource)
{
    const QString dir = test::makeTempDir(QStringLiteral("planner"));
    DictationSessionDependencies deps;
    int preserveCalls = 0;
    std::optional<QString> copy;
    // Counts its calls, so the test can show that no copy is made while an archive exists. The
    // answer is read from the variable by reference and can change between the steps.
    deps.preserveRecovery = [&](const QString &, DictationMode, const QUuid &) { ++preserveCalls; return copy; };
    DictationRecoveryPlanner planner(deps);
    DictationRequest req;
    req.artifact.url = dir + QStringLiteral("/src.wav");
    req.artifact.sourceEventID = QUuid::createUuid();
    ArchivedAudio archived;
    archived.url = dictationSessionWriteFile(dir + QStringLiteral("/archived.wav"));

    auto r = planner.makeRecovery(&archived, std::nullopt, req, RecoveryDisposition::attention);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->url, archived.url);
    EXPECT_EQ(preserveCalls, 0);
    EXPECT_FALSE(planner.makeRecovery(nullptr, std::nullopt, req, std::nullopt)); // source missing
    // Creates the source, which until now was just a path; the same request that had no recovery a
    // moment ago has one from here on.
    dictationSessionWriteFile(req.artifact.url);
    r = planner.makeRecovery(nullptr, std::nullopt, req, std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->url, req.artifact.url); // copy failed: the source itself
    copy = dictationSessionWriteFile(dir + QStringLiteral("/Recovery/copy.wav"));
    EXPECT_EQ(planner.makeRecovery(nullptr, std::nullopt, req, std::nullopt)->url, *copy);
}

// A recording may have a file beside it that says how it was processed. A retry of the whole
// recording passes without that file or when it matches, is refused for another processor, and
// counts as unverifiable when the file belongs to another event, has another schema or cannot be
// parsed.
TEST(RecoveryPlanner, TwoStageSidecarGuardsWholeRecordingRetry)
{
    // Resolves symbolic links in the temporary folder, so the path in the request, the set and the
    // side file is one and the same string.
    const QString dir = QDir(test::makeTempDir(QStringLiteral("sidecar"))).canonicalPath();
    const QString audio = dictationSessionWriteFile(dir + QStringLiteral("/recording.wav"));
    DictationRequest req;
    req.artifact.url = audio;
    req.artifact.sourceEventID = QUuid::createUuid();
    req.origin = DictationRequest::Origin::retry(std::nullopt);
    // The id without braces is the form the side file uses below; a braced one would not be the
    // same text.
    const QString id = req.artifact.sourceEventID.toString(QUuid::WithoutBraces);
    auto sidecar = [&](const QString &json) { dictationSessionWriteFile(audio + QStringLiteral(".two-stage.json"), json.toUtf8()); };
    // Reduces the outcome to a word. The refusals are both a StageError, so they are told apart by
    // comparing the message with the processor's.
    auto verdict = [&]() -> QString {
        try {
            DictationRecoveryPlanner::validateWholeRecordingRetry(req, QSet<QString>{audio});
            return QStringLiteral("pass");
        } catch (const StageError &e) {
            return e.message() == DictationRecoveryPlanner::processorMessage() ? QStringLiteral("processor")
                                                                                : QStringLiteral("unverifiable");
        }
    };
    EXPECT_EQ(verdict(), QStringLiteral("pass")); // no sidecar
    // Filled by the form of arg that replaces the three markers in one pass, so a percent sign in
    // the path is not taken for a marker.
    const QString good = QStringLiteral("{\"schema\":1,\"sourceEventID\":\"%1\",\"archiveURL\":\"file://%2\",\"processorChoice\":\"%3\"}");
    sidecar(good.arg(id, audio, QStringLiteral("localQwen")));
    EXPECT_EQ(verdict(), QStringLiteral("pass"));
    sidecar(good.arg(id, audio, QStringLiteral("configuredText")));
    EXPECT_EQ(verdict(), QStringLiteral("processor"));
    // Correct in all but the event id, so the refusal can come from nothing else.
    sidecar(good.arg(QUuid::createUuid().toString(QUuid::WithoutBraces), audio, QStringLiteral("localQwen")));
    EXPECT_EQ(verdict(), QStringLiteral("unverifiable"));
    sidecar(QStringLiteral("{\"schema\":2}"));
    EXPECT_EQ(verdict(), QStringLiteral("unverifiable"));
    sidecar(QStringLiteral("not json"));
    EXPECT_EQ(verdict(), QStringLiteral("unverifiable"));
    // The unparsable side file from the step before is still there, yet the check passes: it is a
    // guard for retries, not for a recording that has just been finished.
    req.origin = DictationRequest::Origin::finished();
    EXPECT_EQ(verdict(), QStringLiteral("pass"));
}

// Joins two pieces of a transcript that may repeat some text at the seam. The repeated part is
// kept once, and whether a space goes between the pieces depends on the characters that meet
// there.
TEST(LongTranscriptMerge, OverlapTable)
{
    // "hello world" and "world again" share "world", and "abc" and "cde" share a single letter,
    // each kept once. Without an overlap, two Latin words get a space, while a seam with a Chinese
    // character on either side does not. In the last row the line break behind the shared word
    // becomes a space, but the one before it stays.
    struct Case { const char *a, *b, *expected; } cases[] = {
        {"", "  你好 ", "你好"},
        {"你好", "   ", "你好"},
        {"hello world", "world again", "hello world again"},
        {"hello", "there", "hello there"},
        {"你好", "世界", "你好世界"},
        {"hello", "世界", "hello世界"},
        {"abc", "cde", "abcde"},
        {"line one\nshared", "shared\nnext", "line one\nshared next"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(mergeLongTranscript(QString::fromUtf8(c.a), QString::fromUtf8(c.b), 40), QString::fromUtf8(c.expected))
            << c.a << " + " << c.b;
}

// Checks two helpers that make messages for the user: one that looks at the file when the text is
// asked for, and one that hides the user's own words.
TEST(DictationSessionText, ErrorTextsAndMasking)
{
    const QString path = test::makeTempDir(QStringLiteral("err")) + QStringLiteral("/x.wav");
    // Made before the file exists. The same object gives one advice while the file is there and
    // another once it is removed, so the description is worked out at each call and not stored.
    auto e = DictationSessionError::sourceUnavailable(path);
    dictationSessionWriteFile(path);
    EXPECT_TRUE(e.localizedDescription().endsWith(QStringLiteral("请检查文件权限后重新录音或重试")));
    QFile::remove(path);
    EXPECT_TRUE(e.localizedDescription().endsWith(QStringLiteral("文件不存在，请检查文件权限并恢复文件后重试")));

    AskAnythingRequest ask{QStringLiteral("翻译这段"), QStringLiteral("secret text"), std::nullopt};
    // The instruction becomes one placeholder and the tagged selection two adjoining ones, so
    // neither the user's words nor the tags around them are left.
    EXPECT_EQ(DictationSession::safeAskErrorMessage(QStringLiteral("bad: 翻译这段 <selected_text>secret text</selected_text>"), &ask),
              QStringLiteral("bad: [context] [context][context]"));
    // Without a request there is nothing to mask, and a null pointer has to be accepted.
    EXPECT_EQ(DictationSession::safeAskErrorMessage(QStringLiteral("m"), nullptr), QStringLiteral("m"));
}

namespace {
// The application's delivery bindings, over whatever fakes stand in for the desktop.
DictationSessionDependencies composedDelivery()
{
    DictationSessionDependencies real;
    DictationDeliveryBindings::Config config;
    // A function, so the pasteboard is looked up at the time of use and the fake one that is
    // installed then is found.
    config.pasteboard = []() -> Pasteboard & { return Pasteboard::general(); };
    DictationDeliveryBindings::bind(real, config);
    return real;
}

// The fake desktop the composed delivery runs over: the shared services for one test,
// taken away at its end (after everything declared later, the run's targets among them).
struct FakeDesktop {
    std::shared_ptr<FakeAccessibility> ax = std::make_shared<FakeAccessibility>();
    std::shared_ptr<FakeWorkspace> ws = std::make_shared<FakeWorkspace>();
    std::shared_ptr<FakeSyntheticKeyboard> keyboard = std::make_shared<FakeSyntheticKeyboard>();
    FakeDesktop()
    {
        Accessibility::setShared(ax);
        Workspace::setShared(ws);
        // Not kept as a member like the others; the tests reach it through Pasteboard::general().
        Pasteboard::setGeneral(std::make_shared<FakePasteboard>());
        SyntheticKeyboard::setShared(keyboard);
    }
    ~FakeDesktop()
    {
        Accessibility::setShared(nullptr);
        Workspace::setShared(nullptr);
        Pasteboard::setGeneral(nullptr);
        SyntheticKeyboard::setShared(nullptr);
    }
    // A copy would clear the shared services when it is destroyed, while the original is still in
    // use.
    FakeDesktop(const FakeDesktop &) = delete;
    FakeDesktop &operator=(const FakeDesktop &) = delete;
};

// A hold-to-talk round's request with its field captured now, as the start captures it.
DictationRequest roundCapturedNow(Harness &h)
{
    DictationRequest r = h.request();
    r.deliveryPolicy = DictationRequest::DeliveryPolicy::continuousSafe;
    // Reads what has the focus at this moment, so the field, its focus and the application in
    // front must be set up in the fakes before this is called.
    r.deliveryTarget = PreparedDictationDeliveryTarget::captureAdmission().target;
    return r;
}
} // namespace

// The real continuous delivery over fake desktop services: the paste lands, and
// the run is cancelled during the confirmation waits. The round must stop as
// unconfirmed and keep its undelivered-text checkpoint, never count as confirmed.
TEST(DictationSession, CancelDuringTheConfirmationWaitsKeepsTheUndeliveredText)
{
    FakeDesktop desktop;
    const auto &ax = desktop.ax;
    const auto &ws = desktop.ws;
    const auto &keyboard = desktop.keyboard;
    // The caret stands behind "ab", so pasted text is added at the end.
    ax->addTextField(QStringLiteral("field"), 42, QStringLiteral("win"), QStringLiteral("ab"), {2, 0});
    ax->focus(QStringLiteral("field"));
    ws->setFrontmost(FakeWorkspace::makeApp(42, QStringLiteral("org.example.Editor")));

    test::LiveLogCapture logs;
    Harness h([](DictationSessionDependencies &d) {
        const DictationSessionDependencies real = composedDelivery();
        // The clipboard write and the delivery are the real ones; the rest stays with the harness,
        // so "ack" and the other bookkeeping still show up in calls.
        d.copyLatestText = real.copyLatestText;
        d.deliverContinuous = real.deliverContinuous;
    });
    // Set after the harness is built, because it has to reach its session. It runs when the keys
    // are posted, and the two timers then put the cancel first and the visible paste after it.
    keyboard->onPost = [&](SyntheticKeyboard::Chord) {
        // The user cancels while the paste's confirmation is pending; the paste
        // shows in the field just after (the wait ends on that change).
        QTimer::singleShot(0, [&] { h.session->cancel(); });
        QTimer::singleShot(10, [&] {
            // The processed text has 6 characters, so the caret moves from 2 to 8, as after a real
            // paste.
            ax->setText(QStringLiteral("field"), QStringLiteral("ab") + h.processed, {2 + h.processed.size(), 0});
        });
    };
    DictationRequest r = roundCapturedNow(h);
    ASSERT_TRUE(r.deliveryTarget);
    const auto res = h.run(r);

    // The keys did go out: the run completes because the text may have arrived, but it cannot
    // claim that it did.
    ASSERT_EQ(keyboard->posted.size(), 1u);
    ASSERT_TRUE(res.isCompleted());
    EXPECT_EQ(res.as<DictationCompleted>()->delivery, DictationDeliveryOutcome::unconfirmedDelivery);
    EXPECT_EQ(res.as<DictationCompleted>()->recoveryDisposition, RecoveryDisposition::background);
    EXPECT_TRUE(res.as<DictationCompleted>()->recovery.has_value());
    EXPECT_FALSE(h.calls.contains(QStringLiteral("ack"))) << "the undelivered-text checkpoint must stay";
    EXPECT_EQ(logs.matching(QStringLiteral("reason=cancelledDuringConfirm stage=confirm")).size(), 1);
    // The log must not claim a confirmation either, although the field shows the text in the end.
    EXPECT_TRUE(logs.matching(QStringLiteral("reason=confirmed")).isEmpty());

    // Lets go of the target while the fake services are still installed.
    r.deliveryTarget.reset();
}

// A watch for the user's corrections armed by an earlier delivery (a single run's or
// a retry's) would take a continuous round's own paste into that field for an edit of
// the user's: the round ends it before it pastes, through the composed bindings.
TEST(DictationSession, AContinuousRoundEndsAnEarlierLearningWatchBeforeItPastes)
{
    struct WatchingLearner final : VocabularyDeliveryLearner {
        std::function<size_t()> postedKeys;
        // Notes how many key events had been posted at each call, which gives both the number of
        // calls and their place relative to the paste.
        std::vector<size_t> endedWithKeysPosted;
        quint64 epoch = 1;
        QCoro::Task<std::optional<Handle>> recordDelivery(QString, std::optional<QString>, DictationMode, QUuid,
                                                          AXDeliverySnapshot) override
        {
            co_return std::nullopt;
        }
        QCoro::Task<void> cancelActiveDeliveryForNewDelivery() override
        {
            endedWithKeysPosted.push_back(postedKeys());
            // The epoch moves on with each cancel, so the number differs before and after.
            ++epoch;
            co_return;
        }
        quint64 deliveryEpoch() const override { return epoch; }
    };
    FakeDesktop desktop;
    const auto &ax = desktop.ax;
    const auto &ws = desktop.ws;
    const auto &keyboard = desktop.keyboard;
    auto learner = std::make_shared<WatchingLearner>();
    // Holds its own share of the keyboard, so the learner stays usable whatever is destroyed
    // first.
    learner->postedKeys = [keyboard] { return keyboard->posted.size(); };
    VocabularyDeliveryLearner::setShared(learner);
    ax->addTextField(QStringLiteral("field"), 42, QStringLiteral("win"), QStringLiteral("ab"), {2, 0});
    ax->focus(QStringLiteral("field"));
    ws->setFrontmost(FakeWorkspace::makeApp(42, QStringLiteral("org.example.Editor")));

    Harness h([](DictationSessionDependencies &d) {
        const DictationSessionDependencies real = composedDelivery();
        d.copyLatestText = real.copyLatestText;
        d.deliverContinuous = real.deliverContinuous;
        // The port under test: without the real binding the session would not reach the shared
        // learner.
        d.endLearningWatch = real.endLearningWatch;
    });
    keyboard->onPost = [&](SyntheticKeyboard::Chord) {
        QTimer::singleShot(0, [&] {
            ax->setText(QStringLiteral("field"), QStringLiteral("ab") + h.processed, {2 + h.processed.size(), 0});
            // The notification follows the change of text, so whoever wakes up on it finds the new
            // content.
            ax->post(QStringLiteral("field"), AXNotification::valueChanged);
        });
    };
    DictationRequest r = roundCapturedNow(h);
    ASSERT_TRUE(r.deliveryTarget);
    const auto res = h.run(r);

    ASSERT_TRUE(res.isCompleted());
    EXPECT_EQ(res.as<DictationCompleted>()->delivery, DictationDeliveryOutcome::confirmedDelivery);
    ASSERT_EQ(keyboard->posted.size(), 1u);
    // A single entry of 0 means one call with no key posted yet; {1} would mean that the watch was
    // ended after the paste, and two entries that it was ended twice.
    EXPECT_EQ(learner->endedWithKeysPosted, std::vector<size_t>{0}) << "ended once, before the paste's keys";

    r.deliveryTarget.reset();
    // This service is not part of FakeDesktop, so the test has to take it away itself.
    VocabularyDeliveryLearner::setShared(nullptr);
}

// The recording started while a clipboard write of ours held the keyboard focus, so
// its capture waited for the focus to come back; the text is ready before that
// capture has run. The delivery waits for it and goes where it found the user: a
// text field takes the paste, a password field gets none and the round says so.
TEST(DictationSession, TheDeliveryWaitsForACaptureThatWaitedForTheFocus)
{
    for (const bool password : {false, true}) {
        SCOPED_TRACE(password ? "password field" : "text field");
        FakeDesktop desktop;
        const auto &ax = desktop.ax;
        const auto &ws = desktop.ws;
        const auto &keyboard = desktop.keyboard;
        ax->addTextField(QStringLiteral("field"), 42, QStringLiteral("win"), QStringLiteral("ab"), {2, 0});
        ax->addTextField(QStringLiteral("pin"), 42, QStringLiteral("win"), QString(), {0, 0});
        // Marks the field as one for passwords, which is what the delivery has to recognise.
        ax->setAttribute(QStringLiteral("pin"), QStringLiteral("AXSubrole"),
                         AXAttributeResult::ok(AXAttributeValue::ofText(QStringLiteral("AXSecureTextField"))));
        const QString field = password ? QStringLiteral("pin") : QStringLiteral("field");

        // Read by the capture through a reference, and cleared from inside the process port.
        bool lent = true;
        Harness h([&](DictationSessionDependencies &d) {
            const DictationSessionDependencies real = composedDelivery();
            d.copyLatestText = real.copyLatestText;
            d.deliverContinuous = real.deliverContinuous;
            // Here the compatibility path is the real one too, so a password field must be refused
            // with that way open as well.
            d.deliverCompatibility = real.deliverCompatibility;
            d.admissionAllowsCompatibility = real.admissionAllowsCompatibility;
            d.confirmCompatibility = real.confirmCompatibility;
            d.process = [&](const QString &, DictationMode, const auto &, double) -> QCoro::Task<QString> {
                // The focus comes back as the text is ready: the capture runs on a later turn.
                lent = false;
                // Application first, then field, both before the coroutine returns: a capture on a
                // later turn sees the finished state.
                ws->setFrontmost(FakeWorkspace::makeApp(42, QStringLiteral("org.example.Editor")));
                ax->focus(field);
                co_return h.processed;
            };
        });
        keyboard->onPost = [&](SyntheticKeyboard::Chord) {
            // The field shows the paste just after the keys.
            QTimer::singleShot(0, [&] {
                // Shows what is on the pasteboard, not the expected string, so a wrong clipboard
                // text would end up in the field.
                const QString pasted = Pasteboard::general().string().value_or(QString());
                ax->setText(field, QStringLiteral("ab") + pasted, {2 + pasted.size(), 0});
                ax->post(field, AXNotification::valueChanged);
            });
        };
        DictationRequest r = h.request();
        r.deliveryPolicy = DictationRequest::DeliveryPolicy::continuousSafe;
        // Taken while the lend is on and nothing has the focus, so the admission can hold no
        // field, just the promise of a later capture.
        const auto admission = PreparedDictationDeliveryTarget::captureAdmission([&] { return lent; }, 5000);
        ASSERT_TRUE(admission.pendingCapture);
        r.deliveryAdmission = std::make_shared<const PreparedDeliveryAdmission>(admission);
        const auto res = h.run(r);

        ASSERT_TRUE(res.isCompleted());
        const auto *done = res.as<DictationCompleted>();
        if (password) {
            EXPECT_TRUE(keyboard->posted.empty());
            // The result itself has to say that the field was secure, since no keys were sent that
            // could tell it.
            EXPECT_TRUE(done->secureField);
            EXPECT_EQ(ax->valueOf(QStringLiteral("pin")), QString());
        } else {
            EXPECT_EQ(keyboard->posted.size(), 1u);
            EXPECT_EQ(done->delivery, DictationDeliveryOutcome::confirmedDelivery);
            EXPECT_FALSE(done->secureField);
        }

        // Drops the admission before the fake desktop of this pass is taken down.
        r = {};
    }
}

// The next round is started while this round's clipboard write holds the keyboard
// focus. Its capture waits for the focus, and then for this round's delivery to end:
// the field's late reports of the lend (a slow desktop's) and this round's paste
// change nothing under it, and the next text goes into the field after this one.
// This round never waits for that capture: here its paste shows only once the
// capture has run, and it still ends, unconfirmed, on its own.
TEST(DictationSession, ARoundStartedWhileTheLastIsDeliveredPastesAfterItIntoTheSameField)
{
    FakeDesktop desktop;
    const auto &ax = desktop.ax;
    const auto &ws = desktop.ws;
    const auto &keyboard = desktop.keyboard;
    const QString field = QStringLiteral("field");
    ax->addTextField(field, 42, QStringLiteral("win"), QStringLiteral("ab"), {2, 0});
    ax->focus(field);
    ws->setFrontmost(FakeWorkspace::makeApp(42, QStringLiteral("org.example.Editor")));

    bool lent = false;
    std::shared_ptr<const PreparedDeliveryAdmission> next;
    Harness h([&](DictationSessionDependencies &d) {
        const DictationSessionDependencies real = composedDelivery();
        // Wraps the real clipboard write to play the lend. On the first call next is still empty,
        // so the lend and the second round's capture happen inside it; on the second round's write
        // next is set and the call goes straight through.
        d.copyLatestText = [&, copy = real.copyLatestText](const QString &text) {
            if (next)
                return copy(text);
            // The order matters: the flag must be up before the capture is asked for, or the
            // capture would run at once and nothing would be pending.
            lent = true;
            next = std::make_shared<const PreparedDeliveryAdmission>(
                PreparedDictationDeliveryTarget::captureAdmission([&] { return lent; }, 5000));
            const auto receipt = copy(text);
            lent = false; // the compositor gives the focus back as the write ends
            return receipt;
        };
        d.deliverContinuous = real.deliverContinuous;
    });
    // Appends the clipboard to what the field already holds, so a second paste ends up behind the
    // first.
    const auto showPaste = [&] {
        const QString now = ax->valueOf(field);
        const QString shown = now + Pasteboard::general().string().value_or(QString());
        ax->setText(field, shown, {int(shown.size()), 0});
        ax->post(field, AXNotification::valueChanged);
    };
    QTimer afterCapture;
    afterCapture.setInterval(5);
    QObject::connect(&afterCapture, &QTimer::timeout, [&] {
        // Polls every 5 ms and holds the first paste back until the next round's capture has
        // settled. If the first round waited for that capture to end, and the capture for the
        // round, this would lock up.
        if (!next->pendingCapture->isSettled())
            return;
        afterCapture.stop();
        ax->post(field, AXNotification::focusedWindowChanged); // the window's report of the lend, late
        showPaste();
    });
    keyboard->onPost = [&](SyntheticKeyboard::Chord) {
        // The first keys start the held-back paste; later ones show theirs on the next turn of the
        // event loop, so the second round can confirm.
        if (keyboard->posted.size() == 1)
            afterCapture.start();
        else
            QTimer::singleShot(0, showPaste);
    };

    DictationRequest r = roundCapturedNow(h);
    ASSERT_TRUE(r.deliveryTarget);
    const auto first = h.run(r);
    ASSERT_TRUE(first.isCompleted());
    // Makes sure the second round's capture was really made during the first one's clipboard
    // write.
    ASSERT_TRUE(next && next->pendingCapture);
    ASSERT_EQ(keyboard->posted.size(), 1u);
    // The user is still speaking the next round while all that happens.
    ASSERT_TRUE(test::waitUntil([&] { return next->pendingCapture->isSettled() && !afterCapture.isActive(); }));

    DictationRequest r2 = h.request();
    r2.deliveryPolicy = DictationRequest::DeliveryPolicy::continuousSafe;
    // Uses the admission captured back then, not a new one, so the paste depends on that capture
    // having survived the first delivery.
    r2.deliveryAdmission = next;
    dictationSessionWriteFile(h.source); // a run takes its recording away
    const auto second = h.run(r2);
    ASSERT_TRUE(second.isCompleted());
    EXPECT_EQ(keyboard->posted.size(), 2u) << "the next round's text went to the clipboard only";
    EXPECT_EQ(second.as<DictationCompleted>()->delivery, DictationDeliveryOutcome::confirmedDelivery);
    // Both texts stand in order behind the "ab" that was there: the second paste neither replaced
    // the first nor went ahead of it.
    EXPECT_EQ(ax->valueOf(field), QStringLiteral("ab") + h.processed + h.processed);

    // The requests and the admission are released while the fake services are still installed.
    r = {};
    r2 = {};
    next.reset();
}

// The captured field is read once the recognizer reports that it is at work (its
// reports come from its own thread): once per run, on the main thread, while the
// recognition still runs. A run without a captured field asks nothing.
TEST(DictationSession, TheCapturedFieldIsReadWhileTheRecognizerWorks)
{
    auto ax = std::make_shared<FakeAccessibility>();
    auto ws = std::make_shared<FakeWorkspace>();
    Accessibility::setShared(ax);
    Workspace::setShared(ws);
    ax->addTextField(QStringLiteral("field"), 42, QStringLiteral("win"), QStringLiteral("ab"), {2, 0});
    ax->focus(QStringLiteral("field"));
    ws->setFrontmost(FakeWorkspace::makeApp(42, QStringLiteral("org.example.Editor")));

    int reads = 0;
    bool onMain = false;
    bool recognizing = false;
    bool readWhileRecognizing = false;
    Harness h([&](DictationSessionDependencies &d) {
        d.transcribe = [&](const QString &, const QString &, DictationSessionDependencies::Progress progress) -> QCoro::Task<QString> {
            recognizing = true;
            // Both reports come from another thread, and the main thread is blocked in join until
            // they are made. The read can therefore not take place here on the main thread; it has
            // to be passed over and run during the 50 ms sleep, while recognizing is still true.
            std::thread([progress] {
                progress(QStringLiteral("started"));
                progress(QStringLiteral("halfway"));
            }).join();
            co_await QCoro::sleepFor(50ms);
            recognizing = false;
            co_return QStringLiteral("你好世界");
        };
        d.readDeliveryTargetAhead = [&](const std::shared_ptr<PreparedDictationDeliveryTarget> &target) {
            ++reads;
            // True only if the call is on the main thread and was handed a target.
            onMain = isMainThread() && target;
            readWhileRecognizing = recognizing;
        };
    });
    DictationRequest r = h.request();
    r.deliveryTarget = PreparedDictationDeliveryTarget::captureAdmission().target;
    ASSERT_TRUE(r.deliveryTarget);
    h.run(r);
    // Two progress reports, but one read: a run asks once, on the first sign of work.
    EXPECT_EQ(reads, 1);
    EXPECT_TRUE(onMain);
    EXPECT_TRUE(readWhileRecognizing);

    // Nothing captured: nothing to read ahead (the run must get as far as the recognizer).
    r = h.request();
    dictationSessionWriteFile(h.source); // a run takes its recording away
    ASSERT_TRUE(h.run(r).isCompleted());
    // Still 1 after a complete second run, so the run without a target added no read.
    EXPECT_EQ(reads, 1);

    // A capture that waited for the keyboard focus and has run serves as well.
    bool lent = true;
    auto admission = std::make_shared<const PreparedDeliveryAdmission>(
        PreparedDictationDeliveryTarget::captureAdmission([&] { return lent; }, 5000));
    // The lend has to be over before the wait below, because the capture does not run while the
    // flag is set.
    lent = false;
    // Runs the event loop until the pending capture is done and checks that it found the field, so
    // the next run starts with a target that is ready.
    ASSERT_TRUE(QCoro::waitFor(PendingDeliveryCapture::settled(admission))->target);
    r = h.request();
    r.deliveryAdmission = admission;
    dictationSessionWriteFile(h.source); // a run takes its recording away
    ASSERT_TRUE(h.run(r).isCompleted());
    EXPECT_EQ(reads, 2);

    // No FakeDesktop here, so the two services are cleared by hand.
    Accessibility::setShared(nullptr);
    Workspace::setShared(nullptr);
}
