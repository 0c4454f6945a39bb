/*
 * Checks the small model types and the start-up logic: JSON decoding that refuses damaged input,
 * text and age formatting, the step where onboarding resumes, and the order in which waiting
 * coroutines continue. Each test builds its own values and shares no state with the others. Dates
 * are fixed and in UTC, so no result hangs on the moment of the run.
 */
#include <gtest/gtest.h>

#include "Models/DeviceBinding.h"
#include "Models/FeatureTrigger.h"
#include "Models/FirstRunResolver.h"
#include "Models/LaunchSequence.h"
#include "Models/RecentTranscription.h"
#include "Models/ShortcutString.h"
#include "Platform/Core/UtcZone.h"
#include "tests/Models/ModelsTestSupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

using namespace brintovale;

TEST(DeviceBinding, JsonRoundTripAndStrictDecoding)
{
    // The 456 milliseconds are there to show that the fraction of a second survives the round
    // trip.
    const DeviceBinding b{QStringLiteral("UUID-1"), QStringLiteral("DJI_Audio"), QStringLiteral("MIC3"),
                          QDateTime::fromMSecsSinceEpoch(1734000000456, utcZone())};
    EXPECT_EQ(DeviceBinding::fromJson(b.toJson()), b);
    QJsonObject o = QJsonDocument::fromJson(b.toJson()).object();
    // The date is written as seconds counted from 978307200 s after the Unix epoch: 1734000000.456
    // becomes 755692800.456. The comparison allows for floating-point rounding.
    EXPECT_NEAR(o.value(QStringLiteral("bindDate")).toDouble(), 1734000000.456 - 978307200.0, 1e-6);
    // Strict decoding concerns the known fields; an extra key is ignored.
    o.insert(QStringLiteral("extra"), 1);
    EXPECT_EQ(DeviceBinding::fromJson(QJsonDocument(o).toJson()), b);
    // A date no clock can hold is no date (the millisecond conversion would overflow).
    QJsonObject far = o;
    // Changed on a copy, so `o` still has a valid date for the cases that follow.
    far.insert(QStringLiteral("bindDate"), 1e300);
    EXPECT_FALSE(DeviceBinding::fromJson(QJsonDocument(far).toJson()));
    // Only a number is accepted as the date: readable ISO text is refused, and so is a missing
    // field.
    o.insert(QStringLiteral("bindDate"), QStringLiteral("2024-12-12T00:00:00Z"));
    EXPECT_FALSE(DeviceBinding::fromJson(QJsonDocument(o).toJson()));
    o.remove(QStringLiteral("bindDate"));
    EXPECT_FALSE(DeviceBinding::fromJson(QJsonDocument(o).toJson()));
    DeviceBinding other = b;
    other.deviceName = QStringLiteral("MIC2");
    EXPECT_FALSE(other == b);
}

TEST(FeatureTrigger, JsonForms)
{
    // An explicit null and an absent secondary key mean the same when reading; writing leaves the
    // key out.
    EXPECT_EQ(FeatureTrigger::fromJson(R"({"modifier":"fn","secondary":null})"), (FeatureTrigger{MagicKey::fn, std::nullopt}));
    EXPECT_EQ(FeatureTrigger::fromJson(R"({"secondary":"space","modifier":"commandRight"})"),
              (FeatureTrigger{MagicKey::commandRight, FeatureTrigger::SecondaryKey::space}));
    // An unknown modifier or a missing one makes the whole trigger invalid, with no default taken.
    EXPECT_FALSE(FeatureTrigger::fromJson(R"({"modifier":"hyper"})"));
    EXPECT_FALSE(FeatureTrigger::fromJson(R"({"secondary":"shift"})"));
    EXPECT_EQ(FeatureTrigger({MagicKey::fn, std::nullopt}).toJson(), QByteArray(R"({"modifier":"fn"})"));
    EXPECT_EQ(ShortcutString::from({MagicKey::optionRight, FeatureTrigger::SecondaryKey::shift}).rawValue,
              QStringLiteral("RightOption+LeftShift"));
    // A string of separators alone gives no components, not a list of empty ones.
    EXPECT_EQ(ShortcutString{QStringLiteral("++")}.components(), QStringList());
}

TEST(RecentTranscription, PreviewTable)
{
    const QString sixtyHan = QString(60, QChar(0x4E2D));
    const QString fifty = QString(50, QLatin1Char('a'));
    struct Case {
        QString in, out;
    };
    // Trimming comes before counting, so exactly 50 letters inside blanks get no ellipsis.
    // Newlines become spaces, and runs of three or four spaces both end as two. In the fifth case
    // the limit of 50 falls inside the last word, so the cut moves back to the space after the 45
    // letters.
    const std::vector<Case> cases{
        {sixtyHan, QString(50, QChar(0x4E2D)) + QChar(0x2026)},
        {QStringLiteral("  ") + fifty + QStringLiteral("\n"), fifty},
        {QStringLiteral(" \n \n  "), QString()},
        {QStringLiteral("a\nb   c    d"), QStringLiteral("a b  c  d")},
        {QString(45, QLatin1Char('x')) + QStringLiteral(" wordthatgoeson"), QString(45, QLatin1Char('x')) + QChar(0x2026)},
        {QStringLiteral("tab\tkept\r"), QStringLiteral("tab\tkept")},
    };
    for (const auto &c : cases)
        EXPECT_EQ(RecentTranscription::previewOf(c.in), c.out) << c.in.toStdString();
    // Grapheme clusters, not UTF-16 units: 60 flag emoji keep 50 whole flags.
    QString flags;
    // One flag is two code points of two UTF-16 units each, so 50 flags and the ellipsis make 50 *
    // 4 + 1 = 201 units.
    for (int i = 0; i < 60; ++i)
        flags += QStringLiteral("🇨🇳");
    const QString preview = RecentTranscription::previewOf(flags);
    EXPECT_EQ(preview.size(), 50 * 4 + 1);
}

TEST(RecentTranscription, TimeAgoTable)
{
    const QDateTime now = QDateTime::fromSecsSinceEpoch(1734000000, utcZone());
    // Builds an entry `s` seconds before `now`; a negative value puts it in the future, which
    // reads the same as under a minute ago.
    const auto ago = [&](double s) {
        return RecentTranscription{QUuid::createUuid(), {}, DictationMode::dictate, now.addMSecs(qint64(-s * 1000))}.timeAgo(now);
    };
    EXPECT_EQ(ago(59.9), QStringLiteral("刚刚"));
    EXPECT_EQ(ago(-30), QStringLiteral("刚刚"));
    // Units are cut, not rounded: 119 seconds is still one minute, and 23 hours 59 minutes is 23
    // hours.
    EXPECT_EQ(ago(119), QStringLiteral("1分钟前"));
    EXPECT_EQ(ago(23 * 3600 + 59 * 60), QStringLiteral("23小时前"));
    // From exactly one day on, a date replaces the age. The expected text is built with the same
    // locale and local time zone, so the test holds on any machine.
    EXPECT_EQ(ago(86400), QLocale().toString(now.addSecs(-86400).toLocalTime(), QStringLiteral("MM/dd HH:mm")));
}

TEST(RecentTranscription, StoredListAllOrNothingAndTrim)
{
    QList<RecentTranscription> list;
    for (int i = 0; i < 6; ++i)
        list << RecentTranscription{QUuid::createUuid(), QString::number(i), DictationMode::translate,
                                    QDateTime::fromMSecsSinceEpoch(1734000000000 + i, utcZone())};
    const QByteArray data = RecentTranscription::encodeList(list);
    EXPECT_TRUE(data.contains(list[0].id.toString(QUuid::WithoutBraces).toUpper().toLatin1()));
    const auto loaded = RecentTranscription::decodeList(data);
    // ASSERT, because the lines below dereference the result.
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, list);
    // Decoding keeps all six entries; the limit of five is applied by inserting().
    EXPECT_EQ(loaded->size(), 6);
    EXPECT_EQ(RecentTranscription::inserting(*loaded, list[0]).size(), 5);
    QByteArray bad = data;
    bad.replace("\"translate\"", "\"shout\"");
    EXPECT_FALSE(RecentTranscription::decodeList(bad));
    // Only the first entry is damaged here, which shows that one bad entry refuses the entire
    // list.
    QJsonArray farFuture = QJsonDocument::fromJson(data).array();
    QJsonObject first = farFuture[0].toObject();
    first.insert(QStringLiteral("date"), 1e300);
    farFuture[0] = first;
    EXPECT_FALSE(RecentTranscription::decodeList(QJsonDocument(farFuture).toJson()));
}

TEST(FirstRunResolver, ResumeStepTable)
{
    struct Case {
        QVariant step, schema;
        OnboardingStep expected;
    };
    // Step 5 is kept under schemas 3 and 4, while schema 2 or none starts over at permissions. So
    // do a step outside the known range (12) and a number stored as text.
    const std::vector<Case> cases{
        {5, 4, OnboardingStep::testAskAnything}, {5, 3, OnboardingStep::testAskAnything},
        {5, 2, OnboardingStep::permissions},    {5, QVariant(), OnboardingStep::permissions},
        {8, 4, OnboardingStep::complete},       {12, 4, OnboardingStep::permissions},
        {QStringLiteral("5"), 4, OnboardingStep::permissions},
    };
    for (const auto &c : cases) {
        InMemoryUserDefaults d;
        d.set(QStringLiteral("com.brintovale.onboardingStep"), c.step);
        // An invalid QVariant stands for a schema that was never stored, so the key is left
        // absent.
        if (c.schema.isValid())
            d.set(QStringLiteral("com.brintovale.onboardingSchema"), c.schema);
        EXPECT_EQ(FirstRunResolver::resumeStep(d), c.expected) << c.step.toString().toStdString();
    }
}

TEST(LaunchSequence, WaitersResumeInOrderAndPhaseNeverFalls)
{
    LaunchSequence seq;
    QStringList order;
    // The coroutine goes on using the lambda's captures after suspending, so `waiter`, `seq` and
    // `order` must outlive the tasks. The name is passed by value so that each coroutine owns its
    // copy.
    auto waiter = [&](LaunchSequence::Phase p, QString name) -> QCoro::Task<> {
        co_await seq.wait(p);
        order << name;
    };
    auto a = waiter(LaunchSequence::Phase::servicesStarted, QStringLiteral("a"));
    auto b = waiter(LaunchSequence::Phase::uiReady, QStringLiteral("b"));
    auto c = waiter(LaunchSequence::Phase::launched, QStringLiteral("c"));
    // Tasks run at once up to their first real wait; `c` asks for a phase already reached and
    // finishes without any advance().
    EXPECT_EQ(order, QStringList{QStringLiteral("c")});
    QSignalSpy spy(&seq, &LaunchSequence::phaseChanged);
    // One step to servicesStarted also passes uiReady, so both waiters resume, in the order they
    // began waiting and not in phase order.
    seq.advance(LaunchSequence::Phase::servicesStarted);
    EXPECT_EQ(order, (QStringList{QStringLiteral("c"), QStringLiteral("a"), QStringLiteral("b")}));
    // Going back to an earlier phase is ignored: the phase stays and no second signal is emitted.
    seq.advance(LaunchSequence::Phase::uiReady);
    EXPECT_EQ(seq.phase(), LaunchSequence::Phase::servicesStarted);
    EXPECT_EQ(spy.count(), 1);
}
