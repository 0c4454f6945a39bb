#pragma once
#include <QObject>
#include <QStringList>
#include <functional>

#include "Models/DictationMode.h"
#include "Platform/Core/NotificationCenter.h"

namespace brintovale {

class ShortcutPreferences;

// One mode's shortcut row over the shortcut preference group (the shared one
// unless given): loads the value, writes every later change, reloads on
// "ShortcutChanged" (a reload writes nothing, so the two never loop).
class ShortcutSectionController : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString mode READ modeName WRITE setModeName NOTIFY modeChanged)
    Q_PROPERTY(QString language READ language WRITE setLanguage NOTIFY modeChanged)
    Q_PROPERTY(QString title READ title NOTIFY modeChanged)
    Q_PROPERTY(QString resetTooltip READ resetTooltip NOTIFY modeChanged)
    Q_PROPERTY(QString hint READ hint NOTIFY modeChanged)
    Q_PROPERTY(QString recordingPrompt READ recordingPrompt NOTIFY modeChanged)
    Q_PROPERTY(QString shortcut READ shortcut WRITE setShortcut NOTIFY shortcutChanged)
    Q_PROPERTY(bool isDefault READ isDefault NOTIFY shortcutChanged)
    Q_PROPERTY(QString bindingLine READ bindingLine NOTIFY bindingLineChanged)
public:
    explicit ShortcutSectionController(QObject *parent = nullptr);
    ShortcutSectionController(ShortcutPreferences *preferences, QObject *parent = nullptr);
    ~ShortcutSectionController() override;

    QString modeName() const { return rawValue(m_mode); }
    void setModeName(const QString &name);
    DictationMode mode() const { return m_mode; }
    QString language() const { return m_language; }
    void setLanguage(const QString &language);
    QString title() const;
    QString resetTooltip() const;
    QString hint() const;
    QString recordingPrompt() const;
    QString shortcut() const { return m_shortcut; }
    void setShortcut(const QString &value);
    bool isDefault() const;
    // Where the desktop's own bindings bring the keys (Wayland), what to bind for
    // this mode; empty elsewhere.
    QString bindingLine() const;
    // Set by the composition root on Wayland.
    static void setBindingLineProvider(std::function<QString(DictationMode, const QString &language)> provider);
    // Every row reads its line again: the roads the keys take have changed (the
    // desktop's portal binds a moment after the start).
    static void bindingLinesChanged();

    Q_INVOKABLE void resetToDefault();

Q_SIGNALS:
    void modeChanged();
    void shortcutChanged();
    void bindingLineChanged();

private:
    void reload();

    ShortcutPreferences *m_preferences;
    DictationMode m_mode = DictationMode::dictate;
    QString m_language = QStringLiteral("zh");
    QString m_shortcut;
    NotificationObservation m_observation;
    NotificationObservation m_roadsObservation;
};

// Registers the QML types and the page resources ("qrc:/Brintovale/Settings/...").
void registerShortcutSettingsTypes();

} // namespace brintovale
