#include "Platform/AudioFile/AudioFileError.h"
#include "Platform/AudioFile/AudioFileReader.h"
#include "Platform/Media/MediaModule.h"
#include "Platform/Media/MediaProbe.h"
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

QString sample() { return sourceDir() + QStringLiteral("/Services/ModelHealth/Resources/test_sample.m4a"); }
QString aiffSample() { return sourceDir() + QStringLiteral("/Services/ModelHealth/Resources/short_vv.aiff"); }

} // namespace

// An installed program takes the module beside it and never the build tree's; only a
// program of the build tree also looks in the build tree.
TEST(MediaModule, isLookedForBesideTheInstalledProgramAndInTheBuildTreeOnlyFromIt)
{
    const QString installedDir = QStringLiteral("/opt/brintovale/" BRINTOVALE_INSTALL_BINDIR);
    const QStringList installed = MediaModule::candidates(installedDir + QStringLiteral("/Brintovale"));
    ASSERT_EQ(installed.size(), 1);
    EXPECT_TRUE(installed[0].startsWith(QStringLiteral("/opt/brintovale/lib"))) << installed[0].toStdString();
    EXPECT_TRUE(installed[0].endsWith(QStringLiteral("/brintovale/libbrintovale-media.so"))) << installed[0].toStdString();

    const QStringList fromBuild = MediaModule::candidates(buildPath(BRINTOVALE_APP_PROGRAM));
    ASSERT_EQ(fromBuild.size(), 2);
    EXPECT_TRUE(QFileInfo::exists(fromBuild[1])) << fromBuild[1].toStdString();

    // A folder whose name merely begins like the build tree's is not inside it.
    const QString lookalike = QDir(binaryDir()).absolutePath() + QStringLiteral("-copy/App/Brintovale");
    EXPECT_EQ(MediaModule::candidates(lookalike).size(), 1);
}

TEST(MediaModule, aMissingOrForeignFileIsRefusedWithItsReason)
{
    const QString dir = makeTempDir(QStringLiteral("media-module"));
    QString why;
    EXPECT_EQ(MediaModule::loadFile(dir + QStringLiteral("/libbrintovale-media.so"), &why), nullptr);
    EXPECT_TRUE(why.contains(QStringLiteral("libbrintovale-media.so"))) << why.toStdString();

    const QString text = dir + QStringLiteral("/not-a-module.so");
    QFile f(text);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("not a shared object\n");
    f.close();
    why.clear();
    EXPECT_EQ(MediaModule::loadFile(text, &why), nullptr);
    EXPECT_FALSE(why.isEmpty());

    // A real shared library without the module's entry point.
    const QStringList libc = mappedLibraries(QStringLiteral("libc.so"));
    ASSERT_FALSE(libc.isEmpty());
    why.clear();
    EXPECT_EQ(MediaModule::loadFile(libc[0], &why), nullptr);
    EXPECT_TRUE(why.contains(QStringLiteral("not this version's media decoder module"))) << why.toStdString();
}

// The application's start loads none of FFmpeg's libraries: only the module links them.
TEST(MediaModule, theApplicationLinksNoFFmpegLibrary)
{
    const ProgramRun ldd = runForOutput(QStringLiteral("ldd"), {buildPath(BRINTOVALE_APP_PROGRAM)});
    ASSERT_EQ(ldd.exitCode, 0) << ldd.output.toStdString();
    EXPECT_TRUE(ldd.output.contains(QStringLiteral("libQt6Core"))) << ldd.output.toStdString();
    for (const char *library : {"libavformat", "libavcodec", "libavutil", "libswresample"})
        EXPECT_FALSE(ldd.output.contains(QLatin1String(library))) << library;
}

// The module as `cmake --install` lays it out is where the installed program looks,
// and it decodes there.
TEST(MediaModule, theInstalledModuleIsFoundBesideTheInstalledProgramAndDecodes)
{
    const QString prefix = makeTempDir(QStringLiteral("media-prefix"));
    const ProgramRun install = runForOutput(QStringLiteral(BRINTOVALE_CMAKE_PROGRAM),
                            {QStringLiteral("--install"), binaryDir(), QStringLiteral("--prefix"), prefix,
                             QStringLiteral("--component"), QStringLiteral("media")});
    ASSERT_EQ(install.exitCode, 0) << install.output.toStdString();
    const QStringList places =
        MediaModule::candidates(prefix + QStringLiteral("/" BRINTOVALE_INSTALL_BINDIR "/Brintovale"));
    ASSERT_EQ(places.size(), 1);
    ASSERT_TRUE(QFileInfo::exists(places[0])) << places[0].toStdString() << "\n" << install.output.toStdString();
    QString why;
    const MediaModuleApi *api = MediaModule::loadFile(places[0], &why);
    ASSERT_NE(api, nullptr) << why.toStdString();
    bool has = false;
    MediaModuleFailure failure;
    EXPECT_TRUE(api->hasAudioTrack(sample(), 10000, has, failure)) << failure.reason.toStdString();
    EXPECT_TRUE(has);
    EXPECT_FALSE(mappedLibraries(QStringLiteral("libavformat")).isEmpty());
}

// Through the loader: the probe, the duration and the whole decode of a compressed
// file; the module's failures come back as the callers' own errors.
TEST(MediaModule, theProbeAndTheReaderDecodeThroughTheModuleAndKeepTheirErrors)
{
    EXPECT_TRUE(MediaProbe::hasAudioTrack(sample()));
    EXPECT_GT(MediaProbe::duration(sample()), 0.5);
    const std::vector<float> mono = AudioFileReader::readMono(sample());
    const double seconds = double(mono.size()) / AudioFileReader::kRecognitionSampleRate;
    EXPECT_NEAR(seconds, AudioFileReader::durationSeconds(sample()), 0.1);

    const QString dir = makeTempDir(QStringLiteral("media-errors"));
    const QString junk = dir + QStringLiteral("/junk.mp3");
    QFile f(junk);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(4096, 'x'));
    f.close();
    try {
        MediaProbe::hasAudioTrack(junk);
        ADD_FAILURE() << "junk opened as media";
    } catch (const MediaError &e) {
        EXPECT_EQ(e.path(), junk);
        EXPECT_FALSE(e.reason().isEmpty());
    }
    try {
        AudioFileReader::readMono(junk);
        ADD_FAILURE() << "junk decoded";
    } catch (const AudioFileError &e) {
        EXPECT_EQ(e.kind(), AudioFileError::Kind::openFailed);
        EXPECT_TRUE(e.message().contains(QStringLiteral("junk.mp3"))) << e.message().toStdString();
    }
    // An export range after the end of the audio is told apart from a broken file.
    try {
        MediaProbe::exportM4A(sample(), dir + QStringLiteral("/late.m4a"), 3600, 3601);
        ADD_FAILURE() << "an empty range exported";
    } catch (const MediaError &e) {
        EXPECT_TRUE(e.isNoAudioInRange()) << e.message().toStdString();
    }
}

// Run only by the next test, in a copy of this program outside the build tree, where
// no module is: compressed files fail with the reason, the formats libsndfile reads
// still read, and no FFmpeg library was loaded.
TEST(MediaModuleMissing, DISABLED_inACopyOutsideTheBuildTree)
{
    try {
        MediaProbe::hasAudioTrack(sample());
        ADD_FAILURE() << "probed without the module";
    } catch (const MediaError &e) {
        EXPECT_TRUE(e.reason().contains(QStringLiteral("media decoder module is missing"))) << e.message().toStdString();
        EXPECT_TRUE(e.reason().contains(QStringLiteral("libbrintovale-media.so"))) << e.message().toStdString();
    }
    try {
        AudioFileReader::readMono(sample());
        ADD_FAILURE() << "decoded without the module";
    } catch (const AudioFileError &e) {
        EXPECT_EQ(e.kind(), AudioFileError::Kind::converterUnavailable);
        EXPECT_TRUE(e.message().contains(QStringLiteral("test_sample.m4a"))) << e.message().toStdString();
    }
    EXPECT_FALSE(AudioFileReader::readMono(aiffSample()).empty());
    EXPECT_TRUE(mappedLibraries(QStringLiteral("libav")).isEmpty()) << mappedLibraries(QStringLiteral("libav")).join(u' ').toStdString();
}

TEST(MediaModule, aProgramWithoutItsModuleSaysSoAndStillReadsPlainAudio)
{
    const QString bin = makeTempDir(QStringLiteral("media-copy")) + QStringLiteral("/bin");
    ASSERT_TRUE(QDir().mkpath(bin));
    const QString copy = bin + QStringLiteral("/test_platform_media");
    ASSERT_TRUE(QFile::copy(QCoreApplication::applicationFilePath(), copy));
    const ProgramRun child = runForOutput(copy, {QStringLiteral("--gtest_also_run_disabled_tests"),
                                 QStringLiteral("--gtest_filter=MediaModuleMissing.*")});
    EXPECT_EQ(child.exitCode, 0) << child.output.toStdString();
    EXPECT_TRUE(child.output.contains(QStringLiteral("[  PASSED  ] 1 test"))) << child.output.toStdString();
}
