// The walkthrough's step machine: moves, what is stored, resuming after a restart
// and the effects of finishing.
#include "Models/FirstRunResolver.h"
#include "Models/ShortcutPreferences.h"
#include "Platform/Core/UserDefaults.h"
#include "Services/Onboarding/OnboardingCoordinator.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

using namespace brintovale;
using S = OnboardingStep;

namespace {

// Members are initialised in declaration order, so defaults has to precede the shortcuts and the
// coordinator that share it. The lambdas capture this and read checking when called, so a test can
// flip it after construction; the fixture must stay at one address while the coordinator lives.
// guideClosed packs count and argument into one number: 1 means a single close with back false,
// 100 a single close with back true.
struct Fixture {
    std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>(QVariantMap{});
    ShortcutPreferences shortcuts{defaults};
    bool checking = false;
    int guideClosed = 0;
    OnboardingCoordinator coordinator{defaults, shortcuts,
                                      {[this] { return checking; }, [this](bool back) { guideClosed += back ? 100 : 1; },
                                       [] { return false; }}};
    // An absent key gives nullopt, which keeps "nothing stored" apart from a stored step 0.
    std::optional<qint64> stored() const { return defaults->optInteger(OnboardingCoordinator::stepKey); }
};

} // namespace

// The stored number counts when its schema is 3 or 4 in these rows; in the other cases resuming
// falls back to permissions, the first step.
TEST(OnboardingCoordinator, ResumesAtTheStoredStepOnlyUnderAKnownSchema)
{
    struct Row {
        QVariant step;
        QVariant schema;
        S expected;
    };
    // Steps run from 0 to 8, so 9 and -1 are out of range. 5 under schema 4 gives testAskAnything,
    // while the same 5 under schema 2 or with no schema is dropped. The text "3" is refused
    // although it reads as a number in range.
    const std::vector<Row> rows{
        {8, 3, S::complete},       {5, 4, S::testAskAnything}, {5, 2, S::permissions}, {5, QVariant(), S::permissions},
        {9, 4, S::permissions},    {-1, 4, S::permissions},    {"3", 4, S::permissions}, {QVariant(), 4, S::permissions},
    };
    for (const Row &r : rows) {
        InMemoryUserDefaults d(QVariantMap{});
        // An invalid QVariant stands for a key that was never written, so the set is skipped and
        // no null value is stored.
        if (r.step.isValid())
            d.set(OnboardingCoordinator::stepKey, r.step);
        if (r.schema.isValid())
            d.set(OnboardingCoordinator::schemaKey, r.schema);
        EXPECT_EQ(FirstRunResolver::resumeStep(d), r.expected) << r.step.toString().toStdString();
    }
}

// Reaches each step by real moves, then hands the same defaults to a second coordinator. Resolver
// and coordinator therefore have to agree on the keys, the schema and the numbering.
TEST(OnboardingCoordinator, EveryStepResumesAfterARestart)
{
    for (int raw = 0; raw <= 8; ++raw) {
        Fixture f;
        // Starting at permissions, step 0, raw advances land on step raw. The fixture's checking
        // flag stays false, so the file transcription page does not hold the walk up.
        f.coordinator.beginIfNeeded(FirstRun::onboarding(S::permissions));
        for (int i = 0; i < raw; ++i)
            f.coordinator.advance();
        // With raw 0 nothing has moved and nothing is stored, hence the fallback to 0 here and the
        // schema check being limited to raw above 0.
        ASSERT_EQ(f.stored().value_or(0), raw);
        if (raw > 0) {
            EXPECT_EQ(f.defaults->optInteger(OnboardingCoordinator::schemaKey), 4);
        }
        // The next launch: a new coordinator over the same defaults.
        ShortcutPreferences shortcuts{f.defaults};
        OnboardingCoordinator next(f.defaults, shortcuts, {});
        next.beginIfNeeded(FirstRun::onboarding(FirstRunResolver::resumeStep(*f.defaults)));
        EXPECT_EQ(int(next.currentStep()), raw);
        // This holds for raw 8 as well: standing on the complete page is still an active
        // walkthrough until it is finished.
        EXPECT_TRUE(next.isOnboardingActive());
    }
}

// Each row begins at a step, performs one operation and compares step, activity and stored number.
// A stored nullopt means either that no move was written, as when going back from the first step,
// or that the run ended or was reset.
TEST(OnboardingCoordinator, MovesAsATable)
{
    enum class Op { advance, goBack, finish, reset };
    struct Row {
        const char *name;
        S from;
        Op op;
        bool checking;
        S to;
        bool active;
        std::optional<qint64> stored;
    };
    // The numbers are the step's position: leaving testDictate (3) forwards stores 4 and backwards
    // stores 2. Finishing from hudPosition keeps that step as the current one and ends the
    // activity.
    const std::vector<Row> rows{
        {"advance", S::permissions, Op::advance, false, S::magicKeySetup, true, 1},
        {"advance ignores the check elsewhere", S::testDictate, Op::advance, true, S::testTranslate, true, 4},
        {"advance deferred while checking", S::fileTranscription, Op::advance, true, S::fileTranscription, true, std::nullopt},
        {"advance once checked", S::fileTranscription, Op::advance, false, S::hudPosition, true, 7},
        {"advance past the end finishes", S::complete, Op::advance, false, S::complete, false, std::nullopt},
        {"back", S::testDictate, Op::goBack, true, S::shortcutOverview, true, 2},
        {"back at the start", S::permissions, Op::goBack, false, S::permissions, true, std::nullopt},
        {"finish", S::hudPosition, Op::finish, false, S::hudPosition, false, std::nullopt},
        {"reset", S::hudPosition, Op::reset, false, S::permissions, true, std::nullopt},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Fixture f;
        f.coordinator.beginIfNeeded(FirstRun::onboarding(r.from));
        // Raised before the operation, since the check for a cleared flag below would prove
        // nothing if it had been false from the start.
        f.coordinator.setCurrentStepReady(true);
        f.checking = r.checking;
        switch (r.op) {
        case Op::advance: f.coordinator.advance(); break;
        case Op::goBack: f.coordinator.goBack(); break;
        case Op::finish: f.coordinator.finish(); break;
        case Op::reset: f.coordinator.reset(); break;
        }
        EXPECT_EQ(f.coordinator.currentStep(), r.to);
        EXPECT_EQ(f.coordinator.isOnboardingActive(), r.active);
        EXPECT_EQ(f.stored(), r.stored);
        if (r.to != r.from) {
            EXPECT_FALSE(f.coordinator.currentStepReady()) << "a step change clears the practice flag";
        }
    }
}

// Follows the trigger key setting and the stored keys through advance, back, finish and reset on
// one coordinator, so the order of the blocks matters.
TEST(OnboardingCoordinator, FinishingAndTheTriggerKey)
{
    Fixture f;
    // Switched off first so that a later true can be put down to the coordinator.
    f.shortcuts.setUseFnKey(false);
    f.coordinator.beginIfNeeded(FirstRun::onboarding(S::magicKeySetup));
    f.coordinator.advance();
    EXPECT_FALSE(f.shortcuts.useFnKey()) << "only leaving the overview forwards switches it on";
    f.coordinator.advance();
    EXPECT_TRUE(f.shortcuts.useFnKey());
    EXPECT_EQ(f.coordinator.lastDirection(), OnboardingCoordinator::Direction::forward);
    f.coordinator.goBack();
    EXPECT_EQ(f.coordinator.lastDirection(), OnboardingCoordinator::Direction::backward);

    // Off again, because the earlier advance had already turned it on and would hide whether
    // finishing does so itself.
    f.shortcuts.setUseFnKey(false);
    f.coordinator.finish();
    EXPECT_EQ(f.guideClosed, 1) << "the guide closes without bringing the application forward";
    EXPECT_TRUE(f.shortcuts.useFnKey());
    EXPECT_EQ(f.defaults->optBool(OnboardingCoordinator::completedKey), true);
    EXPECT_FALSE(f.stored());
    EXPECT_EQ(f.defaults->optInteger(OnboardingCoordinator::schemaKey), 4) << "the schema stays";

    // A reset after completion shows the walkthrough but stores nothing: quitting
    // right away shows no onboarding at the next launch.
    f.coordinator.reset();
    EXPECT_TRUE(f.coordinator.isOnboardingActive());
    EXPECT_EQ(f.defaults->optBool(OnboardingCoordinator::completedKey), true);

    // A fresh fixture, as the first one's defaults already hold the completed flag and the schema.
    Fixture g;
    QSignalSpy spy(&g.coordinator, &OnboardingCoordinator::currentStepChanged);
    // A ready verdict leaves the coordinator idle without a step signal, and it does not use up
    // the start: the onboarding verdict that follows still takes effect.
    g.coordinator.beginIfNeeded(FirstRun::ready());
    EXPECT_FALSE(g.coordinator.isOnboardingActive());
    EXPECT_EQ(spy.count(), 0);
    g.coordinator.beginIfNeeded(FirstRun::onboarding(S::testTranslate));
    EXPECT_EQ(g.coordinator.currentStep(), S::testTranslate);
    for (const QString &key : {OnboardingCoordinator::stepKey, OnboardingCoordinator::schemaKey,
                               OnboardingCoordinator::completedKey})
        EXPECT_FALSE(g.defaults->contains(key)) << "beginning writes nothing";
}
