/*
 * Translates between command-line arguments, the message one application instance sends another,
 * and the JSON line that carries it. A message is either a dictation command, a list of links, or
 * a bare request to reopen, and decode refuses a line that fits none of them. The command and mode
 * names serve both the JSON and the command line, so the two accept the same words. The link
 * helpers pick links out of the arguments, decide which may be taken as a sign-in callback, and
 * shorten them for the log.
 */
#include "App/InstanceMessage.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrlQuery>

namespace brintovale {

// A dictation command takes precedence, and any links in the same message are not written. The
// default mode is left out: a toggle in translate mode at 5 gives
// {"at":5,"dictation":"toggle","mode":"translate"}, while a plain press gives
// {"dictation":"press"}.
QByteArray InstanceMessage::encode() const
{
    QJsonObject o;
    if (dictation) {
        o.insert(QStringLiteral("dictation"), dictationName(*dictation));
        if (mode != DictationMode::dictate)
            o.insert(QStringLiteral("mode"), modeName(mode));
        if (atMicros)
            o.insert(QStringLiteral("at"), *atMicros);
    } else if (urls.isEmpty())
        o.insert(QStringLiteral("reopen"), true);
    else
        o.insert(QStringLiteral("urls"), QJsonArray::fromStringList(urls));
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// All or nothing: one malformed field rejects the whole line, so no half-read command is carried
// out.
std::optional<InstanceMessage> InstanceMessage::decode(const QByteArray &line)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    const QJsonObject o = doc.object();
    InstanceMessage m;
    if (o.contains(QStringLiteral("dictation"))) {
        // Reuses the command-line parser. The empty first entry stands for the program name, which
        // the parser skips. A value that is missing or not a string becomes an empty word and is
        // refused as invalid.
        const auto parsed = dictationArgument({QString(), QStringLiteral("--dictation"),
                                               o.value(QStringLiteral("dictation")).toString()});
        if (!parsed || !parsed->valid || o.contains(QStringLiteral("urls")))
            return std::nullopt;
        m.dictation = parsed->command;
        if (o.contains(QStringLiteral("mode"))) {
            const auto mode = modeFromName(o.value(QStringLiteral("mode")).toString());
            if (!mode)
                return std::nullopt;
            m.mode = *mode;
        }
        if (o.contains(QStringLiteral("at"))) {
            const QJsonValue at = o.value(QStringLiteral("at"));
            // The fallback of -1 covers text and fractions such as 1.5, so the one test below
            // refuses them together with real negatives. Zero is accepted.
            const qint64 micros = at.toInteger(-1);
            if (!at.isDouble() || micros < 0)
                return std::nullopt;
            m.atMicros = micros;
        }
        return m;
    }
    // The message is returned with neither command nor links, which is the very form encode writes
    // as "reopen".
    if (o.value(QStringLiteral("reopen")).toBool(false) && !o.contains(QStringLiteral("urls")))
        return m;
    // An empty list is refused, since the resulting message could not be told from a request to
    // reopen.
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

// These words are the format on the wire and on the command line, so renaming one breaks callers
// that use the old word. Note that askAnything is spelled "ask".
QString InstanceMessage::modeName(DictationMode mode)
{
    switch (mode) {
    case DictationMode::dictate: return QStringLiteral("dictate");
    case DictationMode::translate: return QStringLiteral("translate");
    case DictationMode::askAnything: return QStringLiteral("ask");
    }
    return QString();
}

// Searches through modeName, so there is one table to maintain. The match is case-sensitive and an
// empty name finds nothing. A new mode must also be added to this list.
std::optional<DictationMode> InstanceMessage::modeFromName(const QString &name)
{
    for (DictationMode m : {DictationMode::dictate, DictationMode::translate, DictationMode::askAnything})
        if (name == modeName(m))
            return m;
    return std::nullopt;
}

// Empty means no dictation was asked for, whereas a result with valid false means it was asked for
// wrongly. The last --mode wins but the first --dictation does: "--mode ask --dictation press"
// gives press in ask mode.
std::optional<InstanceMessage::DictationArgument> InstanceMessage::dictationArgument(const QStringList &arguments)
{
    // The mode may stand before or after the command.
    std::optional<QString> modeWord;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        // A --mode at the very end still sets an empty word, so it makes the command invalid
        // instead of quietly falling back to dictate.
        if (arguments[i] == QLatin1String("--mode"))
            modeWord = i + 1 < arguments.size() ? arguments[i + 1] : QString();
        else if (arguments[i].startsWith(QLatin1String("--mode=")))
            modeWord = arguments[i].mid(7);
    }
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
        // An unknown mode spoils an otherwise good command. The mode is then filled with dictate
        // as a placeholder, so callers must look at valid first.
        if (modeWord) {
            const auto mode = modeFromName(*modeWord);
            out.valid = out.valid && mode.has_value();
            out.mode = mode.value_or(DictationMode::dictate);
        }
        return out;
    }
    return std::nullopt;
}

// A cheap prefix test that skips the program name. Whether a link is acceptable is decided by
// acceptedCallbackURL.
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
    // A key with an empty value counts as absent, so "?code=" alone is no callback.
    auto has = [](const QUrlQuery &q, const char *k) { return !q.queryItemValue(QString::fromLatin1(k)).isEmpty(); };
    // The backend's PKCE redirect carries the code alone, its error redirect the error
    // alone; whether either answers a flow of ours is for sign-in to tell.
    auto holdsCallback = [&](const QUrlQuery &q) {
        return has(q, "code") || (has(q, "token_hash") && has(q, "type")) || has(q, "error");
    };
    // Tokens handed over in a link are never taken.
    auto holdsTokens = [&](const QUrlQuery &q) { return has(q, "access_token") || has(q, "refresh_token"); };
    // Both the query and the fragment are examined, and tokens are ruled out before a callback is
    // looked for. So "?code=a" passes, but "?code=a#access_token=b" is refused despite its code.
    const QUrlQuery query(url.query()), fragment(url.fragment());
    if (holdsTokens(query) || holdsTokens(fragment))
        return std::nullopt;
    if (holdsCallback(query) || holdsCallback(fragment))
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
