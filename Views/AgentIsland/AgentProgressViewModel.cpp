/*
 * Turns the store's current observation into the texts, flags and row maps that QML binds to.
 * Session data is not cached: a getter reads the observation afresh, and the store's signal is
 * passed on as the notify signal, so bindings re-read after a publish. Without an active session
 * the texts are empty, the flags false, the start time 0 and the row list empty.
 */
#include "Views/AgentIsland/AgentProgressViewModel.h"

#include "Views/AgentIsland/AgentProgressFormatting.h"
#include "Views/AgentIsland/AgentSessionObservation.h"

#include <QVariantMap>

namespace brintovale {

namespace F = AgentProgressFormatting;

AgentProgressViewModel::AgentProgressViewModel(AgentSessionObservationStore &store, QObject *parent)
    : QObject(parent), m_store(store)
{
    connect(&store, &AgentSessionObservationStore::observationChanged, this, &AgentProgressViewModel::changed);
}

bool AgentProgressViewModel::hasSession() const { return m_store.observation().activeSession.has_value(); }
int AgentProgressViewModel::sessionCount() const { return m_store.observation().activeSessionCount; }

QString AgentProgressViewModel::source() const
{
    const auto &s = m_store.observation().activeSession;
    return s ? AgentClientSources::rawValue(s->source) : QString();
}

bool AgentProgressViewModel::isCompleted() const
{
    const auto &s = m_store.observation().activeSession;
    return s && s->phase.kind == AgentPhase::Kind::completed;
}

QString AgentProgressViewModel::headerTitle() const
{
    const auto &s = m_store.observation().activeSession;
    return s ? F::headerTitle(s->source, s->phase) : QString();
}

QString AgentProgressViewModel::shimmerStatus() const
{
    const auto &s = m_store.observation().activeSession;
    return s ? QStringLiteral("Codex · ") + F::phaseText(s->phase) : QString();
}

QString AgentProgressViewModel::badge() const { return F::countBadge(sessionCount()); }

double AgentProgressViewModel::startTimeMs() const
{
    const auto &s = m_store.observation().activeSession;
    // A double because QML numbers are doubles; they hold whole milliseconds exactly up to 2^53. 0
    // stands for no session.
    return s ? double(s->startTime.toMSecsSinceEpoch()) : 0;
}

QVariantList AgentProgressViewModel::rows() const
{
    QVariantList out;
    const auto &s = m_store.observation().activeSession;
    if (!s)
        return out;
    for (qsizetype i = 0; i < s->activityLog.size(); ++i) {
        const AgentActivityEntry &e = s->activityLog[i];
        // The last entry counts as the current one: with three entries that is i == 2. An empty
        // log never gets here.
        const bool current = i == s->activityLog.size() - 1;
        // The keys are what QML looks up, so renaming one breaks the delegate without a compile
        // error. The colour depends on the entry's phase but on the session's source.
        out << QVariantMap{{QStringLiteral("id"), e.id.toString()},
                           {QStringLiteral("icon"), F::phaseIcon(e.phase)},
                           {QStringLiteral("text"), e.displayText()},
                           {QStringLiteral("timestampMs"), double(e.timestamp.toMSecsSinceEpoch())},
                           {QStringLiteral("current"), current},
                           {QStringLiteral("color"), F::phaseColor(e.phase, s->source)}};
    }
    return out;
}

QStringList AgentProgressViewModel::spinnerGlyphs() const { return F::spinnerGlyphs(); }

QString AgentProgressViewModel::formatElapsed(double seconds) const { return F::formatElapsed(seconds); }

QString AgentProgressViewModel::formatElapsedEntry(double dateMs, double sinceMs) const
{
    // Takes milliseconds as timestampMs and startTimeMs give them; the casts drop fractions. An
    // entry 65000 ms after the start reads "1m05s".
    return F::formatElapsedEntry(QDateTime::fromMSecsSinceEpoch(qint64(dateMs)), QDateTime::fromMSecsSinceEpoch(qint64(sinceMs)));
}

} // namespace brintovale
