#pragma once
#include "Views/MainWindow/MenuPresentation.h"

#include <QList>
#include <QString>
#include <optional>

namespace brintovale {

// The popover's small pure rules: the microphone line, transcript files, the
// badge, and the texts and enablement of a recent row and its recovery controls.
class MenuBarPresentation {
public:
    struct InputDevice {
        QString uid;
        QString name;
    };
    static QString microphoneLabel(const QString &preferredUID, const QList<InputDevice> &devices,
                                   const QString &defaultName, const QString &language);
    static bool isTranscriptFile(const std::optional<QString> &path);
    static QString badgeText(const MenuPresentation::ConnectionBadge &badge, const QString &language);
    // "green", "orange" or "blue".
    static QString badgeColor(const MenuPresentation::ConnectionBadge &badge);

    struct RowTexts {
        bool primaryIsEnabled = true;
        QString primaryHelp;
        QString primaryAccessibility;
    };
    // modeLabel and timeLabel describe a recovery (unused for a transcription).
    static RowTexts rowTexts(const MenuPresentation::RecentEntry &entry, const QString &modeLabel,
                             const QString &timeLabel, const QString &language);

    struct RecoveryControl {
        QString icon;
        QString help;
        bool enabled = false;
    };
    // Retry, reveal and dismiss, in this order.
    static QList<RecoveryControl> recoveryControls(const RecoveryRecording &recording, const QString &language);
    // The list's height: 44 points a row.
    static int recentListHeight(int entries) { return 44 * entries; }
};

} // namespace brintovale
