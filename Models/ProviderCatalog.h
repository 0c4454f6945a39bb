#pragma once
#include <QList>
#include <QString>
#include <optional>

namespace brintovale {

class AIProviderPreferences;

struct ProviderModelOption {
    QString id;
    QString name;
    bool operator==(const ProviderModelOption &) const = default;
};

// Model lists of the fixed providers, key trimming and the built-in channel check.
class ProviderCatalog {
public:
    static QList<ProviderModelOption> openaiModels();
    static QList<ProviderModelOption> localModels();
    static QList<ProviderModelOption> claudeModels();
    // Exact names: "openai", "gemma-local"; anything else gives the Claude list.
    static QList<ProviderModelOption> availableModels(const QString &provider);
    static std::optional<QString> validatedAPIKey(const QString &key);
    // Keeps the built-in channel selection consistent with the built-in
    // credentials actually present. Main thread.
    static void normalizeBundledAPIKeySelection(AIProviderPreferences &preferences);
    static void normalizeBundledAPIKeySelection();
};

} // namespace brintovale
