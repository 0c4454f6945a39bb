/*
 * Decides which folder receives file transcripts and keeps that choice in the store as an encoded
 * file URL. The setter stores what it is given, and checking happens on reading, where an unusable
 * text gives way to the default folder.
 */
#include "Models/OutputPreferences.h"

#include "Models/Settings.h"
#include "Platform/Core/AppPaths.h"
#include "Platform/Core/UserDefaults.h"

#include <QDir>
#include <QStandardPaths>

namespace brintovale {

OutputPreferences::OutputPreferences(std::shared_ptr<UserDefaults> defaults, QObject *parent)
    : PreferenceGroup(std::move(defaults), parent)
{
    // Read once here, unlike the folder, so a later write to the store does not change this
    // object's value.
    m_cleanup = m_defaults->optBool(cleanupKey).value_or(false);
}

OutputPreferences &OutputPreferences::shared()
{
    return *Settings::shared().output;
}

QString OutputPreferences::folderURLString(const QString &path)
{
    QString p = QDir::cleanPath(path);
    if (!p.endsWith(QLatin1Char('/')))
        p += QLatin1Char('/');
    return QUrl::fromLocalFile(p).toString(QUrl::FullyEncoded);
}

QUrl OutputPreferences::defaultOutputDirectoryURL()
{
    return QUrl(folderURLString(AppPaths::applicationSupportURL() + QStringLiteral("/File Transcripts")));
}

QUrl OutputPreferences::legacyDefaultOutputDirectoryURL()
{
    QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (documents.isEmpty())
        documents = QDir::homePath() + QStringLiteral("/Documents");
    return QUrl(folderURLString(documents + QStringLiteral("/Brintovale")));
}

QUrl OutputPreferences::outputDirectoryURL() const
{
    const auto stored = m_defaults->optString(outputDirectoryKey);
    if (stored && !stored->isEmpty()) {
        // A plain path such as "/tmp/out" has no file scheme, so it fails isLocalFile() and reads
        // as the default.
        const QUrl url(*stored, QUrl::StrictMode);
        // Only an absolute local folder: a relative text would make transcripts land
        // wherever the working directory happens to be.
        if (url.isValid() && url.isLocalFile() && QDir::isAbsolutePath(url.toLocalFile()))
            return url;
    }
    return defaultOutputDirectoryURL();
}

void OutputPreferences::setOutputDirectoryURL(const QUrl &url)
{
    // Written and announced on every set.
    m_defaults->set(outputDirectoryKey, url.toString(QUrl::FullyEncoded));
    Q_EMIT outputDirectoryURLChanged();
}

} // namespace brintovale
