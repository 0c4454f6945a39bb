#pragma once
#include <QString>

namespace brintovale {

// The base URLs of the hosted services, in one place: tests point them at a local
// server. Paths are fixed by each service's protocol and appended here.
struct ServiceEndpoints {
    QString anthropicBase = QStringLiteral("https://api.anthropic.com");
    QString openAIBase = QStringLiteral("https://api.openai.com");
    QString doubaoBase = QStringLiteral("https://ark.cn-beijing.volces.com");
    QString webSearchBase = QStringLiteral("https://api.search.brave.com");

    QString anthropicMessagesURL() const { return anthropicBase + QStringLiteral("/v1/messages"); }
    QString openAIChatCompletionsURL() const { return openAIBase + QStringLiteral("/v1/chat/completions"); }
    QString doubaoChatCompletionsURL() const { return doubaoBase + QStringLiteral("/api/v3/chat/completions"); }
    QString webSearchURL() const { return webSearchBase + QStringLiteral("/res/v1/web/search"); }

    // Every service at one base URL (a local test server).
    static ServiceEndpoints allAt(const QString &base);
    // The process-wide table (mutex-guarded); the defaults until replaced.
    static ServiceEndpoints current();
    static void setCurrent(const ServiceEndpoints &endpoints);
    static void resetCurrent();
};

} // namespace brintovale
