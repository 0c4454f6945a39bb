#pragma once
#include "Services/Delivery/UndeliveredTextCheckpoint.h"
#include "Services/DictationState/RecoveryRecording.h"

#include <QDateTime>
#include <QString>
#include <functional>
#include <optional>

namespace brintovale {

class DictationRecoveryRows;
class Pasteboard;

// Shows or copies the text kept for a recording whose delivery was never
// confirmed. Only a proven copy of the very text the user saw removes the
// checkpoint and the recovery row; every other outcome keeps both and says why
// in the one-line notice. Main thread.
class RetainedTextRecoveryService {
public:
    struct ViewedText {
        QString text;
        QString status;
        QString modeLabel;
        QDateTime date;
        bool hasAudio = true;
        friend bool operator==(const ViewedText &, const ViewedText &) = default;
    };

    struct CopyOutcome {
        enum class Kind { copied, unavailable, copiedCleanupFailed, copiedKept, failed };
        Kind kind = Kind::unavailable;
        QString message;
        friend bool operator==(const CopyOutcome &, const CopyOutcome &) = default;
    };

    using Presenter = std::function<void(const ViewedText &)>;
    // Reads a folder's checkpoint (nothing when there is none); may throw.
    using RecordReader = std::function<std::optional<UndeliveredTextCheckpoint::Record>(const QString &folder)>;
    // Removes a folder's checkpoint; may throw.
    using RecordAck = std::function<void(const QString &folder)>;
    // Writes the text and answers whether reading it back proved it; may throw.
    using ClipboardWriter = std::function<bool(const QString &text)>;
    // Sets (or, with nothing, clears) the application's one-line notice.
    using NoticeSink = std::function<void(const std::optional<QString> &)>;

    struct Found {
        UndeliveredTextCheckpoint::Record record;
        QString folder;
    };

    RetainedTextRecoveryService(NoticeSink notice, DictationRecoveryRows &recovery, QString archiveRoot,
                                Presenter presenter = {}, RecordReader readRecord = {}, RecordAck ackRecord = {});

    void view(const RecoveryRecording &recording);
    CopyOutcome copy(const RecoveryRecording &recording, const ClipboardWriter &clipboardWriter);

    // The newest checkpoint for the recording: its own folder first, then (when
    // it names a source event) the archive. Reader errors propagate.
    std::optional<Found> latestRecordThrowing(const RecoveryRecording &recording) const;

    // "翻译", "提问" or "语音", in the interface language.
    static QString modeLabel(const QString &mode);
    // The shell's writer: clear, write as plain text, read back, equal or false.
    static bool writeProvenText(Pasteboard &pasteboard, const QString &text);

    // Adds the English forms of this service's and its viewer's texts (once).

    static QString statusFound();
    static QString statusSnapshot();

private:
    void setNotice(const QString &key);

    NoticeSink m_notice;
    DictationRecoveryRows &m_recovery;
    QString m_archiveRoot;
    Presenter m_presenter;
    RecordReader m_readRecord;
    RecordAck m_ackRecord;
};

} // namespace brintovale
