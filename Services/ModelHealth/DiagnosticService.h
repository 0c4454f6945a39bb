#pragma once
#include "Models/AudioSlice.h"
#include "Models/TranscriptionModel.h"
#include "Services/ModelHealth/DiagnosticResult.h"
#include "Services/ModelHealth/TranscriptScoring.h"
#include "Services/Recognition/RecognitionResult.h"

#include <QCoroTask>
#include <QFuture>
#include <QList>
#include <QObject>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace brintovale {

class RealtimeSegmentSource;

// Measures the installed speech models on the shipped sample recording (load time,
// one transcription, the sample's length, the text and a verdict against three
// reference sentences), and runs the short-dictation and realtime smoke fixtures.
// One shared instance on the main thread; the window and the headless run read it.
class DiagnosticService : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isRunning READ isRunning NOTIFY isRunningChanged)
public:
    struct Ports {
        std::function<bool(TranscriptionModel)> isDownloaded;
        std::function<void()> refreshModels; // a rescan that has published when it returns
        std::function<QString(TranscriptionModel)> activeRepoID;
        std::function<QFuture<void>(TranscriptionModel)> initializeEngine;
        std::function<QFuture<RecognitionResult>(AudioSlice)> transcribe;
        std::function<TranscriptionModel()> selectedModel;
        std::function<TranscriptionModel()> realtimeModel;
        // A sample file by resource name and extension; none when missing.
        std::function<std::optional<QString>(const QString &resource, const QString &ext)> fixtureURL;
        // Seconds of audio; throws when the file is not readable audio.
        std::function<double(const QString &path)> audioDuration;
        // 16 kHz mono samples; throws when the file cannot be decoded.
        std::function<std::vector<float>(const QString &path)> decode;
        // A loaded streaming recogniser for the realtime fixtures; throws when it cannot load.
        std::function<QCoro::Task<std::shared_ptr<RealtimeSegmentSource>>(TranscriptionModel, QString repoID)>
            loadStreamingSource;
        // The realtime feed's pauses (real sleeps in the application).
        std::function<QCoro::Task<>(int ms)> sleep;
        int terminalWaitMs = 8000;
    };

    static inline const QString sampleResource = QStringLiteral("test_sample");
    static inline const QString sampleExtension = QStringLiteral("m4a");
    static inline const QString sampleDescription = QStringLiteral("中文体检样本 (zh-CN)");
    static QStringList referenceSentences();

    explicit DiagnosticService(Ports ports, QObject *parent = nullptr);
    ~DiagnosticService() override;

    // Over the application's model store, shared engine and shipped samples.
    static DiagnosticService &shared();
    static void setSharedForTesting(std::unique_ptr<DiagnosticService> service);
    static Ports livePorts();
    // Bundled data folder first, then the source tree's samples (with a warning).
    static std::optional<QString> diagnosticFixtureURL(const QString &resource, const QString &ext);

    const QList<DiagnosticResult> &results() const { return m_results; }
    bool isRunning() const { return m_isRunning; }

    // Nothing (or none of the models) → the default list, the pinned model.
    QCoro::Task<> runDiagnostics(std::optional<QList<TranscriptionModel>> models);
    QCoro::Task<QList<DictationSmokeResult>> runShortDictationSmokeChecks(std::optional<TranscriptionModel> model);
    QCoro::Task<QList<DictationSmokeResult>> runRealtimeDictationSmokeChecks(std::optional<TranscriptionModel> model);

Q_SIGNALS:
    void resultsChanged();
    void isRunningChanged();

private:
    struct Fixture {
        QString url;
        QString description;
        double duration = 0;
        QStringList references;
    };
    Fixture resolveFixture();
    void setRunning(bool running);
    void update(int index, const std::function<void(DiagnosticResult &)> &change);
    void markFailed(int index, const QString &message);
    // Loads the model into the engine; the loader's error message, or none.
    QCoro::Task<std::optional<QString>> loadEngine(TranscriptionModel model);
    // Refreshes the model list; the smoke check's one failed record when the model is missing.
    std::optional<QList<DictationSmokeResult>> missingModel(TranscriptionModel model, const QString &check);
    // The engine goes back to the application's model; an error there is not the check's.
    QCoro::Task<> restoreSelectedEngine();
    QCoro::Task<DictationSmokeResult> runRealtimeFixture(std::shared_ptr<RealtimeSegmentSource> source,
                                                         QString name, QString resource, QString ext,
                                                         TranscriptScoring::Expectation expectation,
                                                         bool requiresPartialOutput);

    Ports m_ports;
    QList<DiagnosticResult> m_results;
    bool m_isRunning = false;
};

} // namespace brintovale
