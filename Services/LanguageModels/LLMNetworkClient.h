#pragma once
#include "Platform/Core/CancellationToken.h"
#include "Services/LanguageModels/PostProcessLLMResponse.h"
#include "Services/LanguageModels/SSEParser.h"
#include "Services/LanguageModels/ServiceEndpoints.h"
#include "Services/LanguageModels/StreamingRequestResult.h"
#include "Platform/Logging/AppLog.h"

#include <QJsonObject>
#include <QMap>
#include <QString>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace brintovale {

class BraveSearchService;
class FirstTokenLatencyTracker;
class HttpTransport;
struct HttpRequest;

// The one client through which the system talks to language models: the Anthropic
// Messages interface, OpenAI-compatible chat completions and the local runtime.
// Calls block the calling thread (run them off the main thread); any number may run
// at once.
class LLMNetworkClient {
public:
    using GemmaGenerate = std::function<PostProcessLLMResponse(const QString &model, const QString &systemPrompt,
                                                               const QString &userText, std::optional<int> maxOutputTokens,
                                                               const CancellationToken &token)>;
    // Sleeps the hedge delay; throws CancellationError when the token is cancelled.
    using Sleeper = std::function<void(double seconds, const CancellationToken &token)>;

    struct Options {
        std::optional<ServiceEndpoints> endpoints; // absent: ServiceEndpoints::current() per call
        std::shared_ptr<BraveSearchService> search;
        GemmaGenerate gemmaGenerate;
        Sleeper hedgeSleeper;
    };

    LLMNetworkClient();
    explicit LLMNetworkClient(Options options);
    ~LLMNetworkClient();

    std::shared_ptr<FirstTokenLatencyTracker> tracker(const QString &key);

    PostProcessLLMResponse callClaude(const QString &apiKey, const QString &model, const QString &systemPrompt,
                                      const QString &userText, double temperature, bool enableWebSearch, double timeout,
                                      const std::optional<QString> &endpoint, std::optional<int> maxOutputTokens,
                                      const CancellationToken &token = {});
    PostProcessLLMResponse callOpenAICompatible(const QString &apiKey, const QString &model, const QString &systemPrompt,
                                                const QString &userText, double temperature, const QString &endpoint,
                                                const QString &providerLabel, bool enableWebSearch, double timeout,
                                                std::optional<int> maxOutputTokens, const CancellationToken &token = {});
    PostProcessLLMResponse callGemmaLocal(const QString &model, const QString &systemPrompt, const QString &userText,
                                          std::optional<int> maxOutputTokens, const CancellationToken &token = {});

    QJsonObject performClaudeRequest(const QString &apiKey, const QJsonObject &body, double timeout,
                                     const QString &endpoint, const CancellationToken &token = {});
    QJsonObject performOpenAIRequest(const QUrl &url, const QString &apiKey, const QJsonObject &body,
                                     const QString &providerLabel, double timeout, const CancellationToken &token = {});

    PostProcessLLMResponse performStreamingClaudeRequest(const QString &apiKey, const QJsonObject &body, double timeout,
                                                         const QString &endpoint, const CancellationToken &token = {});
    PostProcessLLMResponse performStreamingOpenAIRequest(const QUrl &url, const QString &apiKey, const QJsonObject &body,
                                                         const QString &providerLabel, double timeout,
                                                         const CancellationToken &token = {});

    StreamingRequestResult performStreamingRequest(const HttpRequest &request, HttpTransport &session, SSEParser parser,
                                                   const std::function<void(double)> &firstTokenSignal,
                                                   const std::function<bool()> &shouldCancel, const QString &requestLabel,
                                                   const CancellationToken &token = {});
    PostProcessLLMResponse performStreamingWithHedge(const HttpRequest &request, SSEParser parser,
                                                     HttpTransport &hedgeSession, const QString &providerKey,
                                                     const CancellationToken &token = {});

    static QString extractClaudeText(const QJsonObject &response);
    static QString extractOpenAIText(const QJsonObject &response, const QString &providerLabel);

    // The output-token limit of a hosted call.
    static int outputTokenLimit(const QString &userText, bool enableWebSearch, std::optional<int> requested);
    static bool omitsTemperature(const QString &model);
    static QString tokenLimitKey(const QString &model, const QString &providerLabel);
    static const QJsonObject &claudeWebSearchToolDefinition();
    static const QJsonObject &openAIWebSearchToolDefinition();

    // The base URLs this client sends to by default.
    ServiceEndpoints endpoints() const;

    // UTF-8 text of a body, or "unknown" when it is not valid UTF-8.
    static QString decodeUtf8OrUnknown(const QByteArray &bytes);

private:
    std::pair<QByteArray, int> performRequest(const HttpRequest &request, const CancellationToken &token);
    PostProcessLLMResponse claudeToolRound(const QString &apiKey, QJsonObject body, double timeout,
                                           const QString &endpoint, const CancellationToken &token);
    PostProcessLLMResponse openAIToolRound(const QUrl &url, const QString &apiKey, QJsonObject body,
                                           const QString &providerLabel, double timeout, const CancellationToken &token);
    QString runSearch(const QString &query, const CancellationToken &token);
    Options m_options;
    std::unique_ptr<HttpTransport> m_session;
    std::unique_ptr<HttpTransport> m_hedgeSession;
    std::mutex m_trackerLock;
    QMap<QString, std::shared_ptr<FirstTokenLatencyTracker>> m_latencyTrackers;
    AppLog m_log{QStringLiteral("LLMNetworkClient")};
};

} // namespace brintovale
