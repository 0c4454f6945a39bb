/*
 * Holds the user-facing text of a session error, and a byte copy of it for callers that know only
 * std::exception.
 */
#include "Services/DictationSession/DictationSessionError.h"
#include "Models/L10n.h"

#include <QFileInfo>

namespace brintovale {

QString DictationSessionError::localizedDescription() const
{
    switch (m_kind) {
    case Kind::sourceUnavailable: {
        QString ending;
        QFileInfo info(m_path);
        // Checked in order, so a missing file is reported as missing rather than as unreadable,
        // and a file that reads well now gets the general advice.
        if (!info.exists())
            ending = QStringLiteral("文件不存在，请检查文件权限并恢复文件后重试");
        else if (!info.isReadable())
            ending = QStringLiteral("文件不可读取，请恢复权限后重试");
        else
            ending = QStringLiteral("请检查文件权限后重新录音或重试");
        return L10n::render(QStringLiteral("录音源不存在或不可读取：{0}。{1}"), {m_path, L10n::translated(ending)});
    }
    case Kind::archiveUnavailable: return L10n::translated(QStringLiteral("录音归档失败"));
    case Kind::invalidDuration: return L10n::translated(QStringLiteral("无法读取录音时长"));
    case Kind::emptyTranscript: return L10n::translated(QStringLiteral("未识别到有效语音"));
    }
    return {};
}

const char *DictationSessionError::what() const noexcept
{
    // The returned pointer lives in m_what: it holds until the next what() call on this object or
    // the object's end.
    m_what = localizedDescription().toUtf8();
    return m_what.constData();
}

} // namespace brintovale
