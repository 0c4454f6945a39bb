/*
 * Gathers the settings that choose the language-model channel into one snapshot and writes such a
 * snapshot back through the setters. The other functions answer from their arguments and the fixed
 * option list: whether search or an official channel is active, and which cluster option has a
 * given id.
 */
#include "Services/ModelSettings/ProviderSettingsProjection.h"

#include "Models/AIProviderPreferences.h"

#include <QHash>

namespace brintovale {

ProviderActivationSnapshot ProviderSettingsProjection::activationSnapshot(const AIProviderPreferences &prefs)
{
    ProviderActivationSnapshot s;
    s.useBuiltInAPIKey = prefs.useBuiltInAPIKey();
    s.builtInAIProvider = prefs.builtInAIProvider();
    s.activeCustomProviderID = prefs.activeCustomProviderID();
    for (const CustomAIProvider &p : prefs.customAIProviders())
        s.customProviders.append({p.id, p.isEnabled});
    return s;
}

void ProviderSettingsProjection::apply(const ProviderActivationSnapshot &snapshot, AIProviderPreferences &prefs)
{
    prefs.setUseBuiltInAPIKey(snapshot.useBuiltInAPIKey);
    prefs.setBuiltInAIProvider(snapshot.builtInAIProvider);
    prefs.setActiveCustomProviderID(snapshot.activeCustomProviderID);
    QHash<QUuid, bool> enabled;
    // The first entry for an id wins: (A, true) followed by (A, false) leaves A enabled.
    for (const auto &[id, on] : snapshot.customProviders)
        if (!enabled.contains(id))
            enabled.insert(id, on);
    // The list is read afresh and only isEnabled is changed, so a provider added since the
    // snapshot keeps its own flag.
    QList<CustomAIProvider> list = prefs.customAIProviders();
    for (CustomAIProvider &p : list)
        if (const auto it = enabled.constFind(p.id); it != enabled.constEnd())
            p.isEnabled = *it;
    prefs.setCustomAIProviders(list);
}

bool ProviderSettingsProjection::braveSearchIsActive(bool builtInSearchKeyConfigured, const QString &userKey)
{
    return builtInSearchKeyConfigured || !userKey.trimmed().isEmpty();
}

bool ProviderActivationPolicy::officialChannelIsActive(const QString &builtInProvider,
                                                       const ProviderActivationSnapshot &snapshot)
{
    // An active custom provider overrules the built-in choice, even when the other two conditions
    // hold.
    return snapshot.useBuiltInAPIKey && snapshot.builtInAIProvider == builtInProvider
        && !snapshot.activeCustomProviderID;
}

std::optional<DoubaoSentenceRecognitionClusterOption>
ModelSettingsProjection::doubaoSentenceRecognitionClusterOption(const QString &clusterID)
{
    for (const auto &option : DoubaoSentenceRecognitionClusterOption::all())
        if (option.id == clusterID)
            return option;
    return std::nullopt;
}

} // namespace brintovale
