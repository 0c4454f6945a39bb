/*
 * Checks that the optional HTTP and Bluetooth parts of the program live in loadable modules and
 * that the program copes without them. One test inspects the application's linked libraries,
 * another installs each module into a temporary prefix and loads it from there. The last test
 * copies this test program to a folder without modules and starts the copy, which runs the
 * disabled test, so that test sees a process where no module can be found. The table of modules
 * drives both the loading checks and the final check that nothing was mapped.
 */
#include "Platform/Bluetooth/BluetoothModuleApi.h"
#include "Platform/Core/LoadableModule.h"
#include "Platform/Http/HttpModuleApi.h"
#include "Platform/Http/HttpTransport.h"
#include "tests/Support/TestSupport.h"
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <gtest/gtest.h>

using namespace brintovale;
using namespace brintovale::test;

namespace {

// One row of the table below: what to install, which file to look for, and what the loader needs
// to open it and check its version.
struct Module {
    const char *component;
    const char *file;
    const char *entry;
    LoadableModule::EntryCall call;
    int version;
    const char *library; // what only the module links
};

// A new feature module needs a row here to be covered by the install test and by the check that
// its library stays unmapped.
const Module kModules[] = {
    {"http", "libbrintovale-http.so", BRINTOVALE_HTTP_MODULE_ENTRY, &LoadableModule::callEntry<HttpModuleApi>,
     HttpModuleApi::kVersion, "libcurl"},
    {"bluetooth", "libbrintovale-bluetooth.so", BRINTOVALE_BLUETOOTH_MODULE_ENTRY,
     &LoadableModule::callEntry<BluetoothModuleApi>, BluetoothModuleApi::kVersion,
     "libQt6Bluetooth"},
};

// Stands in for a translation table. The prefix appears only in text that went through the
// renderer, so a message built from the plain Chinese text alone fails the check that looks for
// it.
QString englishLookup(const QString &key, const QStringList &arguments)
{
    return QStringLiteral("looked up: ") + PlatformText(key, arguments).chinese();
}

} // namespace

// A start maps none of the libraries a single feature needs: only the modules link them.
TEST(FeatureModules, theApplicationLinksNoneOfTheFeatureLibraries)
{
    const ProgramRun ldd = runForOutput(QStringLiteral("ldd"), {buildPath(BRINTOVALE_APP_PROGRAM)});
    ASSERT_EQ(ldd.exitCode, 0) << ldd.output.toStdString();
    // Guards the checks below: if ldd printed nothing useful, each absent library would pass
    // unnoticed. Finding Qt Core proves the list was really read.
    EXPECT_TRUE(ldd.output.contains(QStringLiteral("libQt6Core"))) << ldd.output.toStdString();
    for (const char *library : {"libcurl", "libssl", "libcrypto", "libgnutls", "libQt6Multimedia", "libQt6Bluetooth",
                                "libavformat"})
        EXPECT_FALSE(ldd.output.contains(QLatin1String(library))) << library;
}

// Each module as `cmake --install` lays it out is where the installed program looks,
// and loads there; a library that is not the module is refused with the reason.
TEST(FeatureModules, eachIsInstalledBesideTheProgramAndLoadsThere)
{
    // Both modules go into the same prefix, one component at a time, as a user adding features to
    // one installation would have them.
    const QString prefix = makeTempDir(QStringLiteral("modules-prefix"));
    for (const Module &m : kModules) {
        const ProgramRun install = runForOutput(QStringLiteral(BRINTOVALE_CMAKE_PROGRAM),
                                          {QStringLiteral("--install"), binaryDir(), QStringLiteral("--prefix"), prefix,
                                           QStringLiteral("--component"), QLatin1String(m.component)});
        ASSERT_EQ(install.exitCode, 0) << install.output.toStdString();
        const QStringList places = LoadableModule::candidates(
            prefix + QStringLiteral("/" BRINTOVALE_INSTALL_BINDIR "/Brintovale"), QLatin1String(m.file));
        // A fatal check, because places[0] is read next. It also shows that a program outside the
        // build tree gets a single place to look.
        ASSERT_EQ(places.size(), 1);
        ASSERT_TRUE(QFileInfo::exists(places[0])) << places[0].toStdString();
        QString why;
        EXPECT_NE(LoadableModule::loadFile(places[0], m.entry, m.call, m.version, QLatin1String(m.component), &why), nullptr)
            << why.toStdString();
        // The mapped library proves that the load brought in the module's own dependency, not just
        // that a pointer came back.
        EXPECT_FALSE(mappedLibraries(QLatin1String(m.library)).isEmpty()) << m.library;

        why.clear();
        // The same file is asked for one version higher, so only the version differs from the load
        // that just succeeded. The refusal must therefore come from the version check.
        EXPECT_EQ(LoadableModule::loadFile(places[0], m.entry, m.call, m.version + 1, QLatin1String(m.component), &why), nullptr);
        EXPECT_TRUE(why.contains(QStringLiteral("not this version's"))) << why.toStdString();
    }
}

// Run only by the next test, in a copy of this program outside the build tree, where
// no module is: each feature fails with a text for the user that names the module,
// and none of their libraries was loaded.
TEST(FeatureModulesMissing, DISABLED_inACopyOutsideTheBuildTree)
{
    // Set before the first failure, because the expected description below carries this renderer's
    // prefix.
    PlatformText::setRenderer(&englishLookup);
    const QString reason = LoadableModule::unavailable(QString()).chinese();

    try {
        HttpTransport http;
        // The exchange must fail for want of the module. The kind alone would not show that, since
        // a refused connection could be a transport error too, so the text is checked for the
        // module's file name.
        http.send(HttpRequest::get(QUrl(QStringLiteral("http://127.0.0.1:9/"))));
        ADD_FAILURE() << "an exchange ran without the HTTP module";
    } catch (const HttpError &e) {
        EXPECT_EQ(e.kind(), HttpErrorKind::transport);
        EXPECT_TRUE(e.localizedDescription().startsWith(QStringLiteral("looked up: ") + reason))
            << e.localizedDescription().toStdString();
        EXPECT_TRUE(e.localizedDescription().contains(QStringLiteral("libbrintovale-http.so")));
    }

    // The plain queries answer with harmless values instead of throwing: not bonded, and a radio
    // that is unsupported.
    EXPECT_FALSE(bleIsBonded(blePeerFromAddress(0xA1B2C3D4E5F6ull)));
    EXPECT_EQ(makeQtBleScanner()->radioState(), BleRadioState::unsupported);
    std::unique_ptr<BleCentral> central = makeQtBleCentral(blePeerFromAddress(0xA1B2C3D4E5F6ull), {}, {}, {});
    std::optional<BleRadioState> radio;
    std::optional<BleError> refused;
    BleCentral::Events events;
    events.radioStateChanged = [&](BleRadioState s) { radio = s; };
    // A failure that carries no error still fills the optional, so the wait below ends at once and
    // the text check reports the problem instead of a timeout.
    events.connectFailed = [&](const std::optional<BleError> &e) { refused = e.value_or(BleError{}); };
    central->start(events);
    central->connectPeripheral();
    // A caller may still be setting up its own state when connectPeripheral returns, so the
    // callback must arrive later, from the event loop.
    EXPECT_FALSE(refused) << "the failure comes after the call returned";
    ASSERT_TRUE(waitUntil([&] { return refused.has_value(); }, 5000));
    EXPECT_EQ(radio, BleRadioState::unsupported);
    EXPECT_TRUE(refused->text.contains(QStringLiteral("libbrintovale-bluetooth.so"))) << refused->text.toStdString();

    for (const Module &m : kModules)
        EXPECT_TRUE(mappedLibraries(QLatin1String(m.library)).isEmpty()) << m.library;
}

// Runs the disabled test above in a separate process, since modules loaded by other tests in this
// one could leave their libraries mapped.
TEST(FeatureModules, aProgramWithoutItsModulesSaysSoForEachFeature)
{
    const QString bin = makeTempDir(QStringLiteral("modules-copy")) + QStringLiteral("/bin");
    ASSERT_TRUE(QDir().mkpath(bin));
    const QString copy = bin + QStringLiteral("/test_feature_modules");
    ASSERT_TRUE(QFile::copy(QCoreApplication::applicationFilePath(), copy));
    const ProgramRun child = runForOutput(copy, {QStringLiteral("--gtest_also_run_disabled_tests"),
                                           QStringLiteral("--gtest_filter=FeatureModulesMissing.*")});
    EXPECT_EQ(child.exitCode, 0) << child.output.toStdString();
    // GoogleTest by default also exits with 0 when the filter matches nothing, so the count proves
    // that the one test really ran.
    EXPECT_TRUE(child.output.contains(QStringLiteral("[  PASSED  ] 1 test"))) << child.output.toStdString();
}
