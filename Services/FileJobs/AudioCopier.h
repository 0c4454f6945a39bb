#pragma once
#include "Platform/Core/CancellationToken.h"
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <optional>

namespace brintovale {

// The copy step of a file job's pipeline.
class ImportedAudioCopying {
public:
    struct ImportResult {
        QStringList importedFiles; // working copies, in processing order, each once
        QStringList skippedItems;  // file names of the inputs not accepted
    };
    virtual ~ImportedAudioCopying() = default;
    // Inputs are local paths or URL texts. Throws CancellationError or std::runtime_error.
    virtual ImportResult importAudioContainingFiles(const QStringList &from,
                                                    const std::optional<QString> &cacheDirectoryOverride,
                                                    const std::function<void(double)> &progress,
                                                    const CancellationToken &token) = 0;
};

// Keeps the inputs that are regular files with an audio track and places each in the day's
// working folder of the hidden audio cache (<cache>/<yyyy-MM-dd>/imported/original),
// reusing a byte-identical copy already there.
class AudioCopier : public ImportedAudioCopying {
public:
    ImportResult importAudioContainingFiles(const QStringList &from, const std::optional<QString> &cacheDirectoryOverride,
                                            const std::function<void(double)> &progress,
                                            const CancellationToken &token) override;

    // The hidden cache after the one-time migrations of the older cache folders.
    static QString getCacheDirectory();
    static void migrateCacheContents(const QString &from, const QString &to, bool removeSource);
    static bool isImportCandidate(const QString &item);
    // False also when the file does not answer within the deadline (the media probe's
    // own, with room to spare).
    static bool containsAudioTrack(const QString &path);
    static constexpr std::chrono::milliseconds kAudioCheckDeadline{20000};
};

} // namespace brintovale
