/*
 * Turns agent phases, client sources and times into the texts, icon names, colours and outline
 * that the progress view can draw. The header title joins the source name to the phase text, which
 * for a tool comes from the display name table. The functions work from their arguments alone, and
 * the only data kept between calls are two constant tables built on first use.
 */
#include "Views/AgentIsland/AgentProgressFormatting.h"

#include <QDateTime>
#include <cmath>

namespace brintovale::AgentProgressFormatting {

QString toolDisplayName(const QString &tool)
{
    static const QHash<QString, QString> names{
        {"bash", "Terminal"}, {"edit", "Edit"},           {"write", "Write"},       {"read", "Read"},
        {"grep", "Search"},   {"glob", "Glob"},           {"websearch", "WebSearch"}, {"webfetch", "WebFetch"},
        {"agent", "Subagent"}, {"task", "Subagent"}};
    // Lookup ignores case, so "Bash" gives "Terminal"; a name not in the table comes back in its
    // own spelling.
    return names.value(tool.toLower(), tool);
}

QString phaseIcon(const AgentPhase &phase)
{
    switch (phase.kind) {
    case AgentPhase::Kind::waiting: return QStringLiteral("hourglass");
    case AgentPhase::Kind::working: return QStringLiteral("brain");
    case AgentPhase::Kind::completed: return QStringLiteral("checkmark.circle");
    // Only a tool phase leaves the switch; its icon depends on the tool's name, with the wrench
    // for names not matched below.
    case AgentPhase::Kind::usingTool: break;
    }
    const QString t = phase.name.toLower();
    if (t == QLatin1String("bash"))
        return QStringLiteral("terminal");
    if (t == QLatin1String("edit") || t == QLatin1String("write"))
        return QStringLiteral("pencil");
    if (t == QLatin1String("read"))
        return QStringLiteral("doc.text");
    if (t == QLatin1String("grep") || t == QLatin1String("glob"))
        return QStringLiteral("magnifyingglass");
    if (t == QLatin1String("websearch") || t == QLatin1String("webfetch"))
        return QStringLiteral("globe");
    return QStringLiteral("wrench");
}

QColor phaseColor(const AgentPhase &phase, AgentClientSource source)
{
    // Tested before the phase, so this source is white in every phase.
    if (source == AgentClientSource::codex)
        return Qt::white;
    switch (phase.kind) {
    case AgentPhase::Kind::waiting: return QColor(255, 204, 0);
    case AgentPhase::Kind::working: return QColor::fromRgbF(0.85f, 0.47f, 0.34f);
    case AgentPhase::Kind::completed: return QColor(142, 142, 147);
    case AgentPhase::Kind::usingTool: break;
    }
    return QColor(52, 199, 89);
}

QString formatElapsed(double seconds)
{
    // Fractions are cut, not rounded: 59.9 gives "59s". Minutes are not carried into hours and
    // seconds are not padded, so 125 gives "2m5s" and 3600 gives "60m0s".
    const qint64 s = qint64(std::trunc(seconds));
    if (s <= 59)
        return QString::number(s) + u's';
    return QStringLiteral("%1m%2s").arg(s / 60).arg(s % 60);
}

QString formatElapsedEntry(const QDateTime &date, const QDateTime &since)
{
    // An entry dated before the start counts as 0. Seconds after a minute are padded to two
    // digits, so 125 s reads "2m05s", unlike formatElapsed().
    const qint64 s = std::max<qint64>(0, since.msecsTo(date) / 1000);
    if (s <= 59)
        return QString::number(s) + u's';
    return QStringLiteral("%1m%2s").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
}

QString sourceName(AgentClientSource source)
{
    switch (source) {
    case AgentClientSource::claudeCode: return QStringLiteral("Claude Code");
    case AgentClientSource::openClaw: return QStringLiteral("OpenClaw");
    case AgentClientSource::codex: return QStringLiteral("Codex");
    case AgentClientSource::unknown: break;
    }
    return QStringLiteral("Agent");
}

QString phaseText(const AgentPhase &phase)
{
    switch (phase.kind) {
    case AgentPhase::Kind::waiting: return QStringLiteral("Waiting...");
    case AgentPhase::Kind::working: return QStringLiteral("Thinking");
    case AgentPhase::Kind::completed: return QStringLiteral("Done");
    case AgentPhase::Kind::usingTool: break;
    }
    return toolDisplayName(phase.name);
}

QString headerTitle(AgentClientSource source, const AgentPhase &phase)
{
    if (source == AgentClientSource::codex)
        return {};
    return sourceName(source) + QStringLiteral(" · ") + phaseText(phase);
}

// The badge counts the sessions beyond the first: 3 gives "+2", while 1 or 0 gives an empty
// string.
QString countBadge(int sessions) { return sessions >= 2 ? u'+' + QString::number(sessions - 1) : QString(); }

// The top edge spans the full width, and curves of size t lead in to sides inset by t; the bottom
// corners are rounded by b. With a width of 200, t 6 and b 14, the sides stand at 6 and 194 and
// the flat bottom runs from 20 to 180. The width must be at least 2 * (t + b), or the bottom line
// runs backwards.
QPainterPath notchShape(const QRectF &r, double t, double b)
{
    QPainterPath p;
    p.moveTo(r.left(), r.top());
    p.quadTo(r.left() + t, r.top(), r.left() + t, r.top() + t);
    p.lineTo(r.left() + t, r.bottom() - b);
    p.quadTo(r.left() + t, r.bottom(), r.left() + t + b, r.bottom());
    p.lineTo(r.right() - t - b, r.bottom());
    p.quadTo(r.right() - t, r.bottom(), r.right() - t, r.bottom() - b);
    p.lineTo(r.right() - t, r.top() + t);
    p.quadTo(r.right() - t, r.top(), r.right(), r.top());
    p.closeSubpath();
    return p;
}

double shimmerBandX(double elapsed, double initialDelay, double cycle, double sweep)
{
    const double t = std::max(0.0, elapsed - initialDelay);
    // The band crosses during the sweep and then rests until the cycle ends. With cycle 4 and
    // sweep 2, 1 s after the delay gives 0.5, so the result is -0.9 + 1.4 = 0.5; from 2 s to just
    // before 4 s it stays at 1.9.
    const double p = std::fmod(t, cycle) / sweep;
    // A zero cycle, or a zero sweep at the start of a cycle, gives NaN; the band then stays at its
    // starting place.
    if (std::isnan(p))
        return -0.9;
    return -0.9 + 2.8 * std::min(p, 1.0);
}

const QStringList &spinnerGlyphs()
{
    static const QStringList glyphs{QStringLiteral("\u00B7"), QStringLiteral("\u2722"), QStringLiteral("\u2733"),
                                    QStringLiteral("\u2217"), QStringLiteral("\u273B"), QStringLiteral("\u273D")};
    return glyphs;
}

} // namespace brintovale::AgentProgressFormatting
