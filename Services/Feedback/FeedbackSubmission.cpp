#include "Services/Feedback/FeedbackSubmission.h"

#include <QJsonDocument>

namespace brintovale {

QJsonObject FeedbackSubmission::toJson() const
{
    return QJsonObject{{QStringLiteral("productKey"), productKey}, {QStringLiteral("kind"), kind},
                       {QStringLiteral("source"), source},         {QStringLiteral("locale"), locale},
                       {QStringLiteral("category"), category},     {QStringLiteral("message"), message},
                       {QStringLiteral("contact"), contact},       {QStringLiteral("submissionId"), submissionId}};
}

QByteArray FeedbackSubmission::encoded() const { return QJsonDocument(toJson()).toJson(QJsonDocument::Compact); }

std::optional<FeedbackSubmission> FeedbackSubmission::fromJson(const QJsonObject &object)
{
    FeedbackSubmission s;
    const std::pair<const char *, QString *> fields[] = {{"source", &s.source},   {"locale", &s.locale},
                                                         {"category", &s.category}, {"message", &s.message},
                                                         {"contact", &s.contact}, {"submissionId", &s.submissionId}};
    for (const auto &[key, target] : fields) {
        const QJsonValue v = object.value(QLatin1String(key));
        if (!v.isString())
            return std::nullopt;
        *target = v.toString();
    }
    return s;
}

} // namespace brintovale
