/*
 * Carries the figures of preview decodes as plain values and renders them as one line of key=value
 * text. It measures nothing itself: the code that fills the fields decides when each is set.
 */
#pragma once
#include <QDateTime>
#include <QString>
#include <optional>

namespace brintovale {

// Timings and counters of the latest realtime preview decode.
struct RealtimeSnapshotDiagnostics {
    std::optional<QDateTime> firstSnapshotStartedAt;
    std::optional<QDateTime> firstPartialAt;
    std::optional<QDateTime> firstFinalAt;
    std::optional<qint64> lastSnapshotDurationMs;
    qint64 lastSegmentCount = 0;
    qint64 totalBufferedSampleCount = 0;
    qint64 decodeWindowSampleCount = 0;
    qint64 activeSegmentStartSampleCount = 0;
    qint64 zeroSegmentRunCount = 0;

    static RealtimeSnapshotDiagnostics empty() { return {}; }

    // The three time points appear only as true or false, so the line tells whether a stage was
    // reached, not when. An unset duration reads n/a, which keeps it apart from a measured 0.
    QString summary() const
    {
        auto flag = [](const auto &v) { return v ? QStringLiteral("true") : QStringLiteral("false"); };
        // Values match the markers by position, so a new field needs its marker and its argument
        // in the same place.
        return QStringLiteral("firstSnapshot=%1, firstPartial=%2, firstFinal=%3, lastDurationMs=%4, "
                              "lastSegmentCount=%5, totalBuffered=%6, decodeWindow=%7, activeStart=%8, "
                              "zeroSegmentRuns=%9")
            .arg(flag(firstSnapshotStartedAt), flag(firstPartialAt), flag(firstFinalAt),
                 lastSnapshotDurationMs ? QString::number(*lastSnapshotDurationMs) : QStringLiteral("n/a"),
                 QString::number(lastSegmentCount), QString::number(totalBufferedSampleCount),
                 QString::number(decodeWindowSampleCount), QString::number(activeSegmentStartSampleCount),
                 QString::number(zeroSegmentRunCount));
    }
};

} // namespace brintovale
