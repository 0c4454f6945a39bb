/*
 * Pins down how numbers from JSON and plain doubles become integers: a value that does not fit
 * gives nullopt, never a clamped or wrapped number. The JSON readers refuse fractions, while
 * roundedInteger rounds them first.
 */
#include <gtest/gtest.h>

#include "Platform/Core/JsonInteger.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <cmath>

using namespace brintovale;

namespace {
// The text is spliced in unquoted, so a case can supply any JSON value, strings included. The
// object around it is there because a QJsonDocument holds an object or array at its top level.
QJsonValue parsed(const char *number)
{
    return QJsonDocument::fromJson(QByteArray("{\"v\":") + number + "}").object().value(QStringLiteral("v"));
}
} // namespace

TEST(JsonInteger, AcceptsOnlyWholeNumbersInRange)
{
    struct Case { const char *json; qint64 min, max; std::optional<qint64> expected; };
    constexpr qint64 lo = std::numeric_limits<qint64>::min(), hi = std::numeric_limits<qint64>::max();
    const Case cases[] = {
        {"0", lo, hi, 0},
        {"-7", lo, hi, -7},
        {"3.0", lo, hi, 3},
        {"9007199254740993", lo, hi, 9007199254740993LL}, // beyond 2^53: kept exact
        {"9223372036854775807", lo, hi, hi},
        {"1e300", lo, hi, std::nullopt},
        {"-1e300", lo, hi, std::nullopt},
        {"9223372036854775808", lo, hi, std::nullopt}, // 2^63
        {"1.5", lo, hi, std::nullopt},
        {"\"3\"", lo, hi, std::nullopt},
        {"true", lo, hi, std::nullopt},
        {"null", lo, hi, std::nullopt},
        {"-1", 0, hi, std::nullopt},
        {"6e9", 0, 2147483647, std::nullopt},
        {"2147483647", 0, 2147483647, 2147483647},
    };
    for (const Case &c : cases)
        EXPECT_EQ(jsonInteger(parsed(c.json), c.min, c.max), c.expected) << c.json;
    EXPECT_EQ(jsonInteger(QJsonValue(), lo, hi), std::nullopt) << "undefined";
    // JSON has no spelling for NaN or infinity, so these values are built directly instead of
    // parsed.
    EXPECT_EQ(jsonInteger(QJsonValue(std::nan("")), lo, hi), std::nullopt) << "NaN";
    EXPECT_EQ(jsonInteger(QJsonValue(HUGE_VAL), lo, hi), std::nullopt) << "Inf";
}

TEST(JsonInteger, TypedReadIsBoundedByTheType)
{
    EXPECT_EQ(jsonIntegerAs<int>(parsed("3e9")), std::nullopt);
    EXPECT_EQ(jsonIntegerAs<int>(parsed("-2147483648")), std::numeric_limits<int>::min());
    EXPECT_EQ(jsonIntegerAs<quint32>(parsed("-1")), std::nullopt);
    EXPECT_EQ(jsonIntegerAs<int>(parsed("5"), 0, 4), std::nullopt);
}

TEST(JsonInteger, RoundedIntegerTestsTheRangeBeforeConverting)
{
    constexpr qint64 hi = std::numeric_limits<qint64>::max();
    EXPECT_EQ(roundedInteger(2.5), 3);
    // Halves round away from zero, so -2.5 gives -3, not -2.
    EXPECT_EQ(roundedInteger(-2.5), -3);
    EXPECT_EQ(roundedInteger(1e300), std::nullopt);
    EXPECT_EQ(roundedInteger(-1e300), std::nullopt);
    // The largest qint64, 2^63 - 1, becomes 2^63 when converted to double, so a plain "not greater
    // than the maximum" test would let this value through.
    EXPECT_EQ(roundedInteger(9223372036854775808.0), std::nullopt); // 2^63
    EXPECT_EQ(roundedInteger(-9223372036854775808.0), std::numeric_limits<qint64>::min());
    EXPECT_EQ(roundedInteger(std::nan("")), std::nullopt);
    EXPECT_EQ(roundedInteger(-HUGE_VAL), std::nullopt);
    // The bounds apply to the rounded value: -0.4 becomes 0 and passes, though it is below the
    // minimum before rounding.
    EXPECT_EQ(roundedInteger(-0.4, 0, hi), 0);
    EXPECT_EQ(roundedInteger(-1.0, 0, hi), std::nullopt);
}
