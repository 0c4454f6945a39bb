/*
 * Converts the integrity manifest between JSON bytes and its struct, and judges the file paths a
 * manifest records. Decoding is all or nothing: one missing or mistyped key yields no manifest at
 * all. Encoding writes the date in a form that decoding accepts. The path rule remembers earlier
 * paths in a set the caller owns, so one set must serve all the records of one manifest.
 */
#include "Services/ModelStore/IntegrityManifestRules.h"
#include "Platform/Core/JsonInteger.h"
#include "Services/ModelStore/ManagedModelPaths.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace brintovale {

namespace {

std::optional<QDateTime> parseInternetDate(const QString &text)
{
    // Qt's ISO parser alone also takes looser text, such as a date without a time, so the pattern
    // fixes the shape first.
    static const QRegularExpression form(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(Z|[+-]\\d{2}:\\d{2})$"));
    if (!form.match(text).hasMatch())
        return std::nullopt;
    const QDateTime t = QDateTime::fromString(text, Qt::ISODate);
    // The pattern checks digits, not ranges: month 13 gets past it and is refused here.
    if (!t.isValid())
        return std::nullopt;
    // An offset is folded into UTC: 2024-05-01T10:00:00+02:00 becomes 08:00:00 UTC.
    return t.toUTC();
}

} // namespace

std::optional<ModelIntegrityManifest> ModelIntegrityManifest::decode(const QByteArray &json)
{
    const QJsonDocument doc = QJsonDocument::fromJson(json);
    if (!doc.isObject())
        return std::nullopt;
    const QJsonObject o = doc.object();
    const QJsonValue version = o.value(QStringLiteral("schemaVersion"));
    const QJsonValue model = o.value(QStringLiteral("modelRawValue"));
    const QJsonValue repo = o.value(QStringLiteral("repoID"));
    const QJsonValue created = o.value(QStringLiteral("createdAt"));
    const QJsonValue files = o.value(QStringLiteral("files"));
    const auto versionNumber = jsonInteger(version);
    if (!versionNumber || !model.isString() || !repo.isString() || !created.isString() || !files.isArray())
        return std::nullopt;
    const auto date = parseInternetDate(created.toString());
    if (!date)
        return std::nullopt;
    ModelIntegrityManifest m;
    m.schemaVersion = *versionNumber;
    m.modelRawValue = model.toString();
    m.repoID = repo.toString();
    m.createdAt = *date;
    for (const QJsonValue &v : files.toArray()) {
        // A value that is not an object turns into an empty object here, so the lookups below are
        // harmless and the isObject test then rejects it.
        const QJsonObject r = v.toObject();
        const QJsonValue path = r.value(QStringLiteral("relativePath"));
        const QJsonValue size = r.value(QStringLiteral("size"));
        const QJsonValue sha = r.value(QStringLiteral("sha256"));
        const auto sizeNumber = jsonInteger(size);
        if (!v.isObject() || !path.isString() || !sizeNumber || !sha.isString())
            return std::nullopt;
        m.files.append({path.toString(), *sizeNumber, sha.toString()});
    }
    return m;
}

QByteArray IntegrityManifestRules::encode(const ModelIntegrityManifest &manifest)
{
    // Sizes are written as doubles, which hold whole numbers exactly up to 2^53.
    QJsonArray files;
    for (const auto &f : manifest.files)
        files.append(QJsonObject{{QStringLiteral("relativePath"), f.relativePath},
                                 {QStringLiteral("size"), double(f.size)},
                                 {QStringLiteral("sha256"), f.sha256}});
    const QJsonObject root{
        {QStringLiteral("schemaVersion"), double(manifest.schemaVersion)},
        {QStringLiteral("modelRawValue"), manifest.modelRawValue},
        {QStringLiteral("repoID"), manifest.repoID},
        {QStringLiteral("createdAt"), manifest.createdAt.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ssZ"))},
        {QStringLiteral("files"), files}};
    // QJsonObject keeps its keys sorted.
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

bool IntegrityManifestRules::isRecordedPathSafe(const QString &relativePath, const QString &folder,
                                                QSet<QString> &recordedPaths)
{
    if (relativePath.isEmpty() || relativePath.startsWith(QLatin1Char('/')))
        return false;
    if (!ManagedModelPaths::isContained(QDir(folder).filePath(relativePath), folder))
        return false;
    if (recordedPaths.contains(relativePath))
        return false;
    // Recorded only after every test has passed, so a refused path never enters the set.
    recordedPaths.insert(relativePath);
    return true;
}

} // namespace brintovale
