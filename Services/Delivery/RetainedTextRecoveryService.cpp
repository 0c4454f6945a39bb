/*
 * Finds the full text of a dictation whose delivery was not confirmed, then shows it or copies it.
 * Both view and copy look for a stored record through latestRecordThrowing and fall back to the
 * text carried by the recording when none is found. They part ways when that lookup throws: view
 * carries on with the fallback, copy stops. Recovery rows are removed only after a copy whose text
 * equals what the recording already carried, and after the record was acknowledged.
 */
#include "Services/Delivery/RetainedTextRecoveryService.h"

#include "Models/L10n.h"
#include "Platform/Core/ExceptionText.h"
#include "Platform/Pasteboard/Pasteboard.h"
#include "Services/DictationState/DictationRecoveryRows.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <exception>

namespace brintovale {

namespace {
// Kept untranslated here and passed through L10n::translated at each use, not during static
// initialization.
const QString kStatusFound = QStringLiteral("未确认投递；可选中复制，不会自动写入剪贴板");
const QString kStatusSnapshot = QStringLiteral("最新内容不可读；以下为最近快照");
const QString kUnreadable = QStringLiteral("未交付文本记录不可读，已保留恢复项");
const QString kWriteFailed = QStringLiteral("复制失败，未交付全文与恢复项已保留");
const QString kCopiedSnapshot = QStringLiteral("已复制；最新文本记录不可读，恢复项已保留");
const QString kCopiedUpdated = QStringLiteral("内容已更新；已复制最新全文，恢复项已保留");
const QString kCleanupFailed = QStringLiteral("已复制，但恢复记录清理失败");

QString recordingFolder(const QString &url)
{
    // A path that neither ends in a slash nor exists as a directory counts as a file: "/a/b/"
    // gives "/a/b", and so does "/a/b/x.wav".
    if (url.endsWith(QLatin1Char('/')) || QFileInfo(url).isDir())
        return QDir::cleanPath(url);
    return QFileInfo(url).absolutePath();
}

} // namespace

RetainedTextRecoveryService::RetainedTextRecoveryService(NoticeSink notice, DictationRecoveryRows &recovery,
                                                         QString archiveRoot, Presenter presenter,
                                                         RecordReader readRecord, RecordAck ackRecord)
    : m_notice(std::move(notice)), m_recovery(recovery), m_archiveRoot(std::move(archiveRoot)),
      m_presenter(std::move(presenter)), m_readRecord(std::move(readRecord)), m_ackRecord(std::move(ackRecord))
{
    if (!m_readRecord)
        m_readRecord = [](const QString &folder) { return UndeliveredTextCheckpoint::read(folder); };
    if (!m_ackRecord)
        m_ackRecord = [](const QString &folder) { UndeliveredTextCheckpoint::remove(folder); };
}

QString RetainedTextRecoveryService::statusFound()
{
    return L10n::translated(kStatusFound);
}

QString RetainedTextRecoveryService::statusSnapshot()
{
    return L10n::translated(kStatusSnapshot);
}

QString RetainedTextRecoveryService::modeLabel(const QString &mode)
{
    // Any unrecognised mode, an empty one included, falls through to the last label.
    if (mode == QLatin1String("translate"))
        return L10n::translated(QStringLiteral("翻译"));
    if (mode == QLatin1String("ask") || mode == QLatin1String("askAnything"))
        return L10n::translated(QStringLiteral("提问"));
    return L10n::translated(QStringLiteral("语音"));
}

void RetainedTextRecoveryService::setNotice(const QString &key)
{
    if (m_notice)
        m_notice(L10n::translated(key));
}

// Tries the recording's own folder first, then searches the archive breadth-first for the same
// event ID. An exception from the reader ends the search and reaches the caller.
std::optional<RetainedTextRecoveryService::Found>
RetainedTextRecoveryService::latestRecordThrowing(const RecoveryRecording &recording) const
{
    const QString folder = recordingFolder(recording.url);
    if (auto record = m_readRecord(folder)) {
        // Without an ID on the recording, whatever record its folder holds is accepted; with one,
        // a mismatch moves on to the archive.
        if (!recording.sourceEventID || record->sourceEventID == *recording.sourceEventID)
            return Found{*record, folder};
    }
    if (!recording.sourceEventID || m_archiveRoot.isEmpty())
        return std::nullopt;

    // Directories only, never through links, and no further down than the first
    // folder that holds a checkpoint.
    QStringList pending{m_archiveRoot};
    while (!pending.isEmpty()) {
        // Taking from the front and appending at the back visits level by level: a, b, then a/c.
        const QString dir = pending.takeFirst();
        QDirIterator it(dir, QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks);
        QStringList children;
        while (it.hasNext())
            children << it.next();
        // Directory iteration order is unspecified; sorting makes the choice repeatable if two
        // folders hold the same ID.
        children.sort();
        for (const QString &child : children) {
            const QFileInfo info(child);
            if (info.isSymLink() || !info.isDir())
                continue;
            if (QFileInfo::exists(UndeliveredTextCheckpoint::path(child))) {
                auto record = m_readRecord(child);
                if (record && record->sourceEventID == *recording.sourceEventID)
                    return Found{*record, child};
                // A checkpoint with another ID, or one that yields no record, still closes its
                // folder to further descent.
                continue;
            }
            pending << child;
        }
    }
    return std::nullopt;
}

void RetainedTextRecoveryService::view(const RecoveryRecording &recording)
{
    std::optional<Found> found;
    try {
        found = latestRecordThrowing(recording);
    } catch (...) {
        found.reset();
    }
    // Tests for presence, not length, so an empty stored text is still shown.
    std::optional<QString> text = found ? std::optional<QString>(found->record.fullText) : recording.retainedText;
    if (!text)
        return;
    ViewedText viewed;
    viewed.text = *text;
    viewed.status = found ? statusFound() : statusSnapshot();
    viewed.modeLabel = modeLabel(recording.mode);
    viewed.date = recording.date;
    viewed.hasAudio = recording.hasAudio;
    if (m_presenter)
        m_presenter(viewed);
}

RetainedTextRecoveryService::CopyOutcome RetainedTextRecoveryService::copy(const RecoveryRecording &recording,
                                                                          const ClipboardWriter &clipboardWriter)
{
    using K = CopyOutcome::Kind;
    std::optional<Found> found;
    try {
        found = latestRecordThrowing(recording);
    } catch (...) {
        // Stops before the clipboard is touched, even if the recording carries a text of its own.
        setNotice(kUnreadable);
        return {K::unavailable, {}};
    }
    const std::optional<QString> text = found ? std::optional<QString>(found->record.fullText) : recording.retainedText;
    if (!text)
        return {K::unavailable, {}};

    bool written = false;
    try {
        // A missing writer leaves this false and is reported like a failed write.
        written = clipboardWriter && clipboardWriter(*text);
    } catch (...) {
        setNotice(kWriteFailed);
        // Must run inside the handler, since std::current_exception is null outside one.
        return {K::failed, exceptionText(std::current_exception())};
    }
    if (!written) {
        setNotice(kWriteFailed);
        return {K::failed, L10n::translated(kWriteFailed)};
    }

    if (!found) {
        setNotice(kCopiedSnapshot);
        return {K::copiedKept, L10n::translated(kCopiedSnapshot)};
    }
    // The user has not seen the text that was copied: the recovery stays.
    if (!recording.retainedText || found->record.fullText != *recording.retainedText) {
        setNotice(kCopiedUpdated);
        return {K::copiedKept, L10n::translated(kCopiedUpdated)};
    }

    try {
        // Comes before the rows are removed, so a throw here leaves them in place.
        m_ackRecord(found->folder);
    } catch (...) {
        setNotice(kCleanupFailed);
        return {K::copiedCleanupFailed, L10n::translated(kCleanupFailed)};
    }
    // A recording without an ID borrows the record's.
    m_recovery.removeRecoveryRows(recording.url, recording.sourceEventID ? recording.sourceEventID
                                                                         : std::optional<QUuid>(found->record.sourceEventID));
    if (m_notice)
        m_notice(std::nullopt);
    return {K::copied, {}};
}

bool RetainedTextRecoveryService::writeProvenText(Pasteboard &pasteboard, const QString &text)
{
    // The previous clipboard contents are lost even when this returns false.
    pasteboard.clearContents();
    if (!pasteboard.setString(text))
        return false;
    // Success requires reading back exactly the same string, not just an accepted write.
    const auto back = pasteboard.string();
    return back && *back == text;
}

} // namespace brintovale
