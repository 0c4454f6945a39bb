#include "Models/ShortcutString.h"

#include "Models/FeatureTrigger.h"

namespace brintovale {

namespace {
using KeyRow = KeyTable::Row;
const auto &kKeys = KeyTable::rows;

const KeyRow *rowForName(const QString &name) { return KeyTable::rowForName(name.toUtf8().constData()); }
} // namespace

QStringList ShortcutString::components() const { return rawValue.split(QLatin1Char('+'), Qt::SkipEmptyParts); }

QStringList ShortcutString::modifierComponents() const
{
    QStringList out;
    for (const QString &c : components())
        if (c != QLatin1String("Space") && c != QLatin1String("Tab")) out << c;
    return out;
}

bool ShortcutString::matches(const QSet<quint16> &activeKeyCodes) const
{
    const auto &table = nameToKeyCode();
    for (const QString &c : components()) {
        const auto it = table.constFind(c);
        if (it == table.constEnd() || !activeKeyCodes.contains(*it)) return false;
    }
    return true;
}

QString ShortcutString::displayName() const
{
    QStringList parts;
    for (const QString &c : components()) parts << displayText(c);
    return parts.join(QStringLiteral(" + "));
}

QStringList ShortcutString::keyCaps() const
{
    QStringList caps;
    for (const QString &c : components()) caps << keyCapLabel(c);
    return caps;
}

ShortcutString ShortcutString::from(const FeatureTrigger &trigger)
{
    QString raw = MagicKeys::shortcutName(trigger.modifier);
    if (trigger.secondary)
        raw += trigger.secondary == FeatureTrigger::SecondaryKey::shift ? QStringLiteral("+LeftShift")
                                                                        : QStringLiteral("+Space");
    return ShortcutString(raw);
}

std::optional<ShortcutString> ShortcutString::fromOrderedKeyCodes(const QList<quint16> &keyCodes)
{
    QStringList names;
    const auto &table = keyCodeToName();
    for (quint16 code : keyCodes) {
        const auto it = table.constFind(code);
        if (it != table.constEnd()) names << *it;
    }
    if (names.isEmpty()) return std::nullopt;
    return ShortcutString(names.join(QLatin1Char('+')));
}

const QHash<quint16, QString> &ShortcutString::keyCodeToName()
{
    static const QHash<quint16, QString> table = [] {
        QHash<quint16, QString> t;
        for (const KeyRow &r : kKeys) t.insert(r.code, QString::fromLatin1(r.name));
        return t;
    }();
    return table;
}

const QHash<QString, quint16> &ShortcutString::nameToKeyCode()
{
    static const QHash<QString, quint16> table = [] {
        QHash<QString, quint16> t;
        for (const KeyRow &r : kKeys) t.insert(QString::fromLatin1(r.name), r.code);
        return t;
    }();
    return table;
}

const QHash<quint16, quint64> &ShortcutString::keyCodeToModifierFlag()
{
    static const QHash<quint16, quint64> table = [] {
        QHash<quint16, quint64> t;
        for (const KeyRow &r : kKeys)
            if (r.flag) t.insert(r.code, r.flag);
        return t;
    }();
    return table;
}

const QSet<quint16> &ShortcutString::modifierKeyCodes()
{
    static const QSet<quint16> set = [] {
        QSet<quint16> s;
        for (const KeyRow &r : kKeys)
            if (r.flag) s.insert(r.code);
        return s;
    }();
    return set;
}

QString ShortcutString::displayText(const QString &name)
{
    const KeyRow *r = rowForName(name);
    return r ? QString::fromUtf8(r->display) : name;
}

QString ShortcutString::keyCapLabel(const QString &name)
{
    const KeyRow *r = rowForName(name);
    return r ? QString::fromUtf8(r->cap) : name;
}

} // namespace brintovale
