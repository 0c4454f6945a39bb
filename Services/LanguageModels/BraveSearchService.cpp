/*
 * Runs a web search over HTTP and renders the hits as plain text. search picks a key, sends one
 * GET request, and reads the JSON body step by step; a missing key, an unusable endpoint or an
 * unexpected JSON shape gives an empty list, while transport, status and parse failures throw.
 * formatResults takes such a list and writes numbered entries, with a fixed sentence for an empty
 * one.
 */
#include "Services/LanguageModels/BraveSearchService.h"

#include "Platform/Http/HttpTransport.h"
#include "Services/LanguageModels/LLMNetworkClient.h"
#include "Services/LanguageModels/TextPostProcessorError.h"
#include "Platform/Core/UnicodeText.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace brintovale {

BraveSearchService::BraveSearchService(KeySource keys, std::optional<ServiceEndpoints> endpoints)
    : m_keys(std::move(keys)), m_endpoints(std::move(endpoints)), m_session(std::make_unique<HttpTransport>())
{
}

// Defined here because HttpTransport is only forward-declared in the header, and unique_ptr needs
// the complete type to delete it.
BraveSearchService::~BraveSearchService() = default;

QList<BraveSearchService::SearchResult> BraveSearchService::search(const QString &query, int count,
                                                                    const CancellationToken &token)
{
    // The user's key comes first; one that is only whitespace trims to empty and lets the channel
    // key step in.
    QString key = m_keys.userKey ? UnicodeText::trimmedWhitespaceAndNewlines(m_keys.userKey()) : QString();
    if (key.isEmpty() && m_keys.channelKey) {
        if (auto channel = m_keys.channelKey())
            key = *channel;
    }
    if (key.isEmpty()) {
        m_log.warning(QStringLiteral("Brave Search API key not configured"));
        return {};
    }
    // Endpoints given at construction win; otherwise the current ones are looked up again for each
    // search.
    const ServiceEndpoints endpoints = m_endpoints ? *m_endpoints : ServiceEndpoints::current();
    const QUrl base(endpoints.webSearchURL(), QUrl::StrictMode);
    if (!base.isValid() || base.host().isEmpty())
        return {};
    HttpRequest request = HttpRequest::get(
        HttpRequest::urlWithQuery(base, {{QStringLiteral("q"), query}, {QStringLiteral("count"), QString::number(count)}}));
    request.idleTimeoutSeconds = 10;
    request.totalTimeoutSeconds = 15;
    request.setHeader("Accept", "application/json");
    request.setHeader("X-Subscription-Token", key.toUtf8());

    HttpResponse response;
    try {
        response = m_session->send(request, token);
    } catch (const HttpError &e) {
        // Cancellation is checked first and leaves as its own exception type, so callers can tell
        // it from a failed search.
        if (e.isCancelled())
            throw CancellationError();
        if (e.isTimeout())
            throw TextPostProcessorError::timeout();
        throw TextPostProcessorError::networkError(e.localizedDescription());
    }
    if (response.status != 200) {
        const QString text = LLMNetworkClient::decodeUtf8OrUnknown(response.body);
        m_log.error(QStringLiteral("Brave Search API error %1: %2").arg(response.status).arg(text));
        throw TextPostProcessorError::apiError(response.status, text);
    }
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(response.body, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        throw TextPostProcessorError::networkError(parseError.errorString());
    if (!doc.isObject())
        return {};
    const QJsonValue web = doc.object().value(u"web");
    if (!web.isObject() || !web.toObject().value(u"results").isArray())
        return {};
    const QJsonArray results = web.toObject().value(u"results").toArray();
    // One entry that is not an object discards the whole list, unlike an object without a title or
    // url, which is skipped alone below.
    for (const auto &r : results)
        if (!r.isObject())
            return {};
    QList<SearchResult> out;
    // The limit counts positions, not accepted items: with count 5 and one of the first five
    // entries lacking a url, four results come back.
    for (qsizetype i = 0; i < results.size() && i < count; ++i) {
        const QJsonObject r = results[i].toObject();
        if (!r.value(u"title").isString() || !r.value(u"url").isString())
            continue;
        SearchResult item;
        item.title = r.value(u"title").toString();
        item.url = r.value(u"url").toString();
        item.description = r.value(u"description").isString() ? r.value(u"description").toString() : QString();
        const QJsonValue thumb = r.value(u"thumbnail");
        if (thumb.isObject() && thumb.toObject().value(u"src").isString())
            item.thumbnailURL = thumb.toObject().value(u"src").toString();
        out.append(item);
    }
    return out;
}

QString BraveSearchService::formatResults(const QList<SearchResult> &results)
{
    if (results.isEmpty())
        return QStringLiteral("No results found.");
    QStringList entries;
    for (qsizetype i = 0; i < results.size(); ++i) {
        const SearchResult &r = results[i];
        // The number is filled in before the title is appended, so a "%1" inside a title or url is
        // left as it is.
        QString entry = QStringLiteral("[%1] ").arg(i + 1) + r.title + QStringLiteral("\n    url: ") + r.url
            + QStringLiteral("\n    ") + r.description;
        if (r.thumbnailURL)
            entry += QStringLiteral("\n    image: ") + *r.thumbnailURL
                + QStringLiteral(" (embed with ![alt](this_url) to show inline)");
        entries.append(entry);
    }
    // The closing note follows every non-empty list, whether or not an entry has an image.
    return entries.join(QStringLiteral("\n\n"))
        + QStringLiteral("\n\nNote: To display an image inline, use Markdown syntax ![description](image_url).");
}

} // namespace brintovale
