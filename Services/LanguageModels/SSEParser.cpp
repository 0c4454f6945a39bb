#include "Services/LanguageModels/SSEParser.h"

#include "Platform/Core/UnicodeText.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace brintovale {

SSEParser::SSEEvent SSEParser::parse(const QString &dataLine) const
{
    using Kind = SSEEvent::Kind;
    const QString payload = UnicodeText::trimmedSpacesAndTabs(dataLine);
    if (payload == u"[DONE]")
        return {Kind::done, {}};
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(payload.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return {Kind::ignored, {}};
    const QJsonObject object = doc.object();

    if (provider == Provider::openAICompatible) {
        const QJsonValue choicesValue = object.value(u"choices");
        if (!choicesValue.isArray())
            return {Kind::ignored, {}};
        const QJsonArray choices = choicesValue.toArray();
        if (choices.isEmpty())
            return {Kind::ignored, {}};
        for (const auto &c : choices)
            if (!c.isObject())
                return {Kind::ignored, {}};
        const QJsonObject choice = choices.first().toObject();
        const QJsonValue content = choice.value(u"delta").toObject().value(u"content");
        const QString text = content.isString() ? content.toString() : QString();
        const QJsonValue finish = choice.value(u"finish_reason");
        if (finish.isString() && finish.toString() == u"length")
            return {Kind::truncated, {}};
        const bool final = finish.isString() && finish.toString() == u"stop";
        if (!text.isEmpty())
            return {final ? Kind::textAndDone : Kind::text, text};
        return {final ? Kind::done : Kind::ignored, {}};
    }

    const QString type = object.value(u"type").toString();
    if (type == u"message_delta"
        && object.value(u"delta").toObject().value(u"stop_reason").toString() == u"max_tokens")
        return {Kind::truncated, {}};
    if (type == u"message_stop")
        return {Kind::done, {}};
    const QJsonValue delta = object.value(u"delta");
    if (delta.isObject() && delta.toObject().value(u"text").isString())
        return {Kind::text, delta.toObject().value(u"text").toString()};
    return {Kind::ignored, {}};
}

} // namespace brintovale
