/*
 * Checks how Settings carries preferences stored under former keys, in a former defaults domain or
 * in former folders over to their present places. The fixture clears the test root so that the
 * migrations run; its tests fill a store, domain file or folder, migrate, and read back the same
 * store or disk. The plain tests cover a run with a test root set, where nothing may move, and the
 * dock setting's own fallback.
 */
#include <gtest/gtest.h>

#include "Models/AudioPreferences.h"
#include "Models/InterfacePreferences.h"
#include "Models/OutputPreferences.h"
#include "Models/Settings.h"
#include "Models/TranscriptionPreferences.h"
#include "Platform/Core/AppPaths.h"
#include "Platform/Core/DravikTestIsolation.h"
#include "Platform/Credentials/InMemoryCredentialStore.h"
#include "Platform/LoginItem/LoginItemService.h"
#include "tests/Models/ModelsTestSupport.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

using namespace brintovale;
using test::store;

namespace {

// Runs the body with no test root, so the migrations run (the test main's HOME is
// a temporary folder).
class SettingsMigration : public ::testing::Test {
protected:
    // Keeps the current root for TearDown and clears it before any path is resolved, so the
    // deletions use the same lookup as the test body. The support folder is deleted whole, which
    // relies on HOME being temporary.
    void SetUp() override
    {
        m_root = DravikTestIsolation::rootURL();
        DravikTestIsolation::setRootURL(QString());
        QDir(AppPaths::applicationSupportURL()).removeRecursively();
        QFile::remove(UserDefaults::domainFilePath(Settings::legacyDomain));
    }
    // Deletes the domain file while the root is still cleared, so its path resolves as it did in
    // the body, and only then restores the root.
    void TearDown() override
    {
        QFile::remove(UserDefaults::domainFilePath(Settings::legacyDomain));
        DravikTestIsolation::setRootURL(m_root);
    }
    static void writeLegacyDomain(const QVariantMap &values)
    {
        JsonFileUserDefaults domain(UserDefaults::domainFilePath(Settings::legacyDomain));
        for (auto it = values.constBegin(); it != values.constEnd(); ++it)
            domain.set(it.key(), it.value());
    }
    // Constructing Settings runs the migrations. The caller keeps its own pointer to the store, so
    // it can inspect what was written after the returned object is gone.
    static std::unique_ptr<Settings> build(std::shared_ptr<UserDefaults> d)
    {
        return std::make_unique<Settings>(Settings::Dependencies{
            std::move(d), std::make_shared<InMemoryCredentialStore>(), std::make_shared<InMemoryLoginItemService>()});
    }
    QString m_root;
};

} // namespace

TEST_F(SettingsMigration, LegacyKeyTable)
{
    // The store field holds the app's own preferences, legacyDomain the separate former file; key
    // is then looked up in the store. The rows fix the precedence: the present key wins (10 over
    // 45), then the former key in the store (true over false), then the former domain.
    struct Case {
        const char *name;
        QVariantMap store;
        QVariantMap legacyDomain;
        QString key;
        QVariant expected;
    };
    const std::vector<Case> cases{
        {"former key copied", {{QStringLiteral("com.velmora.sliceDuration"), 45}}, {}, QStringLiteral("com.brintovale.sliceDuration"), 45},
        {"today's key wins",
         {{QStringLiteral("com.velmora.sliceDuration"), 45}, {QStringLiteral("com.brintovale.sliceDuration"), 10}},
         {},
         QStringLiteral("com.brintovale.sliceDuration"),
         10},
        {"legacy domain", {}, {{QStringLiteral("com.velmora.appearance"), QStringLiteral("深色")}},
         QStringLiteral("com.brintovale.appearance"), QStringLiteral("深色")},
        {"store beats domain",
         {{QStringLiteral("com.velmora.escapeToCancel"), true}},
         {{QStringLiteral("com.velmora.escapeToCancel"), false}},
         QStringLiteral("com.brintovale.escapeToCancel"),
         true},
    };
    for (const auto &c : cases) {
        // The file outlives an iteration, so without this the third row's appearance value would
        // still be there for the fourth.
        QFile::remove(UserDefaults::domainFilePath(Settings::legacyDomain));
        writeLegacyDomain(c.legacyDomain);
        auto d = store(c.store);
        Settings::migrateLegacyPreferenceKeysIfNeeded(*d);
        EXPECT_EQ(d->object(c.key).value_or(QVariant()), c.expected) << c.name;
    }
    auto d = store({{QStringLiteral("com.velmora.selectedModel"), QStringLiteral("large-v3")}});
    Settings::migrateLegacyPreferenceKeysIfNeeded(*d);
    EXPECT_EQ(d->optString(QStringLiteral("com.brintovale.selectedModel")), QStringLiteral("large-v3"));
    // Values are copied, not moved: the former key must survive.
    EXPECT_TRUE(d->contains(QStringLiteral("com.velmora.selectedModel")));
}

TEST_F(SettingsMigration, OnboardingForExistingUsers)
{
    const QByteArray binding = DeviceBinding{QStringLiteral("U"), QString(), QStringLiteral("MIC"),
                                             QDateTime::currentDateTimeUtc()}
                                   .toJson();
    // A stored false outranks the sign of an existing user: the binding is present, yet onboarding
    // is still pending.
    auto explicitFalse = store({{Settings::onboardingCompletedKey, false}, {AudioPreferences::bindingKey, binding}});
    EXPECT_FALSE(build(explicitFalse)->firstRun.isReady);

    // The binding exists only under its former key and no completion flag is stored. The user must
    // still count as onboarded, with true written back and the binding loaded from the
    // carried-over value.
    auto legacyBinding = store({{QStringLiteral("com.velmora.deviceBinding"), binding}});
    auto settings = build(legacyBinding);
    EXPECT_TRUE(settings->firstRun.isReady);
    EXPECT_EQ(legacyBinding->optBool(Settings::onboardingCompletedKey), true);
    EXPECT_TRUE(settings->audio->deviceBinding());

    // With no binding and no completion flag, saved progress decides: step 3 under schema 4
    // resumes at testDictate.
    auto none = store({{QStringLiteral("com.brintovale.onboardingStep"), 3}, {QStringLiteral("com.brintovale.onboardingSchema"), 4}});
    EXPECT_EQ(build(none)->firstRun, FirstRun::onboarding(OnboardingStep::testDictate));
}

TEST_F(SettingsMigration, FolderMigrations)
{
    const QString support = AppPaths::applicationSupportURL();
    const QString former = support + QStringLiteral("/Transcripts");
    const QString current = support + QStringLiteral("/File Transcripts");
    QDir().mkpath(former);
    QDir().mkpath(current);
    const auto touch = [](const QString &path) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("x");
    };
    touch(former + QStringLiteral("/a.txt"));
    touch(former + QStringLiteral("/clash.txt"));
    touch(current + QStringLiteral("/clash.txt"));

    auto d = store({{TranscriptionPreferences::modelDirectoryKey,
                     QString(OutputPreferences::legacyDefaultOutputDirectoryURL().toString() + QStringLiteral("Models/"))},
                    {OutputPreferences::outputDirectoryKey, OutputPreferences::folderURLString(former)}});
    build(d);
    EXPECT_TRUE(QFile::exists(current + QStringLiteral("/a.txt")));
    EXPECT_TRUE(QFile::exists(former + QStringLiteral("/clash.txt"))); // name taken: stays behind
    EXPECT_TRUE(QDir(former).exists());
    // The preference switches to the new folder even though the former one still holds clash.txt.
    EXPECT_EQ(d->optString(OutputPreferences::outputDirectoryKey), OutputPreferences::folderURLString(current));
    EXPECT_EQ(d->optString(TranscriptionPreferences::modelDirectoryKey),
              TranscriptionPreferences::defaultModelDirectoryURL().toString());

    // With the clashing file gone nothing is left in the former folder, so the next build can
    // remove it. The new store starts from the former default output folder, which must become the
    // present default.
    QFile::remove(former + QStringLiteral("/clash.txt"));
    auto legacyOut = store({{OutputPreferences::outputDirectoryKey,
                             OutputPreferences::legacyDefaultOutputDirectoryURL().toString()}});
    build(legacyOut);
    EXPECT_FALSE(QDir(former).exists()); // emptied folder removed
    EXPECT_EQ(legacyOut->optString(OutputPreferences::outputDirectoryKey),
              OutputPreferences::defaultOutputDirectoryURL().toString(QUrl::FullyEncoded));

    auto other = store({{OutputPreferences::outputDirectoryKey, QStringLiteral("file:///srv/out/")}});
    build(other);
    EXPECT_EQ(other->optString(OutputPreferences::outputDirectoryKey), QStringLiteral("file:///srv/out/"));
}

// Uses TEST instead of the fixture, so the fresh test root stays in force. The former key, the
// Transcripts folder and the former default output path would be migrated without it; here they
// must come through unchanged.
TEST(Settings, TestRootSkipsEveryMigrationButBuildsTheGroups)
{
    test::freshTestRoot();
    const QString support = AppPaths::applicationSupportURL();
    QDir().mkpath(support + QStringLiteral("/Transcripts"));
    auto d = store({{QStringLiteral("com.velmora.sliceDuration"), 45},
                    {QStringLiteral("com.velmora.deviceBinding"), QByteArray("{}")},
                    {OutputPreferences::outputDirectoryKey, OutputPreferences::legacyDefaultOutputDirectoryURL().toString()}});
    Settings s({d, std::make_shared<InMemoryCredentialStore>(), std::make_shared<InMemoryLoginItemService>()});
    EXPECT_FALSE(d->contains(QStringLiteral("com.brintovale.sliceDuration")));
    EXPECT_FALSE(d->contains(Settings::onboardingCompletedKey));
    EXPECT_TRUE(QDir(support + QStringLiteral("/Transcripts")).exists());
    EXPECT_EQ(d->optString(OutputPreferences::outputDirectoryKey), OutputPreferences::legacyDefaultOutputDirectoryURL().toString());
    EXPECT_FALSE(s.firstRun.isReady);
    ASSERT_TRUE(s.audio && s.shortcuts && s.transcription && s.provider && s.realtime && s.agent && s.output
                && s.interface && s.postProcessing && s.delivery);
}

// Calls the loader directly, without the key migration, so the fallback to the former key is its
// own work. It also saves its result: false is carried to the present key, and an empty store gets
// the default true.
TEST(Settings, InterfaceDockLoadsLegacyBoolean)
{
    auto d = store({{QStringLiteral("com.velmora.showInDock"), false}});
    EXPECT_FALSE(InterfacePreferences::loadShowInDock(*d));
    EXPECT_EQ(d->optBool(InterfacePreferences::showInDockKey), false);
    auto fresh = store();
    EXPECT_TRUE(InterfacePreferences::loadShowInDock(*fresh));
    EXPECT_EQ(fresh->optBool(InterfacePreferences::showInDockKey), true);
}
