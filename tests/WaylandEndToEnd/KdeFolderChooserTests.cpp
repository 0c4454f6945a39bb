// The real application on a headless KWin (the session: KdeSession.h): the
// choosers of its pages, which open as windows of their own on a desktop with no
// native chooser for the application's toolkit.
#include "tests/WaylandEndToEnd/KdeSession.h"

#include <QJsonDocument>
#include <gtest/gtest.h>

using namespace brintovale;
using namespace brintovale::test;

// The coding agent's working folder: "Change…" opens the chooser over the General
// page at the folder now set, listing what it holds; quitting with it open ends
// the application cleanly and leaves the folder as it was.
TEST_F(KdeEndToEnd, TheAgentFolderChooserOpensAtTheFolderSetAndAQuitWithItOpenEndsCleanly)
{
    const QString projects = makeTempDir(QStringLiteral("projects"));
    ASSERT_TRUE(QDir().mkpath(projects + QStringLiteral("/site-drafts")));
    ASSERT_NO_FATAL_FAILURE(start(QJsonDocument(QJsonObject{
        {"com.brintovale.onboardingCompleted", QJsonObject{{"type", "bool"}, {"value", true}}},
        {"com.brintovale.appLanguage", QJsonObject{{"type", "string"}, {"value", "en"}}},
        {"com.brintovale.agent.workingDirectory", QJsonObject{{"type", "string"}, {"value", projects}}}}).toJson()));
    ASSERT_TRUE(app.waitForLog(QStringLiteral("Startup: first frame drawn"), kStateMs)) << app.logText().toStdString();

    ASSERT_TRUE(press(QStringLiteral("General")));
    ASSERT_TRUE(pressInPage(QStringLiteral("General"), QStringLiteral("Change…")));
    EXPECT_TRUE(shows(QStringLiteral("site-drafts"))) << "the chooser did not show the folder set\n"
                                                     << app.logText().toStdString();
    // A quit with the chooser open ends cleanly and keeps the folder.
    EXPECT_EQ(quitWithSigterm(), 0) << app.logText().toStdString();
    QFile prefs(home + QStringLiteral("/.config/Brintovale/com.brintovale.app.json"));
    ASSERT_TRUE(prefs.open(QIODevice::ReadOnly));
    EXPECT_EQ(QJsonDocument::fromJson(prefs.readAll())
                  .object()
                  .value(QStringLiteral("com.brintovale.agent.workingDirectory"))
                  .toObject()
                  .value(QStringLiteral("value"))
                  .toString(),
              projects);
}

// The getting-started page's export of the diagnostic log: the save window opens
// in the home folder (listing what it holds); a quit with it open ends the
// application cleanly and writes nothing.
TEST_F(KdeEndToEnd, TheDiagnosticExportOpensASaveWindowAndAQuitWithItOpenEndsCleanly)
{
    ASSERT_NO_FATAL_FAILURE(start(R"({"com.brintovale.onboardingCompleted": {"type": "bool", "value": true},
                        "com.brintovale.appLanguage": {"type": "string", "value": "en"}})"));
    ASSERT_TRUE(QDir().mkpath(home + QStringLiteral("/reports-archive")));
    ASSERT_TRUE(app.waitForLog(QStringLiteral("Startup: first frame drawn"), kStateMs)) << app.logText().toStdString();

    ASSERT_TRUE(press(QStringLiteral("Getting Started")));
    ASSERT_TRUE(pressInPage(QStringLiteral("Getting Started"), QStringLiteral("Export diagnostic log")));
    EXPECT_TRUE(shows(QStringLiteral("reports-archive"))) << "no save window in the home folder\n"
                                                         << app.logText().toStdString();
    EXPECT_EQ(quitWithSigterm(), 0) << app.logText().toStdString();
    EXPECT_FALSE(QFileInfo::exists(home + QStringLiteral("/Brintovale-Diagnostic.txt")));
}

// The transcript folder (File Transcription → Settings → File saving): "Change…" opens
// the chooser at the folder now set; a quit with it open ends cleanly and keeps it.
TEST_F(KdeEndToEnd, TheTranscriptFolderChooserOpensAtTheFolderSetAndAQuitWithItOpenEndsCleanly)
{
    const QString transcripts = makeTempDir(QStringLiteral("transcripts"));
    ASSERT_TRUE(QDir().mkpath(transcripts + QStringLiteral("/board-minutes")));
    ASSERT_NO_FATAL_FAILURE(start(QJsonDocument(QJsonObject{
        {"com.brintovale.onboardingCompleted", QJsonObject{{"type", "bool"}, {"value", true}}},
        {"com.brintovale.appLanguage", QJsonObject{{"type", "string"}, {"value", "en"}}},
        {"com.brintovale.outputDirectory",
         QJsonObject{{"type", "string"}, {"value", QUrl::fromLocalFile(transcripts).toString()}}}}).toJson()));
    ASSERT_TRUE(app.waitForLog(QStringLiteral("Startup: first frame drawn"), kStateMs)) << app.logText().toStdString();

    ASSERT_TRUE(press(QStringLiteral("File Transcription")));
    ASSERT_TRUE(pressInPage(QStringLiteral("File Transcription"), QStringLiteral("File Transcription Settings")));
    ASSERT_TRUE(press(QStringLiteral("File saving")));
    ASSERT_TRUE(press(QStringLiteral("Change…")));
    EXPECT_TRUE(shows(QStringLiteral("board-minutes"))) << "the chooser did not show the folder set\n"
                                                       << app.logText().toStdString();
    EXPECT_EQ(quitWithSigterm(), 0) << app.logText().toStdString();
    QFile prefs(home + QStringLiteral("/.config/Brintovale/com.brintovale.app.json"));
    ASSERT_TRUE(prefs.open(QIODevice::ReadOnly));
    EXPECT_EQ(QUrl(QJsonDocument::fromJson(prefs.readAll())
                       .object()
                       .value(QStringLiteral("com.brintovale.outputDirectory"))
                       .toObject()
                       .value(QStringLiteral("value"))
                       .toString())
                  .toLocalFile(),
              transcripts);
}
