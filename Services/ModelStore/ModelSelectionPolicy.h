#pragma once
#include "Services/ModelStore/ManagedModelPaths.h"

#include <variant>

namespace brintovale {

// The folder and repository of a ready copy, for the loaders.
struct LoadableModelLocation {
    QString url;
    QString repoID;
    bool operator==(const LoadableModelLocation &) const = default;
};

// Whether imported-file transcription may start.
struct ImportedTranscriptionReadiness {
    enum class Kind { blocked, checking, ready };
    Kind kind = Kind::checking;
    QString reason;
    bool operator==(const ImportedTranscriptionReadiness &) const = default;
};

// Which copy of a model counts, whether it must first be put at its canonical
// place, and what to say when none is usable. Pure functions.
class ModelSelectionPolicy {
public:
    struct Canonicalization {
        QString source;
        QString target;
        QString repoID;
        ManagedModelSourceTier sourceTier = ManagedModelSourceTier::current;
        int usableCount = 0;
        bool existingCanonicalPresent = false;
        bool operator==(const Canonicalization &) const = default;
    };
    struct CanonicalizationOutcome {
        enum class Kind { alreadyCanonical, canonicalized, failed };
        Kind kind = Kind::canonicalized;
        QString message;
    };
    using Verdict = std::variant<ManagedModelReadiness, Canonicalization>;

    static Verdict select(const std::vector<ManagedModelCandidate> &candidates,
                          const std::function<QString(const QString &)> &canonicalTargetFor,
                          const std::optional<QString> &missingFailureReason = {});
    static ManagedModelReadiness resolveCanonicalization(const Canonicalization &c, const CanonicalizationOutcome &outcome);
    // Throws TranscriptionError (engineInitFailed) unless the readiness is ready with a folder and repository.
    static LoadableModelLocation loadableLocation(const std::optional<ManagedModelReadiness> &readiness);
    static ImportedTranscriptionReadiness
    importedFileReadiness(const std::optional<ManagedModelReadiness> &main,
                          const std::vector<std::optional<ManagedModelReadiness>> &companions);

private:
    static ManagedModelReadiness failureReadiness(const std::vector<ManagedModelCandidate> &candidates,
                                                  const std::optional<QString> &missingFailureReason);
};

} // namespace brintovale
