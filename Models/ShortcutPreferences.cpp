#include "Models/ShortcutPreferences.h"

#include "Models/PreferenceAssignment.h"
#include "Models/Settings.h"
#include "Platform/Core/UserDefaults.h"

namespace brintovale {

namespace {
const QString kFeatureTriggerChanged = QStringLiteral("FeatureTriggerChanged");
const QString kShortcutChanged = QStringLiteral("ShortcutChanged");
} // namespace

FeatureTrigger ShortcutPreferences::defaultTrigger(DictationMode mode)
{
    switch (mode) {
    case DictationMode::dictate: return {defaultMagicKey, std::nullopt};
    case DictationMode::translate: return {defaultMagicKey, FeatureTrigger::SecondaryKey::shift};
    case DictationMode::askAnything: return {defaultMagicKey, FeatureTrigger::SecondaryKey::space};
    }
    return {defaultMagicKey, std::nullopt};
}

ShortcutString ShortcutPreferences::defaultShortcut(DictationMode mode)
{
    return ShortcutString::from(defaultTrigger(mode));
}

ShortcutPreferences::ShortcutPreferences(std::shared_ptr<UserDefaults> defaults, QObject *parent)
    : PreferenceGroup(std::move(defaults), parent)
{
    UserDefaults &d = *m_defaults;
    if (!d.contains(useFnKeyKey))
        d.set(useFnKeyKey, true);
    m_useFnKey = d.optBool(useFnKeyKey).value_or(false);
    m_magicKey = MagicKeys::fromRawValue(d.optString(magicKeyKey).value_or(QString())).value_or(defaultMagicKey);
    m_dictateTrigger = loadTrigger(dictateTriggerKey, DictationMode::dictate);
    m_translateTrigger = loadTrigger(translateTriggerKey, DictationMode::translate);
    m_askAnythingTrigger = loadTrigger(askAnythingTriggerKey, DictationMode::askAnything);
    if (!d.optBool(migratedKey).value_or(false)) {
        d.set(dictateShortcutKey, ShortcutString::from(loadTrigger(dictateTriggerKey, DictationMode::dictate)).rawValue);
        d.set(translateShortcutKey,
              ShortcutString::from(loadTrigger(translateTriggerKey, DictationMode::translate)).rawValue);
        d.set(askAnythingShortcutKey,
              ShortcutString::from(loadTrigger(askAnythingTriggerKey, DictationMode::askAnything)).rawValue);
        d.set(migratedKey, true);
    }
    m_dictateShortcut = ShortcutString{d.optString(dictateShortcutKey).value_or(defaultShortcut(DictationMode::dictate).rawValue)};
    m_translateShortcut = ShortcutString{
        d.optString(translateShortcutKey).value_or(defaultShortcut(DictationMode::translate).rawValue)};
    m_askAnythingShortcut = ShortcutString{
        d.optString(askAnythingShortcutKey).value_or(defaultShortcut(DictationMode::askAnything).rawValue)};
    m_escapeToCancel = d.optBool(escapeToCancelKey).value_or(false);
}

ShortcutPreferences &ShortcutPreferences::shared()
{
    return *Settings::shared().shortcuts;
}

FeatureTrigger ShortcutPreferences::loadTrigger(const QString &key, DictationMode mode) const
{
    if (auto data = m_defaults->optData(key))
        if (auto t = FeatureTrigger::fromJson(*data))
            return *t;
    return defaultTrigger(mode);
}

FeatureTrigger ShortcutPreferences::trigger(DictationMode mode) const
{
    switch (mode) {
    case DictationMode::dictate: return m_dictateTrigger;
    case DictationMode::translate: return m_translateTrigger;
    case DictationMode::askAnything: return m_askAnythingTrigger;
    }
    return m_dictateTrigger;
}

void ShortcutPreferences::setUseFnKey(bool value)
{
    assignPreference(
        m_useFnKey, value, [&] { m_defaults->set(useFnKeyKey, value); }, [&] { Q_EMIT useFnKeyChanged(); },
        QStringLiteral("UseFnKeyChanged"));
}

void ShortcutPreferences::setMagicKey(MagicKey value)
{
    assignPreference(m_magicKey, value, [&] { m_defaults->set(magicKeyKey, MagicKeys::rawValue(value)); },
                     [&] { Q_EMIT magicKeyChanged(); });
    setDictateTrigger({value, m_dictateTrigger.secondary});
    setTranslateTrigger({value, m_translateTrigger.secondary});
    setAskAnythingTrigger({value, m_askAnythingTrigger.secondary});
    setMagicKeyForShortcuts(MagicKeys::shortcutName(value));
}

void ShortcutPreferences::setTrigger(FeatureTrigger &member, const FeatureTrigger &value, const QString &key,
                                     void (ShortcutPreferences::*signal)())
{
    assignPreference(
        member, value, [&] { m_defaults->set(key, value.toJson()); }, [&] { Q_EMIT(this->*signal)(); },
        kFeatureTriggerChanged);
}

void ShortcutPreferences::setShortcut(ShortcutString &member, const ShortcutString &value, const QString &key,
                                      void (ShortcutPreferences::*signal)())
{
    assignPreference(
        member, value, [&] { m_defaults->set(key, value.rawValue); }, [&] { Q_EMIT(this->*signal)(); },
        kShortcutChanged);
}

void ShortcutPreferences::setDictateTrigger(const FeatureTrigger &value)
{
    setTrigger(m_dictateTrigger, value, dictateTriggerKey, &ShortcutPreferences::dictateTriggerChanged);
}

void ShortcutPreferences::setTranslateTrigger(const FeatureTrigger &value)
{
    setTrigger(m_translateTrigger, value, translateTriggerKey, &ShortcutPreferences::translateTriggerChanged);
}

void ShortcutPreferences::setAskAnythingTrigger(const FeatureTrigger &value)
{
    setTrigger(m_askAnythingTrigger, value, askAnythingTriggerKey, &ShortcutPreferences::askAnythingTriggerChanged);
}

void ShortcutPreferences::setDictateShortcut(const ShortcutString &value)
{
    setShortcut(m_dictateShortcut, value, dictateShortcutKey, &ShortcutPreferences::dictateShortcutChanged);
}

void ShortcutPreferences::setTranslateShortcut(const ShortcutString &value)
{
    setShortcut(m_translateShortcut, value, translateShortcutKey, &ShortcutPreferences::translateShortcutChanged);
}

void ShortcutPreferences::setAskAnythingShortcut(const ShortcutString &value)
{
    setShortcut(m_askAnythingShortcut, value, askAnythingShortcutKey,
                &ShortcutPreferences::askAnythingShortcutChanged);
}

ShortcutString ShortcutPreferences::shortcut(DictationMode mode) const
{
    switch (mode) {
    case DictationMode::dictate: return m_dictateShortcut;
    case DictationMode::translate: return m_translateShortcut;
    case DictationMode::askAnything: return m_askAnythingShortcut;
    }
    return m_dictateShortcut;
}

void ShortcutPreferences::setShortcut(DictationMode mode, const ShortcutString &value)
{
    switch (mode) {
    case DictationMode::dictate: setDictateShortcut(value); return;
    case DictationMode::translate: setTranslateShortcut(value); return;
    case DictationMode::askAnything: setAskAnythingShortcut(value); return;
    }
}

std::vector<std::pair<DictationMode, ShortcutString>> ShortcutPreferences::allShortcuts() const
{
    return {{DictationMode::dictate, m_dictateShortcut},
            {DictationMode::translate, m_translateShortcut},
            {DictationMode::askAnything, m_askAnythingShortcut}};
}

void ShortcutPreferences::setMagicKeyForShortcuts(const QString &base)
{
    const auto rebased = [&](const ShortcutString &s) -> std::optional<ShortcutString> {
        QStringList pieces = s.components();
        if (pieces.isEmpty())
            return std::nullopt;
        pieces[0] = base;
        return ShortcutString{pieces.join(QLatin1Char('+'))};
    };
    if (auto s = rebased(m_dictateShortcut))
        setDictateShortcut(*s);
    if (auto s = rebased(m_translateShortcut))
        setTranslateShortcut(*s);
    if (auto s = rebased(m_askAnythingShortcut))
        setAskAnythingShortcut(*s);
}

} // namespace brintovale
