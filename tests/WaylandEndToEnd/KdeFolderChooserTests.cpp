// The real application on a headless KWin (the session: KdeSession.h): a folder
// chooser of the settings, which a desktop without a native one for the
// application's toolkit draws from the toolkit's own parts.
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
