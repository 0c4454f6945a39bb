#include <gtest/gtest.h>

#include "tests/Support/TestSupport.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QGuiApplication>

using namespace brintovale::test;

// The screenshot references were drawn with these faces: inside the test services the
// generic names resolve to them whatever other fonts the machine has (a desktop's
// install brings faces that would take "sans-serif" over).
TEST(DrawingEnvironment, GenericFontNamesResolveToTheReferencesFaces)
{
    if (qEnvironmentVariableIsEmpty("BRINTOVALE_TEST_DRAWING_PINS")) {
        if (inCI())
            FAIL() << "not run inside scripts/with-test-services: the fonts are the machine's";
        GTEST_SKIP() << "runs inside scripts/with-test-services, which pins the fonts";
    }
    const struct {
        const char *pattern;
        const char *file;
    } cases[] = {
        {"serif", "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf"},
        {"sans-serif", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"},
        {"monospace", "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"},
        // The Chinese interface's texts.
        {"sans-serif:lang=zh-cn", "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc"},
    };
    const QString config = qEnvironmentVariable("FONTCONFIG_FILE");
    for (const auto &c : cases) {
        const ProgramRun run = runForOutput(QStringLiteral("fc-match"),
                                            {QStringLiteral("-f"), QStringLiteral("%{file}"), QLatin1String(c.pattern)});
        ASSERT_EQ(run.exitCode, 0) << "fc-match did not run (the package fontconfig): " << run.output.toStdString();
        EXPECT_EQ(run.output.trimmed().toStdString(), c.file)
            << "fontconfig draws \"" << c.pattern << "\" with another face than the screenshot references; "
            << "FONTCONFIG_FILE=" << config.toStdString()
            << " (scripts/test-drawing-pins writes it from scripts/test-font-packages: is one missing?)";
    }
    // What Qt draws the windows' texts with, through the same configuration.
    EXPECT_EQ(QFontInfo(QGuiApplication::font()).family().toStdString(), "DejaVu Sans");
    EXPECT_EQ(QFontInfo(QFontDatabase::systemFont(QFontDatabase::FixedFont)).family().toStdString(),
              "DejaVu Sans Mono");
}
