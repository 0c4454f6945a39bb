#pragma once
#include "Services/ModelSettings/EngineActivation.h"
#include "Services/ModelStore/ModelDependencyChecker.h"

#include <QObject>
#include <QVariantMap>
#include <functional>
#include <memory>

namespace brintovale {

class ModelManager;

// The speech-model settings page: the cards of this release, the engine banner, the
// dependency banner, the legacy notice, the input-source row and the cloud
// recogniser's card and test. Keeps only its view state; everything else is read
// from the store, the preferences and the engine state on every refresh.
class ModelSettingsViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariantMap page READ page NOTIFY pageChanged)
    Q_PROPERTY(bool isTestingDoubaoSentenceRecognition READ isTesting NOTIFY pageChanged)
public:
    struct Ports {
        std::shared_ptr<ModelManager> models;
        // The engine banner's source: state and text.
        std::function<std::pair<EngineActivationPhase, QString>()> engineState;
        // A fresh use case per action (display, store check, engine).
        std::function<EngineActivationUseCase()> makeUseCase;
        std::function<ModelDependencyChecker::Machine(const QString &folder)> machine;
        std::function<void()> openHealthCheck; // empty: the entry is not available
        std::function<void()> bindDevice;      // empty: binding is not available here
        std::function<std::optional<QString>()> sampleURL;
        std::function<void()> refreshPermissions;
    };
    explicit ModelSettingsViewModel(Ports ports, QObject *parent = nullptr);

    QVariantMap page() const { return m_page; }
    bool isTesting() const { return m_testing; }

    // The models of this release's list.
    static QList<TranscriptionModel> primaryModels() { return {TranscriptionModel::qwen3ASR06B4Bit}; }

    Q_INVOKABLE void appear();
    Q_INVOKABLE void refresh();
    Q_INVOKABLE void select(const QString &cardModel);
    Q_INVOKABLE void downloadOrMigrate(const QString &cardModel);
    Q_INVOKABLE void requestDelete(const QString &cardModel);
    Q_INVOKABLE void cancelDelete();
    Q_INVOKABLE void confirmDelete();
    Q_INVOKABLE void switchToDefaultModel();
    Q_INVOKABLE void openHealthCheck();
    Q_INVOKABLE void bindDevice();
    Q_INVOKABLE void setOption(const QString &key, const QString &value);
    Q_INVOKABLE void setCloudAppID(const QString &v);
    Q_INVOKABLE void setCloudCluster(const QString &v);
    Q_INVOKABLE void setCloudAccessToken(const QString &v);
    Q_INVOKABLE void testDoubaoSentenceRecognition();

    // The list entry of one card (tests read it).
    QVariantMap cardFor(TranscriptionModel model) const;

Q_SIGNALS:
    void pageChanged();

private:
    void syncEngineStatusBanner();
    std::vector<ModelDependencyIssue> blockingIssuesFor(bool downloaded) const;

    Ports m_ports;
    QVariantMap m_page;
    std::optional<TranscriptionModel> m_modelToDelete;
    bool m_testing = false;
    std::optional<DoubaoSentenceRecognitionTestResult> m_testResult;
    bool m_showAllModels = false;
};

} // namespace brintovale
