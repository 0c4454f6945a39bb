#pragma once
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariantMap>
#include <functional>

namespace brintovale {

class ModeSkillViewModel;
class PostProcessingPreferences;

// The dictate and translate page: the recording settings at its root and two
// sub-pages, the rewrite style page (with the dictate prompts) and the translation
// prompts. The route stack follows the main window's back control.
class DictateTranslateViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject *settings READ settings CONSTANT)
    Q_PROPERTY(QString route READ route NOTIFY routeChanged)
    Q_PROPERTY(QObject *dictatePrompts READ dictatePrompts CONSTANT)
    Q_PROPERTY(QObject *translatePrompts READ translatePrompts CONSTANT)
    Q_PROPERTY(QVariantMap rewrite READ rewrite NOTIFY rewriteChanged)
public:
    struct Ports {
        QObject *settings = nullptr; // the recording settings page's model
        PostProcessingPreferences *postProcessing = nullptr;
        std::function<void()> pushed;
        std::function<bool()> english;
    };
    DictateTranslateViewModel(Ports ports, ModeSkillViewModel *dictate, ModeSkillViewModel *translate, QObject *parent = nullptr);

    QObject *settings() const { return m_ports.settings; }
    QString route() const { return m_routes.isEmpty() ? QString() : m_routes.last(); }
    QObject *dictatePrompts() const;
    QObject *translatePrompts() const;
    QVariantMap rewrite() const;

    Q_INVOKABLE void open(const QString &route); // "rewrite" or "translation"
    void truncateRoutes(int depth);
    Q_INVOKABLE void setPreserveCodeSwitching(bool on);
    Q_INVOKABLE void setStructureLevel(const QString &level);

Q_SIGNALS:
    void routeChanged();
    void rewriteChanged();

private:
    Ports m_ports;
    ModeSkillViewModel *m_dictate;
    ModeSkillViewModel *m_translate;
    QStringList m_routes;
};

} // namespace brintovale
