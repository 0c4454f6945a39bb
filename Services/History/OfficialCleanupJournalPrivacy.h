#pragma once
#include <QSet>
#include <QString>
#include <mutex>
#include <stdexcept>

namespace brintovale {

// Erases the texts of hosted clean-up journal records when the history they came
// from is deleted, and leaves one deletion marker per operation key
// ("deleted-" + SHA-256 of the key + ".json"). Folder 0700, files 0600.
class OfficialCleanupJournalPrivacy {
public:
    class Error : public std::runtime_error {
    public:
        explicit Error(const QString &what) : std::runtime_error(what.toStdString()) {}
        QString localizedDescription() const { return QString::fromStdString(what()); }
    };

    // Held by every writer of the journal; recursive, so a holder may call again.
    static std::recursive_mutex &lock();

    // Throws the first file or JSON error; an unreadable record stops the scrub
    // before anything is written.
    static void deleteContent(QSet<QString> operationKeys, const QString &directory, bool allOperations);

    static QString markerFileName(const QString &operationKey);
};

} // namespace brintovale
