/*
 * Works out the folders where a model copy may lie and answers containment questions about paths.
 * Roots come from explicit settings or, where none are set, from defaults computed at call time.
 * searchTiers ranks them as bundle, current, legacy, and candidateLocations turns tier and repo
 * pairs into concrete folders. Comparisons use the form that standardized gives, so two spellings
 * of one folder count as one. A returned folder need not exist, since these functions do not test
 * for it.
 */
#include "Services/ModelStore/ManagedModelPaths.h"

#include "Platform/Core/AppPaths.h"
#include "Platform/Core/UserDefaults.h"

#include <QCoreApplication>
#include <QDir>
#include <QSet>
#include <QStandardPaths>
#include <QUrl>

namespace brintovale {

QString rawValue(ManagedModelSourceTier tier)
{
    switch (tier) {
    case ManagedModelSourceTier::bundle: return QStringLiteral("bundle");
    case ManagedModelSourceTier::current: return QStringLiteral("current");
    case ManagedModelSourceTier::legacy: return QStringLiteral("legacy");
    }
    // Reached only by a value outside the enumerators, which yields a null string. Without a
    // default case, a compiler can warn when a new enumerator has no text here.
    return {};
}

QString rawValue(ManagedModelReadinessKind kind)
{
    switch (kind) {
    case ManagedModelReadinessKind::checking: return QStringLiteral("checking");
    case ManagedModelReadinessKind::ready: return QStringLiteral("ready");
    case ManagedModelReadinessKind::legacyReady: return QStringLiteral("legacyReady");
    case ManagedModelReadinessKind::incomplete: return QStringLiteral("incomplete");
    case ManagedModelReadinessKind::incompatible: return QStringLiteral("incompatible");
    case ManagedModelReadinessKind::missing: return QStringLiteral("missing");
    }
    return {};
}

QString ManagedModelPaths::standardized(const QString &path)
{
    // Without this check an empty path would resolve to the working directory and look like a real
    // folder.
    if (path.isEmpty())
        return path;
    // Relative input depends on the process's working directory at the time of the call. cleanPath
    // folds dots and doubled slashes as text, so "/a/../b//c" becomes "/b/c"; symbolic links are
    // not resolved.
    return QDir::cleanPath(QDir::isAbsolutePath(path) ? path : QDir::current().absoluteFilePath(path));
}

QString ManagedModelRoots::defaultManagedCurrentRoot() const
{
    return defaultManagedCurrentRoot(modelDirectoryPreference
                                         ? modelDirectoryPreference()
                                         : UserDefaults::standard()->optString(QStringLiteral("com.brintovale.modelDirectory")));
}

QString ManagedModelRoots::defaultManagedCurrentRoot(const std::optional<QString> &stored)
{
    if (stored) {
        const QUrl url(*stored, QUrl::StrictMode);
        if (url.isValid() && url.isLocalFile())
            return ManagedModelPaths::standardized(url.toLocalFile());
    }
    return QDir(AppPaths::applicationSupportURL()).filePath(QStringLiteral("Models"));
}

QStringList ManagedModelRoots::defaultManagedLegacyRoots(const QString &currentRoot)
{
    QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (documents.isEmpty())
        documents = QDir::home().filePath(QStringLiteral("Documents"));
    QString caches = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    if (caches.isEmpty())
        caches = QDir::home().filePath(QStringLiteral(".cache"));
    const QStringList candidates{QDir(AppPaths::applicationSupportURL()).filePath(QStringLiteral("Models")),
                                 QDir(documents).filePath(QStringLiteral("Brintovale/Models")),
                                 QDir(AppPaths::userDataRoot()).filePath(QStringLiteral("Velmora/Models")), caches};
    const QString current = ManagedModelPaths::standardized(currentRoot);
    QStringList out;
    QSet<QString> seen;
    for (const QString &c : candidates) {
        const QString s = ManagedModelPaths::standardized(c);
        // With no preference stored, the first candidate is the current root itself and is dropped
        // here. Once the user picks another folder, that same candidate stays in the list, so
        // copies left in the default folder are still searched.
        if (s == current || seen.contains(s))
            continue;
        seen.insert(s);
        out << s;
    }
    return out;
}

std::optional<QString> ManagedModelRoots::defaultBundledRoot()
{
    // applicationDirPath needs a live application object, so without one there is no bundled root.
    // For an executable in /usr/bin the result is /usr/share/brintovale/models.
    if (!QCoreApplication::instance())
        return std::nullopt;
    const QString dir = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("../share/brintovale/models"));
    return ManagedModelPaths::standardized(dir);
}

QString ManagedModelRoots::currentRoot() const
{
    return configuredCurrentRoot ? *configuredCurrentRoot : defaultManagedCurrentRoot();
}

QStringList ManagedModelRoots::legacyRoots() const
{
    // A configured list is returned as given, without the duplicate filter that the default list
    // goes through.
    return configuredLegacyRoots ? *configuredLegacyRoots : defaultManagedLegacyRoots(currentRoot());
}

std::optional<QString> ManagedModelRoots::bundledRoot() const
{
    // The flag wins over configuredBundledRoot, which is then ignored even when set.
    return usesDefaultBundledRoot ? defaultBundledRoot() : configuredBundledRoot;
}

QStringList ManagedModelRoots::canonicalizationSourceRoots() const
{
    // The order here is legacy, current, bundle, the reverse of the tier ranking in searchTiers.
    // Repeated roots are kept.
    QStringList roots = legacyRoots();
    roots << currentRoot();
    if (auto b = bundledRoot())
        roots << *b;
    return roots;
}

std::vector<ManagedModelPaths::Tier> ManagedModelPaths::searchTiers(const std::optional<QString> &bundledRoot,
                                                                    const QString &currentRoot,
                                                                    const QStringList &legacyRoots)
{
    std::vector<Tier> tiers;
    if (bundledRoot)
        tiers.push_back({ManagedModelSourceTier::bundle, *bundledRoot});
    tiers.push_back({ManagedModelSourceTier::current, currentRoot});
    for (const QString &r : legacyRoots)
        tiers.push_back({ManagedModelSourceTier::legacy, r});
    return tiers;
}

std::vector<ManagedModelCandidateLocation>
ManagedModelPaths::candidateLocations(const std::optional<QString> &bundledRoot, const QString &currentRoot,
                                      const QStringList &legacyRoots, const QStringList &repoIDs,
                                      const std::function<QString(const QString &)> &flatCacheKey)
{
    std::vector<ManagedModelCandidateLocation> out;
    QSet<QString> seen;
    // Tiers form the outer loop, so all repos of a better tier come before any repo of the next
    // one, and within a repo hub precedes flat. flatCacheKey must be callable whenever repoIDs is
    // not empty.
    for (const Tier &tier : searchTiers(bundledRoot, currentRoot, legacyRoots)) {
        for (const QString &repo : repoIDs) {
            const QString hub = QDir(tier.root).filePath(QStringLiteral("qwen3-speech/models/") + repo);
            const QString flat = QDir(tier.root).filePath(QStringLiteral("qwen3-speech/") + flatCacheKey(repo));
            for (const auto &[folder, layout] :
                 {std::pair{hub, ManagedModelLayout::hub}, std::pair{flat, ManagedModelLayout::flat}}) {
                // The first occurrence wins: if the bundled and current roots are the same folder,
                // its copies are listed once, as bundle. The key is standardized, but the folder
                // stored in the result keeps its original spelling.
                const QString key = standardized(folder);
                if (seen.contains(key))
                    continue;
                seen.insert(key);
                out.push_back({folder, tier.root, repo, tier.tier, layout});
            }
        }
    }
    return out;
}

bool ManagedModelPaths::isContained(const QString &path, const QString &root)
{
    const QString p = standardized(path);
    QString r = standardized(root);
    if (p == r)
        return true;
    // The closing slash makes the prefix match stop at a folder boundary, so "/m/models-old" is
    // not inside "/m/models". A root of "/" already ends in one.
    if (!r.endsWith(QLatin1Char('/')))
        r += QLatin1Char('/');
    return p.startsWith(r);
}

std::optional<QString> ManagedModelPaths::relativePath(const QString &path, const QString &root)
{
    if (!isContained(path, root))
        return std::nullopt;
    const QString p = standardized(path);
    const QString r = standardized(root);
    // An empty string means the path is the root itself, as distinct from nullopt for a path
    // outside it.
    if (p == r)
        return QString();
    // Skips the separator too: for "/m/a/b" under "/m" the size is 2 and mid(3) gives "a/b". For
    // the root "/" the slash is already counted, so mid(1) is used.
    return p.mid(r.endsWith(QLatin1Char('/')) ? r.size() : r.size() + 1);
}

} // namespace brintovale
