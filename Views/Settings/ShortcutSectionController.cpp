/*
 * Backs one shortcut row in QML and keeps a cached copy of the stored shortcut in step with the
 * preferences. Edits from the row go through setShortcut() to the cache and then to the store;
 * changes made elsewhere arrive as a notification and go through reload() on the main thread. The
 * binding line comes from one provider shared by the rows and is computed at each read.
 * registerShortcutSettingsTypes() has to run before QML that imports the module is loaded.
 */
#include "Views/Settings/ShortcutSectionController.h"

#include <QPointer>
#include <QtQml/qqml.h>

#include "Models/ShortcutPreferences.h"
#include "Models/ShortcutString.h"
#include "Platform/Core/MainThread.h"
#include "Views/Settings/ShortcutRecorderController.h"
#include "Views/Settings/ShortcutTexts.h"

// Resources of a static library are initialised by name, outside any namespace.
static void initSettingsResources()
{
    // The linker can drop a static library's resource initialisers, so both collections are named
    // here to pull them in.
    Q_INIT_RESOURCE(settings);
    Q_INIT_RESOURCE(qmlcache_settings);
}

namespace brintovale {

ShortcutSectionController::ShortcutSectionController(QObject *parent)
    : ShortcutSectionController(&ShortcutPreferences::shared(), parent)
{
}

ShortcutSectionController::ShortcutSectionController(ShortcutPreferences *preferences, QObject *parent)
    : QObject(parent), m_preferences(preferences)
{
    reload();
    // A weak pointer is captured in place of this: a call queued for the main thread may run after
    // the row is destroyed, and then finds null and does nothing.
    QPointer<ShortcutSectionController> self(this);
    m_observation = NotificationObservation(QStringLiteral("ShortcutChanged"), [self](const Notification &) {
        runOnMain([self] {
            if (self) self->reload();
        });
    });
    m_roadsObservation = NotificationObservation(QStringLiteral("ShortcutBindingLinesChanged"), [self](const Notification &) {
        runOnMain([self] {
            if (self) Q_EMIT self->bindingLineChanged();
        });
    });
}

ShortcutSectionController::~ShortcutSectionController() = default;

void ShortcutSectionController::setModeName(const QString &name)
{
    const auto mode = dictationModeFromRawValue(name);
    if (!mode || *mode == m_mode) return;
    m_mode = *mode;
    Q_EMIT modeChanged();
    Q_EMIT bindingLineChanged();
    // Runs after m_mode is set, because it looks up the shortcut of the current mode.
    reload();
}

void ShortcutSectionController::setLanguage(const QString &language)
{
    if (language == m_language) return;
    m_language = language;
    Q_EMIT modeChanged();
    Q_EMIT bindingLineChanged();
}

QString ShortcutSectionController::title() const { return ShortcutTexts::title(m_mode, m_language); }
QString ShortcutSectionController::resetTooltip() const
{
    return ShortcutTexts::render(QStringLiteral("恢复默认快捷键"), m_language);
}
QString ShortcutSectionController::hint() const
{
    return ShortcutTexts::render(QStringLiteral("点击快捷键进行编辑。按 Esc 键取消。"), m_language);
}
namespace {
std::function<QString(DictationMode, const QString &)> &bindingLineProvider()
{
    // One function-local static serves every row; the returned reference lets the setter replace
    // it.
    static std::function<QString(DictationMode, const QString &)> provider;
    return provider;
}
} // namespace

QString ShortcutSectionController::bindingLine() const
{
    return bindingLineProvider() ? bindingLineProvider()(m_mode, m_language) : QString();
}

void ShortcutSectionController::setBindingLineProvider(std::function<QString(DictationMode, const QString &)> provider)
{
    // Storing a provider emits nothing, so rows already on screen need bindingLinesChanged(), or a
    // change of mode or language, to read the new text.
    bindingLineProvider() = std::move(provider);
}

void ShortcutSectionController::bindingLinesChanged()
{
    NotificationCenter::shared().post(QStringLiteral("ShortcutBindingLinesChanged"));
}

QString ShortcutSectionController::recordingPrompt() const
{
    return ShortcutTexts::render(QStringLiteral("按下快捷键…"), m_language);
}

void ShortcutSectionController::reload()
{
    const QString stored = m_preferences->shortcut(m_mode).rawValue;
    if (stored == m_shortcut) return;
    m_shortcut = stored;
    Q_EMIT shortcutChanged();
}

void ShortcutSectionController::setShortcut(const QString &value)
{
    if (value == m_shortcut) return;
    // The cache is set before the store, so a reload caused by this write finds equal text and
    // emits no second signal.
    m_shortcut = value;
    Q_EMIT shortcutChanged();
    m_preferences->setShortcut(m_mode, ShortcutString(value));
}

bool ShortcutSectionController::isDefault() const
{
    return m_shortcut == ShortcutPreferences::defaultShortcut(m_mode).rawValue;
}

void ShortcutSectionController::resetToDefault() { setShortcut(ShortcutPreferences::defaultShortcut(m_mode).rawValue); }

void registerShortcutSettingsTypes()
{
    initSettingsResources();
    qmlRegisterType<ShortcutSectionController>("Brintovale.Settings", 1, 0, "ShortcutSectionController");
    qmlRegisterType<ShortcutRecorderController>("Brintovale.Settings", 1, 0, "ShortcutRecorderController");
}

} // namespace brintovale
