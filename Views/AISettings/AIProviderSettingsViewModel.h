#pragma once
#include "Models/CustomAIProvider.h"
#include "Services/ModelSettings/EngineActivation.h"
#include "Services/ModelSettings/ProviderConnectionTester.h"

#include <QObject>
#include <QPointer>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>

namespace brintovale {

class AIProviderPreferences;
class AddProviderViewModel;
class ModelManager;

// The AI model page: the speech-model row, the built-in channel, the local model,
// the user's providers (one channel on at a time) and the read-only web search,
// with the add and edit provider page on its own route stack.
class AIProviderSettingsViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariantMap page READ page NOTIFY pageChanged)
    Q_PROPERTY(QString route READ route NOTIFY routeChanged)
    Q_PROPERTY(QObject *editor READ editor NOTIFY routeChanged)
public:
    struct Ports {
        AIProviderPreferences *prefs = nullptr;
        std::shared_ptr<ModelManager> models;
        std::function<std::pair<EngineActivationPhase, QString>()> engineState;
        // Whether each built-in channel key is configured (present and not empty).
        std::function<bool()> builtInDoubaoKey, builtInOpenAIKey, builtInSearchKey;
        std::function<void()> openHealthCheck;
        // The host's navigation: a route pushed, and the host's one step back.
        std::function<void()> pushed;
        std::function<void()> goBack;
        std::shared_ptr<ProviderConnectionTransport> transport;
    };
    explicit AIProviderSettingsViewModel(Ports ports, QObject *parent = nullptr);

    QVariantMap page() const { return m_page; }
    QString route() const { return m_routes.isEmpty() ? QString() : m_routes.last(); }
    QObject *editor() const;
    AddProviderViewModel *editorModel() const;
    QStringList routes() const { return m_routes; }

    Q_INVOKABLE void appear();
    Q_INVOKABLE void refresh();
    Q_INVOKABLE void setOfficial(const QString &provider, bool on);
    Q_INVOKABLE void setLocal(bool on);
    Q_INVOKABLE void setCustom(const QString &id, bool on);
    Q_INVOKABLE void addProvider();
    Q_INVOKABLE void editProvider(const QString &id);
    // The host removed routes (its back control): the stack follows.
    void truncateRoutes(int depth);
    // Speech-model row.
    Q_INVOKABLE void downloadSpeechModel();
    Q_INVOKABLE void requestSpeechModelDelete();
    Q_INVOKABLE void cancelSpeechModelDelete();
    Q_INVOKABLE void confirmSpeechModelDelete();
    Q_INVOKABLE void openHealthCheck();

    void selectOfficialProvider(const QString &provider, const QString &model, const QString &builtIn);
    void activateCustomProvider(const CustomAIProvider &provider);
    void deactivateAllCustomProviders();
    void fallbackToDefaultOfficial();

Q_SIGNALS:
    void pageChanged();
    void routeChanged();

private:
    void push(const QString &route);
    void goBack();
    void openRoute();
    // Stores the providers; on a failure restores `before` and answers the reason.
    std::optional<QString> storeProviders(const QList<CustomAIProvider> &next, const QList<CustomAIProvider> &before);
    QVariantMap speechRow() const;

    Ports m_ports;
    QVariantMap m_page;
    QStringList m_routes;
    QPointer<AddProviderViewModel> m_editor;
    bool m_showSpeechDelete = false;
};

} // namespace brintovale
