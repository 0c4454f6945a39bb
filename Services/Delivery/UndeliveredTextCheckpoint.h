#pragma once
#include "Models/DictationMode.h"
#include "Services/DictationState/RecoveryDisposition.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QUuid>
#include <functional>
#include <optional>
#include <stdexcept>

namespace brintovale {

// The final text of a run kept beside its archived recording until its arrival
// is confirmed: "undelivered_text.v1.json" in the recording's folder.
class UndeliveredTextCheckpoint {
public:
    static inline const QString fileName = QStringLiteral("undelivered_text.v1.json");

    // The field a paste of the text went into, as a later start can find it again:
    // that run of the application (ProcessIdentity's form) and its accessible object
    // on the accessibility bus; how often the field held the text right before.
    struct PasteTarget {
        QString process;
        QString bus;
        QString path;
        int occurrencesBefore = 0;
        bool operator==(const PasteTarget &o) const = default;
    };

    struct Record {
        int version = 1;
        QUuid sourceEventID;
        QString mode;
        QDateTime recordedAt;
        QString fullText;
        std::optional<RecoveryDisposition> recoveryDisposition;
        std::optional<PasteTarget> pasteTarget;
        bool operator==(const Record &o) const = default;
    };

    // File and coding errors.
    class Error : public std::runtime_error {
    public:
        enum class Code { fileReadCorruptFile, fileReadUnknown, fileWriteUnknown, coding };
        Error(Code code, const QString &what) : std::runtime_error(what.toStdString()), code(code) {}
        Code code;
    };

    static QByteArray encode(const Record &record);
    static Record decode(const QByteArray &data); // throws Error

    static void save(const QString &folder, const QUuid &sourceEventID, DictationMode mode, const QString &text);
    // The same, written and renamed into place without waiting for the disk: once it
    // returns, no crash of this process can lose it (the kernel holds the completed
    // write); only a power loss before sync() can.
    static void saveUnsynced(const QString &folder, const QUuid &sourceEventID, DictationMode mode, const QString &text);
    // Makes the folder's checkpoint and its name durable; true when there is none.
    static bool sync(const QString &folder);
    static std::optional<Record> read(const QString &folder);
    // `synced` false: replaced in place as saveUnsynced() does.
    static bool updateDisposition(RecoveryDisposition disposition, const QString &folder,
                                  const std::optional<QUuid> &matching, bool synced = true);
    // The session's port: succeeds when there is nothing to update; fails when
    // the folder holds another event's checkpoint.
    static void updateUndeliveredDisposition(const QString &folder, const std::optional<QUuid> &matching,
                                             RecoveryDisposition disposition, bool synced = true);
    // Adds where the text is about to be pasted to the event's checkpoint, replaced in
    // place as saveUnsynced() does; false when the folder holds no checkpoint of it.
    static bool keepPasteTarget(const QString &folder, const QUuid &sourceEventID, const PasteTarget &target);
    // The number of times `text` stands in a field's `value`, line breaks of any kind
    // counted as one another.
    static int occurrences(const QString &value, const QString &text);
    static void remove(const QString &folder);
    static bool hasMarker(const QUuid &sourceEventID, const std::optional<QString> &folder, const QString &archiveRoot,
                          const std::function<QByteArray(const QString &)> &readData = {});

    static QString path(const QString &folder);
};

} // namespace brintovale
