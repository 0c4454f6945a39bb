#pragma once
#include "Models/DictationMode.h"
#include "Services/DictationState/RecoveryRecording.h"

#include <QDateTime>
#include <QString>
#include <QUuid>
#include <optional>

namespace brintovale {

class DictationStatusModel;
class UserDefaults;

// Edits of the recovery list shared by the recovery services: the one rule by
// which a row is added (dismissed paths, rows of the same file) and the row
// mode text. Paths are compared in canonical form.
class RecoveryRows {
public:
    static inline const QString dismissedPathsKey = QStringLiteral("com.brintovale.dismissedRecoveryPaths");

    struct Addition {
        QString url;
        QString mode;
        std::optional<QDateTime> date;
        std::optional<QUuid> sourceEventID;
        std::optional<QString> retainedText;
        bool hasAudio = true;
        std::optional<RecoveryDisposition> recoveryDisposition;
        // Restoring (start-up) rows respect a dismissal unless bypassed; a live
        // addition takes the path off the dismissed list.
        bool isRestoring = false;
        bool bypassDismissal = false;
        std::optional<QString> reason; // see DictationRecovery::reason
        std::optional<QString> reasonCause;
    };

    // "dictate", "translate" or "ask".
    static QString rowMode(DictationMode mode);
    static void addRecoveryRecording(DictationStatusModel &app, const Addition &row, UserDefaults &defaults);
    // First row whose source event or canonical path matches.
    static std::optional<RecoveryRecording> find(const DictationStatusModel &app, const std::optional<QString> &url,
                                                 const std::optional<QUuid> &sourceEventID);
};

} // namespace brintovale
