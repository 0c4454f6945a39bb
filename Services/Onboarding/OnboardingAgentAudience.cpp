/*
 * Chooses the agent brands to show from a language setting. The resolver reduces the app language,
 * or the system's preferred one as fallback, to an audience, and the list builder turns that
 * audience into ordered name and icon pairs.
 */
#include "Services/Onboarding/OnboardingAgentAudience.h"

namespace brintovale::OnboardingAgentAudiences {

OnboardingAgentAudience resolve(const std::optional<QString> &appLanguage, const QStringList &preferredLanguages)
{
    QString candidate;
    const QString trimmed = appLanguage ? appLanguage->trimmed().toLower() : QString();
    // A missing, blank, "auto" or "system" setting defers to the system list.
    if (!appLanguage || trimmed.isEmpty() || trimmed == QLatin1String("auto") || trimmed == QLatin1String("system"))
        candidate = preferredLanguages.isEmpty() ? QStringLiteral("en") : preferredLanguages.first();
    else
        candidate = trimmed;
    // Both separators are accepted: "zh_Hans" and "zh-TW" each split to a first subtag of "zh".
    // Skipping empty parts can leave no subtags at all, which counts as international.
    const QStringList subtags = candidate.toLower().replace(QLatin1Char('_'), QLatin1Char('-'))
                                   .split(QLatin1Char('-'), Qt::SkipEmptyParts);
    return !subtags.isEmpty() && subtags.first() == QLatin1String("zh") ? OnboardingAgentAudience::chinese
                                                                       : OnboardingAgentAudience::international;
}

QList<AgentBrand> agents(OnboardingAgentAudience audience)
{
    QList<AgentBrand> out;
    // Appended first because the order of the list is the display order the audience changes; the
    // other entries are common to both.
    if (audience == OnboardingAgentAudience::chinese)
        out.append({QStringLiteral("WorkBuddy"), QStringLiteral("workbuddy-icon")});
    out.append({QStringLiteral("Codex"), QStringLiteral("codex-icon")});
    out.append({QStringLiteral("Claude Code"), QStringLiteral("claude-code-icon")});
    return out;
}

} // namespace brintovale::OnboardingAgentAudiences
