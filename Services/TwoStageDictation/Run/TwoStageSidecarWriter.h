#pragma once
#include "Platform/Core/SerialExecutor.h"
#include "Services/History/AudioStorageAccess.h"
#include "Services/History/TwoStageSidecar.h"

#include <memory>
#include <qcoro/qcorotask.h>

namespace brintovale {

// How a run saves its sidecar: one write at a time, then finish.
class TwoStageSidecarPersisting {
public:
    virtual ~TwoStageSidecarPersisting() = default;
    virtual QCoro::Task<> save(TwoStageSidecar sidecar) = 0;
    virtual QCoro::Task<> finish() = 0;
};

// Writes one run's sidecar: refuses a file another run owns, drops snapshots
// older than the last one written, and writes atomically with a flush. Holds an
// audio-storage lease until finish(), so the cleaner never races a write.
class TwoStageSidecarWriter : public TwoStageSidecarPersisting {
public:
    static inline const QString finishedMessage = QStringLiteral("Sidecar owner has finished");
    static inline const QString foreignMessage = QStringLiteral("Refusing unknown existing sidecar");
    static inline const QString noLeaseMessage = QStringLiteral("Audio storage is being cleaned");

    // Throws TwoStageDictationError::persistence when no lease is granted.
    TwoStageSidecarWriter(QString url, AudioStorageAccess &access);
    ~TwoStageSidecarWriter() override;

    QCoro::Task<> save(TwoStageSidecar sidecar) override;
    QCoro::Task<> finish() override;

    // The same work on the calling thread.
    void saveBlocking(const TwoStageSidecar &sidecar);
    void finishBlocking();
    int lastRevision() const { return m_lastRevision; }

private:
    const QString m_url;
    bool m_checkedOwner = false;
    int m_lastRevision = 0; // the coordinator's first snapshot is revision 1
    AudioStorageAccess::LeasePtr m_storageLease;
    std::unique_ptr<SerialExecutor> m_executor;
};

} // namespace brintovale
