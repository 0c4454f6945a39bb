#pragma once
#include "Platform/Core/CancellationToken.h"
#include "Services/LanguageModels/PostProcessLLMResponse.h"
#include "Platform/Logging/AppLog.h"

#include <QProcessEnvironment>
#include <QStringList>
#include <functional>
#include <optional>

namespace brintovale {

class TranscriptionPreferences;

// Runs the local Gemma model in a Python virtual environment under the models
// folder. Preparing that environment (creating it, installing the pinned, hashed
// requirements shipped with the application, downloading the model) is an explicit
// step the user starts; a generation never installs or downloads anything and
// fails with a clear error while the runtime is not ready. The prompt reaches the
// generator on its standard input, never on the command line.
class GemmaLocalRuntime {
public:
    struct Timeouts {
        int importCheck = 30;
        int createEnvironment = 300;
        int install = 3600;
        int download = 14400;
        int generate = 3600;
    };
    struct Config {
        std::function<QString()> modelDirectory;                   // the models folder M
        std::function<QProcessEnvironment()> resolvedEnvironment;  // login-shell environment
        std::function<std::optional<QString>(const QString &)> findBinary; // login-shell PATH lookup
        std::function<std::optional<QString>()> lastSuccessfulEndpoint;
        std::function<QStringList(const std::optional<QString> &)> automaticEndpoints;
        std::function<QString()> requirementsFile; // pinned requirements with hashes
        Timeouts timeouts;
        int killGraceMs = 5000;
    };
    using Progress = std::function<void(const QString &)>;

    static const QStringList &requiredModelFiles();
    static inline const QString defaultModel = QStringLiteral("mlx-community/gemma-4-e4b-it-4bit");

    GemmaLocalRuntime();
    explicit GemmaLocalRuntime(Config config);

    // The application's configuration: the models folder and the model-hub endpoints
    // of the transcription preferences installed below (the default folder until
    // then), and the user's login-shell environment and PATH. Safe on any thread.
    static Config sharedConfig();
    // Main thread, once at start-up: follow these preferences' models folder and
    // their store's last successful download endpoint.
    static void installSharedPreferences(TranscriptionPreferences &preferences);

    PostProcessLLMResponse generate(const QString &model, const QString &systemPrompt, const QString &userText,
                                    std::optional<int> maxOutputTokens, const CancellationToken &token = {}) const;

    // The explicit preparation: interpreter, pinned packages and the model.
    void prepare(const QString &model, const Progress &progress = {}, const CancellationToken &token = {}) const;
    QString preparePythonRuntime(const Progress &progress = {}, const CancellationToken &token = {}) const;
    void installMLXVLM(const QString &python, const Progress &progress = {}, const CancellationToken &token = {}) const;
    void ensureModelDownloaded(const QString &modelID, const QString &python, const Progress &progress = {},
                               const CancellationToken &token = {}) const;
    bool isReady(const QString &model, const CancellationToken &token = {}) const;

    bool isModelDownloaded(const QString &modelID) const;
    QString cacheRoot() const;
    QString runtimeFolder() const;
    QString runPython(const QString &python, const QStringList &arguments, int timeoutSeconds,
                      const QByteArray &standardInput = {}, const CancellationToken &token = {}) const;
    QProcessEnvironment runtimeEnvironment() const;
    std::optional<QString> managedPythonBinary() const;
    QString resolveSystemPythonBinary() const;

    static QString redactedCommandPreview(const QStringList &arguments);
    static int tokenLimit(std::optional<int> requested) { return requested ? std::max(1, *requested) : 512; }
    // The rule the model store shares: a revision with all six files, each a
    // non-empty file or a link whose target exists.
    static bool isModelCached(const QString &cacheRoot, const QString &modelID);
    static QString generateScript();

private:
    void runImportCheck(const QString &python, const CancellationToken &token) const;

    Config m_config;
    AppLog m_log{QStringLiteral("GemmaLocalRuntime")};
};

} // namespace brintovale
