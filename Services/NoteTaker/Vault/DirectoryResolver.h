#pragma once
#include <QString>
#include <QStringList>

namespace brintovale {

// Builds and tests every path the vault touches: vault-relative paths split under
// fixed rules, kept inside the root and out of other accounts' sub-vaults, and refused
// when the root, a folder on the way or the item is a symbolic link.
class DirectoryResolver {
public:
    QString root;

    explicit DirectoryResolver(QString rootPath);

    QStringList relativeComponents(const QString &path) const;
    QStringList validatedMeetingComponents(const QString &path) const;
    QString resolve(const QString &path, bool mustExist) const;
    void requireNonSymlink(const QString &url) const;
    void requireDirectory(const QString &url) const;
    void ensureNoSymlinkParents(const QString &url) const;
    bool isAccountSubvault(const QString &url) const;

    // Existence as the file manager reports it (a final link followed).
    static bool exists(const QString &url);
    static bool isDirectory(const QString &url);
};

} // namespace brintovale
