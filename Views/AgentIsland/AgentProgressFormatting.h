#pragma once
#include "Services/Agents/AgentSessionState.h"

#include <QColor>
#include <QPainterPath>
#include <QRectF>
#include <QString>

namespace brintovale {

// The island's texts, icons and colours, and its drawing rules, as pure functions.
namespace AgentProgressFormatting {

QString toolDisplayName(const QString &tool);
QString phaseIcon(const AgentPhase &phase);
QColor phaseColor(const AgentPhase &phase, AgentClientSource source);
// The header's elapsed time: "42s", "1m5s" (no hour unit).
QString formatElapsed(double seconds);
// A row's offset into the session: "1m05s"; before the start counts as 0.
QString formatElapsedEntry(const QDateTime &date, const QDateTime &since);
QString sourceName(AgentClientSource source);
QString phaseText(const AgentPhase &phase);
// "Claude Code · Done"; nothing for Codex, whose status rides on the shimmer.
QString headerTitle(AgentClientSource source, const AgentPhase &phase);
// "+1" with two sessions; nothing with one.
QString countBadge(int sessions);

// The outline of a surface hanging from the top edge: flared top corners, curved
// bottom corners (y grows downward).
QPainterPath notchShape(const QRectF &rect, double topRadius, double bottomRadius);
// The shimmer band's left edge in unit coordinates at `elapsed` seconds.
double shimmerBandX(double elapsed, double initialDelay = 0.5, double cycle = 2.0, double sweep = 1.2);
// The processing spinner's six glyphs.
const QStringList &spinnerGlyphs();

} // namespace AgentProgressFormatting
} // namespace brintovale
