/*
 * Saves a run's sidecar through a single worker, from the first ownership check to the release of
 * the storage lease. A save passes the lease test, the one-time owner check and the revision test
 * before it replaces the file and flushes it. Finishing gives up the lease, and a save after that
 * throws.
 */
#include "Services/TwoStageDictation/Run/TwoStageSidecarWriter.h"

#include "Services/DictationState/CanonicalPath.h"
#include "Services/TwoStageDictation/TwoStageDictationContracts.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <fcntl.h>
#include <qcoro/qcorofuture.h>
#include <unistd.h>

namespace brintovale {

TwoStageSidecarWriter::TwoStageSidecarWriter(QString url, AudioStorageAccess &access)
    : m_url(std::move(url)), m_storageLease(access.beginWork()),
      m_executor(std::make_unique<SerialExecutor>("two-stage-sidecar"))
{
    if (!m_storageLease)
        throw TwoStageDictationError::persistence(noLeaseMessage);
}

TwoStageSidecarWriter::~TwoStageSidecarWriter()
{
    // Queued jobs capture this, so the worker goes before the members they use.
    m_executor.reset();
}

void TwoStageSidecarWriter::saveBlocking(const TwoStageSidecar &sidecar)
{
    if (!m_storageLease)
        throw TwoStageDictationError::persistence(finishedMessage);
    if (!m_checkedOwner) {
        // A file left at this path must carry the same session and the same archive, compared as
        // canonical paths. The flag is set only after the check passes, so a refused save checks
        // again next time.
        QFile existing(m_url);
        if (existing.exists()) {
            if (!existing.open(QIODevice::ReadOnly))
                throw std::runtime_error(QString(m_url + QStringLiteral(": ") + existing.errorString()).toStdString());
            const TwoStageSidecar owner = TwoStageSidecar::decode(existing.readAll());
            if (owner.sessionID != sidecar.sessionID
                || canonicalPath(owner.archiveURL) != canonicalPath(sidecar.archiveURL))
                throw TwoStageDictationError::persistence(foreignMessage);
        }
        m_checkedOwner = true;
    }
    // Equal revisions are dropped too, without an error: after 5 is written, 5 and 4 both return
    // here.
    if (sidecar.revision <= m_lastRevision)
        return;
    if (!QDir().mkpath(QFileInfo(m_url).path()))
        throw std::runtime_error(QString(QStringLiteral("Cannot create the folder of ") + m_url).toStdString());
    const QByteArray bytes = sidecar.encode();
    QSaveFile file(m_url);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        throw std::runtime_error(QString(m_url + QStringLiteral(": ") + file.errorString()).toStdString());
    // The commit put a new file under this name, so it is opened again to get a descriptor for
    // fsync.
    const int fd = ::open(QFile::encodeName(m_url).constData(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error(QString(m_url + QStringLiteral(": cannot open for flush")).toStdString());
    const int rc = ::fsync(fd);
    ::close(fd); // a close error after the flush does not matter
    if (rc != 0)
        throw std::runtime_error(QString(m_url + QStringLiteral(": flush failed")).toStdString());
    // Set only after the flush, so a save that threw can be repeated with the same revision.
    m_lastRevision = sidecar.revision;
}

void TwoStageSidecarWriter::finishBlocking()
{
    if (m_storageLease) {
        m_storageLease->release();
        m_storageLease.reset();
    }
}

QCoro::Task<> TwoStageSidecarWriter::save(TwoStageSidecar sidecar)
{
    auto work = m_executor->run<void>([this, sidecar = std::move(sidecar)] { saveBlocking(sidecar); });
    co_await work;
}

QCoro::Task<> TwoStageSidecarWriter::finish()
{
    auto work = m_executor->run<void>([this] { finishBlocking(); });
    co_await work;
}

} // namespace brintovale
