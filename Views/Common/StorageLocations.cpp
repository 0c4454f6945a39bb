#include "Views/Common/StorageLocations.h"

#include "Models/L10n.h"
#include "Models/OutputPreferences.h"
#include "Models/Settings.h"
#include "Models/TranscriptionPreferences.h"
#include "Platform/Core/AppPaths.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>

namespace brintovale {

StorageLocations &StorageLocations::shared()
{
    static StorageLocations *locations = new StorageLocations;
    return *locations;
}

StorageLocations::StorageLocations() { attachToSettings(); }

void StorageLocations::attachToSettings()
{
    Settings *s = Settings::existing();
    if (!s || s->transcription.get() == m_attached)
        return;
    for (const QMetaObject::Connection &c : m_connections)
        disconnect(c);
    m_attached = s->transcription.get();
    m_connections = {connect(s->transcription.get(), &TranscriptionPreferences::modelDirectoryURLChanged, this,
                             &StorageLocations::modelDirectoryChanged),
                     connect(s->output.get(), &OutputPreferences::outputDirectoryURLChanged, this,
                             &StorageLocations::outputDirectoryChanged)};
    Q_EMIT modelDirectoryChanged();
    Q_EMIT outputDirectoryChanged();
}

QString StorageLocations::modelDirectory() const
{
    Settings *s = Settings::existing();
    return s ? s->transcription->modelDirectoryURL().toLocalFile() : QString();
}

QUrl StorageLocations::outputDirectoryURL() const
{
    Settings *s = Settings::existing();
    return s ? s->output->outputDirectoryURL() : QUrl();
}

// Shown by its path, never as a URL.
QString StorageLocations::outputDirectory() const { return outputDirectoryURL().toLocalFile(); }

QString StorageLocations::importedAudioDirectory() const
{
    return QDir(AppPaths::applicationSupportURL()).filePath(QStringLiteral("ImportedAudio"));
}

void StorageLocations::open(const QString &folder)
{
    if (m_opener) {
        m_opener(folder);
        return;
    }
    // A folder that is not there fails quietly.
    if (QFileInfo(folder).isDir())
        QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
}

void StorageLocations::openModelDirectory() { open(modelDirectory()); }

void StorageLocations::chooseOutputDirectory(const QUrl &folder)
{
    Settings *s = Settings::existing();
    if (!s || !folder.isLocalFile() || folder.toLocalFile().isEmpty())
        return;
    s->output->setOutputDirectoryURL(QUrl::fromLocalFile(folder.toLocalFile()));
}

void StorageLocations::pickOutputDirectory()
{
    if (!m_chooseFolder)
        return;
    // The chooser waits for the user in an event loop of its own: not inside the click.
    QMetaObject::invokeMethod(
        this,
        [this] {
            const QString folder = m_chooseFolder(L10n::translated(QStringLiteral("文稿输出文件夹")), outputDirectory());
            if (!folder.isEmpty())
                chooseOutputDirectory(QUrl::fromLocalFile(folder));
        },
        Qt::QueuedConnection);
}

void StorageLocations::openImportedAudio()
{
    const QString folder = importedAudioDirectory();
    QDir().mkpath(folder);
    open(folder);
}

} // namespace brintovale
