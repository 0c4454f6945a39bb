// The learner over fake ports: a field whose value the test sets, a sleep that
// passes nominal time quickly, a store of its own. Also the built-in suite.
#include "Services/Vocabulary/VocabularyCaptureSession.h"
#include "Services/Vocabulary/VocabularyLearner.h"
#include "Services/Vocabulary/VocabularyLearningSelfCheck.h"
#include "Services/Vocabulary/VocabularySourceIdentity.h"
#include "Services/Vocabulary/VocabularyStore.h"
#include "Services/Vocabulary/VocabularySystemLog.h"
#include "tests/Support/TestSupport.h"

#include <QCoroSignal>
#include <QCoroTimer>
#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <atomic>
#include <gtest/gtest.h>

using namespace brintovale;
using Status = VocabularyEntry::LearningStatus;

namespace {

// Nominal time passes fifty times faster: a 250 ms cycle takes 5 ms.
QCoro::Task<void> quickSleep(std::chrono::milliseconds ms, std::shared_ptr<VocabularyCaptureTask> task)
{
    // A cancellation that came before the connection below would go unnoticed, since the signal is
    // not repeated, and the sleep would then run its full time.
    if (task->isCancelled())
        co_return;
    QTimer timer;
    timer.setSingleShot(true);
    // Cancelling restarts the timer with 0 ms, so the coroutine wakes through the same timeout in
    // both cases. The timer is also the context object, which drops the connection when the
    // coroutine returns.
    QObject::connect(task.get(), &VocabularyCaptureTask::cancelRequested, &timer, [&timer] { timer.start(0); });
    // Integer division would turn anything under 50 ms into 0, so 1 ms is the floor: 250 gives 5,
    // 40 gives 1.
    timer.start(std::max<int>(1, int(ms.count() / 50)));
    co_await qCoro(timer).waitForTimeout();
}

// The ports capture `this` and read the members at each call, so a test steers a running capture
// just by changing `enabled` or `field`. The rig must therefore stay where it was built.
struct Rig {
    std::unique_ptr<VocabularyStore> store = VocabularyStore::selfCheck({});
    bool enabled = true;
    // Empty until before() is called; setField() dereferences it and so needs before() first.
    std::optional<EditCaptureMachine::FieldSnapshot> field;
    // Counts the learner's looks at the field, which lets polled() wait for real progress instead
    // of a guessed time.
    std::atomic<int> fieldReads{0};
    QList<QList<VocabularyToastItem>> toasts;
    QStringList lines;
    // Declared after the state its ports use, so on destruction the rig lets go of the learner
    // before the store, field and lists are gone.
    std::shared_ptr<VocabularyLearner> learner;

    Rig()
    {
        VocabularyLearner::Ports p;
        p.learningEnabled = [this] { return enabled; };
        p.store = [this]() -> VocabularyStore & { return *store; };
        // Yields no snapshot, so what the learner expects to see comes from the snapshot that
        // deliver() hands over.
        p.captureSnapshotWithRetry = []() -> QCoro::Task<std::optional<AXDeliverySnapshot>> { co_return std::nullopt; };
        p.fieldSnapshot = [this] {
            ++fieldReads;
            return field;
        };
        // The same process number that starts the stable id "4242:AXTextField", so the field
        // appears to belong to the frontmost application.
        p.frontmostProcessID = [] { return std::optional<qint32>(4242); };
        p.sleep = quickSleep;
        p.showToast = [this](const QList<VocabularyToastItem> &items) { toasts << items; };
        learner = std::make_shared<VocabularyLearner>(p);
        // The watcher is set for the whole process and holds `this`, which is why the destructor
        // clears it and why two rigs should not be alive together.
        VocabularySystemLog::setWatcherForTesting([this](const QString &, const QString &line) { lines << line; });
    }
    ~Rig() { VocabularySystemLog::setWatcherForTesting({}); }

    // The field before the delivery, with the caret at its end.
    AXDeliverySnapshot before(const QString &value)
    {
        // The polled field and the returned snapshot get the same stable id and element id, so the
        // capture can recognise the field it was armed for.
        field = EditCaptureMachine::FieldSnapshot{QStringLiteral("4242:AXTextField"), elementID, value, false};
        AXDeliverySnapshot s;
        s.stableID = field->stableID;
        s.elementID = elementID;
        s.value = value;
        // A selection of length 0 is a caret. For "Notes: " it stands at 7, so a delivered "Ice
        // Cream" is expected to give "Notes: Ice Cream".
        s.selectedRange = AXTextSelection{value.size(), 0};
        return s;
    }
    // Empty when the delivery is not eligible. Each call without an explicit `event` counts as a
    // new dictation.
    std::optional<VocabularyDeliveryLearner::Handle> deliver(const QString &text, const AXDeliverySnapshot &fieldBefore,
                                                             QUuid event = QUuid::createUuid(),
                                                             DictationMode mode = DictationMode::dictate,
                                                             std::optional<QString> bundle = QStringLiteral("Zenity"))
    {
        // Dereferenced below without a check, so `fieldBefore` must allow an expected text to be
        // worked out, even in the tests that expect a refusal.
        const auto expected = VocabularyDeliveryLearner::expectedSnapshot(text, fieldBefore);
        return QCoro::waitFor(learner->recordDelivery(text, bundle, mode, event, *expected));
    }
    // Changes the text but leaves both ids alone, as an edit in the same field would.
    void setField(const QString &value) { field->value = value; }
    // Two looks of the capture's at the field as it now is.
    bool polled()
    {
        // The count goes up as the value is handed out, before the learner has acted on it, so one
        // more read would prove too little. A second one shows that the capture went on to its
        // next look.
        const int reads = fieldReads;
        return test::waitUntil([&] { return fieldReads >= reads + 2; }, 10000);
    }
    bool waitForEnd()
    {
        return test::waitUntil([&] { return !learner->hasRunningCapture(); }, 20000);
    }
    // Compares whole lines. A line with a varying middle has to be searched for by its start and
    // end instead.
    bool logged(const QString &line) const { return lines.contains(line); }

    // One element for the life of the rig, so successive deliveries go into the same field.
    QUuid elementID = QUuid::createUuid();
};

} // namespace

TEST(VocabularyLearner, IneligibleDeliveriesArmNothing)
{
    Rig rig;
    const auto before = rig.before(QStringLiteral("x "));
    rig.enabled = false;
    EXPECT_FALSE(rig.deliver("Ice Cream", before));
    EXPECT_TRUE(rig.logged("vocablearn.skip reason=disabled"));
    // The epoch moves on for a refused delivery too.
    EXPECT_EQ(rig.learner->deliveryEpoch(), 1);
    rig.enabled = true;
    EXPECT_FALSE(rig.deliver("Ice Cream", before, QUuid::createUuid(), DictationMode::translate));
    // The bundle alone differs from a delivery that would be accepted, which ties the refusal to
    // the application list.
    EXPECT_FALSE(rig.deliver("Ice Cream", before, QUuid::createUuid(), DictationMode::dictate, QStringLiteral("com.microsoft.VSCode")));
    EXPECT_TRUE(rig.logged("vocablearn.skip reason=blacklist"));
    // A copy with one flag changed, passed straight to recordDeliveryWith() and without a bundle,
    // so no other rule can be the cause of the skip.
    AXDeliverySnapshot secure = before;
    secure.isSecure = true;
    EXPECT_FALSE(QCoro::waitFor(rig.learner->recordDeliveryWith("x", std::nullopt, DictationMode::dictate, QUuid::createUuid(), secure)));
    EXPECT_TRUE(rig.logged("vocablearn.skip reason=secureField"));

    // 100 learned entries that are not rejected stop learning; manual ones do not count.
    for (int i = 0; i < 100; ++i)
        rig.store->recordCandidate(QStringLiteral("term%1").arg(i), QStringLiteral("t%1").arg(i), std::nullopt, QUuid::createUuid(), false);
    rig.store->addManualTerm(QStringLiteral("mine"));
    EXPECT_FALSE(rig.deliver("Ice Cream", before));
    EXPECT_TRUE(rig.logged("vocablearn.skip reason=termLimit"));
    // Rejecting keeps the entry but takes it out of the count, so 100 becomes 99 and the next
    // delivery arms again.
    rig.store->rejectCandidate(rig.store->entry(QStringLiteral("term0"))->id);
    EXPECT_TRUE(rig.deliver("Ice Cream", before)) << "99 count again";
    // Six delivery attempts were made, four refused before the limit, one at the limit and one
    // accepted, and each advanced the epoch by one.
    EXPECT_EQ(rig.learner->deliveryEpoch(), 6);
}

TEST(VocabularyLearner, LearnsTheCorrectionTypedAfterTheDelivery)
{
    Rig rig;
    const QUuid event = QUuid::createUuid();
    const auto handle = rig.deliver(QStringLiteral("Ice Cream"), rig.before(QStringLiteral("Notes: ")), event);
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle->sourceEventID, event);
    // The 9 is the length of the delivered text; the whole field would be 16 with "Notes: ".
    EXPECT_TRUE(rig.logged("vocablearn.recorded stableID=4242:AXTextField chars=9"));
    // Reads of the field before the text lands are not taken as edits; once it
    // has landed, the capture says so, and the user corrects it.
    ASSERT_TRUE(rig.polled());
    EXPECT_FALSE(rig.learner->runningCaptureWatchesForEdits());
    rig.setField(QStringLiteral("Notes: Ice Cream"));
    ASSERT_TRUE(test::waitUntil([&] { return rig.learner->runningCaptureWatchesForEdits(); }, 10000));
    // The edit is set only after the capture watches, as it is measured against the delivered text
    // it has seen land.
    rig.setField(QStringLiteral("Notes: iScreen"));
    ASSERT_TRUE(rig.waitForEnd());
    // The 3 s are nominal. With sleeps cut to a fiftieth they take about 60 ms of real time.
    EXPECT_TRUE(rig.logged("vocablearn.trigger reason=editIdle idleSinceLastEdit=3s")) << rig.lines.join('\n').toStdString();
    // The term is stored without "Notes: ", because the change is looked for within the delivered
    // text and not in the whole field.
    const auto entry = rig.store->entry(QStringLiteral("iScreen"));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->corrections.first().asrOutput, QStringLiteral("Ice Cream"));
    EXPECT_EQ(entry->corrections.first().sourceEventID, event);
    EXPECT_EQ(entry->corrections.first().bundleID, QStringLiteral("Zenity"));
    EXPECT_TRUE(rig.toasts.isEmpty());
    // One dictation leaves the term pending: the log counts it with freq=1, no threshold is
    // crossed and no toast appears.
    EXPECT_TRUE(rig.logged("vocablearn.recorded: [iScreen(freq=1)] (no new threshold crossings)"));

    // A second dictation with another rendering confirms the term: the toast shows it.
    rig.deliver(QStringLiteral("Ice Scream"), rig.before(QStringLiteral("")));
    rig.setField(QStringLiteral("Ice Scream"));
    // The delivered text has to be seen before it is replaced; otherwise there would be no
    // baseline to compare "iScreen" with.
    ASSERT_TRUE(rig.polled());
    rig.setField(QStringLiteral("iScreen"));
    ASSERT_TRUE(rig.waitForEnd());
    ASSERT_EQ(rig.toasts.size(), 1);
    // The toast carries the id of the entry made by the first dictation, so the second one added
    // to it instead of making another.
    EXPECT_EQ(rig.toasts[0], (QList<VocabularyToastItem>{{VocabularyEntry::EntryType::vocabSubstitution, "iScreen", entry->id, "iScreen"}}));
    EXPECT_EQ(rig.store->entry(QStringLiteral("iScreen"))->resolvedLearningStatus(), Status::confirmed);
}

TEST(VocabularyLearner, ANewDeliveryEndsTheCaptureAndStillLearnsItsEdit)
{
    Rig rig;
    const auto first = rig.deliver(QStringLiteral("KIF"), rig.before(QString()));
    ASSERT_TRUE(first);
    rig.setField(QStringLiteral("KIF"));
    ASSERT_TRUE(rig.polled()); // a poll sees the delivered text land
    rig.setField(QStringLiteral("Cave"));
    // A poll sees the edit, well before the idle time.
    ASSERT_TRUE(rig.polled());
    const auto second = rig.deliver(QStringLiteral("other"), rig.before(QStringLiteral("Cave ")));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->epoch, first->epoch + 1);
    EXPECT_TRUE(rig.learner->hasRunningCapture()) << "the second capture runs";
    // The old capture's edit is processed alongside the new capture, so it may reach the store a
    // little after the delivery has returned.
    EXPECT_TRUE(test::waitUntil([&] { return rig.store->contains(QStringLiteral("Cave")); }, 5000));
    bool cancelledLine = false;
    // Only the start and end of the line are fixed, and one matching line among all those logged
    // is enough.
    for (const QString &l : rig.lines)
        cancelledLine |= l.startsWith(QStringLiteral("vocablearn.trigger reason=cancelled(newRecording)")) && l.endsWith(QStringLiteral("edited=true"));
    EXPECT_TRUE(cancelledLine) << rig.lines.join('\n').toStdString();
    // Ends the second capture as well, so none is left running when the rig goes.
    QCoro::waitFor(rig.learner->cancelActiveDeliveryForNewDelivery());
    EXPECT_FALSE(rig.learner->hasActiveCaptureForSelfCheck());
}

TEST(VocabularyLearner, SwitchingLearningOffEndsTheCapture)
{
    Rig rig;
    ASSERT_TRUE(rig.deliver(QStringLiteral("KIF"), rig.before(QString())));
    // Switched off after arming: the running capture asks for the setting again as it goes, and so
    // stops by itself.
    rig.enabled = false;
    ASSERT_TRUE(rig.waitForEnd());
    EXPECT_TRUE(rig.logged("vocablearn.abort reason=settingDisabled"));
    EXPECT_TRUE(rig.store->entries().isEmpty());
}

TEST(VocabularyLearner, ProcessingLogsItsDecisions)
{
    Rig rig;
    const QUuid e = QUuid::createUuid();
    // processEdits() is called directly here, without a capture. The text before and after the
    // edit is the same, so there is nothing to look at.
    rig.learner->processEdits("same", "same", "same", std::nullopt, e, std::nullopt);
    EXPECT_TRUE(rig.logged("vocablearn.process.skip reason=noChange"));
    // The delivered "Ice Cream" does not occur in "prefix unrelated", so the edit cannot be traced
    // to the dictation, although the text did change.
    rig.learner->processEdits("prefix unrelated", "prefix iScreen", "Ice Cream", std::nullopt, e, std::nullopt);
    EXPECT_TRUE(rig.logged("vocablearn.process.skip reason=scopeFailed"));
    // A change of case alone is not a replacement of one word by another, so it teaches nothing.
    rig.learner->processEdits("iScreen", "ISCREEN", "iScreen", std::nullopt, e, std::nullopt);
    EXPECT_TRUE(rig.logged("vocablearn.check.skip reason=noStructuralReplacement"));
    EXPECT_TRUE(rig.store->entries().isEmpty());
}

TEST(VocabularyCaptureSession, BuffersUntilAClear)
{
    VocabularyCaptureSession s;
    // Records v0 to v12, one more than the buffer holds, so v0 falls out.
    for (int i = 0; i < 13; ++i)
        s.record(QStringLiteral("v%1").arg(i));
    EXPECT_EQ(s.drain().values.first(), QStringLiteral("v1")) << "the 12 newest";
    s.record(QStringLiteral("iScreen"));
    s.record(QStringLiteral("   "));
    s.record(QStringLiteral("must be ignored after clear"));
    // The blank value counts as a clear: it is not stored itself, and it shuts out what follows.
    // What was recorded before it is kept. The earlier drain had emptied the buffer, so no
    // v-values remain.
    EXPECT_EQ(s.drain(), (VocabularyCaptureSession::Drained{{"iScreen"}, true}));
    // Draining takes the values away but not the cleared mark.
    EXPECT_EQ(s.drain(), (VocabularyCaptureSession::Drained{{}, true}));
}

TEST(VocabularySourceIdentity, StableAcrossRetriesAndMoves)
{
    QTemporaryDir dir;
    const auto write = [](const QString &path, const QByteArray &bytes) {
        // QFile does not create folders, so the parent has to be made first. Opening for writing
        // truncates, so writing to a path again replaces its contents.
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(bytes);
    };
    const QUuid u1 = QUuid::createUuid(), u2 = QUuid::createUuid(), record = QUuid::createUuid();
    // The name holds two UUIDs, and the first one is taken as the identity, whatever the bytes in
    // the file are.
    const QString named = dir.path() + QStringLiteral("/plain/recovery_dictate_") + u1.toString(QUuid::WithoutBraces) + '_'
        + u2.toString(QUuid::WithoutBraces) + QStringLiteral(".wav");
    write(named, "audio");
    EXPECT_EQ(VocabularySourceIdentity::persistentAudioIdentity(named), u1);

    // This name holds a UUID too, but not in the form above, so it is ignored and the contents
    // decide: equal bytes give equal identities under different names.
    const QString a = dir.path() + QStringLiteral("/plain/moved-recovery-") + u2.toString(QUuid::WithoutBraces) + ".wav";
    const QString b = dir.path() + QStringLiteral("/plain/other-name.wav");
    write(a, "same bytes");
    write(b, "same bytes");
    EXPECT_EQ(VocabularySourceIdentity::persistentAudioIdentity(a), VocabularySourceIdentity::persistentAudioIdentity(b));
    // Same path, new bytes, new identity: for such files the path plays no part.
    write(b, "other bytes");
    EXPECT_NE(VocabularySourceIdentity::persistentAudioIdentity(a), VocabularySourceIdentity::persistentAudioIdentity(b));

    const QString archived = dir.path() + QStringLiteral("/archive/recording.wav");
    write(archived, "x");
    // A record_id.txt beside the recording overrides its contents. The newline at its end must be
    // dropped before the id is parsed.
    write(dir.path() + QStringLiteral("/archive/record_id.txt"), record.toString(QUuid::WithoutBraces).toUtf8() + "\n");
    EXPECT_EQ(VocabularySourceIdentity::persistentAudioIdentity(archived), record);

    // With no bytes to read, the identity comes from the path, and the path is cleaned first:
    // "/none/./gone.wav" and "/none/gone.wav" give the same result.
    const QString missing = dir.path() + QStringLiteral("/none/./gone.wav");
    EXPECT_EQ(VocabularySourceIdentity::persistentAudioIdentity(missing),
              VocabularySourceIdentity::deterministicUUID(dir.path() + QStringLiteral("/none/gone.wav")));
    // The two start values for no bytes at all.
    EXPECT_EQ(VocabularySourceIdentity::deterministicUUID(QByteArray()),
              QUuid::fromString(QStringLiteral("CBF29CE4-8422-2325-8422-2325CBF29CE4")));
}

TEST(VocabularySelfCheck, AllFortySixChecksPassInOrder)
{
    Rig rig;
    const auto results = QCoro::waitFor(VocabularyLearningSelfCheckRunner::runAll(*rig.learner));
    // Stops on a wrong count, because results[19] below would otherwise reach past the end of a
    // short list.
    ASSERT_EQ(results.size(), 46);
    EXPECT_EQ(results.first().name, QStringLiteral("vocabulary-iscreen-short-whole-replacements"));
    // Index 19 is the twentieth check; together with the first and last names it pins the order at
    // three points.
    EXPECT_EQ(results[19].name, QStringLiteral("vocabulary-ineligible-delivery-tears-down-active-capture"));
    EXPECT_EQ(results.last().name, QStringLiteral("vocabulary-manual-term-length-is-bounded"));
    // A set, so that a check listed twice, which the count of 46 alone would miss, makes the final
    // size too small.
    QSet<QString> names;
    for (const auto &r : results) {
        names.insert(r.name);
        EXPECT_TRUE(r.passed) << r.name.toStdString() << ": " << r.detail.toStdString();
    }
    EXPECT_EQ(names.size(), 46);
    // A report on a single result, so that the start and the closing separator of one block can
    // both be checked.
    const QString report = VocabularyLearningSelfCheckRunner::report(results.mid(0, 1));
    EXPECT_TRUE(report.startsWith(QStringLiteral("CHECK=vocabulary-iscreen-short-whole-replacements\nSTATUS=success\nDETAIL=")));
    EXPECT_TRUE(report.endsWith(QStringLiteral("\n---\n")));
}
