#pragma once
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <functional>

namespace brintovale {

// What the model-storage and file-saving blocks show and do: the models folder,
// the transcript folder (which the user may change) and the folder of copied
// imported audio. Read from the preference groups on every access, so the blocks
// follow a change made anywhere. Exposed to QML as `Locations`.
class StorageLocations : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString modelDirectory READ modelDirectory NOTIFY modelDirectoryChanged)
    Q_PROPERTY(QString outputDirectory READ outputDirectory NOTIFY outputDirectoryChanged)
    Q_PROPERTY(QUrl outputDirectoryURL READ outputDirectoryURL NOTIFY outputDirectoryChanged)
public:
    static StorageLocations &shared();

    QString modelDirectory() const;
    QString outputDirectory() const;
    QUrl outputDirectoryURL() const;
    QString importedAudioDirectory() const;

    // Shows the models folder; a missing folder is not created and nothing is said.
    Q_INVOKABLE void openModelDirectory();
    // The folder the chooser returned becomes the transcript folder; an empty or
    // non-local URL (a cancelled chooser) changes nothing.
    Q_INVOKABLE void chooseOutputDirectory(const QUrl &folder);
    // The desktop's folder chooser at the transcript folder, once the click has
    // returned; a folder chosen becomes the transcript folder.
    Q_INVOKABLE void pickOutputDirectory();
    // Creates "ImportedAudio" (a failure is ignored), then opens it.
    Q_INVOKABLE void openImportedAudio();

    // Tests: where folders are opened instead of the file manager.
    void setOpenerForTesting(std::function<void(const QString &)> opener) { m_opener = std::move(opener); }
    void attachToSettings();
    // The desktop's folder chooser (title, folder it opens at); empty: cancelled.
    void setFolderChooser(std::function<QString(const QString &title, const QString &start)> chooser)
    {
        m_chooseFolder = std::move(chooser);
    }

Q_SIGNALS:
    void modelDirectoryChanged();
    void outputDirectoryChanged();

private:
    StorageLocations();
    void open(const QString &folder);
    std::function<void(const QString &)> m_opener;
    std::function<QString(const QString &, const QString &)> m_chooseFolder;
    QList<QMetaObject::Connection> m_connections;
    QPointer<QObject> m_attached; // the preference group followed now
};

} // namespace brintovale
