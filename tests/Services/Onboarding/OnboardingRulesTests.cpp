// The walkthrough's rules that need no window: the sound test's level and its
// pass and fail timing, the practices' readiness, the agent audience and where
// the external flow guide stands.
#include "Platform/Audio/FakeAudioInputEngine.h"
#include "Services/Onboarding/ExternalFlowGuideFrame.h"
#include "Services/Onboarding/MicSoundCheck.h"
#include "Services/Onboarding/MicTester.h"
#include "Services/Onboarding/OnboardingAgentAudience.h"
#include "Services/Onboarding/OnboardingPractice.h"

#include <cmath>
#include <gtest/gtest.h>

using namespace brintovale;

// The level is (dB + 50) / 50 held within 0 and 1: -45 gives 5 / 50 = 0.1, -25 gives 0.5, and 6 is
// capped at 1.
TEST(MicTester, LevelIsLinearInDecibelsBetweenMinus50AndFullScale)
{
    struct Row {
        float db;
        float level;
    };
    for (const Row &r : std::vector<Row>{{-160, 0}, {-60, 0}, {-50, 0}, {-45, 0.1f}, {-25, 0.5f}, {0, 1}, {6, 1}})
        EXPECT_NEAR(MicTester::levelForPower(r.db), r.level, 1e-6) << r.db;
    // Negative infinity is what 20 * log10 yields for an amplitude of zero, so it has to map to
    // exactly 0 and not to a NaN.
    EXPECT_EQ(MicTester::levelForPower(-INFINITY), 0.0f);

    // Power of channel 0 of interleaved frames: a full-scale square wave is 0 dB,
    // half amplitude −6 dB; the other channel is not looked at.
    std::vector<float> frames;
    // Channel 0 alternates between -0.5 and 0.5, an RMS of 0.5, and 20 * log10(0.5) is about
    // -6.02. Channel 1 sits at full scale so that mixing it in would visibly raise the result.
    for (int i = 0; i < 64; ++i) {
        frames.push_back(i % 2 ? 0.5f : -0.5f);
        frames.push_back(1.0f);
    }
    EXPECT_NEAR(MicTester::averagePower(frames.data(), 64, 2), -6.02f, 0.01f);
    // 128 values are 64 frames of two channels, the frame count passed below.
    std::vector<float> silence(128, 0.0f);
    EXPECT_EQ(MicTester::levelForPower(MicTester::averagePower(silence.data(), 64, 2)), 0.0f);
}

// Walks one tester through refused start, running, stop and restart. The input check and the
// engine factory are injected, so the test decides when a microphone exists and can see whether an
// engine was made.
TEST(MicTester, MetersTheEngineOnlyWhileRunningAndNeedsAnInput)
{
    // A borrowed pointer to the engine the tester owns, set by the factory. It stays null until
    // the factory has run, and it may be used for delivery only while the tester holds that
    // engine.
    FakeAudioInputEngine *engine = nullptr;
    bool microphone = false;
    MicTester tester({[&] { return microphone; },
                      [&]() -> std::unique_ptr<AudioInputEngine> {
                          auto e = std::make_unique<FakeAudioInputEngine>();
                          e->format = {16000, 1};
                          engine = e.get();
                          return e;
                      }});
    tester.start();
    EXPECT_FALSE(tester.isRunning()) << "no input: nothing starts";
    EXPECT_EQ(engine, nullptr);

    // The lambda captured the flag by reference, so the same tester sees the change at its next
    // start.
    microphone = true;
    tester.start();
    ASSERT_TRUE(tester.isRunning());
    std::vector<float> loud(1024, 0.3f); // about −10.5 dB
    // Samples go in before meterNow, which turns them into a level at once; the test needs no
    // event loop. A constant 0.3 has an RMS of 0.3, so the level is about (50 - 10.46) / 50 =
    // 0.79.
    engine->deliverSamples(loud.data(), 1024);
    tester.meterNow();
    EXPECT_NEAR(tester.audioLevel(), MicTester::levelForPower(20 * std::log10(0.3f)), 1e-4);

    // The factory overwrites engine when it runs, so an unchanged pointer shows that the second
    // start made no new one.
    FakeAudioInputEngine *first = engine;
    tester.start(); // refused while running
    EXPECT_EQ(engine, first);

    tester.stop();
    EXPECT_FALSE(tester.isRunning());
    EXPECT_EQ(tester.audioLevel(), 0.0f);
    tester.meterNow();
    EXPECT_EQ(tester.audioLevel(), 0.0f) << "a tick after stop leaves the level at 0";
    tester.stop(); // harmless when idle
    tester.start();
    EXPECT_TRUE(tester.isRunning()) << "start, stop, start works";
}

// One check object is reused for all the runs, which also shows that start() clears the time, the
// pass and the failure of the run before.
TEST(MicSoundCheck, PassesOnTheEleventhLoudTickAndFailsAtTheTimeOut)
{
    MicSoundCheck check;
    check.start();
    // 0.05 added ten times is just below 0.5: the eleventh loud tick passes.
    for (int i = 0; i < 10; ++i)
        EXPECT_FALSE(check.tick(0.5f)) << i;
    EXPECT_TRUE(check.tick(0.5f));
    EXPECT_TRUE(check.passed);
    EXPECT_FALSE(check.timeOut()) << "a passed test cannot fail";

    // Exactly 0.1 does not count; bursts add up across quiet ticks.
    check.start();
    // The threshold is strict, so these thirty ticks add nothing and the sum can be compared with
    // 0 exactly.
    for (int i = 0; i < 30; ++i)
        check.tick(0.1f);
    EXPECT_EQ(check.aboveThresholdTime, 0);
    int loud = 0;
    // Every third tick is loud, so the eleventh loud one comes at i = 30, well inside the limit of
    // 60. Quiet ticks neither reset nor reduce the sum; the limit merely stops the loop if no pass
    // comes.
    for (int i = 0; i < 60 && !check.passed; ++i) {
        loud += i % 3 == 0;
        check.tick(i % 3 == 0 ? 0.8f : 0.0f);
    }
    EXPECT_TRUE(check.passed);
    EXPECT_EQ(loud, 11);

    // The previous run passed; the false value of passed at the end of this block shows that the
    // restart dropped it.
    check.start();
    check.tick(0.9f);
    EXPECT_TRUE(check.timeOut());
    EXPECT_TRUE(check.failed);
    EXPECT_FALSE(check.passed);
    EXPECT_FALSE(check.tick(0.9f)) << "nothing counts after the run ended";

    check.start();
    // Abandoning ends the run, so the time-out that may still arrive afterwards is refused and
    // sets no failure.
    check.abandon();
    EXPECT_FALSE(check.timeOut());
    EXPECT_FALSE(check.passed || check.failed) << "a page that goes away ends the run with neither";
}

// Text practices become ready from a text change, while the ask-anything practice needs a request
// that starts and then completes under the same identifier.
TEST(OnboardingPractice, TextAndAskAnythingReadiness)
{
    using S = OnboardingStep;
    using C = PracticeCombo;
    struct Row {
        C combo;
        S step;
        QString text;
        bool ready;
    };
    // The combo has to belong to the step and the text must hold more than white space. Plain fn
    // on the translate step is refused, and text on the ask-anything step does not make it ready.
    for (const Row &r : std::vector<Row>{{C::fn, S::testDictate, QStringLiteral("明天四点半"), true},
                                         {C::fn, S::testDictate, QStringLiteral(" \n\t "), false},
                                         {C::fn, S::testTranslate, QStringLiteral("text"), false},
                                         {C::fnShift, S::testTranslate, QStringLiteral("Let's meet"), true},
                                         {C::fnSpace, S::testAskAnything, QStringLiteral("text"), false}})
        EXPECT_EQ(OnboardingPracticeRules::textChangeMakesReady(r.combo, r.step, r.text, QString()), r.ready)
            << r.text.toStdString();

    OnboardingAIPracticeProgress progress;
    const QUuid a = QUuid::createUuid();
    const QUuid b = QUuid::createUuid();
    // Builds a request's details with the identifier as a QUuid; a later case passes it as text,
    // and both forms have to be understood.
    auto info = [](const QUuid &id, const QVariant &mode) {
        return QVariantMap{{QStringLiteral("requestID"), QVariant::fromValue(id)}, {QStringLiteral("mode"), mode}};
    };
    const QVariant ask = QStringLiteral("askAnything");
    EXPECT_FALSE(OnboardingPracticeRules::askAnythingRequest(C::fnSpace, S::testAskAnything, progress, info(a, ask)))
        << "inactive page";
    // The first request above was refused for this flag alone. From here each refusal has another
    // cause: wrong mode, wrong step or no identifier.
    progress.isActive = true;
    EXPECT_FALSE(progress.complete(a)) << "a completion with nothing started";
    EXPECT_FALSE(OnboardingPracticeRules::askAnythingRequest(C::fnSpace, S::testAskAnything, progress,
                                                             info(a, QStringLiteral("dictate"))));
    EXPECT_FALSE(OnboardingPracticeRules::askAnythingRequest(C::fnSpace, S::fileTranscription, progress, info(a, ask)));
    EXPECT_FALSE(OnboardingPracticeRules::askAnythingRequest(C::fnSpace, S::testAskAnything, progress,
                                                             {{QStringLiteral("mode"), ask}}));
    EXPECT_EQ(OnboardingPracticeRules::askAnythingRequest(
                  C::fnSpace, S::testAskAnything, progress,
                  {{QStringLiteral("mode"), ask}, {QStringLiteral("requestID"), a.toString()}}),
              a)
        << "an identifier in its text form";

    // Two requests in a row: only the second completes the practice.
    progress.pendingRequestID = a;
    // A newer request replaces the pending one, so the answer to a no longer matches and cannot
    // complete the practice.
    progress.pendingRequestID = b;
    EXPECT_FALSE(progress.complete(a));
    EXPECT_TRUE(progress.complete(b));
    EXPECT_TRUE(progress.didComplete);
    EXPECT_FALSE(progress.complete(b)) << "a request completes once";
}

// An explicit interface language decides by itself; "System" and "auto" hand the choice to the
// preferred system languages, and with neither the audience is international.
TEST(OnboardingAgentAudience, ResolvesFromTheInterfaceLanguageThenTheSystem)
{
    using A = OnboardingAgentAudience;
    struct Row {
        std::optional<QString> app;
        QStringList preferred;
        A expected;
    };
    // Case and surrounding spaces do not matter. The first non-empty part before a hyphen or
    // underscore is compared whole: "zh_TW" gives "zh" and matches, "zhx-CN" gives "zhx" and does
    // not, "-zh" skips the empty part, and "-" has no part left. "en" wins over a preferred "zh".
    const std::vector<Row> rows{
        {std::nullopt, {}, A::international},
        {QStringLiteral("  System "), {QStringLiteral("zh-Hans-CN")}, A::chinese},
        {QStringLiteral("auto"), {QStringLiteral("zh-Hans-CN")}, A::chinese},
        {QStringLiteral(""), {QStringLiteral("zh-Hans-CN")}, A::chinese},
        {QStringLiteral("zh_TW"), {}, A::chinese},
        {QStringLiteral("ZH"), {}, A::chinese},
        {QStringLiteral("en"), {QStringLiteral("zh")}, A::international},
        {QStringLiteral("zhx-CN"), {}, A::international},
        {QStringLiteral("-"), {}, A::international},
        {QStringLiteral("-zh"), {}, A::chinese},
    };
    for (const Row &r : rows)
        EXPECT_EQ(OnboardingAgentAudiences::resolve(r.app, r.preferred), r.expected) << r.app.value_or("<none>").toStdString();
    // The first entry is pinned by name, so the order of the list is part of what is tested.
    EXPECT_EQ(OnboardingAgentAudiences::agents(A::chinese).first().name, QStringLiteral("WorkBuddy"));
    EXPECT_EQ(OnboardingAgentAudiences::agents(A::international).size(), 2);
}

// These rectangles have their origin at the bottom left, so a larger y is higher up; frameTopLeft
// takes and returns top-left ones. Its case gives y = 28 + 16 = 44, the margin below the top of
// the visible area.
TEST(ExternalFlowGuideFrame, PlacementTable)
{
    using K = ExternalFlowGuideFrame::GuideKind;
    struct Row {
        K kind;
        QRectF visible;
        std::optional<QRectF> settings;
        QRectF expected;
    };
    const QRectF screen(0, 0, 1440, 875);
    // Sign-in keeps 16 from the right and top: x = 1440 - 320 - 16 = 1104, y = 875 - 350 - 16 =
    // 509. A permission guide goes 10 below the settings window, 400 - 164 - 10 = 226; from 100
    // that would be -74, so it sits 8 above the window's bottom edge, at 108. With settings off to
    // the right, x and width return to the centred 440 and 560. A 300 by 200 screen shrinks the
    // guide to 268 by 168.
    const std::vector<Row> rows{
        {K::signIn, screen, std::nullopt, {1104, 509, 320, 350}},
        {K::permission, screen, std::nullopt, {440, 16, 560, 164}},
        {K::permission, screen, QRectF(300, 400, 800, 450), {546, 226, 538, 164}},
        {K::permission, screen, QRectF(300, 100, 800, 600), {546, 108, 538, 164}},
        {K::permission, screen, QRectF(2000, 100, 800, 600), {440, 108, 560, 164}},
        {K::signIn, QRectF(0, 0, 300, 200), std::nullopt, {16, 16, 268, 168}},
    };
    for (const Row &r : rows)
        EXPECT_EQ(ExternalFlowGuideFrame::frame(r.kind, r.visible, r.settings), r.expected)
            << r.expected.x() << "," << r.expected.y();

    // On a top-left screen the sign-in guide stands at the top right.
    EXPECT_EQ(ExternalFlowGuideFrame::frameTopLeft(K::signIn, QRectF(0, 28, 1440, 847), QRectF(0, 0, 1440, 875)),
              QRectF(1104, 44, 320, 350));
}
