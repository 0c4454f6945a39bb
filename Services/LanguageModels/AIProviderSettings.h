#pragma once
#include <QString>
#include <functional>
#include <optional>

namespace brintovale {

// What provider resolution reads of the provider preferences, taken in one go on
// the main thread. The built-in channel's keys are installation settings from the
// credential store: absent unless an operator configured them.
struct AIProviderSettings {
    struct CustomProvider {
        bool usesAnthropicAuth = false;
        QString baseURL;
        QString apiKey;
        QString model;
        QString defaultBaseURL;
        QString defaultModelHint;
        // The type's rule from base URL to full endpoint.
        std::function<QString(const QString &)> resolvedEndpoint;
    };

    std::optional<CustomProvider> activeCustomProvider;
    bool useBuiltInAPIKey = false;
    QString builtInAIProvider = QStringLiteral("openai");
    QString aiProvider = QStringLiteral("claude");
    QString aiModel;
    // Provider name to the stored key (untrimmed, possibly empty).
    std::function<QString(const QString &)> apiKeyForProvider;
    std::optional<QString> channelOpenAIKey;
    std::optional<QString> channelDoubaoKey;
    std::optional<QString> channelDoubaoEndpointID;
};

} // namespace brintovale
