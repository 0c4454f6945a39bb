/*
 * Turns a slash-separated relative path into a path below a fixed root. The text is checked first,
 * piece by piece, and then the file system is asked about symbolic links and about directories set
 * apart for accounts. The trimmed root is the only state and nothing is cached, so an answer
 * describes the disk at the time of the call.
 */
#include "Services/NoteTaker/Vault/DirectoryResolver.h"

#include "Services/NoteTaker/Vault/NoteTakerPathText.h"
#include "Services/NoteTaker/Vault/NoteTakerVaultFailure.h"

#include <QUuid>
#include <cerrno>
#include <sys/stat.h>
#include <system_error>

namespace brintovale {

using namespace notetaker;
using Failure = NoteTakerVaultFailure;

DirectoryResolver::DirectoryResolver(QString rootPath) : root(trimmedPath(rootPath)) {}

QStringList DirectoryResolver::relativeComponents(const QString &path) const
{
    if (path.isEmpty() || path.startsWith(QLatin1Char('/')))
        throw Failure::invalidRelativePath();
    const QStringList pieces = path.split(QLatin1Char('/'));
    for (const QString &p : pieces) {
        // A bad piece fails the whole path and is not cleaned away: "a//b", "a/" and "./a" are all
        // refused.
        if (p.isEmpty() || p == QLatin1String(".") || p == QLatin1String("..") || p.contains(QLatin1Char('\\')))
            throw Failure::invalidRelativePath();
    }
    return pieces;
}

// Exactly three pieces pass: "raw/meetings/x" does, "raw/meetings" and "raw/meetings/x/y" do not.
QStringList DirectoryResolver::validatedMeetingComponents(const QString &path) const
{
    const QStringList pieces = relativeComponents(path);
    if (pieces.size() != 3 || pieces[0] != QLatin1String("raw") || pieces[1] != QLatin1String("meetings"))
        throw Failure::invalidRelativePath();
    return pieces;
}

QString DirectoryResolver::resolve(const QString &path, bool mustExist) const
{
    QString url = root;
    for (const QString &c : relativeComponents(path))
        url = joined(url, c);
    if (!isInside(url, root))
        throw Failure::escapedRoot();
    // exists() follows links, so with mustExist a dangling link is reported as not found before
    // the link check below can name it.
    if (mustExist && !exists(url))
        throw Failure::notFound();
    ensureNoSymlinkParents(url);
    return url;
}

// A path that does not exist passes; callers that need it to be there must check that themselves.
void DirectoryResolver::requireNonSymlink(const QString &url) const
{
    struct stat st {};
    if (::lstat(nativePath(url).constData(), &st) == 0) {
        if (S_ISLNK(st.st_mode))
            throw Failure::symbolicLink();
        return;
    }
    if (errno != ENOENT)
        Failure::throwErrno();
}

void DirectoryResolver::requireDirectory(const QString &url) const
{
    requireNonSymlink(url);
    struct stat st {};
    // The link check lets a missing path through, so it is caught here, as a system_error and not
    // as a vault failure.
    if (::stat(nativePath(url).constData(), &st) != 0)
        throw std::system_error(errno, std::generic_category(), "resource value");
    if (!S_ISDIR(st.st_mode))
        throw Failure::invalidRoot();
}

// Despite the name, the root and the last piece are checked too, not just the parents.
void DirectoryResolver::ensureNoSymlinkParents(const QString &url) const
{
    if (isAccountSubvault(url))
        throw Failure::escapedRoot();
    if (!isInside(url, root))
        throw Failure::escapedRoot();
    requireNonSymlink(root);
    QString current = root;
    for (const QString &piece : piecesBelow(url, root)) {
        current = joined(current, piece);
        struct stat st {};
        if (::lstat(nativePath(current).constData(), &st) == 0) {
            if (S_ISLNK(st.st_mode))
                throw Failure::symbolicLink();
        } else if (errno != ENOENT) {
            // Missing pieces are fine, as the path may be about to be created. Other errors stop
            // the walk, such as a regular file standing where a directory is needed.
            Failure::throwErrno();
        }
    }
}

bool DirectoryResolver::isAccountSubvault(const QString &url) const
{
    struct stat st {};
    // The rule applies only while this marker can be found in the root; without it "SignedOut" is
    // an ordinary directory name.
    if (::lstat(nativePath(joined(root, QStringLiteral(".brintovale-legacy-owner.json"))).constData(), &st) != 0)
        return false;
    const QString p = trimmedPath(url);
    if (!p.startsWith(root + QLatin1Char('/')))
        return false;
    const QStringList pieces = piecesBelow(p, root);
    if (pieces.isEmpty())
        return false;
    const QString &first = pieces.first();
    if (first == QLatin1String("SignedOut"))
        return true;
    // The length admits only the plain hyphenated form, since fromString also takes a UUID in
    // braces, which has 38 characters. The all-zero UUID does not count.
    return first.size() == 36 && !QUuid::fromString(first).isNull();
}

// Any stat failure reads as absent, including a lack of permission.
bool DirectoryResolver::exists(const QString &url)
{
    struct stat st {};
    return ::stat(nativePath(url).constData(), &st) == 0;
}

bool DirectoryResolver::isDirectory(const QString &url)
{
    struct stat st {};
    return ::stat(nativePath(url).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace brintovale
