#pragma once
#include "Models/PreferenceGroup.h"

#include <QUrl>

namespace brintovale {

// Where file-transcription results go. The folder is read from the store on every
// access, so writes by any other code path are seen at once.
class OutputPreferences : public PreferenceGroup {
    Q_OBJECT
    Q_PROPERTY(QUrl outputDirectoryURL READ outputDirectoryURL WRITE setOutputDirectoryURL NOTIFY
                   outputDirectoryURLChanged)
public:
    static inline const QString outputDirectoryKey = QStringLiteral("com.brintovale.outputDirectory");
    static inline const QString cleanupKey = QStringLiteral("com.brintovale.cleanupSourceFiles");

    explicit OutputPreferences(std::shared_ptr<UserDefaults> defaults, QObject *parent = nullptr);
    static OutputPreferences &shared();

    bool cleanupSourceFiles() const { return m_cleanup; }

    // A stored text that is not an absolute local folder URL (empty, relative,
    // another scheme) reads as the default folder.
    QUrl outputDirectoryURL() const;
    void setOutputDirectoryURL(const QUrl &url);

    // Application Support/"File Transcripts/".
    static QUrl defaultOutputDirectoryURL();
    // Documents/"Brintovale/", the folder an earlier version used.
    static QUrl legacyDefaultOutputDirectoryURL();
    // A local folder as the stored text: an absolute file URL ending in "/".
    static QString folderURLString(const QString &path);

Q_SIGNALS:
    void outputDirectoryURLChanged();

private:
    bool m_cleanup = false;
};

} // namespace brintovale
