#include "Models/L10n.h"

#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <mutex>
#include <optional>

// Outside the namespace: the resource initialiser is a global symbol.
static void initEnglishTables() { Q_INIT_RESOURCE(english_tables); }

namespace brintovale {

namespace {
std::mutex g_mutex;

// The tables below are never destroyed: a thread still at work while the exit handlers
// run (a job cut short by the quit, a worker on a stuck mount) may still put a text
// into the interface language.
QString &currentLanguage()
{
    static auto *const code = new QString(QStringLiteral("zh"));
    return *code;
}

// Every English table of the application (an "en.json" beside the code it
// serves, gathered into one resource by the build), read at the first lookup.
QHash<QString, QString> &englishTable()
{
    static auto *const table = new QHash<QString, QString>([] {
        initEnglishTables();
        QHash<QString, QString> entries;
        QDirIterator it(QStringLiteral(":/Brintovale/L10n"), {QStringLiteral("en.json")}, QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile file(it.next());
            if (!file.open(QIODevice::ReadOnly))
                continue;
            const QJsonObject object = QJsonDocument::fromJson(file.readAll()).object();
            for (auto entry = object.begin(); entry != object.end(); ++entry)
                entries.insert(entry.key(), entry.value().toString());
        }
        return entries;
    }());
    return *table;
}
// English entry → its key, built when first asked for and again after a test adds
// entries.
QHash<QString, QString> &keysByEnglish()
{
    static auto *const keys = new QHash<QString, QString>;
    return *keys;
}
bool g_keysByEnglishStale = true;
} // namespace

QString L10n::language()
{
    std::lock_guard lock(g_mutex);
    return currentLanguage();
}

void L10n::setLanguage(const QString &code)
{
    std::lock_guard lock(g_mutex);
    currentLanguage() = code;
}

QString L10n::translated(const QString &key)
{
    return translated(key, language());
}

QString L10n::translated(const QString &key, const QString &lang)
{
    if (!isEnglish(lang))
        return key;
    std::lock_guard lock(g_mutex);
    return englishTable().value(key, key);
}

QString L10n::retranslated(const QString &text)
{
    const bool english = isEnglish(language());
    std::lock_guard lock(g_mutex);
    const QHash<QString, QString> &table = englishTable();
    if (const auto it = table.constFind(text); it != table.constEnd())
        return english ? *it : text;
    if (g_keysByEnglishStale) {
        QHash<QString, QString> &keys = keysByEnglish();
        keys.clear();
        for (auto it = table.constBegin(); it != table.constEnd(); ++it)
            if (it.value() != it.key())
                keys.insert(it.value(), it.key());
        g_keysByEnglishStale = false;
    }
    const auto key = keysByEnglish().constFind(text);
    if (key == keysByEnglish().constEnd())
        return text;
    return english ? text : *key;
}

QString L10n::render(const QString &key, const QStringList &args)
{
    return fill(translated(key), args);
}

QString L10n::render(const QString &key, const QStringList &args, const QString &lang)
{
    return fill(translated(key, lang), args);
}

QString L10n::text(const QString &display, const QString &key)
{
    const QString lang = language();
    if (!isEnglish(lang))
        return display;
    const QString entry = translated(key, lang);
    return entry == key ? display : entry;
}

namespace {
// A decimal index: optional sign, then ASCII digits only, within 64 bits.
std::optional<qint64> placeholderIndex(QStringView text)
{
    if (text.isEmpty())
        return std::nullopt;
    qsizetype start = 0;
    if (text.front() == QLatin1Char('+') || text.front() == QLatin1Char('-'))
        start = 1;
    if (start == text.size())
        return std::nullopt;
    for (qsizetype i = start; i < text.size(); ++i)
        if (text[i] < QLatin1Char('0') || text[i] > QLatin1Char('9'))
            return std::nullopt;
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    return value;
}
} // namespace

QString L10n::fill(const QString &text, const QStringList &args)
{
    const QList<QStringView> pieces = QStringView(text).split(QLatin1Char('{'));
    QString out;
    out.reserve(text.size());
    out += pieces.first();
    for (qsizetype i = 1; i < pieces.size(); ++i) {
        const QStringView piece = pieces.at(i);
        const qsizetype close = piece.indexOf(QLatin1Char('}'));
        const std::optional<qint64> index = close < 0 ? std::nullopt : placeholderIndex(piece.left(close));
        if (!index || *index < 0 || *index >= args.size()) {
            out += QLatin1Char('{');
            out += piece;
            continue;
        }
        out += args.at(qsizetype(*index));
        out += piece.mid(close + 1);
    }
    return out;
}

QStringList L10n::englishKeys()
{
    std::lock_guard lock(g_mutex);
    return englishTable().keys();
}

void L10n::addEnglishForTesting(const QHash<QString, QString> &entries)
{
    std::lock_guard lock(g_mutex);
    for (auto it = entries.constBegin(); it != entries.constEnd(); ++it)
        englishTable().insert(it.key(), it.value());
    g_keysByEnglishStale = true;
}

} // namespace brintovale
