/*
 * Picks the knowledge vault folder for one account, or for the signed-out state, and wraps it in
 * an Access. A folder stored in the defaults wins; without one, a marker file in the base folder
 * can make the base itself the vault instead of the account's own folder. Where the stored folder
 * or the marker cannot be confirmed, a Failure is thrown rather than another folder chosen.
 */
#include "Services/NoteTaker/Vault/NoteTakerVaultSettings.h"

#include "Services/NoteTaker/Vault/NoteTakerJson.h"
#include "Services/NoteTaker/Vault/NoteTakerPathText.h"

#include "Models/L10n.h"
#include "Platform/Core/AppPaths.h"
#include "Platform/Core/UserDefaults.h"

#include <QDir>
#include <QFile>
#include <sys/stat.h>

namespace brintovale {

using namespace notetaker;

QString NoteTakerVaultSettings::Failure::errorDescription() const
{
    if (m_kind == Kind::unavailableBookmark)
        return L10n::translated(QStringLiteral("知识库目录授权已失效，请重新选择该目录；原文件未移动或删除。"));
    return L10n::translated(QStringLiteral("已有的知识库关联无法核实；原文件未移动或删除。"));
}

const char *NoteTakerVaultSettings::Failure::what() const noexcept
{
    m_what = errorDescription().toUtf8();
    return m_what.constData();
}

NoteTakerVaultSettings::NoteTakerVaultSettings(std::shared_ptr<UserDefaults> defaults,
                                               std::optional<QString> defaultFolderURL,
                                               std::optional<QString> defaultBaseFolderURL,
                                               std::optional<QUuid> accountID)
    : m_defaults(std::move(defaults)), m_accountID(accountID)
{
    // A default folder given alone serves as the base too: "/v" gives base "/v" and folder "/v".
    if (defaultBaseFolderURL)
        m_defaultBaseFolderURL = *defaultBaseFolderURL;
    else if (defaultFolderURL)
        m_defaultBaseFolderURL = *defaultFolderURL;
    else
        m_defaultBaseFolderURL = joined(AppPaths::applicationSupportURL(), QStringLiteral("KnowledgeVault"));
    m_defaultFolderURL = defaultFolderURL ? *defaultFolderURL : joined(m_defaultBaseFolderURL, accountText());
}

QString NoteTakerVaultSettings::accountText() const
{
    // This text is part of both the defaults key and the default folder name, so changing it would
    // cut accounts off from their stored choice and folder.
    return m_accountID ? json::uuidText(*m_accountID) : QStringLiteral("SignedOut");
}

QString NoteTakerVaultSettings::bookmarkKey() const
{
    return QStringLiteral("noteTakerKnowledgeVaultBookmark.") + accountText();
}

std::shared_ptr<NoteTakerVaultSettings::Access> NoteTakerVaultSettings::openCurrent() const
{
    const std::optional<QByteArray> data = m_defaults->optData(bookmarkKey());
    if (!data)
        return std::make_shared<Access>(associatedDefaultFolder());
    const QString folder = QString::fromUtf8(*data);
    struct stat st {};
    // stat follows links, so a link to a directory is accepted. A relative, empty or vanished path
    // throws instead of falling back to the default, which would silently open a different vault.
    if (!folder.startsWith(QLatin1Char('/')) || ::stat(nativePath(folder).constData(), &st) != 0
        || !S_ISDIR(st.st_mode))
        throw Failure(Failure::Kind::unavailableBookmark);
    return std::make_shared<Access>(folder);
}

QString NoteTakerVaultSettings::associatedDefaultFolder() const
{
    if (!m_accountID)
        return m_defaultFolderURL;
    const QString marker = joined(m_defaultBaseFolderURL, QString::fromLatin1(markerName));
    struct stat st {};
    if (::stat(nativePath(marker).constData(), &st) != 0)
        return m_defaultFolderURL;
    const auto conflict = [] { return Failure(Failure::Kind::legacyAssociationConflict); };
    struct stat lst {};
    // lstat looks at the entry itself, so a marker that is a link is refused even when it leads to
    // a regular file.
    if (::lstat(nativePath(marker).constData(), &lst) != 0 || S_ISLNK(lst.st_mode) || !S_ISREG(lst.st_mode))
        throw conflict();
    QFile file(marker);
    if (!file.open(QIODevice::ReadOnly))
        throw conflict();
    LegacyOwner owner;
    try {
        const QJsonObject o = json::parseObject(file.readAll());
        owner.version = json::requiredInteger(o, QStringLiteral("version"));
        owner.accountID = json::requiredUuidText(json::requiredString(o, QStringLiteral("accountID")),
                                                 QStringLiteral("accountID"));
    } catch (...) {
        throw conflict();
    }
    if (owner.version != 1)
        throw conflict();
    // The base belongs to another account, so this one keeps its own folder.
    if (owner.accountID != *m_accountID)
        return m_defaultFolderURL;
    // This must come before the loop: with both paths the same, the base's own meetings would
    // count as a conflict. cleanPath makes "/v/" equal to "/v".
    if (QDir::cleanPath(m_defaultFolderURL) == QDir::cleanPath(m_defaultBaseFolderURL))
        return m_defaultBaseFolderURL;
    // The base is taken only while the account's own folder holds no meetings, live or trashed;
    // otherwise choosing either would hide the other's. A missing folder counts as empty.
    for (const char *sub : {"raw/meetings", ".brintovale-trash/raw/meetings"}) {
        const QString folder = joined(m_defaultFolderURL, QString::fromLatin1(sub));
        struct stat fst {};
        if (::lstat(nativePath(folder).constData(), &fst) != 0)
            continue;
        QDir dir(folder);
        if (!dir.exists() || !dir.isReadable())
            throw conflict();
        // Hidden and system entries count too, so even a lone dot file or a broken link is a
        // conflict.
        if (!dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot).isEmpty())
            throw conflict();
    }
    return m_defaultBaseFolderURL;
}

} // namespace brintovale
