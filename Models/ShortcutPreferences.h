#pragma once
#include "Models/DictationMode.h"
#include "Models/FeatureTrigger.h"
#include "Models/PreferenceGroup.h"
#include "Models/ShortcutString.h"

#include <utility>
#include <vector>

namespace brintovale {

// The trigger modifier, one trigger gesture and one shortcut string per mode.
// On Linux most keyboards never report Fn, so a fresh install uses the right-hand
// Control key; Fn stays a stored choice.
class ShortcutPreferences : public PreferenceGroup {
    Q_OBJECT
    Q_PROPERTY(bool useFnKey READ useFnKey WRITE setUseFnKey NOTIFY useFnKeyChanged)
    Q_PROPERTY(QString magicKey READ magicKeyRaw NOTIFY magicKeyChanged)
    Q_PROPERTY(QString dictateShortcut READ dictateShortcutRaw NOTIFY dictateShortcutChanged)
    Q_PROPERTY(QString translateShortcut READ translateShortcutRaw NOTIFY translateShortcutChanged)
    Q_PROPERTY(QString askAnythingShortcut READ askAnythingShortcutRaw NOTIFY askAnythingShortcutChanged)
public:
    static inline const QString useFnKeyKey = QStringLiteral("com.brintovale.useFnKey");
    static inline const QString escapeToCancelKey = QStringLiteral("com.brintovale.escapeToCancel");
    static inline const QString magicKeyKey = QStringLiteral("com.brintovale.magicKey");
    static inline const QString dictateTriggerKey = QStringLiteral("com.brintovale.trigger.dictate");
    static inline const QString translateTriggerKey = QStringLiteral("com.brintovale.trigger.translate");
    static inline const QString askAnythingTriggerKey = QStringLiteral("com.brintovale.trigger.askAnything");
    static inline const QString dictateShortcutKey = QStringLiteral("com.brintovale.shortcut.dictate");
    static inline const QString translateShortcutKey = QStringLiteral("com.brintovale.shortcut.translate");
    static inline const QString askAnythingShortcutKey = QStringLiteral("com.brintovale.shortcut.askAnything");
    static inline const QString migratedKey = QStringLiteral("com.brintovale.shortcutsMigrated");

    static constexpr MagicKey defaultMagicKey = MagicKey::controlRight;
    static FeatureTrigger defaultTrigger(DictationMode mode);
    static ShortcutString defaultShortcut(DictationMode mode);

    explicit ShortcutPreferences(std::shared_ptr<UserDefaults> defaults, QObject *parent = nullptr);
    static ShortcutPreferences &shared();

    bool useFnKey() const { return m_useFnKey; }
    void setUseFnKey(bool value);
    bool escapeToCancel() const { return m_escapeToCancel; }

    MagicKey magicKey() const { return m_magicKey; }
    QString magicKeyRaw() const { return MagicKeys::rawValue(m_magicKey); }
    // Rewrites the three triggers and the three shortcut strings, every time.
    void setMagicKey(MagicKey value);

    FeatureTrigger dictateTrigger() const { return m_dictateTrigger; }
    FeatureTrigger translateTrigger() const { return m_translateTrigger; }
    FeatureTrigger askAnythingTrigger() const { return m_askAnythingTrigger; }
    FeatureTrigger trigger(DictationMode mode) const;
    void setDictateTrigger(const FeatureTrigger &value);
    void setTranslateTrigger(const FeatureTrigger &value);
    void setAskAnythingTrigger(const FeatureTrigger &value);

    ShortcutString dictateShortcut() const { return m_dictateShortcut; }
    ShortcutString translateShortcut() const { return m_translateShortcut; }
    ShortcutString askAnythingShortcut() const { return m_askAnythingShortcut; }
    QString dictateShortcutRaw() const { return m_dictateShortcut.rawValue; }
    QString translateShortcutRaw() const { return m_translateShortcut.rawValue; }
    QString askAnythingShortcutRaw() const { return m_askAnythingShortcut.rawValue; }
    void setDictateShortcut(const ShortcutString &value);
    void setTranslateShortcut(const ShortcutString &value);
    void setAskAnythingShortcut(const ShortcutString &value);
    ShortcutString shortcut(DictationMode mode) const;
    void setShortcut(DictationMode mode, const ShortcutString &value);

    std::vector<std::pair<DictationMode, ShortcutString>> allShortcuts() const;
    // Replaces the first component of each non-empty shortcut string by base.
    void setMagicKeyForShortcuts(const QString &base);

Q_SIGNALS:
    void useFnKeyChanged();
    void magicKeyChanged();
    void dictateTriggerChanged();
    void translateTriggerChanged();
    void askAnythingTriggerChanged();
    void dictateShortcutChanged();
    void translateShortcutChanged();
    void askAnythingShortcutChanged();

private:
    FeatureTrigger loadTrigger(const QString &key, DictationMode mode) const;
    void setTrigger(FeatureTrigger &member, const FeatureTrigger &value, const QString &key, void (ShortcutPreferences::*signal)());
    void setShortcut(ShortcutString &member, const ShortcutString &value, const QString &key,
                     void (ShortcutPreferences::*signal)());

    bool m_useFnKey = true;
    bool m_escapeToCancel = false;
    MagicKey m_magicKey = defaultMagicKey;
    FeatureTrigger m_dictateTrigger;
    FeatureTrigger m_translateTrigger;
    FeatureTrigger m_askAnythingTrigger;
    ShortcutString m_dictateShortcut;
    ShortcutString m_translateShortcut;
    ShortcutString m_askAnythingShortcut;
};

} // namespace brintovale
