/*
 * Turns a failure's kind, with its errno or path where the message has a slot, into the sentence
 * shown to the user. what() uses the same rendering, so both follow the language current at the
 * call. throwErrno() carries a failed system call over into the io kind.
 */
#include "Services/NoteTaker/Vault/NoteTakerVaultFailure.h"

#include "Models/L10n.h"

#include <cerrno>

namespace brintovale {

QString NoteTakerVaultFailure::errorDescription() const
{
    switch (m_kind) {
    case Kind::renameRecovery:
        return L10n::render(QStringLiteral("重命名未完全回滚；原始副本保留在 {0}。"), {m_path});
    case Kind::io:
        return L10n::render(QStringLiteral("文件系统操作失败（{0}）；原内容已保留。"), {QString::number(m_errno)});
    case Kind::unsupportedLayout:
    case Kind::invalidRoot:
        return L10n::translated(QStringLiteral("知识库根目录不可用。"));
    case Kind::invalidRelativePath:
    case Kind::escapedRoot:
    case Kind::symbolicLink:
        return L10n::translated(QStringLiteral("路径不安全，未修改知识库内容。"));
    case Kind::notFound:
        // The folder may be there with one of its files gone (deleted outside):
        // that is said as it is, not as a missing folder.
        if (!m_path.isEmpty())
            return L10n::render(QStringLiteral("笔记文件 {0} 不存在（已被删除或移走）。"), {m_path});
        return L10n::translated(QStringLiteral("会议文件夹不存在。"));
    case Kind::collision:
        return L10n::translated(QStringLiteral("目标路径已存在；请使用其他标题后重试。"));
    case Kind::invalidOrdinal:
        return L10n::translated(QStringLiteral("音频序号无效。"));
    case Kind::renameUnavailable:
        return L10n::translated(QStringLiteral("标题或笔记 frontmatter 无法安全更新；原内容已保留。"));
    case Kind::pendingTranscription:
        return L10n::translated(
            QStringLiteral("转录提交尚未完成，无法安全更新 transcript 链接；请稍后重试。"));
    case Kind::externalChange:
        return L10n::translated(QStringLiteral("文件已被外部编辑；未覆盖新内容，请重新载入后重试。"));
    case Kind::invalidCalendarMetadata:
        return L10n::translated(QStringLiteral("会议信息无效，已保留最近可用的日历信息。"));
    }
    // Reached only by a value outside the enum; a new kind needs its own case above or its message
    // is empty.
    return {};
}

const char *NoteTakerVaultFailure::what() const noexcept
{
    // The bytes stay in a member because the returned pointer must outlive this call. The next
    // what() on this object replaces them.
    m_what = errorDescription().toUtf8();
    return m_what.constData();
}

void NoteTakerVaultFailure::throwErrno()
{
    // errno is read at once; callers must run nothing between the failed call and this one that
    // could change it.
    throw io(errno);
}

} // namespace brintovale
