#pragma once
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <vector>

namespace brintovale {

// Where a copy was found.
enum class ManagedModelSourceTier { bundle, current, legacy };
QString rawValue(ManagedModelSourceTier tier);

// How a copy is arranged under a root: "qwen3-speech/models/<owner>/<name>" or
// "qwen3-speech/<cache key>".
enum class ManagedModelLayout { hub, flat };

struct ManagedModelCandidateLocation {
    QString root;       // the candidate folder itself
    QString searchRoot; // the root it was derived from
    QString repoID;
    ManagedModelSourceTier source = ManagedModelSourceTier::current;
    ManagedModelLayout layout = ManagedModelLayout::hub;
    bool operator==(const ManagedModelCandidateLocation &) const = default;
};

struct ManagedModelCandidateStatus {
    enum class Kind { ready, absent, incomplete, incompatible };
    Kind kind = Kind::absent;
    QString reason; // user-facing, for incomplete and incompatible
    static ManagedModelCandidateStatus ready() { return {Kind::ready, {}}; }
    static ManagedModelCandidateStatus absent() { return {Kind::absent, {}}; }
    static ManagedModelCandidateStatus incomplete(QString r) { return {Kind::incomplete, std::move(r)}; }
    static ManagedModelCandidateStatus incompatible(QString r) { return {Kind::incompatible, std::move(r)}; }
    bool operator==(const ManagedModelCandidateStatus &) const = default;
};

struct ManagedModelCandidate {
    QString root;
    QString repoID;
    ManagedModelSourceTier source = ManagedModelSourceTier::current;
    ManagedModelLayout layout = ManagedModelLayout::hub;
    ManagedModelCandidateStatus status;
    bool operator==(const ManagedModelCandidate &) const = default;
};

enum class ManagedModelReadinessKind { checking, ready, legacyReady, incomplete, incompatible, missing };
QString rawValue(ManagedModelReadinessKind kind);

struct ManagedModelReadiness {
    ManagedModelReadinessKind readiness = ManagedModelReadinessKind::checking;
    std::optional<ManagedModelSourceTier> selectedSource;
    std::optional<QString> selectedRepoID;
    std::optional<QString> selectedURL;
    int duplicateCount = 0;
    std::optional<QString> failureReason;
    bool operator==(const ManagedModelReadiness &) const = default;
    static ManagedModelReadiness checking() { return {}; }
};

// The roots a copy may lie under. Nothing configured means: the models folder of
// the preference, the older folders of earlier versions and the Caches folder,
// and (with usesDefaultBundledRoot) the folder of copies shipped with the program.
struct ManagedModelRoots {
    std::optional<QString> configuredCurrentRoot;
    std::optional<QStringList> configuredLegacyRoots;
    std::optional<QString> configuredBundledRoot;
    bool usesDefaultBundledRoot = false;
    // The stored models-folder preference (a file URL's text); null reads
    // "com.brintovale.modelDirectory" from the standard store.
    std::function<std::optional<QString>()> modelDirectoryPreference;

    QString currentRoot() const;
    QStringList legacyRoots() const;
    std::optional<QString> bundledRoot() const;
    QStringList canonicalizationSourceRoots() const;

    // The preference "com.brintovale.modelDirectory" when it holds a file URL, else
    // ~/.local/share/Brintovale/Models (read afresh at every call).
    static QString defaultManagedCurrentRoot(const std::optional<QString> &stored);
    QString defaultManagedCurrentRoot() const;
    static QStringList defaultManagedLegacyRoots(const QString &currentRoot);
    // Copies shipped with the program: <prefix>/share/brintovale/models beside the executable.
    static std::optional<QString> defaultBundledRoot();
};

// Pure path rules of the store.
class ManagedModelPaths {
public:
    struct Tier {
        ManagedModelSourceTier tier;
        QString root;
    };
    static std::vector<Tier> searchTiers(const std::optional<QString> &bundledRoot, const QString &currentRoot,
                                         const QStringList &legacyRoots);
    static std::vector<ManagedModelCandidateLocation>
    candidateLocations(const std::optional<QString> &bundledRoot, const QString &currentRoot,
                       const QStringList &legacyRoots, const QStringList &repoIDs,
                       const std::function<QString(const QString &)> &flatCacheKey);
    static bool isContained(const QString &path, const QString &root);
    static std::optional<QString> relativePath(const QString &path, const QString &root);
    static QString standardized(const QString &path);
};

} // namespace brintovale
