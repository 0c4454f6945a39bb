#pragma once
#include "Platform/Logging/DeliveryDiagnostics.h"

#include <QDateTime>
#include <QStringList>
#include <optional>

namespace brintovale {

struct DiagnosticProbes;

// The plain-text report that support asks for: program, permissions, signing,
// the latest realtime and delivery state, and the recent log lines. Lines are
// joined by a line feed; the last line has none.
class DiagnosticReport {
public:
    // What the logger holds at the moment of the export.
    struct State {
        QDateTime now;
        QString logFilePath;
        QString realtimeStatus;
        QString realtimeSnapshotSummary;
        std::optional<DeliveryDiagnostics> delivery;
        QStringList recentLogs;
    };

    static QString build(const DiagnosticProbes &probes, const State &state);

    // The name the save dialog proposes.
    static QString suggestedFileName() { return QStringLiteral("Brintovale-Diagnostic.txt"); }
    // Writes the report atomically as UTF-8; false when it could not be written.
    static bool save(const QString &report, const QString &path);
};

} // namespace brintovale
