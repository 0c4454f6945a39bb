// The ordered endpoint list, the access token and its one permitted host, file
// addresses on an endpoint and the endpoint-scoped partial file names.
#include "Services/ModelDownload/DownloadError.h"
#include "Services/ModelDownload/HuggingFaceDownloader.h"

#include "Models/TranscriptionPreferences.h"
#include "Platform/Core/LaunchEnvironment.h"
#include "Platform/Core/UserDefaults.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QUrlQuery>

namespace brintovale {

namespace {

// Reading and remembering an endpoint both go through here, so a store set in the configuration
// serves both.
std::shared_ptr<UserDefaults> defaultsStore()
{
    auto defaults = HuggingFaceDownloader::configuration().defaults;
    return defaults ? defaults : UserDefaults::standard();
}

QString trimSlashes(QString s)
{
    while (s.startsWith(QLatin1Char('/')))
        s.remove(0, 1);
    while (s.endsWith(QLatin1Char('/')))
        s.chop(1);
    return s;
}

} // namespace

QStringList HuggingFaceDownloader::resolvedDownloadEndpoints()
{
    const Configuration config = configuration();
    QStringList candidates;
    if (auto remembered = defaultsStore()->optString(TranscriptionPreferences::lastSuccessfulEndpointKey);
        remembered && !remembered->trimmed().isEmpty())
        candidates << *remembered;
    const QString many = LaunchEnvironment::effectiveValue(QStringLiteral("HF_ENDPOINTS"));
    if (!many.trimmed().isEmpty())
        candidates << many.split(QLatin1Char(','), Qt::SkipEmptyParts);
    const QString one = LaunchEnvironment::effectiveValue(QStringLiteral("HF_ENDPOINT"));
    // Prepended after the others were collected, which puts it ahead of the remembered endpoint.
    if (!one.trimmed().isEmpty())
        candidates.prepend(one);
    const QStringList builtIn{config.mirrorEndpoint, config.officialEndpoint};
    candidates << builtIn;

    QStringList result;
    QSet<QString> seen;
    for (QString candidate : candidates) {
        candidate = candidate.trimmed();
        if (candidate.isEmpty())
            continue;
        if (candidate.endsWith(QLatin1Char('/')))
            candidate.chop(1);
        // A malformed entry, or one without an http or https scheme such as plain "myhost", is
        // skipped silently and the remaining candidates still count.
        const QUrl url(candidate, QUrl::StrictMode);
        const QString scheme = url.scheme().toLower();
        if (!url.isValid() || (scheme != QStringLiteral("http") && scheme != QStringLiteral("https"))
            || url.host().isEmpty())
            continue;
        // Lower case serves the comparison; the result keeps the spelling that came first.
        const QString key = candidate.toLower();
        if (seen.contains(key))
            continue;
        seen.insert(key);
        result << candidate;
    }
    // If even the built-in pair was filtered out, it is returned unchecked, so callers get a list
    // with two entries instead of an empty one.
    return result.isEmpty() ? builtIn : result;
}

// HF_TOKEN wins over the older-style name. Trimming keeps a stray line break out of the header,
// and a blank value counts as not set.
std::optional<QString> HuggingFaceDownloader::huggingFaceToken()
{
    for (const char *name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN"}) {
        const QString value = LaunchEnvironment::effectiveValue(QString::fromLatin1(name)).trimmed();
        if (!value.isEmpty())
            return value;
    }
    return std::nullopt;
}

std::optional<QString> HuggingFaceDownloader::tokenFor(const QUrl &url)
{
    // The token is the user's credential for the official hub: never sent in the
    // clear, never to the mirror or to servers the user listed.
    const QUrl official(configuration().officialEndpoint);
    if (url.scheme().toLower() != QStringLiteral("https") || official.scheme().toLower() != QStringLiteral("https"))
        return std::nullopt;
    // port(443) fills in the https default, so an address with ":443" equals one without a port.
    // The host has to match in full, apart from case; a subdomain is not enough.
    if (url.host().compare(official.host(), Qt::CaseInsensitive) != 0 || url.port(443) != official.port(443))
        return std::nullopt;
    return huggingFaceToken();
}

QUrl HuggingFaceDownloader::resolveDirectDownloadURL(const QString &modelId, const QString &relativePath,
                                                     const QString &endpoint)
{
    QUrl url(trimSlashes(endpoint));
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty())
        throw DownloadError::failedToDownload(QStringLiteral("Invalid download URL for ") + relativePath);
    QString path = url.path(QUrl::FullyDecoded);
    if (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    for (const QString &piece : modelId.split(QLatin1Char('/'), Qt::SkipEmptyParts))
        path += QLatin1Char('/') + piece;
    path += QStringLiteral("/resolve/main");
    for (const QString &piece : relativePath.split(QLatin1Char('/'), Qt::SkipEmptyParts))
        path += QLatin1Char('/') + piece;
    // The path was assembled in decoded form and is encoded here once, so a "?", "#" or "%" in a
    // file name stays part of the path.
    url.setPath(path, QUrl::DecodedMode);
    url.setQuery(QStringLiteral("download=1"));
    if (!url.isValid())
        throw DownloadError::failedToDownload(QStringLiteral("Invalid download URL for ") + relativePath);
    return url;
}

QString HuggingFaceDownloader::sanitizedEndpointComponent(const QString &endpoint)
{
    QString out;
    for (char32_t scalar : endpoint.toUcs4()) {
        if (QChar::isLetterOrNumber(scalar) || QChar::isMark(scalar))
            out += QString::fromUcs4(&scalar, 1);
        else
            out += QLatin1Char('_');
    }
    return out;
}

QString HuggingFaceDownloader::endpointScopedPartialURL(const QString &destination, const QString &endpoint)
{
    const QFileInfo info(destination);
    return QDir(info.path()).filePath(info.fileName() + QLatin1Char('.') + sanitizedEndpointComponent(endpoint)
                                      + QStringLiteral(".partial"));
}

QString HuggingFaceDownloader::urlHost(const std::optional<QString> &url)
{
    if (!url)
        return QStringLiteral("unknown host");
    const QUrl parsed(*url, QUrl::StrictMode);
    if (!parsed.isValid() || parsed.host().isEmpty())
        return QStringLiteral("unknown host");
    return parsed.host();
}

void HuggingFaceDownloader::rememberSuccessfulEndpoint(const QString &endpoint)
{
    // Stored without one trailing slash, the same form resolvedDownloadEndpoints gives its
    // candidates when it reads the value back.
    QString value = endpoint;
    if (value.endsWith(QLatin1Char('/')))
        value.chop(1);
    defaultsStore()->set(TranscriptionPreferences::lastSuccessfulEndpointKey, value);
}

QStringList HuggingFaceDownloader::matchPatterns(const QStringList &additionalFiles)
{
    QStringList patterns{QStringLiteral("config.json")};
    const bool namesWeights = std::any_of(additionalFiles.begin(), additionalFiles.end(), [](const QString &f) {
        return f.endsWith(QStringLiteral(".safetensors"));
    });
    if (!namesWeights)
        patterns << QStringLiteral("*.safetensors") << QStringLiteral("model.safetensors.index.json");
    for (const QString &file : additionalFiles) {
        // Normalising lets a composed and a decomposed accent count as the same name; the pattern
        // is added in its original spelling.
        const QString canonical = file.normalized(QString::NormalizationForm_C);
        const bool present = std::any_of(patterns.begin(), patterns.end(), [&](const QString &p) {
            return p.normalized(QString::NormalizationForm_C) == canonical;
        });
        if (!present)
            patterns << file;
    }
    return patterns;
}

// A pattern may match the whole path or just the last segment, so "config.json" also accepts
// "sub/config.json".
bool HuggingFaceDownloader::matchesPattern(const QString &path, const QString &pattern)
{
    const QString last = path.section(QLatin1Char('/'), -1);
    if (pattern == QStringLiteral("*.safetensors"))
        return path.endsWith(QStringLiteral(".safetensors"));
    if (!pattern.contains(QLatin1Char('*')))
        return path == pattern || last == pattern;
    // Escaping comes first so that other characters stay literal; then the escaped star alone is
    // reopened. "tok*.json" becomes "^tok.*\.json$", where the star also spans slashes.
    QString expression = QRegularExpression::escape(pattern);
    expression.replace(QStringLiteral("\\*"), QStringLiteral(".*"));
    const QRegularExpression re(QStringLiteral("^") + expression + QStringLiteral("$"),
                                QRegularExpression::DotMatchesEverythingOption);
    return re.match(path).hasMatch() || re.match(last).hasMatch();
}

} // namespace brintovale
