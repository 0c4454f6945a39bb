// The edit capture machine driven by hand: ticks of the learner's intervals,
// polls answered with chosen field readings.
#include "Services/Vocabulary/EditCaptureMachine.h"
#include "Services/Vocabulary/VocabularyLearner.h"

#include <gtest/gtest.h>

using namespace brintovale;
using M = EditCaptureMachine;
using K = M::Decision::Kind;

namespace {

const QUuid element = QUuid::createUuid();

M::Arming arming(const QString &baseline, bool prearmed = false, bool synthetic = false)
{
    M::Arming a;
    a.sourceEventID = QUuid::createUuid();
    a.epoch = 7;
    a.delivered = QStringLiteral("Ice Cream");
    a.baselineValue = baseline;
    a.stableID = synthetic ? QStringLiteral("4242:unknown") : QStringLiteral("4242:AXTextField");
    if (!synthetic)
        a.elementID = element;
    a.startsPrearmed = prearmed;
    a.isSyntheticBaseline = synthetic;
    a.config = VocabularyLearner::captureConfig;
    return a;
}

M::Snapshot field(const QString &value, QUuid id = element, bool secure = false, std::optional<qint32> pid = 4242)
{
    return M::Snapshot{M::FieldSnapshot{QStringLiteral("4242:AXTextField"), id, value, secure}, true, pid};
}

// The driver's cycle: the interval the learner would sleep, then a tick.
qint64 interval(const M &m) { return m.elapsedMilliseconds() < 3000 ? 250 : 1000; }

// Ticks and answers every poll with the reading until the machine ends.
M::Decision runUntilEnd(M &m, const std::function<M::Snapshot(qint64 elapsed)> &reading, int maxCycles = 400)
{
    for (int i = 0; i < maxCycles; ++i) {
        M::Decision d = m.advance(M::Tick{interval(m)});
        if (d.kind == K::pollSnapshot || d.kind == K::confirmSnapshot)
            d = m.advance(reading(m.elapsedMilliseconds()));
        if (d.kind == K::finished || d.kind == K::aborted)
            return d;
    }
    return M::Decision::of(K::none);
}

} // namespace

TEST(EditCaptureMachine, AnEditStandingThreeSecondsIsConfirmedOnce)
{
    M m(arming(QStringLiteral("prefix Ice Cream")));
    // The user edits at 1 s; polls then see the edit unchanged.
    const auto d = runUntilEnd(m, [](qint64 elapsed) {
        return field(elapsed < 1000 ? QStringLiteral("prefix Ice Cream") : QStringLiteral("prefix iScreen"));
    });
    ASSERT_EQ(d.kind, K::finished);
    EXPECT_EQ(d.finish->trigger, M::Trigger::editIdle);
    EXPECT_EQ(d.finish->before, QStringLiteral("prefix Ice Cream"));
    EXPECT_EQ(d.finish->after, QStringLiteral("prefix iScreen"));
    EXPECT_TRUE(d.finish->edited);
    EXPECT_EQ(d.finish->idleSinceLastEditMilliseconds, 3000);
    // Edit seen at 1 s; idle grows 250 a poll to 3 s elapsed (2 s idle), then 1000 a poll:
    // 3 s idle at 4 s, the confirming read asked at the 5 s tick.
    EXPECT_EQ(d.finish->absoluteElapsedSeconds, 5);
}

TEST(EditCaptureMachine, TimeLimitsOnTheHandAdvancedClock)
{
    // Nothing edited: polls until exactly 120 s, then the absolute limit.
    M idle(arming(QStringLiteral("Ice Cream")));
    qint64 lastPollAt = 0;
    const auto d = runUntilEnd(idle, [&](qint64 elapsed) {
        lastPollAt = elapsed;
        return field(QStringLiteral("Ice Cream"));
    });
    ASSERT_EQ(d.kind, K::finished);
    EXPECT_EQ(d.finish->trigger, M::Trigger::absoluteTimeout);
    EXPECT_EQ(d.finish->absoluteElapsedSeconds, 120);
    EXPECT_FALSE(d.finish->edited);
    EXPECT_EQ(lastPollAt, 119000);

    // One millisecond short of the limit still asks for a poll.
    M edge(arming(QStringLiteral("Ice Cream")));
    EXPECT_EQ(edge.advance(M::Tick{119999}).kind, K::pollSnapshot);
    edge.advance(field(QStringLiteral("Ice Cream")));
    EXPECT_EQ(edge.advance(M::Tick{1}).finish->trigger, M::Trigger::absoluteTimeout);

    // An edit whose polls never see it standing (the field unreadable) settles
    // 15 s after its last change; a tolerant configuration keeps focus meanwhile.
    M::Arming tolerant = arming(QStringLiteral("Ice Cream"));
    tolerant.config.nilSnapshotTolerance = 100;
    M settle(tolerant);
    settle.advance(M::Observed{{QStringLiteral("iScreen")}});
    M::Decision last;
    for (int i = 0; i < 40 && last.kind != K::finished; ++i) {
        last = settle.advance(M::Tick{1000});
        if (last.kind == K::pollSnapshot)
            last = settle.advance(M::Snapshot{std::nullopt, true, 4242});
    }
    ASSERT_EQ(last.kind, K::finished);
    EXPECT_EQ(last.finish->trigger, M::Trigger::settle);
    EXPECT_EQ(last.finish->totalSinceLastEditMilliseconds, 15000);
    EXPECT_EQ(last.finish->after, QStringLiteral("iScreen"));
}

TEST(EditCaptureMachine, PollOutcomes)
{
    // Three unreadable polls in a row end as focus lost; a readable one resets the count.
    M nil(arming(QStringLiteral("Ice Cream")));
    const M::Snapshot none{std::nullopt, true, 4242};
    for (const auto &s : {none, none, field(QStringLiteral("Ice Cream")), none, none}) {
        nil.advance(M::Tick{250});
        EXPECT_EQ(nil.advance(s).kind, K::continued);
    }
    nil.advance(M::Tick{250});
    EXPECT_EQ(nil.advance(none).finish->trigger, M::Trigger::focusLost);

    // Another element has focus.
    M other(arming(QStringLiteral("Ice Cream")));
    other.advance(M::Tick{250});
    EXPECT_EQ(other.advance(field(QStringLiteral("Ice Cream"), QUuid::createUuid())).finish->trigger, M::Trigger::focusLost);

    // The field cleared: the last text before the clear is the result.
    M cleared(arming(QStringLiteral("Ice Cream")));
    cleared.advance(M::Tick{250});
    cleared.advance(field(QStringLiteral("iScreen")));
    cleared.advance(M::Tick{250});
    const auto c = cleared.advance(field(QStringLiteral("  ")));
    EXPECT_EQ(c.finish->trigger, M::Trigger::fieldCleared);
    EXPECT_EQ(c.finish->after, QStringLiteral("iScreen"));

    // A blank field with a blank baseline is ordinary text.
    M blank(arming(QString()));
    blank.advance(M::Tick{250});
    EXPECT_EQ(blank.advance(field(QStringLiteral(" "))).kind, K::continued);

    // Reverting to the baseline clears the edit and its counters.
    M revert(arming(QStringLiteral("Ice Cream")));
    revert.advance(M::Tick{250});
    revert.advance(field(QStringLiteral("iScreen")));
    revert.advance(M::Tick{250});
    const auto r = revert.advance(field(QStringLiteral("Ice Cream")));
    EXPECT_EQ(r.note, (M::PollNote{M::PollNote::Kind::revertedToOriginal, {}}));
    EXPECT_FALSE(revert.hasDetectedEdit());

    // Learning switched off aborts at the next poll.
    M off(arming(QStringLiteral("Ice Cream")));
    off.advance(M::Tick{250});
    const auto a = off.advance(M::Snapshot{std::nullopt, false, std::nullopt});
    EXPECT_EQ(a.kind, K::aborted);
    EXPECT_EQ(a.abortReason, M::AbortReason::settingDisabled);
    EXPECT_EQ(off.advance(M::Tick{250}).kind, K::none) << "final";
    EXPECT_EQ(off.advance(M::Observed{{QStringLiteral("x")}}).kind, K::none);
}

TEST(EditCaptureMachine, OutstandingReadsObservationsAndCancellation)
{
    M m(arming(QStringLiteral("Ice Cream")));
    EXPECT_EQ(m.advance(M::Tick{250}).kind, K::pollSnapshot);
    EXPECT_EQ(m.advance(M::Tick{250}).kind, K::none) << "a tick while a read is outstanding";
    EXPECT_EQ(m.advance(M::Cancelled{250}).kind, K::none);
    EXPECT_EQ(m.elapsedMilliseconds(), 250);
    m.advance(field(QStringLiteral("Ice Cream")));

    // A, blank, B in one cycle replay as A, B, cleared.
    m.advance(M::Observed{{QStringLiteral("A"), QStringLiteral(""), QStringLiteral("B")}});
    const auto d = m.advance(M::Tick{250});
    EXPECT_EQ(d.finish->trigger, M::Trigger::axObserverCleared);
    EXPECT_EQ(d.finish->after, QStringLiteral("B"));

    // A cancellation after a clear is still the clear, not a cancellation.
    M cc(arming(QStringLiteral("Ice Cream")));
    cc.advance(M::Observed{{QStringLiteral("iScreen"), QString()}});
    const auto c = cc.advance(M::Cancelled{250});
    EXPECT_EQ(c.finish->trigger, M::Trigger::axObserverCleared);
    EXPECT_FALSE(c.finish->wasCancelled);

    // A cancellation takes the newest staged value that scopes to the delivery.
    M::Arming withResolver = arming(QStringLiteral("prefix Ice Cream"));
    withResolver.scopedValueResolver = [](const QString &, const QStringList &staged) -> std::optional<QString> {
        return staged.isEmpty() ? std::nullopt : std::optional<QString>(staged.last());
    };
    M cancel(withResolver);
    cancel.advance(M::Observed{{QStringLiteral("prefix iScreen")}});
    const auto x = cancel.advance(M::Cancelled{250});
    EXPECT_EQ(x.finish->trigger, M::Trigger::cancelledNewRecording);
    EXPECT_TRUE(x.finish->wasCancelled);
    EXPECT_EQ(x.finish->after, QStringLiteral("prefix iScreen"));
    EXPECT_TRUE(x.finish->edited);
}

TEST(EditCaptureMachine, PrearmedAndSyntheticArmings)
{
    // Before the delivery lands, polls are not edits and add no idle time.
    M pre(arming(QStringLiteral("prefix Ice Cream"), true));
    for (int i = 0; i < 20; ++i) {
        pre.advance(M::Tick{250});
        EXPECT_EQ(pre.advance(field(QStringLiteral("prefix "))).kind, K::continued);
    }
    EXPECT_FALSE(pre.hasDetectedEdit());
    pre.advance(M::Tick{250});
    pre.advance(field(QStringLiteral("prefix Ice Cream")));
    pre.advance(M::Tick{250});
    pre.advance(field(QStringLiteral("prefix iScreen")));
    EXPECT_TRUE(pre.hasDetectedEdit());

    // A synthetic arming upgrades on the first poll that holds the delivered text.
    M synth(arming(QStringLiteral("Ice Cream"), false, true));
    synth.advance(M::Tick{250});
    const auto up = synth.advance(field(QStringLiteral("Notes: Ice Cream")));
    EXPECT_EQ(up.note, (M::PollNote{M::PollNote::Kind::stableIDUpgraded, QStringLiteral("4242:AXTextField")}));
    EXPECT_EQ(synth.currentBaseline(), QStringLiteral("Notes: Ice Cream"));

    M notThere(arming(QStringLiteral("Ice Cream"), false, true));
    notThere.advance(M::Tick{250});
    const auto lost = notThere.advance(field(QStringLiteral("something else")));
    EXPECT_EQ(lost.finish->trigger, M::Trigger::focusLost);
    EXPECT_EQ(lost.finish->precedingNote, (M::PollNote{M::PollNote::Kind::deliveredNotInField, {}}));

    for (const std::optional<qint32> pid : {std::optional<qint32>(), std::optional<qint32>(0), std::optional<qint32>(7)}) {
        M front(arming(QStringLiteral("Ice Cream"), false, true));
        front.advance(M::Tick{250});
        EXPECT_EQ(front.advance(field(QStringLiteral("Ice Cream"), element, false, pid)).finish->trigger, M::Trigger::focusLost);
    }
    M secure(arming(QStringLiteral("Ice Cream"), false, true));
    secure.advance(M::Tick{250});
    EXPECT_EQ(secure.advance(field(QStringLiteral("Ice Cream"), element, true)).abortReason, M::AbortReason::secureFieldOnUpgrade);
}

TEST(EditCaptureMachine, ConfirmingReadTakesANewerText)
{
    M m(arming(QStringLiteral("Ice Cream")));
    M::Decision d;
    for (int i = 0; i < 30; ++i) {
        d = m.advance(M::Tick{interval(m)});
        if (d.kind == K::confirmSnapshot)
            break;
        m.advance(field(QStringLiteral("iScreen")));
    }
    ASSERT_EQ(d.kind, K::confirmSnapshot);
    const auto f = m.advance(field(QStringLiteral("iScreen!")));
    EXPECT_EQ(f.finish->trigger, M::Trigger::editIdle);
    EXPECT_EQ(f.finish->after, QStringLiteral("iScreen!"));
}

TEST(ObservationReplay, Reduce)
{
    using R = VocabularyObservationReplay;
    const R::State start{QStringLiteral("Ice Cream"), false, false};
    EXPECT_EQ(R::reduce("Ice Cream", start, {}), start);
    EXPECT_EQ(R::reduce("Ice Cream", start, {R::Event::changed("  ")}), start);
    EXPECT_EQ(R::reduce("Ice Cream", start, {R::Event::changed("iScreen"), R::Event::clear()}),
              (R::State{"iScreen", true, true}));
    EXPECT_EQ(R::reduce("Ice Cream", start, {R::Event::changed("iScreen"), R::Event::changed("Ice Cream")}),
              (R::State{"Ice Cream", false, false}));
    EXPECT_EQ(R::reduce("Ice Cream", {"x", true, true}, {R::Event::changed("a"), R::Event::changed("b")}),
              (R::State{"a", true, true}));
}
