#pragma once
#include "Services/DictationState/RecordingArtifact.h"

#include <QSet>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace brintovale {

class RecorderRunStoring;
class TwoStageDictationHandoff;

// Turns a finished recording into a claimed run at most once per canonical
// path for the life of the process, so a repeated finished or interrupted
// report never starts a second dictation.
class RecorderHandoff {
public:
    struct ClaimedRun {
        RecordingArtifact artifact;
        std::optional<QString> targetLanguageOverride;
        std::shared_ptr<TwoStageDictationHandoff> preparedDictation;
        std::optional<quint64> continuousReservationToken;
        bool continuousCancelRequested = false;
        std::optional<quint64> captureGeneration;
    };

    using IdentityFunction = std::function<QUuid(const QString &path)>;
    using Clock = std::function<ContinuousInstant()>;

    // persistentAudioIdentity: the vocabulary learner's stable identity of a
    // file; when absent a UUID derived from the canonical path is used.
    explicit RecorderHandoff(std::shared_ptr<RecorderRunStoring> store, IdentityFunction persistentAudioIdentity = {},
                             Clock clock = {});

    std::optional<ClaimedRun> claim(const QString &url);

    // Owner-side release; never makes the path claimable again.
    void release(const QString &canonical) { m_activeInputPaths.remove(canonical); }

    const QSet<QString> &activeInputPaths() const { return m_activeInputPaths; }
    const QSet<QString> &everClaimedInputPaths() const { return m_everClaimedInputPaths; }
    RecorderRunStoring &store() const { return *m_store; }

    static QUuid pathDerivedIdentity(const QString &path);

private:
    ContinuousInstant freshStopInstant(std::optional<ContinuousInstant> stop) const;

    std::shared_ptr<RecorderRunStoring> m_store;
    IdentityFunction m_identity;
    Clock m_clock;
    QSet<QString> m_activeInputPaths;
    QSet<QString> m_everClaimedInputPaths;
};

} // namespace brintovale
