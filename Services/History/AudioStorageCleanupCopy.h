#pragma once
#include "Models/AudioRetentionPeriod.h"
#include "Services/History/AudioStorageService.h"

#include <QString>
#include <functional>
#include <optional>
#include <variant>

namespace brintovale {

// What a storage clean-up the user confirms acts on.
struct AudioStorageCleanupTarget {
    struct RecordingHistory {
        RecordingHistoryCleanupKind kind;
        friend bool operator==(const RecordingHistory &, const RecordingHistory &) = default;
    };
    struct Retention {
        AudioRetentionPeriod period;
        friend bool operator==(const Retention &, const Retention &) = default;
    };
    struct ImportCache {
        friend bool operator==(const ImportCache &, const ImportCache &) = default;
    };
    struct ImportedHistory {
        friend bool operator==(const ImportedHistory &, const ImportedHistory &) = default;
    };
    struct AgentJobAudio {
        friend bool operator==(const AgentJobAudio &, const AgentJobAudio &) = default;
    };
    std::variant<RecordingHistory, Retention, ImportCache, ImportedHistory, AgentJobAudio> value;
    friend bool operator==(const AudioStorageCleanupTarget &, const AudioStorageCleanupTarget &) = default;
};

// The texts of the storage clean-up: the confirmation before it and the one-line
// result after it, in the interface language.
class AudioStorageCleanupCopy {
public:
    using FormatBytes = std::function<QString(quint64)>;

    // KB to TB in multiples of 1000, the unit written out, fewer decimals as the
    // number grows ("2.5 MB", "12 KB", "0 KB").
    static QString formatBytes(quint64 bytes);
    // "2 天", "7 天", "30 天" or "永久", rendered.
    static QString displayName(AudioRetentionPeriod period);

    static QString title(const std::optional<AudioStorageCleanupTarget> &target);
    static QString actionTitle(const std::optional<AudioStorageCleanupTarget> &target);
    static QString message(const std::optional<AudioStorageCleanupTarget> &target, const AudioStorageUsage &usage,
                           const FormatBytes &format = formatBytes);
    static QString summary(const QString &prefix, const AudioStorageCleanupResult &result,
                           const FormatBytes &format = formatBytes);
    static QString recordingSummary(RecordingHistoryCleanupKind kind, const AudioStorageCleanupResult &result,
                                    qint64 affectedRecords, const FormatBytes &format = formatBytes);
};

} // namespace brintovale
