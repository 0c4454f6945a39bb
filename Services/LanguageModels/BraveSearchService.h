#pragma once
#include "Platform/Core/CancellationToken.h"
#include "Services/LanguageModels/ServiceEndpoints.h"
#include "Platform/Logging/AppLog.h"

#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace brintovale {

class HttpTransport;

// The web-search client behind the model's web_search tool.
class BraveSearchService {
public:
    struct SearchResult {
        QString title;
        QString url;
        QString description;
        std::optional<QString> thumbnailURL;
        bool operator==(const SearchResult &) const = default;
    };
    // Where the subscription keys come from: the user's key as typed, and the
    // installation's channel key (absent unless configured).
    struct KeySource {
        std::function<QString()> userKey;
        std::function<std::optional<QString>()> channelKey;
    };

    BraveSearchService(KeySource keys, std::optional<ServiceEndpoints> endpoints = std::nullopt);
    ~BraveSearchService();

    // Throws on transport failure, a non-200 status or an unparsable body.
    QList<SearchResult> search(const QString &query, int count, const CancellationToken &token = {});
    static QString formatResults(const QList<SearchResult> &results);

private:
    KeySource m_keys;
    std::optional<ServiceEndpoints> m_endpoints;
    std::unique_ptr<HttpTransport> m_session;
    AppLog m_log{QStringLiteral("BraveSearchService")};
};

} // namespace brintovale
