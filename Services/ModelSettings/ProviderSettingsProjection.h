#pragma once
#include "Models/DoubaoSentenceRecognitionClusterOption.h"

#include <QList>
#include <QString>
#include <QUuid>
#include <optional>
#include <utility>

namespace brintovale {

class AIProviderPreferences;

// The four preferences that together choose the one language-model channel.
struct ProviderActivationSnapshot {
    bool useBuiltInAPIKey = false;
    QString builtInAIProvider;
    std::optional<QUuid> activeCustomProviderID;
    QList<std::pair<QUuid, bool>> customProviders; // id and enabled flag, stored order
    bool operator==(const ProviderActivationSnapshot &) const = default;
};

class ProviderSettingsProjection {
public:
    static ProviderActivationSnapshot activationSnapshot(const AIProviderPreferences &prefs);
    // Writes the snapshot back through the ordinary setters; providers are never added
    // or removed, and ids no longer stored are ignored.
    static void apply(const ProviderActivationSnapshot &snapshot, AIProviderPreferences &prefs);
    static bool braveSearchIsActive(bool builtInSearchKeyConfigured, const QString &userKey);
};

class ProviderActivationPolicy {
public:
    static bool officialChannelIsActive(const QString &builtInProvider, const ProviderActivationSnapshot &snapshot);
};

class ModelSettingsProjection {
public:
    static std::optional<DoubaoSentenceRecognitionClusterOption> doubaoSentenceRecognitionClusterOption(const QString &clusterID);
};

} // namespace brintovale
