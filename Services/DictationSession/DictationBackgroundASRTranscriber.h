#pragma once
#include "Services/DictationState/DictationRunMachine.h"

#include <QString>
#include <functional>
#include <qcoro/qcorotask.h>

namespace brintovale {

struct DictationBackgroundASRSnapshot;
struct DictationSessionDependencies;

// Turns what background chunk recognition left into the run's raw transcript:
// chunk texts plus the recognised tail, or the whole file when the tail is too
// short or yields nothing.
class DictationBackgroundASRTranscriber {
public:
    using CancellationGate = std::function<void(DictationRunMachine::CancellationPoint)>;
    static constexpr int tailThresholdSamples = 8000;

    DictationBackgroundASRTranscriber(const DictationSessionDependencies &dependencies, CancellationGate gate)
        : m_deps(dependencies), m_gate(std::move(gate)) {}

    QCoro::Task<QString> transcribeBackgroundOrFallback(DictationBackgroundASRSnapshot snapshot, QString archivedURL,
                                                        QString model, double duration,
                                                        std::function<void(const QString &)> progress,
                                                        std::function<QCoro::Task<void>()> restoreContext);

private:
    QCoro::Task<QString> wholeFile(const QString &archivedURL, const QString &model, double duration,
                                   std::function<void(const QString &)> progress,
                                   const std::function<QCoro::Task<void>()> &restoreContext);

    const DictationSessionDependencies &m_deps;
    CancellationGate m_gate;
};

} // namespace brintovale
