// The file list of a repository on one endpoint, with the fall-back to the
#include "Platform/Core/JsonInteger.h"
// official hub, and the order in which files are fetched.
#include "Services/ModelDownload/DownloadError.h"
#include "Services/ModelDownload/HuggingFaceDownloader.h"

#include "Platform/Http/HttpTransport.h"
#include "Platform/Logging/AppLog.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>

namespace brintovale {

namespace {

// Joins the endpoint's own path, the API prefix and the id into the listing address. An endpoint
// path of "/mirror/" with the id "org/model" gives "/mirror/api/models/org/model/tree/main".
QUrl treeURL(const QString &modelId, const QString &endpoint)
{
    QString base = endpoint;
    while (base.startsWith(QLatin1Char('/')))
        base.remove(0, 1);
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    QUrl url(base);
    // The path is read decoded and written back in DecodedMode, so QUrl does the escaping once; an
    // encoded path here would have its percent signs escaped again.
    QString path = url.path(QUrl::FullyDecoded);
    if (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    path += QStringLiteral("/api/models");
    // Empty pieces are dropped, so "org//model" and "org/model" lead to the same path.
    for (const QString &piece : modelId.split(QLatin1Char('/'), Qt::SkipEmptyParts))
        path += QLatin1Char('/') + piece;
    path += QStringLiteral("/tree/main");
    url.setPath(path, QUrl::DecodedMode);
    url.setQuery(QStringLiteral("recursive=1&expand=true"));
    return url;
}

} // namespace

// Decoding is all or nothing: one bad entry throws and discards those already read, so a caller
// never works from a partial list. An empty array is valid and gives an empty list.
QList<RepoTreeEntry> HuggingFaceDownloader::decodeRepoTree(const QByteArray &json, const QString &modelId)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    const auto fail = [&](const QString &why) {
        return DownloadError::failedToDownload(QStringLiteral("tree metadata for ") + modelId
                                               + QStringLiteral(" could not be read: ") + why);
    };
    if (error.error != QJsonParseError::NoError)
        throw fail(error.errorString());
    if (!doc.isArray())
        throw fail(QStringLiteral("not an array"));
    QList<RepoTreeEntry> entries;
    for (const QJsonValue &value : doc.array()) {
        const QJsonObject o = value.toObject();
        const QJsonValue type = o.value(QStringLiteral("type"));
        const QJsonValue path = o.value(QStringLiteral("path"));
        const QJsonValue size = o.value(QStringLiteral("size"));
        if (!value.isObject() || !type.isString() || !path.isString())
            throw fail(QStringLiteral("an entry lacks its type or path"));
        RepoTreeEntry entry{type.toString(), std::nullopt, path.toString()};
        // A missing or null size leaves the entry's size unset. A string, or a number that
        // jsonInteger rejects, throws instead of passing as unknown.
        if (size.isDouble()) {
            const auto n = jsonInteger(size);
            if (!n)
                throw fail(QStringLiteral("a size is not a whole number"));
            entry.size = *n;
        } else if (!size.isUndefined() && !size.isNull()) {
            throw fail(QStringLiteral("a size is not a number"));
        }
        entries << entry;
    }
    return entries;
}

// Tries the given endpoint once and the official one at most once more: the recursive calls pass
// false for allowMetadataFallback, which ends the chain there.
QList<RepoTreeEntry> HuggingFaceDownloader::fetchRepoTreeEntries(const QString &modelId, const QString &endpoint,
                                                                bool allowMetadataFallback,
                                                                const CancellationToken &cancel)
{
    const QString official = configuration().officialEndpoint;
    const QUrl url = treeURL(modelId, endpoint);
    // An endpoint without a scheme parses as a valid relative URL with an empty host, so isValid()
    // alone would let it through.
    if (!url.isValid() || url.host().isEmpty())
        throw DownloadError::failedToDownload(QStringLiteral("Invalid tree metadata URL for ") + modelId);
    HttpRequest request = HttpRequest::get(url);
    request.idleTimeoutSeconds = 20;
    request.totalTimeoutSeconds = 30;
    request.setHeader("Accept", "application/json");
    // The token is chosen for this exact address. A fallback re-enters the function, so the choice
    // is made again for the official endpoint.
    if (auto token = tokenFor(url))
        request.setHeader("Authorization", "Bearer " + token->toUtf8());

    const bool mayFallBack = allowMetadataFallback && endpoint != official;
    const AppLog log(QStringLiteral("Download"));
    int status = -1;
    try {
        HttpTransport session; // one ephemeral session per listing
        const HttpResponse response = session.send(request, cancel);
        status = response.status;
        if (status >= 200 && status <= 299)
            return decodeRepoTree(response.body, modelId);
    } catch (const HttpError &e) {
        // Cancellation is tested before the fallback, otherwise a cancelled listing would start a
        // second request.
        if (e.isCancelled())
            throw CancellationError();
        if (!mayFallBack)
            throw DownloadError::failedToDownload(QStringLiteral("tree metadata for ") + modelId + QStringLiteral(": ")
                                                  + e.localizedDescription());
        log.error(QStringLiteral("Metadata request failed for %1 via %2; retrying via %3: %4")
                      .arg(modelId, endpoint, official, e.localizedDescription()));
        return fetchRepoTreeEntries(modelId, official, false, cancel);
    }
    // Only these four statuses lead to the official endpoint. A 500 goes straight to the throw
    // below, even when the fallback is allowed.
    if (mayFallBack && (status == 401 || status == 403 || status == 404 || status == 429)) {
        log.error(QStringLiteral("Metadata API unavailable for %1 via %2 (HTTP %3); retrying via %4")
                      .arg(modelId, endpoint)
                      .arg(status)
                      .arg(official));
        return fetchRepoTreeEntries(modelId, official, false, cancel);
    }
    throw DownloadError::failedToDownload(QStringLiteral("tree metadata for %1 (HTTP %2)").arg(modelId).arg(status));
}

// Lower numbers are fetched earlier. Only the last path component counts, so "sub/config.json"
// ranks 0 just like "config.json".
int HuggingFaceDownloader::downloadPriority(const QString &path)
{
    const QString last = path.section(QLatin1Char('/'), -1);
    if (last == QStringLiteral("config.json"))
        return 0;
    static const QStringList first{QStringLiteral("tokenizer_config.json"), QStringLiteral("vocab.json"),
                                   QStringLiteral("merges.txt"), QStringLiteral("generation_config.json"),
                                   QStringLiteral("preprocessor_config.json"), QStringLiteral("chat_template.json")};
    if (first.contains(last))
        return 1;
    if (last == QStringLiteral("model.safetensors.index.json"))
        return 2;
    // Weight files come last: "model-00001-of-00002.safetensors" gets 3, while an unlisted name
    // such as "README.md" gets 2 below.
    if (last.endsWith(QStringLiteral(".safetensors")))
        return 3;
    return 2;
}

void HuggingFaceDownloader::sortForDownload(QList<RepoTreeEntry> &entries)
{
    std::stable_sort(entries.begin(), entries.end(), [](const RepoTreeEntry &a, const RepoTreeEntry &b) {
        const int pa = downloadPriority(a.path), pb = downloadPriority(b.path);
        if (pa != pb)
            return pa < pb;
        // Compares by code point, where QString's own operator compares UTF-16 units; the two
        // orders differ for characters stored as surrogate pairs. Capitals sort before small
        // letters.
        return a.path.toUcs4() < b.path.toUcs4();
    });
}

} // namespace brintovale
