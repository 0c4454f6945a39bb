#pragma once
#include <QString>
#include <QStringList>
#include <optional>

namespace brintovale {

// Which agents the file-transcription illustration shows: the Chinese list begins
// with an agent popular there.
enum class OnboardingAgentAudience { chinese, international };

namespace OnboardingAgentAudiences {

// The interface language when one is set (not "auto" or "system"), else the first
// preferred language of the system ("en" without one); its first subtag decides.
OnboardingAgentAudience resolve(const std::optional<QString> &appLanguage, const QStringList &preferredLanguages);

struct AgentBrand {
    QString name;
    QString asset;
};
QList<AgentBrand> agents(OnboardingAgentAudience audience);

} // namespace OnboardingAgentAudiences

} // namespace brintovale
