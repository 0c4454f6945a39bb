#pragma once
#include <QString>
#include <QUuid>
#include <exception>
#include <memory>
#include <optional>

namespace brintovale {

class UserDefaults;

// Decides which folder is an account's note-taker vault and opens it: a remembered
// folder stored per account, or the account's default folder under Application
// Support, where an owner marker may hand the shared base folder to one account.
class NoteTakerVaultSettings {
public:
    class Failure : public std::exception {
    public:
        enum class Kind { unavailableBookmark, legacyAssociationConflict };
        explicit Failure(Kind kind) : m_kind(kind) {}
        Kind kind() const { return m_kind; }
        QString errorDescription() const;
        const char *what() const noexcept override;

    private:
        Kind m_kind;
        mutable QByteArray m_what;
    };

    // The opened vault folder. Linux has no scoped folder grants: holding the Access
    // keeps the folder chosen, nothing more.
    class Access {
    public:
        explicit Access(QString url) : url(std::move(url)) {}
        const QString url;
        const bool scoped = false;
    };

    struct LegacyOwner {
        qint64 version = 0;
        QUuid accountID;
    };

    NoteTakerVaultSettings(std::shared_ptr<UserDefaults> defaults, std::optional<QString> defaultFolderURL,
                           std::optional<QString> defaultBaseFolderURL, std::optional<QUuid> accountID);

    // The remembered folder of the account is stored under bookmarkKey() as the
    // folder's path in UTF-8 (Linux has no folder bookmarks).
    std::shared_ptr<Access> openCurrent() const;
    QString associatedDefaultFolder() const;

    const QString &defaultBaseFolderURL() const { return m_defaultBaseFolderURL; }
    const QString &defaultFolderURL() const { return m_defaultFolderURL; }
    QString bookmarkKey() const;
    QString accountText() const;

    static constexpr const char *markerName = ".brintovale-legacy-owner.json";

private:
    std::shared_ptr<UserDefaults> m_defaults;
    QString m_defaultBaseFolderURL;
    QString m_defaultFolderURL;
    std::optional<QUuid> m_accountID;
};

} // namespace brintovale
