#include "Platform/Accessibility/FakeAccessibility.h"
#include "Platform/Accessibility/FocusedAccessibleWorkspace.h"
#include "Platform/Pasteboard/FakePasteboard.h"
#include "Platform/Pasteboard/FocusedWritePasteboard.h"
#include "Platform/Workspace/FakeWorkspace.h"
#include "Services/Delivery/DeliveryPasteAnalyzer.h"
#include "Services/Delivery/DeliveryUnderway.h"
#include "Services/Delivery/DictationDeliveryService.h"
#include "Services/Delivery/PendingDeliveryCapture.h"
#include "Services/Delivery/PreparedDictationDelivery.h"
#include "Services/Delivery/PreparedDictationDeliveryTarget.h"
#include "Services/Delivery/TerminalDeliveryTarget.h"
#include "Services/Delivery/TerminalDetection.h"
#include "Services/Delivery/TextDeliveryCoordinator.h"
#include "Services/Delivery/UndeliveredTextCheckpoint.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QScopeGuard>
#include <QTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QInputMethodQueryEvent>
#include <QWindow>
#include <string_view>
#include <gtest/gtest.h>
#include <qcoro/qcorotimer.h>

using namespace brintovale;
namespace A = DeliveryPasteAnalyzer;

namespace {
AXDeliverySnapshot snap(const QString &value, QUuid id)
{
    AXDeliverySnapshot s;
    s.value = value;
    s.elementID = id;
    return s;
}
} // namespace

TEST(DeliveryPasteAnalyzer, JudgesPastesFromBeforeAndAfter)
{
    const QUuid field = QUuid::createUuid();
    struct Case { QString before, after, expected; bool confirmed; std::optional<DeliveryFailureReason> reason; };
    const Case cases[] = {
        {"abc", "abcabc", "abc", true, std::nullopt},
        {"ab", "acdzb", "cd", true, std::nullopt},
        {"abcabc", "abcabcX", "abc", false, DeliveryFailureReason::targetRejectedPaste},
        {"hello", "helloV", "world", false, DeliveryFailureReason::partialUnexpectedInput},
        {"x", "x", "", false, DeliveryFailureReason::targetRejectedPaste},
    };
    for (const auto &c : cases) {
        const auto r = A::confirmPaste(snap(c.before, field), snap(c.after, field), c.expected, true);
        EXPECT_EQ(r.confirmed, c.confirmed) << c.after.toStdString();
        EXPECT_EQ(r.reason, c.reason) << c.after.toStdString();
    }
    EXPECT_EQ(A::observedInsertedDelta("abc", "abXbc"), "Xb");
    EXPECT_EQ(A::observedInsertedDelta("aaa", "aaaa"), "a");
    EXPECT_EQ(A::observedInsertedDelta("abc", "ac"), "");
    // Whole characters: a skin tone added to an emoji replaces the emoji.
    EXPECT_EQ(A::observedInsertedDelta(QStringLiteral("a👍b"), QStringLiteral("a👍🏽b")), QStringLiteral("👍🏽"));
    EXPECT_EQ(A::observedInsertedDelta(QStringLiteral("e"), QStringLiteral("e\u0301x")), QStringLiteral("e\u0301x"));
    EXPECT_EQ(A::confirmPaste(std::nullopt, snap("a", field), "a", false).reason, DeliveryFailureReason::axUnavailable);
    EXPECT_EQ(A::confirmPaste(snap("a", field), std::nullopt, "a", true).reason, DeliveryFailureReason::targetUnreadable);
    EXPECT_EQ(A::confirmPaste(snap("a", field), snap("ab", QUuid::createUuid()), "b", true).reason,
              DeliveryFailureReason::focusChanged);

    const QString longText = QString("line\n").repeated(12);
    const auto r = A::confirmPaste(snap("", field), snap(longText, field), "zzz", true);
    EXPECT_EQ(r.observedDeltaPreview->size(), 48);
    EXPECT_TRUE(r.observedDeltaPreview->startsWith("line\\nline\\n"));

    EXPECT_EQ(A::classifyAppleScriptFailure(QStringLiteral("execution error (-1743)")), DeliveryFailureReason::automationDenied);
    EXPECT_EQ(A::classifyAppleScriptFailure(QStringLiteral("Not Authorized to send")), DeliveryFailureReason::automationDenied);
    EXPECT_EQ(A::classifyAppleScriptFailure(QStringLiteral("needs assistive access")), DeliveryFailureReason::axUnavailable);
    EXPECT_EQ(A::classifyAppleScriptFailure(std::nullopt), DeliveryFailureReason::unknown);
    EXPECT_FALSE(DirectWriteAttemptResult::notAttempted().verified());
    EXPECT_EQ(A::confirmDirectWrite(DirectWriteAttemptResult::notAttempted(), "x", true).reason,
              DeliveryFailureReason::beforeSnapshotMissing);
}

TEST(AXRetainedTextSnapshot, SelectionsMustNotSplitSurrogatePairs)
{
    struct Case { QString value; qint64 loc, len; bool valid; };
    const Case cases[] = {{"abc", 0, 0, true},  {"abc", 1, 2, true},  {"abc", 3, 0, true}, {"abc", 2, 2, false},
                          {"abc", -1, 1, false}, {"abc", 0, -1, false}, {QStringLiteral("😀a"), 1, 0, false},
                          {QStringLiteral("😀a"), 2, 1, true}, {QStringLiteral("😀a"), 0, 1, false}};
    for (const auto &c : cases)
        EXPECT_EQ(AXRetainedTextSnapshot::validSelection({c.loc, c.len}, c.value), c.valid) << c.loc << "," << c.len;
    const QString composed = QStringLiteral("\u00e9"), decomposed = QStringLiteral("e\u0301");
    EXPECT_NE((AXRetainedTextSnapshot{composed, {}}), (AXRetainedTextSnapshot{decomposed, {}}));
    EXPECT_TRUE(equalAsText(composed, decomposed));
    const auto inserted = AXRetainedTextSnapshot{QStringLiteral("ab😀cd"), {2, 2}}.inserting(QStringLiteral("你好"));
    EXPECT_EQ(inserted.value, QStringLiteral("ab你好cd"));
    EXPECT_EQ(inserted.selection, (AXTextSelection{4, 0}));
}

TEST(UndeliveredTextCheckpoint, UnsyncedSaveReplacesTheFileWholeAndSyncsLater)
{
    const QString dir = test::makeTempDir("checkpoint-unsynced");
    const QUuid first = QUuid::createUuid();
    EXPECT_TRUE(UndeliveredTextCheckpoint::sync(dir)) << "nothing to sync is no failure";
    UndeliveredTextCheckpoint::save(dir, first, DictationMode::dictate, QStringLiteral("旧"));
    const QUuid second = QUuid::createUuid();
    UndeliveredTextCheckpoint::saveUnsynced(dir, second, DictationMode::translate, QStringLiteral("新的文本"));
    const auto rec = UndeliveredTextCheckpoint::read(dir);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->sourceEventID, second);
    EXPECT_EQ(rec->fullText, QStringLiteral("新的文本"));
    EXPECT_EQ(rec->recoveryDisposition, RecoveryDisposition::attention);
    EXPECT_FALSE(QFileInfo(UndeliveredTextCheckpoint::path(dir)).permissions()
                 & (QFileDevice::ReadGroup | QFileDevice::ReadOther)) << "owner-only";
    EXPECT_EQ(QDir(dir).entryList(QDir::Files), QStringList{UndeliveredTextCheckpoint::fileName}) << "no temporary left";
    EXPECT_TRUE(UndeliveredTextCheckpoint::updateDisposition(RecoveryDisposition::background, dir, second, false));
    EXPECT_EQ(UndeliveredTextCheckpoint::read(dir)->recoveryDisposition, RecoveryDisposition::background);
    EXPECT_EQ(UndeliveredTextCheckpoint::read(dir)->fullText, QStringLiteral("新的文本"));
    EXPECT_EQ(QDir(dir).entryList(QDir::Files).size(), 1);
    EXPECT_TRUE(UndeliveredTextCheckpoint::sync(dir));
    // A folder that is not there: the write fails on the spot, so the run stops before the clipboard.
    EXPECT_THROW(UndeliveredTextCheckpoint::saveUnsynced(dir + "/gone", second, DictationMode::dictate, "x"),
                 UndeliveredTextCheckpoint::Error);
}

TEST(UndeliveredTextCheckpoint, RoundTripsAndGuardsItsFile)
{
    const QString dir = test::makeTempDir("checkpoint");
    const QUuid event = QUuid::createUuid();
    UndeliveredTextCheckpoint::save(dir, event, DictationMode::translate, QStringLiteral("你好"));
    QFile f(UndeliveredTextCheckpoint::path(dir));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QJsonObject o = QJsonDocument::fromJson(f.readAll()).object();
    f.close();
    EXPECT_EQ(o.value("version").toInt(), 1);
    EXPECT_EQ(o.value("mode").toString(), "translate");
    EXPECT_EQ(o.value("fullText").toString(), QStringLiteral("你好"));
    EXPECT_EQ(o.value("recoveryDisposition").toString(), "attention");
    EXPECT_EQ(o.value("sourceEventID").toString(), event.toString(QUuid::WithoutBraces).toUpper());
    ASSERT_TRUE(o.value("recordedAt").isDouble());
    EXPECT_NEAR(o.value("recordedAt").toDouble() + 978307200.0, QDateTime::currentSecsSinceEpoch(), 5);

    // Golden file without a disposition: read, then update keeps every other field.
    const QByteArray golden = R"({"fullText":"hi","mode":"dictate","recordedAt":700000000.5,"version":1,"sourceEventID":"0F0E0D0C-0B0A-0908-0706-050403020100"})";
    QFile g(UndeliveredTextCheckpoint::path(dir));
    ASSERT_TRUE(g.open(QIODevice::WriteOnly | QIODevice::Truncate));
    g.write(golden);
    g.close();
    auto rec = UndeliveredTextCheckpoint::read(dir);
    ASSERT_TRUE(rec.has_value());
    EXPECT_FALSE(rec->recoveryDisposition.has_value());
    EXPECT_EQ(rec->recordedAt.toMSecsSinceEpoch(), qint64((700000000.5 + 978307200.0) * 1000));
    // Numbers beyond what the record can hold are decode errors, not casts.
    for (const char *hostile : {R"("version":6e9)", R"("version":-1e300)", R"("recordedAt":1e300)"}) {
        QByteArray bad = golden;
        const QByteArray key = QByteArray(hostile).left(QByteArray(hostile).indexOf(':'));
        const qsizetype at = bad.indexOf(key);
        bad.replace(at, bad.indexOf(',', at) - at, hostile);
        EXPECT_THROW(UndeliveredTextCheckpoint::decode(bad), UndeliveredTextCheckpoint::Error) << hostile;
    }
    // Another event's id leaves the file byte for byte.
    EXPECT_FALSE(UndeliveredTextCheckpoint::updateDisposition(RecoveryDisposition::background, dir, QUuid::createUuid()));
    QFile same(UndeliveredTextCheckpoint::path(dir));
    ASSERT_TRUE(same.open(QIODevice::ReadOnly));
    EXPECT_EQ(same.readAll(), golden);
    same.close();
    EXPECT_THROW(UndeliveredTextCheckpoint::updateUndeliveredDisposition(dir, QUuid::createUuid(), RecoveryDisposition::background),
                 UndeliveredTextCheckpoint::Error);
    EXPECT_TRUE(UndeliveredTextCheckpoint::updateDisposition(RecoveryDisposition::background, dir, std::nullopt));
    auto updated = *UndeliveredTextCheckpoint::read(dir);
    EXPECT_EQ(updated.recoveryDisposition, RecoveryDisposition::background);
    rec->recoveryDisposition = RecoveryDisposition::background;
    EXPECT_EQ(updated, *rec);

    // Another folder in the archive holds a corrupt checkpoint: the marker scan answers true.
    const QString root = test::makeTempDir("archive");
    EXPECT_FALSE(UndeliveredTextCheckpoint::hasMarker(event, std::nullopt, root));
    QDir(root).mkpath("a/b");
    UndeliveredTextCheckpoint::save(root + "/a/b", event, DictationMode::dictate, "x");
    EXPECT_TRUE(UndeliveredTextCheckpoint::hasMarker(event, std::nullopt, root));
    EXPECT_FALSE(UndeliveredTextCheckpoint::hasMarker(QUuid::createUuid(), std::nullopt, root));
    QFile v2(root + "/a/b/" + UndeliveredTextCheckpoint::fileName);
    ASSERT_TRUE(v2.open(QIODevice::WriteOnly | QIODevice::Truncate));
    v2.write(R"({"version":2,"sourceEventID":"0F0E0D0C-0B0A-0908-0706-050403020100","mode":"dictate","recordedAt":1,"fullText":"x"})");
    v2.close();
    EXPECT_THROW(UndeliveredTextCheckpoint::read(root + "/a/b"), UndeliveredTextCheckpoint::Error);
    EXPECT_TRUE(UndeliveredTextCheckpoint::hasMarker(QUuid::createUuid(), std::nullopt, root));
    UndeliveredTextCheckpoint::remove(dir);
    UndeliveredTextCheckpoint::remove(dir);
    EXPECT_FALSE(UndeliveredTextCheckpoint::read(dir).has_value());
}

namespace {
// A captured target over the fake accessibility tree and workspace.
struct DeliveryLogicRig {
    DeliveryLogicRig()
    {
        ax = std::make_shared<FakeAccessibility>();
        ws = std::make_shared<FakeWorkspace>();
        Accessibility::setShared(ax);
        Workspace::setShared(ws);
        ax->addTextField("field", 42, "win", "ab", {2, 0});
        ax->focus("field");
        ws->setFrontmost(FakeWorkspace::makeApp(42, "org.example.Editor"));
        admission = PreparedDictationDeliveryTarget::captureAdmission();
    }
    ~DeliveryLogicRig()
    {
        admission = {};
        test::drainEvents();
    }
    PreparedDictationDelivery::Environment env()
    {
        PreparedDictationDelivery::Environment e;
        e.writeClipboard = [this](const QString &t) {
            clip = {++count, t};
            return clip;
        };
        e.readClipboard = [this] { return clip; };
        e.frontmostPID = [this] { return ws->frontmostPID(); };
        e.postPaste = [this](qint32, bool) {
            ++posts;
            const auto land = [this, text = clip->text] {
                QString shown = text;
                if (!lineBreakShownAs.isNull())
                    shown.replace(QLatin1Char('\n'), lineBreakShownAs);
                ax->setText("field", "ab" + shown, {2 + shown.size(), 0});
                if (notifies)
                    ax->post("field", AXNotification::valueChanged);
            };
            if (pasteLands && landAfterMs < 0)
                land();
            else if (pasteLands)
                QTimer::singleShot(landAfterMs, land);
            return true;
        };
        e.confirmationBarrier = [](PreparedDictationDeliveryTarget &, std::function<bool()>) -> QCoro::Task<void> { co_return; };
        e.secureEventInputEnabled = [this] { return secure; };
        e.postCompatibility = [this] { ++posts; return true; };
        return e;
    }
    std::shared_ptr<FakeAccessibility> ax;
    std::shared_ptr<FakeWorkspace> ws;
    PreparedDeliveryAdmission admission;
    std::optional<PreparedDictationDelivery::ClipboardReceipt> clip;
    qint64 count = 0;
    int posts = 0;
    bool pasteLands = true;
    int landAfterMs = -1; // the paste shows at once
    bool notifies = true; // the field reports its change
    bool secure = false;
    QChar lineBreakShownAs; // how the field reads a pasted line feed back, if not as one
};
} // namespace

// The pause before each re-read ends when the field's change shows the paste,
// not at its bound; a field that never shows it waits each pause out, and one
// that shows it without a word waits the first pause out and is still read.
TEST(PreparedDictationDelivery, TheConfirmationEndsOnTheFieldsChange)
{
    struct Case {
        const char *name;
        bool lands;
        bool notifies;
        std::chrono::milliseconds bound;
        DictationDeliveryOutcome outcome;
        qint64 atLeastMs;
    };
    const Case cases[] = {
        {"lands later", true, true, std::chrono::seconds(20), DictationDeliveryOutcome::confirmedDelivery, 0},
        {"never lands", false, true, std::chrono::milliseconds(30), DictationDeliveryOutcome::unconfirmedDelivery, 3 * 30 - 10},
        {"lands silently", true, false, std::chrono::milliseconds(60), DictationDeliveryOutcome::confirmedDelivery, 60 - 5},
    };
    for (const auto &c : cases) {
        DeliveryLogicRig rig;
        ASSERT_TRUE(rig.admission.target) << c.name;
        rig.pasteLands = c.lands;
        rig.notifies = c.notifies;
        rig.landAfterMs = 30;
        auto env = rig.env();
        env.confirmationBarrier = PreparedDictationDelivery::Environment::earlyEndingBarrier(c.bound);
        const auto receipt = PreparedDictationDelivery::copyLatestText(QStringLiteral("你😀"), env);
        QElapsedTimer clock;
        clock.start();
        const auto report = QCoro::waitFor(PreparedDictationDelivery::deliverContinuousReporting(
            QStringLiteral("你😀"), rig.admission.target, env, receipt));
        EXPECT_EQ(report.outcome, c.outcome) << c.name;
        EXPECT_LT(clock.elapsed(), 10000) << c.name; // well before a 20 s bound
        EXPECT_GE(clock.elapsed(), c.atLeastMs) << c.name; // the pauses that had to be waited out
        EXPECT_FALSE(rig.admission.target->contentObserver) << c.name;
    }
}

TEST(PreparedDictationDelivery, ConfirmsOrRefusesWithTheRightReport)
{
    using O = DictationDeliveryOutcome;
    using D = RecoveryDisposition;
    struct Case {
        const char *name;
        std::function<void(DeliveryLogicRig &)> arrange;
        O outcome;
        D disposition;
        int posts;
        bool invalidated;
    };
    const Case cases[] = {
        {"confirmed", [](DeliveryLogicRig &) {}, O::confirmedDelivery, D::background, 1, true},
        {"blank text refused, target kept", [](DeliveryLogicRig &) {}, O::unconfirmedDelivery, D::attention, 0, false},
        {"secure input", [](DeliveryLogicRig &r) { r.secure = true; }, O::unconfirmedDelivery, D::attention, 0, false},
        {"front app changed", [](DeliveryLogicRig &r) { r.ws->setFrontmost(FakeWorkspace::makeApp(7, "other")); }, O::unconfirmedDelivery, D::attention, 0, false},
        {"paste never lands", [](DeliveryLogicRig &r) { r.pasteLands = false; }, O::unconfirmedDelivery, D::background, 1, true},
        {"clipboard taken by another program", [](DeliveryLogicRig &r) { r.clip = PreparedDictationDelivery::ClipboardReceipt{99, "x"}; },
         O::unconfirmedDelivery, D::attention, 0, true},
    };
    for (const auto &c : cases) {
        DeliveryLogicRig rig;
        ASSERT_TRUE(rig.admission.target) << c.name;
        auto env = rig.env();
        const QString text = QString(c.name) == QLatin1String("blank text refused, target kept") ? QStringLiteral(" \n") : QStringLiteral("你😀");
        const auto receipt = PreparedDictationDelivery::copyLatestText(QStringLiteral("你😀"), env);
        c.arrange(rig);
        const auto report = QCoro::waitFor(PreparedDictationDelivery::deliverContinuousReporting(text, rig.admission.target, env, receipt));
        EXPECT_EQ(report.outcome, c.outcome) << c.name;
        EXPECT_EQ(report.disposition, c.disposition) << c.name;
        EXPECT_EQ(rig.posts, c.posts) << c.name;
        EXPECT_EQ(rig.admission.target->invalidated, c.invalidated) << c.name;
    }
}

// Lines pasted into a field that reads its line breaks back as separators of its
// own are confirmed; a field that lost the breaks is not.
TEST(PreparedDictationDelivery, LineBreaksReadBackAsSeparatorsStillConfirmThePaste)
{
    struct Case {
        const char *name;
        QChar shownAs;
        DictationDeliveryOutcome outcome;
    };
    const Case cases[] = {
        {"paragraph separator", QChar::ParagraphSeparator, DictationDeliveryOutcome::confirmedDelivery},
        {"line separator", QChar::LineSeparator, DictationDeliveryOutcome::confirmedDelivery},
        {"carriage return", QLatin1Char('\r'), DictationDeliveryOutcome::confirmedDelivery},
        {"a space: the lines were joined", QLatin1Char(' '), DictationDeliveryOutcome::unconfirmedDelivery},
    };
    const QString lines = QStringLiteral("第一行\n第二行\n第三行");
    for (const auto &c : cases) {
        DeliveryLogicRig rig;
        ASSERT_TRUE(rig.admission.target) << c.name;
        rig.lineBreakShownAs = c.shownAs;
        auto env = rig.env();
        const auto receipt = PreparedDictationDelivery::copyLatestText(lines, env);
        const auto report =
            QCoro::waitFor(PreparedDictationDelivery::deliverContinuousReporting(lines, rig.admission.target, env, receipt));
        EXPECT_EQ(report.outcome, c.outcome) << c.name;
    }
}

// The field's role, password state and application were read at its capture;
// at the paste only its focus is asked again. Focus that moved away during the
// recognition, reported or not, gets no paste key.
TEST(PreparedDictationDelivery, FocusThatMovedSinceTheCaptureGetsNoPasteKey)
{
    struct Case {
        const char *name;
        std::function<void(DeliveryLogicRig &)> move;
    };
    const Case cases[] = {
        {"another field", [](DeliveryLogicRig &r) {
             r.ax->addTextField("other", 42, "win", "ab", {2, 0});
             r.ax->focus("other");
         }},
        {"a password field", [](DeliveryLogicRig &r) {
             r.ax->addTextField("pin", 42, "win", "", {});
             r.ax->setAttribute("pin", "AXSubrole", AXAttributeResult::ok(AXAttributeValue::ofText("AXSecureTextField")));
             r.ax->focus("pin");
         }},
        {"the field's window no longer the active one", [](DeliveryLogicRig &r) {
             r.ax->setAttribute("app:42", "AXFocusedWindow", AXAttributeResult::ok(AXAttributeValue::ofElement(FakeAccessibility::element("dialog"))));
         }},
    };
    for (const auto &c : cases) {
        DeliveryLogicRig rig;
        ASSERT_TRUE(rig.admission.target) << c.name;
        auto env = rig.env();
        const auto receipt = PreparedDictationDelivery::copyLatestText(QStringLiteral("你😀"), env);
        c.move(rig);
        const auto report = QCoro::waitFor(
            PreparedDictationDelivery::deliverContinuousReporting(QStringLiteral("你😀"), rig.admission.target, env, receipt));
        EXPECT_EQ(rig.posts, 0) << c.name;
        EXPECT_EQ(report.outcome, DictationDeliveryOutcome::unconfirmedDelivery) << c.name;
        EXPECT_EQ(report.disposition, RecoveryDisposition::attention) << c.name;
    }
}

// The field read while the recognizer ran stands for the read before the paste
// keys while it reports no change: then only its focus is asked. A change made
// during the recording or reported since is read in full; focus that moved, said
// or not, gets no paste key.
TEST(PreparedDictationDelivery, AFieldReadAheadIsOnlyAskedItsFocusBeforeThePaste)
{
    const auto typed = [](DeliveryLogicRig &r) {
        r.ax->setText("field", QStringLiteral("abc"), {3, 0});
        r.ax->post("field", AXNotification::valueChanged);
        test::drainEvents();
    };
    const auto otherField = [](bool reported) {
        return [reported](DeliveryLogicRig &r) {
            r.ax->addTextField("other", 42, "win", "ab", {2, 0});
            r.ax->focus("other");
            if (reported)
                r.ax->post("field", AXNotification::focusedUIElementChanged);
            test::drainEvents();
        };
    };
    const auto nothing = [](DeliveryLogicRig &) {};
    struct Case {
        const char *name;
        std::function<void(DeliveryLogicRig &)> duringRecording, duringRecognition;
        bool valueReadBeforeKeys;
        int posts;
    };
    const Case cases[] = {
        {"unchanged", nothing, nothing, false, 1},
        {"typed into during the recording", typed, nothing, true, 1},
        {"typed into during the recognition", nothing, typed, true, 1},
        {"focus moved, reported", nothing, otherField(true), false, 0},
        {"focus moved silently", nothing, otherField(false), false, 0},
    };
    for (const auto &c : cases) {
        DeliveryLogicRig rig;
        ASSERT_TRUE(rig.admission.target) << c.name;
        c.duringRecording(rig);
        rig.admission.target->readAhead();
        c.duringRecognition(rig);
        int valueReads = 0;
        std::optional<int> valueReadsAtKeys;
        rig.ax->onRead = [&](const QString &id, const QString &attribute) {
            if (id == QLatin1String("field") && attribute == QLatin1String("AXValue"))
                ++valueReads;
        };
        auto env = rig.env();
        env.postPaste = [&, post = env.postPaste](qint32 pid, bool terminal) {
            valueReadsAtKeys = valueReads;
            return post(pid, terminal);
        };
        const auto receipt = PreparedDictationDelivery::copyLatestText(QStringLiteral("你😀"), env);
        const auto report = QCoro::waitFor(
            PreparedDictationDelivery::deliverContinuousReporting(QStringLiteral("你😀"), rig.admission.target, env, receipt));
        rig.ax->onRead = nullptr;
        EXPECT_EQ(rig.posts, c.posts) << c.name;
        if (c.posts == 0) {
            EXPECT_EQ(report.disposition, RecoveryDisposition::attention) << c.name;
            continue;
        }
        ASSERT_TRUE(valueReadsAtKeys) << c.name;
        EXPECT_EQ(*valueReadsAtKeys > 0, c.valueReadBeforeKeys) << c.name;
        if (!c.valueReadBeforeKeys) {
            EXPECT_EQ(report.outcome, DictationDeliveryOutcome::confirmedDelivery) << c.name;
        }
    }
}

// A look during the pause that saw the paste stands for the read after it,
// unless the field changed while it looked: then it is read again, and a field
// that no longer shows just the paste is not confirmed.
TEST(PreparedDictationDelivery, AChangeDuringTheLookThatSawThePasteIsReadAgain)
{
    DeliveryLogicRig rig;
    ASSERT_TRUE(rig.admission.target);
    rig.landAfterMs = 10;
    auto env = rig.env();
    env.confirmationBarrier = PreparedDictationDelivery::Environment::earlyEndingBarrier(std::chrono::milliseconds(30));
    bool sawPaste = false;
    bool typed = false;
    rig.ax->onRead = [&](const QString &id, const QString &attribute) {
        if (id != QLatin1String("field") || typed)
            return;
        if (attribute == QLatin1String("AXValue") && rig.ax->valueOf("field") == QStringLiteral("ab你😀"))
            sawPaste = true;
        else if (sawPaste && attribute == QLatin1String("AXFocused")) {
            // The user types a letter right after the look read the pasted value.
            typed = true;
            rig.ax->setText("field", QStringLiteral("ab你😀x"), {5, 0});
            rig.ax->post("field", AXNotification::valueChanged);
        }
    };
    const auto receipt = PreparedDictationDelivery::copyLatestText(QStringLiteral("你😀"), env);
    const auto report = QCoro::waitFor(
        PreparedDictationDelivery::deliverContinuousReporting(QStringLiteral("你😀"), rig.admission.target, env, receipt));
    EXPECT_TRUE(typed);
    EXPECT_EQ(report.outcome, DictationDeliveryOutcome::unconfirmedDelivery);
    EXPECT_EQ(rig.posts, 1);
    rig.ax->onRead = nullptr;
}

TEST(PreparedDictationDelivery, AdmissionEligibilityFollowsTheCaptureFailure)
{
    DeliveryLogicRig rig;
    EXPECT_TRUE(rig.admission.target);
    EXPECT_FALSE(rig.admission.compatibilityEligible);
    rig.ax->focus(QString());
    rig.ax->setAttribute("app:42", "AXFocusedUIElement", AXAttributeResult::error(AXResult::noValue));
    const auto none = PreparedDictationDeliveryTarget::captureAdmission();
    EXPECT_EQ(none.captureFailureReason, AXCaptureFailureReason::noFocusedElement);
    EXPECT_FALSE(none.compatibilityEligible); // nothing proves the unread field is not a password prompt
    rig.ax->setTrusted(false);
    EXPECT_FALSE(PreparedDictationDeliveryTarget::captureAdmission().compatibilityEligible);
    rig.ws->setFrontmost(std::nullopt);
    const auto nobody = PreparedDictationDeliveryTarget::captureAdmission();
    EXPECT_FALSE(nobody.admissionPID.has_value());
    EXPECT_FALSE(nobody.compatibilityEligible);
}

namespace {
// One of our own windows whose focused control is a text field of the given echo mode.
struct OwnFieldWindow : QWindow {
    QObject field;
    QObject *focusObject() const override { return const_cast<QObject *>(&field); }
};
} // namespace

// Our own window in front is never read over accessibility (that would wait on our own
// thread): its focused field is asked in-process, and one that hides its text is not
// pasted into.
TEST(PreparedDictationDelivery, OurOwnFieldTakesThePasteKeyUnlessItHidesItsText)
{
    DeliveryLogicRig rig;
    rig.ws->setFrontmost(FakeWorkspace::makeApp(qint32(QCoreApplication::applicationPid()), "com.brintovale.app"));
    OwnFieldWindow window;
    window.show();
    window.requestActivate();
    ASSERT_TRUE(test::waitUntil([&] { return QGuiApplication::focusWindow() == &window; }, 5000));
    const int reads = rig.ax->readCount;
    for (const auto &[echo, eligible] : {std::pair{0, true}, std::pair{2, false}, std::pair{3, false}}) {
        window.field.setProperty("echoMode", echo);
        const auto own = PreparedDictationDeliveryTarget::captureAdmission();
        EXPECT_FALSE(own.target) << echo;
        EXPECT_EQ(own.compatibilityEligible, eligible) << echo;
        EXPECT_EQ(own.captureFailureReason == AXCaptureFailureReason::secure, !eligible) << echo;
    }
    EXPECT_EQ(rig.ax->readCount, reads) << "the accessibility bus was asked about our own window";
}

namespace {
// A text field of our own as Qt's fields answer input methods: it takes committed
// text unless it is read-only.
struct TypedField : QObject {
    bool readOnly = false;
    TypedField() { setProperty("text", QString()); }
    QString text() const { return property("text").toString(); }
    bool event(QEvent *e) override
    {
        if (e->type() == QEvent::InputMethodQuery) {
            auto *query = static_cast<QInputMethodQueryEvent *>(e);
            query->setValue(Qt::ImEnabled, true);
            query->setValue(Qt::ImReadOnly, readOnly);
            return true;
        }
        if (e->type() == QEvent::InputMethod) {
            if (!readOnly)
                setProperty("text", QString(text() + static_cast<QInputMethodEvent *>(e)->commitString()));
            return true;
        }
        return QObject::event(e);
    }
};
struct TypedFieldWindow : QWindow {
    TypedField field;
    QObject other;
    QObject *focus = &field;
    QObject *focusObject() const override { return focus; }
};
} // namespace

// Our own field takes the text in-process, without the paste key (which a desktop
// may not let us send yet); a read-only field, or one that lost the focus since
// the capture, is not typed into and the paste key's road decides.
TEST(PreparedDictationDelivery, OurOwnFieldIsTypedIntoInProcessWhileItHasTheFocus)
{
    DeliveryLogicRig rig;
    const qint32 self = qint32(QCoreApplication::applicationPid());
    rig.ws->setFrontmost(FakeWorkspace::makeApp(self, "com.brintovale.app"));
    TypedFieldWindow window;
    window.show();
    window.requestActivate();
    ASSERT_TRUE(test::waitUntil([&] { return QGuiApplication::focusWindow() == &window; }, 5000));
    const QString text = QStringLiteral("你好 hello");
    const PreparedDictationDelivery::ClipboardReceipt receipt{7, text};
    struct Case {
        const char *name;
        bool readOnly;
        bool focusMoved;
        bool typed;
    };
    for (const Case &c : {Case{"writable", false, false, true}, Case{"read-only", true, false, false},
                          Case{"focus moved", false, true, false}}) {
        SCOPED_TRACE(c.name);
        window.field.setProperty("text", QString());
        window.field.readOnly = c.readOnly;
        window.focus = &window.field;
        const auto own = PreparedDictationDeliveryTarget::captureAdmission();
        ASSERT_TRUE(own.compatibilityEligible && own.insertIntoOwnField);
        window.focus = c.focusMoved ? &window.other : &window.field;
        int pasteKeys = 0;
        PreparedDictationDelivery::Environment env;
        env.readClipboard = [&] { return std::optional(receipt); };
        env.frontmostPID = [&] { return std::optional(self); };
        env.secureEventInputEnabled = [] { return false; };
        env.postCompatibility = [&] { return ++pasteKeys, false; };
        auto admission = own;
        admission.appInstanceIsCurrent = [] { return true; };
        const auto report = PreparedDictationDelivery::deliverCompatibilityReporting(text, admission, receipt, env);
        EXPECT_EQ(window.field.text(), c.typed ? text : QString());
        EXPECT_EQ(pasteKeys, c.typed ? 0 : 1);
        EXPECT_EQ(report.disposition, c.typed ? RecoveryDisposition::background : RecoveryDisposition::attention);
    }
}

// A recording starts while the last round's clipboard write holds the keyboard focus
// (the desktop lets only the focused client set the clipboard, so the write lends it
// to a window of ours): in front is that window, or nothing. The capture waits for
// the focus to come back and finds the field the user is in; a password field is
// found as one, so nothing is ever pasted into it.
TEST(PreparedDictationDelivery, AStartWhileAClipboardWriteHoldsTheFocusCapturesOnceItIsBack)
{
    for (const bool password : {false, true}) {
        SCOPED_TRACE(password ? "password field" : "text field");
        DeliveryLogicRig rig;
        rig.ax->addTextField("pin", 42, "win", "", {0, 0});
        rig.ax->setAttribute("pin", "AXSubrole", AXAttributeResult::ok(AXAttributeValue::ofText("AXSecureTextField")));
        const QString field = password ? QStringLiteral("pin") : QStringLiteral("field");
        rig.ax->focus(field);
        const auto editor = FakeWorkspace::makeApp(42, "org.example.Editor");

        auto inner = std::make_shared<FakePasteboard>();
        bool lentDuringWrite = false;
        bool capturedWhileLent = false;
        PreparedDeliveryAdmission admission;
        inner->hook = [&](const char *call) {
            if (std::string_view(call) != "setString")
                return;
            lentDuringWrite = FocusedWritePasteboard::isFocusLent();
            rig.ws->setFrontmost(std::nullopt);
            rig.ax->focus(QString());
            admission = PreparedDictationDeliveryTarget::captureAdmission();
            // The compositor gives the focus back once the write is done.
            QTimer::singleShot(0, [&] {
                capturedWhileLent = !admission.pendingCapture || admission.pendingCapture->isSettled();
                rig.ws->setFrontmost(editor);
                rig.ax->focus(field);
            });
        };
        FocusedWritePasteboard pasteboard(inner, 1500, [&] { return rig.ws->frontmostPID() == std::optional<qint32>(42); });
        ASSERT_TRUE(pasteboard.setString(QStringLiteral("the last round's text")));
        ASSERT_TRUE(lentDuringWrite) << "a window of ours had the focus: nothing was lent";
        EXPECT_FALSE(capturedWhileLent);
        EXPECT_FALSE(admission.target);

        const auto settled = QCoro::waitFor(
            PendingDeliveryCapture::settled(std::make_shared<const PreparedDeliveryAdmission>(admission)));
        ASSERT_TRUE(settled);
        EXPECT_FALSE(settled->pendingCapture);
        EXPECT_EQ(settled->admissionPID, std::optional<qint32>(42));
        EXPECT_FALSE(settled->compatibilityEligible);
        if (password) {
            EXPECT_FALSE(settled->target);
            EXPECT_EQ(settled->captureFailureReason, AXCaptureFailureReason::secure);
        } else {
            ASSERT_TRUE(settled->target);
            EXPECT_EQ(settled->target->original.value, QStringLiteral("ab"));
        }
    }
}

// A start just after a write gave the focus back, while the delivery that lent it is
// still underway, captures once that delivery has ended: the field's reports of the
// lend are still coming in. Where no write lent the focus (a desktop that lets any
// client set the clipboard), a delivery underway changes nothing: the start captures
// at once.
TEST(PreparedDictationDelivery, AStartJustAfterAWriteLentTheFocusWaitsForThatDeliveryToEnd)
{
    DeliveryLogicRig rig;
    const auto editor = FakeWorkspace::makeApp(42, "org.example.Editor");
    auto inner = std::make_shared<FakePasteboard>();
    inner->hook = [&](const char *call) {
        if (std::string_view(call) != "setString")
            return;
        rig.ws->setFrontmost(std::nullopt);
        rig.ax->focus(QString());
        QTimer::singleShot(0, [&] {
            rig.ws->setFrontmost(editor);
            rig.ax->focus("field");
        });
    };
    FocusedWritePasteboard pasteboard(inner, 1500, [&] { return rig.ws->frontmostPID() == std::optional<qint32>(42); });

    {
        const DeliveryUnderway quiet;
        const auto now = PreparedDictationDeliveryTarget::captureAdmission();
        EXPECT_FALSE(now.pendingCapture) << "no write has lent the focus";
        EXPECT_TRUE(now.target);
    }

    std::optional<DeliveryUnderway> underway(std::in_place);
    ASSERT_TRUE(pasteboard.setString(QStringLiteral("the last round's text")));
    ASSERT_FALSE(FocusedWritePasteboard::isFocusLent());
    auto admission = std::make_shared<const PreparedDeliveryAdmission>(PreparedDictationDeliveryTarget::captureAdmission());
    ASSERT_TRUE(admission->pendingCapture);
    QCoro::waitFor(QCoro::sleepFor(std::chrono::milliseconds(60)));
    EXPECT_FALSE(admission->pendingCapture->isSettled()) << "captured while that delivery was underway";
    underway.reset();
    const auto settled = QCoro::waitFor(PendingDeliveryCapture::settled(admission));
    ASSERT_TRUE(settled->target);
    EXPECT_EQ(settled->target->original.value, QStringLiteral("ab"));

    // That delivery over, the next start captures at once.
    EXPECT_FALSE(PreparedDictationDeliveryTarget::captureAdmission().pendingCapture);
}

// A paste into the field that its confirmation never saw may still show up after it
// gave up (a slow desktop's reports come late), or its confirmation may have been cut
// short after it showed (the clipboard taken). Another round's target, captured on
// the content that paste was posted on, takes exactly that paste's content for the
// paste, and pastes after it; any other content is still a change it must not paste
// over, and a target captured on other content takes nothing from it. One whose field
// reported a change but reads as it was captured pastes.
TEST(PreparedDictationDelivery, APasteShowingAfterItsConfirmationGaveUpIsNotTakenForAnEdit)
{
    const QString first = QStringLiteral("你😀");
    struct Case {
        const char *name;
        bool capturedAfter; // the second round's target is captured after the first's delivery
        QString capturedOn; // on what
        QString shownLate;  // what the field then shows (nothing more: empty)
        bool delivers;
        bool shownAtOnce = false; // the paste shows at once, but the clipboard is taken from it
    };
    const Case cases[] = {
        {"the unconfirmed paste shows late", false, "ab", "ab" + first, true},
        {"the user typed instead", false, "ab", "abc", false},
        {"the paste's content, reached from other content", true, "zz", "ab" + first, false},
        {"a report after the capture, the field as captured", true, "zz", "zz", true},
        {"the paste showed, then another program took the clipboard", false, "ab", "", true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        DeliveryLogicRig rig;
        ASSERT_TRUE(rig.admission.target);
        PreparedDeliveryAdmission next;
        if (!c.capturedAfter)
            next = PreparedDictationDeliveryTarget::captureAdmission();
        rig.pasteLands = c.shownAtOnce;
        auto env = rig.env();
        if (c.shownAtOnce)
            env.postPaste = [&rig, post = env.postPaste](qint32 pid, bool terminal) {
                const bool ok = post(pid, terminal);
                rig.clip = PreparedDictationDelivery::ClipboardReceipt{99, QStringLiteral("theirs")};
                return ok;
            };
        auto receipt = PreparedDictationDelivery::copyLatestText(first, env);
        const auto report = QCoro::waitFor(
            PreparedDictationDelivery::deliverContinuousReporting(first, rig.admission.target, env, receipt));
        ASSERT_EQ(report.disposition, RecoveryDisposition::background) << "posted, not confirmed";
        if (c.capturedAfter) {
            rig.ax->setText("field", c.capturedOn, {int(c.capturedOn.size()), 0});
            next = PreparedDictationDeliveryTarget::captureAdmission();
        }
        ASSERT_TRUE(next.target);
        ASSERT_EQ(next.target->baseline.value, c.capturedOn);

        if (!c.shownLate.isEmpty()) {
            rig.ax->setText("field", c.shownLate, {int(c.shownLate.size()), 0});
            rig.ax->post("field", AXNotification::valueChanged);
        }
        test::drainEvents();
        rig.pasteLands = true;
        env = rig.env();
        receipt = PreparedDictationDelivery::copyLatestText(QStringLiteral("x"), env);
        const auto second = QCoro::waitFor(
            PreparedDictationDelivery::deliverContinuousReporting(QStringLiteral("x"), next.target, env, receipt));
        EXPECT_EQ(rig.posts, c.delivers ? 2 : 1);
        EXPECT_EQ(second.disposition, c.delivers ? RecoveryDisposition::background : RecoveryDisposition::attention);
        if (c.delivers) {
            EXPECT_EQ(next.target->baseline.value, c.shownLate.isEmpty() ? "ab" + first : c.shownLate);
        }
        next = {};
    }
}

// Where the desktop names no front window, the front application is the one that
// holds the focus on the accessibility bus, and every read of the field asks it. The
// paste keys go out through the desktop's remote-control session, which then serves
// the clipboard for a moment in an event loop; the field reports the paste there, its
// text and then its caret (as a GTK entry does), while the next round's start is asking
// what is in front, inside a slow read of the bus that serves events of its own. The
// reports are judged by what the field shows: exactly the paste is confirmed, the
// user's key typed after it is not.
TEST(PreparedDictationDelivery, APasteReportedWhileTheFrontIsBeingAskedIsJudgedByWhatTheFieldShows)
{
    QProcess editor; // the field's application: a live process of its own
    editor.start(QStringLiteral("sleep"), {QStringLiteral("60")});
    ASSERT_TRUE(editor.waitForStarted(5000));
    const auto stop = qScopeGuard([&] {
        editor.kill();
        editor.waitForFinished(5000);
    });
    const qint32 pid = qint32(editor.processId());
    const QString text = QStringLiteral("你好 hello");
    struct Case {
        const char *name;
        QString shows; // the field after the paste keys
        DictationDeliveryOutcome outcome;
    };
    const Case cases[] = {
        {"the field shows exactly the paste", "ab" + text, DictationDeliveryOutcome::confirmedDelivery},
        {"the user typed a key right after it", "ab" + text + "q", DictationDeliveryOutcome::unconfirmedDelivery},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto ax = std::make_shared<FakeAccessibility>();
        Accessibility::setShared(ax);
        Workspace::setShared(std::make_shared<FocusedAccessibleWorkspace>());
        ax->addTextField("field", pid, "win", "ab", {2, 0});
        ax->focus("field");
        auto admission = PreparedDictationDeliveryTarget::captureAdmission();
        ASSERT_TRUE(admission.target);

        bool slowFrontRead = false;
        ax->onRead = [&](const QString &id, const QString &attribute) {
            if (!slowFrontRead || id != QLatin1String("system-wide") || attribute != QLatin1String("AXFocusedUIElement"))
                return;
            slowFrontRead = false;
            QEventLoop slow;
            QMetaObject::invokeMethod(&slow, [&] { ax->post("field", AXNotification::valueChanged); }, Qt::QueuedConnection);
            QMetaObject::invokeMethod(&slow, [&] { ax->post("field", AXNotification::selectedTextChanged); }, Qt::QueuedConnection);
            QMetaObject::invokeMethod(&slow, &QEventLoop::quit, Qt::QueuedConnection);
            slow.exec();
        };
        std::optional<PreparedDictationDelivery::ClipboardReceipt> clip;
        int posts = 0;
        PreparedDictationDelivery::Environment env;
        env.writeClipboard = [&](const QString &t) { return clip = PreparedDictationDelivery::ClipboardReceipt{1, t}; };
        env.readClipboard = [&] { return clip; };
        env.frontmostPID = [] { return Workspace::shared().frontmostPID(); };
        env.postPaste = [&](qint32, bool) {
            ++posts;
            ax->setText("field", c.shows, {int(c.shows.size()), 0});
            slowFrontRead = true;
            QEventLoop serving;
            QMetaObject::invokeMethod(&serving, [] { Workspace::shared().frontmostApplication(); }, Qt::QueuedConnection);
            QMetaObject::invokeMethod(&serving, &QEventLoop::quit, Qt::QueuedConnection);
            serving.exec();
            return true;
        };
        env.confirmationBarrier = [](PreparedDictationDeliveryTarget &, std::function<bool()>) -> QCoro::Task<void> { co_return; };
        env.secureEventInputEnabled = [] { return false; };
        const auto receipt = PreparedDictationDelivery::copyLatestText(text, env);
        const auto report =
            QCoro::waitFor(PreparedDictationDelivery::deliverContinuousReporting(text, admission.target, env, receipt));
        EXPECT_FALSE(slowFrontRead) << "the start's question never reached the bus";
        EXPECT_EQ(posts, 1);
        EXPECT_EQ(report.outcome, c.outcome);
        EXPECT_EQ(report.disposition, RecoveryDisposition::background);
        EXPECT_EQ(admission.target->cohortRef->hasUnconfirmedPost,
                  c.outcome == DictationDeliveryOutcome::unconfirmedDelivery);
        ax->onRead = nullptr;
        admission = {};
        test::drainEvents();
    }
}

// A focus that never comes back does not hold the capture for ever: at the deadline it
// records what is in front (here nothing), and that admits no blind paste.
TEST(PreparedDictationDelivery, ACaptureWaitingForTheFocusTakesWhatIsInFrontAtItsDeadline)
{
    DeliveryLogicRig rig;
    rig.ws->setFrontmost(std::nullopt);
    int asked = 0;
    const auto admission = std::make_shared<const PreparedDeliveryAdmission>(
        PreparedDictationDeliveryTarget::captureAdmission([&] { return ++asked, true; }, 50));
    ASSERT_TRUE(admission->pendingCapture);
    const auto settled = QCoro::waitFor(PendingDeliveryCapture::settled(admission));
    EXPECT_GT(asked, 1);
    EXPECT_FALSE(settled->target);
    EXPECT_EQ(settled->captureFailureReason, AXCaptureFailureReason::frontmostChanged);
    EXPECT_FALSE(settled->compatibilityEligible);
    // Settled once: a second look gives the same record without capturing again.
    const int reads = rig.ax->readCount;
    EXPECT_EQ(QCoro::waitFor(PendingDeliveryCapture::settled(admission))->captureFailureReason,
              AXCaptureFailureReason::frontmostChanged);
    EXPECT_EQ(rig.ax->readCount, reads);

    // Nor does a delivery that never ends: the focus is back, and at the deadline the
    // capture reads what is in front.
    rig.ws->setFrontmost(FakeWorkspace::makeApp(42, "org.example.Editor"));
    std::optional<DeliveryUnderway> underway(std::in_place);
    bool lent = true;
    const auto waiting = std::make_shared<const PreparedDeliveryAdmission>(
        PreparedDictationDeliveryTarget::captureAdmission([&] { return lent; }, 50));
    ASSERT_TRUE(waiting->pendingCapture);
    lent = false;
    QElapsedTimer clock;
    clock.start();
    const auto found = QCoro::waitFor(PendingDeliveryCapture::settled(waiting));
    EXPECT_GE(clock.elapsed(), 40) << "captured while the delivery was underway";
    ASSERT_TRUE(found->target);
    EXPECT_EQ(found->target->original.value, QStringLiteral("ab"));
    underway.reset();
    EXPECT_FALSE(DeliveryUnderway::any());
}

TEST(TerminalDelivery, TerminalPastesAreJudgedByTheTailNewlyOnScreen)
{
    // An 80-column screen keeps only the end of a long paste, cut into rows.
    QString longText;
    for (int i = 0; longText.size() < 5000; ++i)
        longText += QStringLiteral("word%1 ").arg(i);
    const auto screenOf = [](const QString &shown) {
        QString rows;
        for (qsizetype i = 0; i < shown.size(); i += 80)
            rows += shown.mid(i, 80) + QLatin1Char('\n');
        return rows;
    };
    const QString prompt = QStringLiteral("$ ");
    struct Case { const char *name; QString before, after, text; bool confirmed; };
    const Case cases[] = {
        {"long paste, only its end visible", prompt, screenOf(longText.right(1500)), longText, true},
        {"short paste echoed after the prompt", prompt, prompt + QStringLiteral("ls 终端\n"), QStringLiteral("ls 终端"), true},
        {"nothing arrived", prompt, prompt, QStringLiteral("ls -l"), false},
        {"the same text was already on screen", prompt + "ls -l\n" + prompt, prompt + "ls -l\n" + prompt, QStringLiteral("ls -l"), false},
        {"shown a second time", prompt + "ls -l\n" + prompt, prompt + "ls -l\n" + prompt + "ls -l", QStringLiteral("ls -l"), true},
        {"only white space", prompt, prompt + "  ", QStringLiteral(" \n"), false},
    };
    const QUuid id = QUuid::createUuid();
    for (const auto &c : cases) {
        EXPECT_EQ(A::terminalShowsPastedTail(c.before, c.after, c.text), c.confirmed) << c.name;
        AXDeliverySnapshot before = snap(c.before, id), after = snap(c.after, id);
        before.isTerminal = after.isTerminal = true;
        EXPECT_EQ(A::confirmPaste(before, after, c.text, true).confirmed, c.confirmed) << c.name;
    }
    // A text field is still judged by its whole content.
    EXPECT_FALSE(A::confirmPaste(snap(prompt, id), snap(screenOf(longText.right(1500)), id), longText, true).confirmed);
}

TEST(TerminalDelivery, PasteKeysFollowTheCapturedRoleThenTheWindowClass)
{
    using K = TerminalDetection::PasteKeys;
    struct Case { std::optional<bool> role; const char *windowClass; K keys; };
    const Case cases[] = {
        {true, "SomeNewTerminal", K::terminal},  // the role decides where the class list knows nothing
        {std::nullopt, "Sakura", K::terminal},
        {false, "Gnome-terminal", K::terminal},
        {false, "org.example.Editor", K::standard},
        {std::nullopt, "Chromium", K::standard},
        {true, "XTerm", K::primarySelection},    // xterm has no Ctrl+Shift+V binding
        {std::nullopt, "UXTerm", K::primarySelection},
        {true, "URxvt", K::primarySelection},    // its Ctrl+Shift starts code entry
        {std::nullopt, "st-256color", K::terminal},
        {std::nullopt, "Alacritty", K::terminal},
    };
    for (const auto &c : cases)
        EXPECT_EQ(TerminalDetection::pasteKeys(c.role, QLatin1String(c.windowClass)), c.keys) << c.windowClass;
}

// A terminal window with no accessible text is admitted by its window; the paste
// goes out only while that window is in front and its terminal reads no secret, and
// it is reported pasted, not confirmed.
TEST(TerminalDelivery, AWindowWithoutTextIsPastedIntoOnlyWhenItsTerminalReadsNoSecret)
{
    DeliveryLogicRig rig;
    RunningApplication xterm = FakeWorkspace::makeApp(77, "XTerm");
    xterm.windowId = 0x400001;
    rig.ax->focus(QString());
    rig.ax->setAttribute("app:77", "AXFocusedUIElement", AXAttributeResult::error(AXResult::noValue));

    using Fg = TerminalForeground;
    const auto shell = [](bool echo, bool canonical, QString command = QStringLiteral("bash"), qint32 group = 900) {
        Fg f;
        f.status = Fg::Status::found;
        f.ttyPath = QStringLiteral("/dev/pts/7");
        f.sessionLeader = 900;
        f.foregroundGroup = group;
        f.foregroundCommand = std::move(command);
        f.echo = echo;
        f.canonical = canonical;
        return f;
    };
    const QString pasted = TerminalPasteDecision::pastedNotConfirmedText();
    const QString secret = TerminalPasteDecision::refusalText(TerminalPasteDecision::Verdict::secretPrompt);
    const QString unseen = TerminalPasteDecision::refusalText(TerminalPasteDecision::Verdict::cannotSee);
    struct Case {
        const char *name;
        Fg foreground;
        bool keyboardHeld = false;
        quint64 frontWindowAtDelivery = 0x400001;
        std::optional<QString> note;
    };
    Fg several;
    several.status = Fg::Status::several;
    Fg unreadable = shell(true, true);
    unreadable.status = Fg::Status::unreadable;
    Fg nested = shell(false, false, QStringLiteral("tail"), 950);
    nested.foregroundRunsAnotherTerminal = true;
    // gpg in front, its agent's passphrase entry holding the terminal from outside.
    Fg agentsEntry = shell(false, false, QStringLiteral("gpg"), 950);
    agentsEntry.foregroundJob = {QStringLiteral("gpg")};
    agentsEntry.otherHolders = {QStringLiteral("gpg-agent"), QStringLiteral("pinentry-curses")};
    Fg askpass = shell(false, false, QStringLiteral("git"), 950);
    askpass.foregroundJob = {QStringLiteral("git"), QStringLiteral("ssh"), QStringLiteral("ssh-askpass")};
    // A script leads the job; the relay is one of its children.
    Fg script = shell(false, false, QStringLiteral("deploy.sh"), 950);
    script.foregroundJob = {QStringLiteral("deploy.sh"), QStringLiteral("ssh")};
    Fg make = shell(true, true, QStringLiteral("make"), 950);
    make.foregroundJob = {QStringLiteral("make"), QStringLiteral("sh"), QStringLiteral("sudo")};
    // What holds the terminal besides the job is no reason by itself.
    Fg editor = shell(false, false, QStringLiteral("vim"), 950);
    editor.foregroundJob = {QStringLiteral("vim")};
    editor.otherHolders = {QStringLiteral("tmux: server"), QStringLiteral("sleep")};
    const Case cases[] = {
        {"`cat > out`: the terminal echoes a line", shell(true, true, QStringLiteral("cat"), 950), false, 0x400001, pasted},
        {"the shell's line editor echoes by itself", shell(false, false), false, 0x400001, pasted},
        {"a full-screen program of this machine", shell(false, false, QStringLiteral("vim"), 950), false, 0x400001, pasted},
        {"sudo, ssh, getpass, `read -s`", shell(false, true, QStringLiteral("sudo"), 950), false, 0x400001, secret},
        {"`read -s` in the shell itself", shell(false, true), false, 0x400001, secret},
        {"a curses pinentry", shell(false, false, QStringLiteral("pinentry-curses"), 950), false, 0x400001, secret},
        {"a passphrase entry an agent started on the terminal", agentsEntry, false, 0x400001, secret},
        {"an askpass helper below the job", askpass, false, 0x400001, secret},
        {"a script that runs ssh", script, false, 0x400001, unseen},
        {"a make recipe that runs sudo", make, false, 0x400001, unseen},
        {"a full-screen program beside other holders", editor, false, 0x400001, pasted},
        {"a session on another host", shell(false, false, QStringLiteral("ssh"), 950), false, 0x400001, unseen},
        {"a command under sudo on its own pty", nested, false, 0x400001, unseen},
        {"several tabs, one at a password prompt", several, false, 0x400001, unseen},
        {"another user's terminal", unreadable, false, 0x400001, unseen},
        {"Secure Keyboard", shell(true, true), true, 0x400001, TerminalPasteDecision::secureKeyboardText()},
        {"another window of the same terminal in front", shell(true, true), false, 0x400002,
         TerminalPasteDecision::windowChangedText()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        rig.ws->setFrontmost(xterm);
        const PreparedDeliveryAdmission admission = PreparedDictationDeliveryTarget::captureAdmission();
        ASSERT_FALSE(admission.target);
        ASSERT_TRUE(admission.terminalTarget);
        EXPECT_FALSE(admission.compatibilityEligible);
        RunningApplication front = xterm;
        front.windowId = c.frontWindowAtDelivery;
        rig.ws->setFrontmost(front);

        auto env = rig.env();
        std::vector<TerminalDetection::PasteKeys> keys;
        env.frontmostApplication = [&] { return rig.ws->frontmostApplication(); };
        env.terminalForeground = [&](qint32 pid) {
            EXPECT_EQ(pid, 77);
            return c.foreground.status == Fg::Status::several ? std::vector<Fg>{shell(true, true), shell(false, true)}
                                                                : std::vector<Fg>{c.foreground};
        };
        env.keyboardHeldElsewhere = [&] { return std::optional<bool>(c.keyboardHeld); };
        env.postKeys = [&](TerminalDetection::PasteKeys k) {
            keys.push_back(k);
            return true;
        };
        const auto receipt = PreparedDictationDelivery::copyLatestText(QStringLiteral("ls -la"), env);
        ASSERT_TRUE(receipt);
        const DictationDeliveryReport r =
            PreparedDictationDelivery::deliverTerminalReporting(QStringLiteral("ls -la"), admission, *receipt, env);
        EXPECT_EQ(r.outcome, DictationDeliveryOutcome::unconfirmedDelivery);
        EXPECT_EQ(r.note, c.note);
        if (c.note == pasted) {
            EXPECT_EQ(keys, std::vector{TerminalDetection::PasteKeys::primarySelection});
            EXPECT_EQ(r.disposition, RecoveryDisposition::background);
        } else {
            EXPECT_TRUE(keys.empty());
            EXPECT_EQ(r.disposition, RecoveryDisposition::attention);
        }
        // One delivery per admission.
        EXPECT_EQ(PreparedDictationDelivery::deliverTerminalReporting(QStringLiteral("ls -la"), admission, *receipt, env).note,
                  std::nullopt);
        EXPECT_LE(keys.size(), 1u);
    }
    // Tabs of one emulator: the paste goes where none of them reads a secret.
    EXPECT_EQ(TerminalPasteDecision::decide(std::vector<Fg>{shell(true, true), shell(false, false)}).verdict,
              TerminalPasteDecision::Verdict::paste);
    EXPECT_EQ(TerminalPasteDecision::decide(std::vector<Fg>{shell(false, false), shell(false, false, QStringLiteral("ssh"), 950)})
                  .verdict,
              TerminalPasteDecision::Verdict::cannotSee);
    EXPECT_EQ(TerminalPasteDecision::decide(std::vector<Fg>{}).verdict, TerminalPasteDecision::Verdict::cannotSee);
    // A window that is no terminal is not admitted by its window.
    rig.ws->setFrontmost(FakeWorkspace::makeApp(77, "org.example.Viewer"));
    EXPECT_FALSE(PreparedDictationDeliveryTarget::captureAdmission().terminalTarget);
}

TEST(TerminalDelivery, PreparedPasteIntoATerminalUsesTheTargetsRoleAndItsVisibleTail)
{
    DeliveryLogicRig rig;
    rig.ax->addTextField("term", 42, "win", "$ ", {2, 0}, QStringLiteral("AXTextArea"));
    rig.ax->setTerminal("term");
    rig.ax->focus("term");
    rig.admission = PreparedDictationDeliveryTarget::captureAdmission();
    ASSERT_TRUE(rig.admission.target);
    EXPECT_TRUE(rig.admission.target->terminal);

    auto env = rig.env();
    TerminalForeground prompt;
    prompt.status = TerminalForeground::Status::found;
    prompt.sessionLeader = prompt.foregroundGroup = 900;
    prompt.foregroundCommand = QStringLiteral("bash");
    prompt.foregroundJob = {QStringLiteral("bash")};
    TerminalForeground foreground = prompt;
    env.terminalForeground = [&](qint32) { return std::vector<TerminalForeground>{foreground}; };
    std::vector<bool> terminalPosts;
    bool echoes = true;
    env.postPaste = [&](qint32, bool terminal) {
        terminalPosts.push_back(terminal);
        if (!echoes)
            return true;
        // The terminal echoes the paste in pieces and scrolls: never the
        // spliced value a text field would hold.
        rig.ax->setText("term", QStringLiteral("$ ") + rig.clip->text.left(3), {5, 0});
        rig.ax->post("term", AXNotification::valueChanged);
        rig.ax->setText("term", QStringLiteral("…") + rig.clip->text.right(40) + QStringLiteral("\n\n"), {41, 0});
        rig.ax->post("term", AXNotification::valueChanged);
        return true;
    };
    const QString text = QString(120, QLatin1Char('x')) + QStringLiteral(" end of the dictated command");
    const auto deliver = [&](const QString &screen) {
        rig.ax->setText("term", screen, {int(screen.size()), 0});
        rig.admission = PreparedDictationDeliveryTarget::captureAdmission();
        EXPECT_TRUE(rig.admission.target);
        const auto receipt = PreparedDictationDelivery::copyLatestText(text, env);
        return QCoro::waitFor(PreparedDictationDelivery::deliverContinuousReporting(text, rig.admission.target, env, receipt));
    };
    const auto report = deliver(QStringLiteral("$ "));
    EXPECT_EQ(terminalPosts, std::vector<bool>{true});
    EXPECT_EQ(report.outcome, DictationDeliveryOutcome::confirmedDelivery);

    // Pasted into a program that shows nothing of it: said so, not "copied".
    echoes = false;
    const auto unread = deliver(QStringLiteral("$ vim\n~\n~\n"));
    EXPECT_EQ(terminalPosts.size(), 2u);
    EXPECT_EQ(unread.outcome, DictationDeliveryOutcome::unconfirmedDelivery);
    EXPECT_EQ(unread.note, TerminalPasteDecision::pastedNotConfirmedText());

    // Refused, by what the screen's last line asks or what the pseudo-terminal shows:
    // a program reading its keys itself with its echo muted looks like a line editor.
    TerminalForeground sudo;
    sudo.status = TerminalForeground::Status::found;
    sudo.sessionLeader = 900;
    sudo.foregroundGroup = 950;
    sudo.foregroundCommand = QStringLiteral("sudo");
    sudo.canonical = true;
    TerminalForeground node = prompt;
    node.foregroundGroup = 950;
    node.foregroundCommand = QStringLiteral("node");
    node.foregroundJob = {QStringLiteral("node")};
    const QString secret = TerminalPasteDecision::refusalText(TerminalPasteDecision::Verdict::secretPrompt);
    struct Case {
        const char *screen;
        TerminalForeground foreground;
        std::optional<QString> note;
    };
    const Case cases[] = {
        {"[sudo] password for user: ", sudo, secret},
        {"$ node login.js\nPassword: \n\n\n", node, secret},
        {"$ node login.js\nEnter passphrase: ****   \n", node, secret},
        {"$ node pin.js\nPIN: ", node, secret},
        {"$ node login.js\n请输入密码：", node, secret},
        {"$ node login.js\nuser@host's Password:", node, secret},
        // Not a prompt for a secret: a word in passing, a spinner, a shell prompt.
        {"$ grep password notes.txt", node, TerminalPasteDecision::pastedNotConfirmedText()},
        {"$ node spin.js\nspinning:", node, TerminalPasteDecision::pastedNotConfirmedText()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.screen);
        foreground = c.foreground;
        const size_t posts = terminalPosts.size();
        const auto r = deliver(QString::fromUtf8(c.screen));
        EXPECT_EQ(r.note, c.note);
        EXPECT_EQ(terminalPosts.size(), posts + (c.note == secret ? 0 : 1));
    }
}

// On the plain road the pause after the paste keys ends once the focused field
// reads as the paste; a field that never does waits the pause out.
TEST(DictationDeliveryService, ThePauseAfterThePasteKeysEndsWhenTheFieldShowsThePaste)
{
    auto ax = std::make_shared<FakeAccessibility>();
    Accessibility::setShared(ax);
    ax->addTextField("field", 42, "win", "ab", {2, 0});
    ax->focus("field");
    const auto before = TextDeliveryCoordinator::shared().snapshot(FakeAccessibility::element("field"));
    QTimer::singleShot(20, [&] {
        ax->setText("field", "abxy", {4, 0});
        ax->post("field", AXNotification::valueChanged);
    });
    QElapsedTimer clock;
    clock.start();
    QCoro::waitFor(DictationDeliveryService::awaitPasteShown(before, QStringLiteral("xy"), std::chrono::seconds(20)));
    EXPECT_LT(clock.elapsed(), 10000);

    clock.restart();
    QCoro::waitFor(DictationDeliveryService::awaitPasteShown(before, QStringLiteral("zz"), std::chrono::milliseconds(50)));
    EXPECT_GE(clock.elapsed(), 45);
    test::drainEvents();
}
