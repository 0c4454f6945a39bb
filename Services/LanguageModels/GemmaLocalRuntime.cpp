/*
 * Runs a Gemma model through Python child processes, using an environment and a model cache kept
 * under the model directory. prepare creates the environment, installs the pinned packages and
 * downloads the model; isReady and generate install nothing and report when that work has not been
 * done. Python commands go through runPython, which applies the environment variables, the
 * timeout, cancellation and the mapping of failures to exceptions. Settings arrive as functions in
 * Config, so they are read afresh when needed.
 */
#include "Services/LanguageModels/GemmaLocalRuntime.h"

#include "Models/TranscriptionPreferences.h"
#include "Platform/Core/AppPaths.h"
#include "Platform/Core/UserDefaults.h"
#include "Services/Agents/AgentPathResolver.h"
#include "Platform/Core/LaunchEnvironment.h"
#include "Services/LanguageModels/GemmaLocalRuntimeError.h"
#include "Services/LanguageModels/TextPostProcessorError.h"
#include "Platform/Core/UnicodeText.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QStringDecoder>

#include <mutex>
#include <signal.h>
#include <unistd.h>

namespace brintovale {

namespace {

// The exit code decides the check; the printed word is not compared with anything.
const QStringList kImportCheck{QStringLiteral("-c"), QStringLiteral("import mlx_vlm; print('mlx_vlm_ok')")};

// Preparation touches the one environment on disk; never run two at once.
std::mutex g_prepareMutex;

QString decodeOrEmpty(const QByteArray &bytes)
{
    // Invalid UTF-8 makes the whole text empty instead of partly garbled. For generated output
    // this ends as emptyOutput, for error output as the generic failure message.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder(bytes);
    return decoder.hasError() ? QString() : text;
}

bool isExecutableFile(const QString &path)
{
    const QFileInfo info(path);
    return info.isFile() && info.isExecutable();
}

} // namespace

const QStringList &GemmaLocalRuntime::requiredModelFiles()
{
    // A snapshot counts as complete only with every one of these files, so changing the list
    // changes which caches are accepted.
    static const QStringList files{"config.json", "processor_config.json", "tokenizer.json", "tokenizer_config.json",
                                   "model.safetensors", "model.safetensors.index.json"};
    return files;
}

GemmaLocalRuntime::GemmaLocalRuntime() : GemmaLocalRuntime(Config{}) {}

namespace {
// What the shared configuration reads on worker threads: a copy of the main-thread
// preference values, kept current by installSharedPreferences.
struct SharedPreferences {
    std::mutex mutex;
    std::optional<QString> modelDirectory;
    // Shared ownership lets a worker keep using the store after it has released the mutex.
    std::shared_ptr<UserDefaults> store;
};
SharedPreferences &sharedPreferences()
{
    static SharedPreferences s;
    return s;
}
} // namespace

GemmaLocalRuntime::Config GemmaLocalRuntime::sharedConfig()
{
    Config config;
    config.modelDirectory = [] {
        SharedPreferences &s = sharedPreferences();
        std::lock_guard lock(s.mutex);
        // Empty until installSharedPreferences has run; the default directory stands in until
        // then.
        if (s.modelDirectory)
            return *s.modelDirectory;
        return TranscriptionPreferences::defaultModelDirectoryURL().toLocalFile();
    };
    config.resolvedEnvironment = [] {
        return AgentPathResolver::shared().resolvedEnvironment(LaunchEnvironment::processEnvironment());
    };
    config.findBinary = [](const QString &name) { return AgentPathResolver::shared().findBinary(name); };
    config.lastSuccessfulEndpoint = []() -> std::optional<QString> {
        SharedPreferences &s = sharedPreferences();
        std::shared_ptr<UserDefaults> store;
        {
            // Only the pointer is copied under the lock; the store itself is read after the lock
            // is released.
            std::lock_guard lock(s.mutex);
            store = s.store;
        }
        return store ? store->optString(TranscriptionPreferences::lastSuccessfulEndpointKey) : std::nullopt;
    };
    config.automaticEndpoints = [](const std::optional<QString> &last) {
        return TranscriptionPreferences::automaticModelDownloadEndpoints(last);
    };
    return config;
}

void GemmaLocalRuntime::installSharedPreferences(TranscriptionPreferences &preferences)
{
    auto update = [&preferences] {
        SharedPreferences &s = sharedPreferences();
        std::lock_guard lock(s.mutex);
        const QUrl url = preferences.modelDirectoryURL();
        // A URL without a file scheme still yields its path part, since toLocalFile would return
        // an empty string for it.
        s.modelDirectory = url.isLocalFile() ? url.toLocalFile() : url.path();
        s.store = preferences.defaults();
    };
    // Fill the copy once now, because the signal reports later changes only.
    update();
    // Passing preferences as the context object ends the connection when it is destroyed, so the
    // captured reference is not used after that.
    QObject::connect(&preferences, &TranscriptionPreferences::modelDirectoryURLChanged, &preferences, update);
}

GemmaLocalRuntime::GemmaLocalRuntime(Config config) : m_config(std::move(config))
{
    // Functions the caller left empty get a default here, so the methods can call these four
    // without a check. The endpoint functions get none, which is why runtimeEnvironment tests them
    // before use.
    if (!m_config.modelDirectory)
        // -> QString: a deduced type would be the string builder, which keeps references
        // to temporaries that are gone by the time the caller converts it.
        m_config.modelDirectory = []() -> QString { return AppPaths::applicationSupportURL() + QStringLiteral("/Models"); };
    if (!m_config.resolvedEnvironment)
        m_config.resolvedEnvironment = [] { return LaunchEnvironment::processEnvironment(); };
    if (!m_config.findBinary)
        m_config.findBinary = [](const QString &name) -> std::optional<QString> {
            const QString found = QStandardPaths::findExecutable(name);
            return found.isEmpty() ? std::nullopt : std::optional<QString>(found);
        };
    if (!m_config.requirementsFile)
        m_config.requirementsFile = []() -> QString {
            return QCoreApplication::applicationDirPath() + QStringLiteral("/../share/brintovale/gemma-local-requirements.txt");
        };
}

QString GemmaLocalRuntime::runtimeFolder() const
{
    return m_config.modelDirectory() + QStringLiteral("/gemma-local-runtime");
}

QString GemmaLocalRuntime::cacheRoot() const
{
    const QString root = m_config.modelDirectory() + QStringLiteral("/gemma-local-cache");
    // Created on each call, so even a mere query such as isModelDownloaded makes the folder.
    QDir().mkpath(root);
    return root;
}

std::optional<QString> GemmaLocalRuntime::managedPythonBinary() const
{
    // preparePythonRuntime builds its environment at this same path; the two must stay equal or a
    // prepared runtime would not be found.
    const QString path = runtimeFolder() + QStringLiteral("/bin/python3");
    if (isExecutableFile(path))
        return path;
    return std::nullopt;
}

QString GemmaLocalRuntime::resolveSystemPythonBinary() const
{
    // A configured path that is not an executable file is passed over, and the normal search for
    // python3 follows.
    const QString configured = LaunchEnvironment::effectiveValue(QStringLiteral("BRINTOVALE_GEMMA_PYTHON"));
    if (!configured.isEmpty() && isExecutableFile(configured))
        return configured;
    if (const auto found = m_config.findBinary(QStringLiteral("python3")))
        return *found;
    throw GemmaLocalRuntimeError(GemmaLocalRuntimeError::Kind::pythonNotFound);
}

bool GemmaLocalRuntime::isModelCached(const QString &cacheRoot, const QString &modelID)
{
    // Follows the hub cache's folder naming: the model ID "org/name" is looked up under
    // "models--org--name/snapshots".
    const QDir snapshots(cacheRoot + QStringLiteral("/models--") + QString(modelID).replace(u'/', QStringLiteral("--"))
                         + QStringLiteral("/snapshots"));
    if (!snapshots.exists())
        return false;
    // One complete revision is enough; files are not combined across revisions, so two
    // half-finished ones still count as not cached.
    for (const QString &revision : snapshots.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool complete = true;
        for (const QString &file : requiredModelFiles()) {
            const QFileInfo info(snapshots.filePath(revision + u'/' + file));
            // Snapshot entries are often links into the cache's blob folder. A link needs an
            // existing target, which rules out dangling ones, while a plain file must also be
            // non-empty.
            const bool usable = info.isSymLink() ? QFileInfo(info.symLinkTarget()).exists() && info.exists()
                                                 : (info.isFile() && info.size() > 0);
            if (!usable) {
                complete = false;
                break;
            }
        }
        if (complete)
            return true;
    }
    return false;
}

bool GemmaLocalRuntime::isModelDownloaded(const QString &modelID) const
{
    return isModelCached(cacheRoot(), modelID);
}

QProcessEnvironment GemmaLocalRuntime::runtimeEnvironment() const
{
    QProcessEnvironment env = m_config.resolvedEnvironment();
    const QString cache = cacheRoot();
    // All three variables point to the same folder, so the libraries the child loads look where
    // isModelCached looks.
    env.insert(QStringLiteral("HF_HOME"), cache);
    env.insert(QStringLiteral("HF_HUB_CACHE"), cache);
    env.insert(QStringLiteral("TRANSFORMERS_CACHE"), cache);

    // The endpoint overrides are read from the application's own environment, not from the
    // resolved one the child starts with.
    const QProcessEnvironment app = LaunchEnvironment::processEnvironment();
    QStringList endpoints;
    if (app.contains(QStringLiteral("HF_ENDPOINTS"))) {
        // Blank pieces are dropped: "a, ,b" gives the two endpoints a and b. A list with nothing
        // left falls back to the automatic endpoints.
        for (const QString &piece : app.value(QStringLiteral("HF_ENDPOINTS")).split(u',')) {
            const QString trimmed = UnicodeText::trimmedWhitespaceAndNewlines(piece);
            if (!trimmed.isEmpty())
                endpoints.append(trimmed);
        }
    }
    if (endpoints.isEmpty() && m_config.automaticEndpoints)
        endpoints = m_config.automaticEndpoints(m_config.lastSuccessfulEndpoint ? m_config.lastSuccessfulEndpoint() : std::nullopt);
    const QString explicitEndpoint = app.value(QStringLiteral("HF_ENDPOINT"));
    // An explicit HF_ENDPOINT wins over the list, and otherwise the first list entry is used. With
    // neither, the variable is removed so that a value from the resolved environment does not slip
    // through.
    if (app.contains(QStringLiteral("HF_ENDPOINT")) && !UnicodeText::isBlank(explicitEndpoint))
        env.insert(QStringLiteral("HF_ENDPOINT"), explicitEndpoint);
    else if (!endpoints.isEmpty())
        env.insert(QStringLiteral("HF_ENDPOINT"), endpoints.first());
    else
        env.remove(QStringLiteral("HF_ENDPOINT"));
    env.insert(QStringLiteral("HF_ENDPOINTS"), endpoints.join(u','));
    return env;
}

QString GemmaLocalRuntime::redactedCommandPreview(const QStringList &arguments)
{
    QStringList out;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        out.append(arguments[i]);
        const QString &a = arguments[i];
        // The value after one of these options is replaced and skipped: "--prompt hello -v"
        // becomes "--prompt <redacted> -v". An option in last place has no value and is kept as it
        // is.
        if ((a == u"--prompt" || a == u"--system" || a == u"--system-prompt") && i + 1 < arguments.size()) {
            out.append(QStringLiteral("<redacted>"));
            ++i;
        }
    }
    // The cut comes after the redaction, so shortening cannot bring a prompt back into the log.
    return out.join(u' ').left(180);
}

QString GemmaLocalRuntime::runPython(const QString &python, const QStringList &arguments, int timeoutSeconds,
                                     const QByteArray &standardInput, const CancellationToken &token) const
{
    QProcess process;
    process.setProgram(python);
    process.setArguments(arguments);
    process.setProcessEnvironment(runtimeEnvironment());
    // Its own process group, so the whole tree (pip's helpers too) gets the signals.
    process.setChildProcessModifier([] { ::setpgid(0, 0); });
    m_log.info(QStringLiteral("Running Gemma local command: ") + python + u' ' + redactedCommandPreview(arguments));
    process.start(QIODevice::ReadWrite);
    // Failing to start within ten seconds is reported as a missing Python. This wait is not part
    // of timeoutSeconds, whose clock starts further down.
    if (!process.waitForStarted(10000))
        throw GemmaLocalRuntimeError(GemmaLocalRuntimeError::Kind::pythonNotFound);
    if (!standardInput.isEmpty())
        process.write(standardInput);
    // Closing the channel gives the child its end of input. Without it, the generate script would
    // wait in sys.stdin.read() until the timeout.
    process.closeWriteChannel();

    const qint64 pid = process.processId();
    auto signalGroup = [pid](int sig) {
        // A negative pid addresses the whole process group. The check matters because with 0 the
        // signal would go to the application's own group.
        if (pid > 0)
            ::kill(-pid_t(pid), sig);
    };
    QElapsedTimer clock;
    clock.start();
    bool timedOut = false;
    bool cancelled = false;
    qint64 terminatedAt = -1;
    QByteArray out, err;
    // Waits in steps of 50 ms, so a timeout or a cancellation is noticed soon without a second
    // thread.
    while (!process.waitForFinished(50)) {
        out += process.readAllStandardOutput();
        err += process.readAllStandardError();
        // waitForFinished also returns false for a process that has already ended, so the state is
        // checked to leave the loop.
        if (process.state() == QProcess::NotRunning)
            break;
        const qint64 now = clock.elapsed();
        // Termination has two stages: SIGTERM once at the timeout or cancellation, then SIGKILL if
        // the process still runs after killGraceMs. Once the first signal is sent, the two flags
        // no longer change.
        if (terminatedAt < 0) {
            if (now >= qint64(timeoutSeconds) * 1000)
                timedOut = true;
            if (token.isCancelled())
                cancelled = true;
            if (timedOut || cancelled) {
                signalGroup(SIGTERM);
                terminatedAt = now;
            }
        } else if (now - terminatedAt >= m_config.killGraceMs) {
            signalGroup(SIGKILL);
            // Moving the mark an hour ahead makes the elapsed time negative, which keeps this
            // branch from firing again on the next pass.
            terminatedAt = now + 3600 * 1000; // sent once
        }
    }
    // Collects what arrived between the last read in the loop and the exit.
    out += process.readAllStandardOutput();
    err += process.readAllStandardError();
    // Timeout and cancellation are reported before the exit status is looked at, since a process
    // ended by our signal would otherwise look like an ordinary failure. If both were noticed in
    // the same pass, the timeout is reported.
    if (timedOut)
        throw TextPostProcessorError::timeout();
    if (cancelled)
        throw CancellationError();
    if (process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
        return decodeOrEmpty(out);
    const QString stderrText = decodeOrEmpty(err);
    // This kind drives control flow: preparePythonRuntime answers it by installing, and generate
    // turns it into runtimeNotPrepared.
    if (stderrText.contains(QStringLiteral("No module named 'mlx_vlm'")))
        throw GemmaLocalRuntimeError(GemmaLocalRuntimeError::Kind::moduleMissing);
    if (stderrText.contains(QStringLiteral("No safetensors found")))
        throw GemmaLocalRuntimeError(GemmaLocalRuntimeError::Kind::invalidArtifact);
    throw TextPostProcessorError::networkError(stderrText.isEmpty() ? QStringLiteral("Gemma local process failed") : stderrText);
}

void GemmaLocalRuntime::runImportCheck(const QString &python, const CancellationToken &token) const
{
    runPython(python, kImportCheck, m_config.timeouts.importCheck, {}, token);
}

void GemmaLocalRuntime::installMLXVLM(const QString &python, const Progress &progress, const CancellationToken &token) const
{
    // Only the pinned, hashed requirements shipped with the application are installed.
    const QString requirements = m_config.requirementsFile();
    if (!QFileInfo(requirements).isFile()) {
        m_log.error(QStringLiteral("Gemma requirements file missing: ") + requirements);
        throw GemmaLocalRuntimeError(GemmaLocalRuntimeError::Kind::moduleMissing);
    }
    if (progress)
        progress(QStringLiteral("正在安装 mlx-vlm..."));
    // With --require-hashes pip refuses a package whose hash is not listed, and
    // --only-binary=:all: rules out source builds. The requirements file must therefore pin every
    // dependency, indirect ones too.
    runPython(python,
              {QStringLiteral("-m"), QStringLiteral("pip"), QStringLiteral("install"), QStringLiteral("--require-hashes"),
               QStringLiteral("--only-binary=:all:"), QStringLiteral("-r"), requirements},
              m_config.timeouts.install, {}, token);
    // A successful pip run does not prove that the module loads, so the import is tried before the
    // environment is reported as usable.
    runImportCheck(python, token);
}

QString GemmaLocalRuntime::preparePythonRuntime(const Progress &progress, const CancellationToken &token) const
{
    // An existing environment is tested first and reused if the import works. Only a missing
    // module leads to an install into it; other failures, such as a timeout, reach the caller
    // unchanged.
    if (const auto managed = managedPythonBinary()) {
        try {
            runImportCheck(*managed, token);
            return *managed;
        } catch (const GemmaLocalRuntimeError &e) {
            if (e.kind() != GemmaLocalRuntimeError::Kind::moduleMissing)
                throw;
        }
        if (progress)
            progress(QStringLiteral("正在安装 Gemma 本地运行环境..."));
        installMLXVLM(*managed, progress, token);
        return *managed;
    }
    const QString system = resolveSystemPythonBinary();
    // From here on the environment's Python is used; the system one serves only to create the
    // environment, so packages do not land in the system installation.
    const QString venvPython = runtimeFolder() + QStringLiteral("/bin/python3");
    if (!isExecutableFile(venvPython)) {
        if (progress)
            progress(QStringLiteral("正在创建 Gemma 本地运行环境..."));
        runPython(system, {QStringLiteral("-m"), QStringLiteral("venv"), runtimeFolder()}, m_config.timeouts.createEnvironment,
                  {}, token);
    }
    if (progress)
        progress(QStringLiteral("正在安装 Gemma 依赖 mlx-vlm..."));
    installMLXVLM(venvPython, progress, token);
    return venvPython;
}

void GemmaLocalRuntime::ensureModelDownloaded(const QString &modelID, const QString &python, const Progress &progress,
                                              const CancellationToken &token) const
{
    if (isModelDownloaded(modelID))
        return;
    if (progress)
        progress(QStringLiteral("正在下载 Gemma 4 模型文件..."));
    // The model ID and cache folder travel as arguments, with "-c" itself as sys.argv[0], so they
    // need no quoting inside the script.
    runPython(python,
              {QStringLiteral("-c"),
               QStringLiteral("from huggingface_hub import snapshot_download; import sys; "
                              "snapshot_download(repo_id=sys.argv[1], cache_dir=sys.argv[2], resume_download=True)"),
               modelID, cacheRoot()},
              m_config.timeouts.download, {}, token);
    // The files are checked again because a zero exit code alone does not show that all the
    // required ones are present.
    if (!isModelDownloaded(modelID))
        throw GemmaLocalRuntimeError(GemmaLocalRuntimeError::Kind::modelDownloadFailed);
}

void GemmaLocalRuntime::prepare(const QString &model, const Progress &progress, const CancellationToken &token) const
{
    // Held for the whole preparation, download included. A second caller waits, and then its own
    // checks find the finished work and skip it.
    std::lock_guard lock(g_prepareMutex);
    const QString python = preparePythonRuntime(progress, token);
    ensureModelDownloaded(model, python, progress, token);
}

bool GemmaLocalRuntime::isReady(const QString &model, const CancellationToken &token) const
{
    const auto managed = managedPythonBinary();
    // The cheap disk checks come first, so no process is started when something is plainly
    // missing.
    if (!managed || !isModelDownloaded(model))
        return false;
    try {
        runImportCheck(*managed, token);
        return true;
    } catch (...) {
        // Every failure counts as not ready, including a timeout or a cancellation of the check.
        return false;
    }
}

QString GemmaLocalRuntime::generateScript()
{
    // Reads the prompt from standard input so it never appears in the process list.
    return QStringLiteral("import sys, runpy\n"
                          "prompt = sys.stdin.read()\n"
                          "sys.argv = ['mlx_vlm.generate', '--model', sys.argv[1], '--prompt', prompt, "
                          "'--max-tokens', sys.argv[2], '--temperature', '0.0']\n"
                          "runpy.run_module('mlx_vlm.generate', run_name='__main__')\n");
}

PostProcessLLMResponse GemmaLocalRuntime::generate(const QString &model, const QString &systemPrompt, const QString &userText,
                                                   std::optional<int> maxOutputTokens, const CancellationToken &token) const
{
    const auto python = managedPythonBinary();
    if (!python)
        throw GemmaLocalRuntimeError(GemmaLocalRuntimeError::Kind::runtimeNotPrepared);
    try {
        // The import is tried before each generation, so an environment that lost the module gives
        // runtimeNotPrepared and not a process error.
        runImportCheck(*python, token);
    } catch (const GemmaLocalRuntimeError &e) {
        if (e.kind() == GemmaLocalRuntimeError::Kind::moduleMissing)
            throw GemmaLocalRuntimeError(GemmaLocalRuntimeError::Kind::runtimeNotPrepared);
        throw;
    }
    if (!isModelDownloaded(model))
        throw GemmaLocalRuntimeError(GemmaLocalRuntimeError::Kind::runtimeNotPrepared);
    const QString prompt = systemPrompt + QStringLiteral("\n\nTranscript:\n") + userText;
    // The order matters: the script reads the model from sys.argv[1] and the token limit from
    // sys.argv[2], while the prompt goes in as standard input.
    const QString output = runPython(*python,
                                     {QStringLiteral("-c"), generateScript(), model, QString::number(tokenLimit(maxOutputTokens))},
                                     m_config.timeouts.generate, prompt.toUtf8(), token);
    const QString text = UnicodeText::trimmedWhitespaceAndNewlines(output);
    // Output that is only whitespace, or that was not valid UTF-8, arrives here as empty and is an
    // error, not an empty answer.
    if (text.isEmpty())
        throw GemmaLocalRuntimeError(GemmaLocalRuntimeError::Kind::emptyOutput);
    return PostProcessLLMResponse{text, std::nullopt};
}

} // namespace brintovale
