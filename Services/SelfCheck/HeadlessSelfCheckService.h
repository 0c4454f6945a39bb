#pragma once
#include "Models/DictationMode.h"
#include "Models/TranscriptionModel.h"
#include "Services/SelfCheck/HeadlessCheckDescriptor.h"
#include "Services/SelfCheck/HeadlessCheckOutput.h"

#include <QCoroTask>
#include <QStringList>
#include <functional>
#include <optional>

namespace brintovale {

class HeadlessCheckHost;

// The headless self-check mode: when the command line names a check, the
// application runs that one check of its real machinery instead of its interface,
// prints KEY=VALUE lines and ends with exit status 0 (passed) or 1 (failed).
class HeadlessSelfCheckService {
public:
    // The check a command line selects, in the order the flags are tried.
    enum class Check {
        none,
        downloadModel,
        promptSelfCheck,
        registry,
        localPostProcess,
        dictation,
        dictationSmoke,
        importedTranscription,
        djiAutoTranscription,
        fileQueue,
        shortcutGhostShift,
        diagnostics,
    };
    struct Selection {
        Check check = Check::none;
        int registryIndex = -1;
        QString modelIdentifier; // downloadModel
        bool operator==(const Selection &) const = default;
    };

    using HostLookup = std::function<HeadlessCheckHost *()>;

    HeadlessSelfCheckService(QStringList arguments, HeadlessCheckOutput output, HostLookup host,
                             QList<HeadlessCheckDescriptor> registry = HeadlessCheckRegistry::descriptors());

    // Starts the requested check on the event loop and answers true; false when
    // the command line asks for none (the normal launch goes on).
    bool launchHeadlessCheckIfNeeded();
    QCoro::Task<bool> runCommandLineChecksIfNeeded();

    static Selection select(const QStringList &arguments, const QList<HeadlessCheckDescriptor> &registry);
    static bool hasHeadlessCheckArgument(const QStringList &arguments, const QList<HeadlessCheckDescriptor> &registry);
    // The element after the first occurrence of the flag, unchanged.
    static std::optional<QString> argumentValue(const QStringList &arguments, const QString &flag);
    static DictationMode requestedDictationMode(const QStringList &arguments);
    static std::optional<QList<TranscriptionModel>> requestedDiagnosticModels(const QStringList &arguments);

    QCoro::Task<> runHeadlessModelDownload(QString rawValue);
    QCoro::Task<> runHeadlessPromptSelfCheck();
    QCoro::Task<> runHeadlessLocalPostProcessCheck();
    QCoro::Task<> runHeadlessDictationCheck();
    QCoro::Task<> runHeadlessDictationSmokeCheck();
    QCoro::Task<> runHeadlessImportedTranscriptionCheck();
    void runHeadlessDJIAutoTranscriptionCheck();
    QCoro::Task<> runHeadlessFileQueueCheck();
    void runHeadlessShortcutGhostShiftCheck();
    QCoro::Task<> runHeadlessDiagnostics(std::optional<QList<TranscriptionModel>> models);

private:
    void print(const QString &line) const { m_output.print(line); }
    void failWith(const QString &error) const;

    QStringList m_arguments;
    HeadlessCheckOutput m_output;
    HostLookup m_host;
    QList<HeadlessCheckDescriptor> m_registry;
};

// The vocabulary learner's regression suite as a registry check.
class VocabularySelfCheckDescriptor {
public:
    static inline const QString flag = QStringLiteral("--run-vocabulary-self-check");
    static HeadlessCheckDescriptor descriptor();
};

} // namespace brintovale
