// The desktop entry the run script installs: named by the application's desktop
// id (what it tells the desktop and the portal it is), taking the place of the
// entry of earlier versions.
#include "Platform/Core/LaunchEnvironment.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <gtest/gtest.h>

using namespace brintovale;

TEST(DesktopEntry, TheInstalledEntryIsNamedByTheApplicationsReverseDnsIdAndReplacesTheOldOne)
{
    const QString id = QString::fromLatin1(LaunchEnvironment::desktopId);
    ASSERT_EQ(id.count(QLatin1Char('.')), 2) << "the portal takes an id from a scope only with two dots";
    // The script gets this as XDG_DATA_HOME, so it installs into a temporary directory and not
    // among the user's own entries.
    const QString data = test::makeTempDir(QStringLiteral("xdg-data"));
    QDir().mkpath(data + QStringLiteral("/applications"));
    QFile old(data + QStringLiteral("/applications/brintovale.desktop"));
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.close();
    // The space in the folder name is deliberate: an unquoted path in the Exec line would break at
    // it.
    const QString binary = test::makeTempDir(QStringLiteral("app dir")) + QStringLiteral("/Brintovale");
    QFile(binary).open(QIODevice::WriteOnly);

    QProcess script;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_DATA_HOME"), data);
    env.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin")); // no desktop database tools needed
    script.setProcessEnvironment(env);
    // The arguments go to bash as a list, with no shell splitting, so the path with the space
    // arrives whole.
    script.start(QStringLiteral("/bin/bash"), {test::sourceDir() + QStringLiteral("/scripts/install-desktop-entry"), binary});
    ASSERT_TRUE(script.waitForFinished(30000));
    ASSERT_EQ(script.exitCode(), 0) << script.readAllStandardError().toStdString();

    QFile entry(data + QStringLiteral("/applications/") + id + QStringLiteral(".desktop"));
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly)) << "no " << entry.fileName().toStdString();
    const QString text = QString::fromUtf8(entry.readAll());
    // The path must be resolved and quoted. %u stands for one URL, which is how a link of the
    // scheme registered below reaches the application.
    EXPECT_TRUE(text.contains(QStringLiteral("Exec=\"") + QFileInfo(binary).canonicalFilePath() + QStringLiteral("\" %u")))
        << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("MimeType=x-scheme-handler/brintovale;"))) << text.toStdString();
    // exists() asks the file system again, so it sees what the script did after the file was
    // created here.
    EXPECT_FALSE(old.exists()) << "the old entry is still there beside the new one";
}
