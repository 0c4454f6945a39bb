#include "App/InstanceMessage.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrlQuery>

namespace brintovale {

QByteArray InstanceMessage::encode() const
{
    QJsonObject o;
    if (dictation)
        o.insert(QStringLiteral("dictation"), dictationName(*dictation));
    else if (urls.isEmpty())
        o.insert(QStringLiteral("reopen"), true);
    else
        o.insert(QStringLiteral("urls"), QJsonArray::fromStringList(urls));
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

std::optional<InstanceMessage> InstanceMessage::decode(const QByteArray &line)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    const QJsonObject o = doc.object();
    InstanceMessage m;
    if (o.contains(QStringLiteral("dictation"))) {
        const auto parsed = dictationArgument({QString(), QStringLiteral("--dictation"),
                                               o.value(QStringLiteral("dictation")).toString()});
        if (!parsed || !parsed->valid || o.contains(QStringLiteral("urls")))
            return std::nullopt;
        m.dictation = parsed->command;
        return m;
    }
    if (o.value(QStringLiteral("reopen")).toBool(false) && !o.contains(QStringLiteral("urls")))
        return m;
    const QJsonValue urls = o.value(QStringLiteral("urls"));
    if (!urls.isArray() || urls.toArray().isEmpty())
        return std::nullopt;
    for (const QJsonValue &v : urls.toArray()) {
        if (!v.isString())
            return std::nullopt;
        m.urls.append(v.toString());
    }
    return m;
}

QString InstanceMessage::dictationName(Dictation command)
{
    switch (command) {
    case Dictation::press: return QStringLiteral("press");
    case Dictation::release: return QStringLiteral("release");
    case Dictation::toggle: return QStringLiteral("toggle");
    case Dictation::cancel: return QStringLiteral("cancel");
    }
    return QString();
}

std::optional<InstanceMessage::DictationArgument> InstanceMessage::dictationArgument(const QStringList &arguments)
{
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        QString word;
        if (arguments[i] == QLatin1String("--dictation"))
            word = i + 1 < arguments.size() ? arguments[i + 1] : QString();
        else if (arguments[i].startsWith(QLatin1String("--dictation=")))
            word = arguments[i].mid(12);
        else
            continue;
        DictationArgument out;
        for (Dictation d : {Dictation::press, Dictation::release, Dictation::toggle, Dictation::cancel}) {
            if (word == dictationName(d)) {
                out.valid = true;
                out.command = d;
            }
        }
        return out;
    }
    return std::nullopt;
}

QStringList InstanceMessage::urlArguments(const QStringList &arguments)
{
    QStringList out;
    for (qsizetype i = 1; i < arguments.size(); ++i)
        if (arguments[i].startsWith(QLatin1String("brintovale:"), Qt::CaseInsensitive))
            out.append(arguments[i]);
    return out;
}

std::optional<QUrl> InstanceMessage::acceptedCallbackURL(const QString &text)
{
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().compare(QLatin1String("brintovale"), Qt::CaseInsensitive) != 0)
        return std::nullopt;
    auto holdsPair = [](const QUrlQuery &q) {
        auto has = [&](const char *k) { return !q.queryItemValue(QString::fromLatin1(k)).isEmpty(); };
        // An error reply with our state ends a browser sign-in the user declined.
        return (has("code") && has("state")) || (has("token_hash") && has("type")) || (has("error") && has("state"));
    };
    if (holdsPair(QUrlQuery(url.query())) || holdsPair(QUrlQuery(url.fragment())))
        return url;
    return std::nullopt;
}

QString InstanceMessage::loggable(const QString &text)
{
    const QUrl url(text);
    if (!url.isValid() || url.scheme().isEmpty())
        return QStringLiteral("(not a URL)");
    return url.scheme() + QStringLiteral("://") + url.host();
}

} // namespace brintovale
