/*
 * Names the audio file a recovery entry points to, and refuses a whole-recording retry when a
 * two-stage sidecar beside the audio rules it out. The session asks for a recovery where a run
 * ends with audio to keep, and gets none when no file passes verification. The retry guard reports
 * through StageError at the skill stage, so a plain return means the retry may go on.
 */
#include "Services/DictationSession/DictationRecoveryPlanner.h"
#include "Models/L10n.h"

#include "Services/DictationSession/DictationSessionDependencies.h"
#include "Services/DictationState/CanonicalPath.h"
#include "Services/DictationState/StageError.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

namespace brintovale {

QString DictationRecoveryPlanner::unverifiableMessage()
{
    return L10n::translated(QStringLiteral("双阶段恢复记录身份或格式无法验证；录音与已完成结果已保留，未启动整段处理"));
}

QString DictationRecoveryPlanner::processorMessage()
{
    return L10n::translated(QStringLiteral("当前双阶段文本处理暂不支持整段恢复润色，以免重复计量；录音与已完成结果已保留"));
}

std::optional<DictationRecovery>
DictationRecoveryPlanner::makeRecovery(const ArchivedAudio *archived, std::optional<QUuid> recordID,
                                       const DictationRequest &request,
                                       std::optional<RecoveryDisposition> disposition) const
{
    std::optional<QString> url;
    if (archived)
        url = verifiedDurableURL(archived->url);
    if (!url) {
        // The source must verify before a copy of it is asked for; with neither archive nor source
        // there is nothing to recover.
        if (!verifiedDurableURL(request.artifact.url))
            return std::nullopt;
        if (m_deps.preserveRecovery) {
            if (auto copy = m_deps.preserveRecovery(request.artifact.url, request.mode, request.artifact.sourceEventID))
                url = verifiedDurableURL(*copy);
        }
        if (!url)
            url = verifiedDurableURL(canonicalPath(request.artifact.url));
        if (!url)
            return std::nullopt;
    }
    return DictationRecovery{*url, request.mode, request.artifact.sourceEventID, recordID, disposition};
}

void DictationRecoveryPlanner::validateWholeRecordingRetry(const DictationRequest &request,
                                                           const ArchivedAudio &archived)
{
    // Equal canonical paths fall together in the set, so a source that is its own archive has its
    // sidecar read once.
    validateWholeRecordingRetry(request, QSet<QString>{canonicalPath(request.artifact.url), canonicalPath(archived.url)});
}

void DictationRecoveryPlanner::validateWholeRecordingRetry(const DictationRequest &request,
                                                           const QSet<QString> &audioURLs)
{
    if (request.origin.kind != DictationRequest::Origin::Kind::retry)
        return;
    for (const QString &audio : audioURLs) {
        const QString sidecar = audio + QStringLiteral(".two-stage.json");
        QFileInfo info(sidecar);
        // exists() follows links and answers false for a dangling one; isSymLink() catches that
        // case, which then fails to open and is refused instead of passing as an ordinary
        // recording.
        if (!info.exists() && !info.isSymLink())
            continue; // no sidecar: an ordinary recording
        QFile f(sidecar);
        if (!f.open(QIODevice::ReadOnly))
            throw StageError(DictationStage::skill, unverifiableMessage(), true);
        QJsonParseError parseError{};
        const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &parseError);
        const QJsonObject o = doc.object();
        const QJsonValue schema = o.value(QStringLiteral("schema"));
        const QJsonValue source = o.value(QStringLiteral("sourceEventID"));
        const QJsonValue archiveURL = o.value(QStringLiteral("archiveURL"));
        const QJsonValue processor = o.value(QStringLiteral("processorChoice"));
        // Types are tested before values, as a wrong type would otherwise read as an empty string
        // or 0.
        if (parseError.error != QJsonParseError::NoError || !doc.isObject() || !schema.isDouble()
            || !source.isString() || !archiveURL.isString() || !processor.isString())
            throw StageError(DictationStage::skill, unverifiableMessage(), true);
        const QUuid sourceID = QUuid::fromString(source.toString());
        QString archivePath = archiveURL.toString();
        if (archivePath.startsWith(QStringLiteral("file://")))
            archivePath = QUrl(archivePath).toLocalFile();
        // The sidecar must describe this very recording: schema 1, the same source event, and an
        // archive path equal to the audio it lies beside.
        if (sourceID.isNull() || schema.toDouble() != 1 || sourceID != request.artifact.sourceEventID
            || canonicalPath(archivePath) != audio)
            throw StageError(DictationStage::skill, unverifiableMessage(), true);
        const QString choice = processor.toString();
        // One accepted sidecar does not settle the matter; the remaining paths are examined too.
        if (choice == QLatin1String("localQwen"))
            continue;
        if (choice == QLatin1String("configuredText"))
            throw StageError(DictationStage::skill, processorMessage(), true);
        throw StageError(DictationStage::skill, unverifiableMessage(), true);
    }
}

} // namespace brintovale
