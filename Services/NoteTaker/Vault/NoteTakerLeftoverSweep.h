#pragma once
#include <QDateTime>
#include <QString>

namespace brintovale {

// What saves and meeting creations cut short by a crash leave in a vault, removed once
// nothing can be lost by it. Only entries last changed before `before` are touched, so
// never one a save or creation still under way is using. Best effort: a failure to
// remove leaves the entry (the listings ignore it).
class NoteTakerLeftoverSweep {
public:
    static constexpr const char *kSaveStagingPrefix = ".note-save-";
    static constexpr const char *kMeetingStagingPrefix = ".meeting-new-";

    static constexpr const char *kRecoveryFolder = "recovered-notes";

    // Staging folders ".note-save-XXXXXX" in a meeting folder whose note is whole: one that
    // is empty, or whose staged text is already in place (the same bytes as the note or the
    // transcript) or is older than both (the old text a replacing save swapped out). A
    // staged text newer than the note may be the one copy of an edit whose save did not
    // finish: it moves into `recoveryFolder` as "<meeting folder> <time>.md" (never over a
    // file there), and stays where it is when it cannot. Returns how many folders went.
    static int sweepSaveStaging(const QString &meetingFolder, const QDateTime &before,
                                const QString &recoveryFolder);

    // Hidden folders ".meeting-new-…" in the meetings folder that hold no more than a
    // meeting creation makes (its three files, its empty folders). Returns how many.
    static int sweepMeetingStaging(const QString &meetingsFolder, const QDateTime &before);
};

} // namespace brintovale
