#include "Views/Floating/FloatingSurface.h"
#include "Views/HUD/RecordingHUDViewState.h"
#include "Views/HUD/RecordingHUDWindow.h"
#include "Views/HUD/RecordingHUDWindowRules.h"
#include "Views/HUD/RecordingNotchHUDHost.h"
#include "tests/Support/ScreenshotCompare.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QQuickView>
#include <gtest/gtest.h>

using namespace brintovale;

namespace {

// Every QML warning while the HUD loads and draws is a failure.
QStringList g_warnings;
void collectWarnings(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type != QtDebugMsg && type != QtInfoMsg)
        g_warnings << message;
}

QString referenceDir() { return test::sourceDir() + QStringLiteral("/tests/Views/HUD/references"); }

// Pixels that differ by more than 48 in some channel; anti-aliasing and font hinting
// differences stay well under the allowed share.
double differingShare(const QImage &a, const QImage &b)
{
    if (a.size() != b.size())
        return 1;
    qint64 differing = 0;
    for (int y = 0; y < a.height(); ++y) {
        const QRgb *pa = reinterpret_cast<const QRgb *>(a.constScanLine(y));
        const QRgb *pb = reinterpret_cast<const QRgb *>(b.constScanLine(y));
        for (int x = 0; x < a.width(); ++x) {
            const int d = std::max({std::abs(qRed(pa[x]) - qRed(pb[x])), std::abs(qGreen(pa[x]) - qGreen(pb[x])),
                                    std::abs(qBlue(pa[x]) - qBlue(pb[x])), std::abs(qAlpha(pa[x]) - qAlpha(pb[x]))});
            if (d > 48)
                ++differing;
        }
    }
    return double(differing) / (a.width() * a.height());
}

struct Shot {
    const char *name;
    HUDPosition position;
    DictationMode mode;
    HUDState state;
    bool withRetry;
    const char *retryLabel = nullptr; // the control's label key while it does something else
};

void PrintTo(const Shot &shot, std::ostream *os) { *os << shot.name; }

class HUDScreenshot : public ::testing::TestWithParam<Shot> {};

} // namespace

TEST_P(HUDScreenshot, matchesItsReference)
{
    const Shot shot = GetParam();
    RecordingHUDEnvironment env;
    HUDPosition position = shot.position;
    env.hudPosition = [&] { return position; };
    env.appLanguage = [] { return QStringLiteral("zh"); };
    env.currentMode = [&] { return shot.mode; };
    env.translationTargetLanguage = [] { return QStringLiteral("en"); };
    env.audioLevel = [] { return 0.35f; };
    env.screens = [] { return std::vector<HUDScreen>{{QStringLiteral("A"), QRectF(0, 0, 1280, 800), 0}}; };
    env.pointer = [] { return QPointF(5, 5); };
    env.reduceMotion = true; // the still frames of every glyph and loader
    env.pointerPollMs = 0;
    g_warnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler(collectWarnings);
    RecordingHUDWindow window(env);
    if (shot.withRetry)
        window.onRetry = [] {};
    if (shot.retryLabel)
        window.retryLabel = QString::fromUtf8(shot.retryLabel);
    window.onCancel = [] {};
    // The offscreen platform draws without an alpha channel: a plain desktop grey
    // behind the panel makes the black shell and its shadow show in the file.
    window.surface()->panel()->setColor(QColor(0x8a, 0x90, 0x9a));
    window.show(shot.state);
    // Let the resize, crossfade and level bars settle; a state that hides by itself is
    // taken before it starts to go (after that its captions are already cleared).
    const int settleMs = RecordingHUDWindowRules::autoHideDelayMs(shot.state) ? 1200 : 1600;
    test::waitUntil([] { return false; }, settleMs);
    qInstallMessageHandler(previous);
    EXPECT_TRUE(g_warnings.isEmpty()) << g_warnings.join(QLatin1Char('\n')).toStdString();
    const QImage grabbed = window.surface()->panel()->grabWindow().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    ASSERT_FALSE(grabbed.isNull());
    // Over a plain desktop grey, so the black shell and its shadow show in the file; the
    // window covers only what it draws, at its place on the whole panel.
    const QRect panel = window.panelFrame();
    QImage image(panel.size(), QImage::Format_ARGB32);
    image.fill(QColor(0x8a, 0x90, 0x9a));
    {
        QPainter painter(&image);
        painter.drawImage(window.windowFrame().topLeft(), grabbed);
    }

    const QString path = referenceDir() + QLatin1Char('/') + QString::fromUtf8(shot.name) + QStringLiteral(".png");
    if (qEnvironmentVariableIsSet("BRINTOVALE_UPDATE_REFERENCES") || (!QFile::exists(path) && !test::inCI())) {
        QDir().mkpath(referenceDir());
        ASSERT_TRUE(image.save(path));
        std::printf("wrote reference %s\n", qPrintable(path));
        return;
    }
    const QImage reference = QImage(path).convertToFormat(QImage::Format_ARGB32);
    ASSERT_FALSE(reference.isNull()) << "missing reference " << path.toStdString();
    const double share = differingShare(image, reference);
    const QString actual = test::screenshotOutputDir() + QStringLiteral("/actual/") + QString::fromUtf8(shot.name)
        + QStringLiteral(".png");
    if (share > 0.01 && QDir().mkpath(QFileInfo(actual).path()))
        image.save(actual);
    EXPECT_LT(share, 0.01) << shot.name << ": " << share * 100 << "% of the pixels differ; actual image in "
                           << actual.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    States, HUDScreenshot,
    ::testing::Values(Shot{"capsule-recording", HUDPosition::bottom, DictationMode::translate, HUDState::recording(), false},
                      Shot{"island-transcribing", HUDPosition::left, DictationMode::dictate, HUDState::transcribing(), false},
                      Shot{"island-recording", HUDPosition::right, DictationMode::translate, HUDState::recording(), false},
                      Shot{"capsule-error", HUDPosition::bottom, DictationMode::dictate,
                           HUDState::error(QStringLiteral("转录失败：模型未加载，请在设置中下载语音模型后重试")), true},
                      // The side form's control draws the download, not the retry arrow.
                      Shot{"island-error-download", HUDPosition::right, DictationMode::dictate,
                           HUDState::error(QStringLiteral("语音识别模型未下载 — 录音已保存")), true, "下载模型"},
                      Shot{"capsule-result", HUDPosition::bottom, DictationMode::dictate,
                           HUDState::success(QStringLiteral("已粘贴"), 12), false},
                      // Only on the clipboard, and delivered after a failed step: each its own look.
                      Shot{"capsule-result-copied", HUDPosition::bottom, DictationMode::dictate,
                           HUDState::success(QStringLiteral("已复制到剪贴板"), 12, HUDState::Tone::copied), false},
                      Shot{"capsule-result-fell-back", HUDPosition::bottom, DictationMode::translate,
                           HUDState::success(QStringLiteral("翻译失败（请求被限流），已粘贴原文"), 12, HUDState::Tone::fellBack),
                           false},
                      Shot{"capsule-waiting", HUDPosition::bottom, DictationMode::dictate,
                           HUDState::transcribing(QStringLiteral("服务商未回应，仍在等待…")), false},
                      Shot{"capsule-streaming", HUDPosition::bottom, DictationMode::dictate,
                           HUDState::streaming(QStringLiteral("今天下午三点开会\n讨论新版本的发布计划")), false}),
    [](const ::testing::TestParamInfo<Shot> &info) {
        QString n = QString::fromUtf8(info.param.name);
        n.replace(QLatin1Char('-'), QLatin1Char('_'));
        return n.toStdString();
    });

// The top form: wings beside the virtual notch, in the HUD's own notch panel.
TEST(HUDNotchScreenshot, recordingWingsBesideTheNotch)
{
    const auto screens = [] { return std::vector<HUDScreen>{{QStringLiteral("A"), QRectF(0, 0, 1280, 800), 0}}; };
    RecordingNotchHUDHost host(screens, [] { return QPointF(5, 5); });
    RecordingHUDEnvironment env;
    env.hudPosition = [] { return HUDPosition::top; };
    env.currentMode = [] { return DictationMode::translate; };
    env.audioLevel = [] { return 0.35f; };
    env.screens = screens;
    env.pointer = [] { return QPointF(5, 5); };
    env.island = &host;
    env.reduceMotion = true;
    env.pointerPollMs = 0;
    g_warnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler(collectWarnings);
    RecordingHUDWindow window(env);
    window.setOwnerCancelAction([] {});
    window.show(HUDState::recording());
    ASSERT_TRUE(host.surface() && host.surface()->panel());
    host.surface()->panel()->setColor(QColor(0x8a, 0x90, 0x9a));
    EXPECT_FALSE(window.surface()->isVisible()); // the HUD's own panel stays out
    EXPECT_TRUE(host.isRecordingHUDVisible());
    test::waitUntil([] { return false; }, 1600);
    qInstallMessageHandler(previous);
    EXPECT_TRUE(g_warnings.isEmpty()) << g_warnings.join(QLatin1Char('\n')).toStdString();
    const QImage image = host.surface()->panel()->grabWindow().convertToFormat(QImage::Format_ARGB32);
    const QString path = referenceDir() + QStringLiteral("/notch-recording.png");
    if (qEnvironmentVariableIsSet("BRINTOVALE_UPDATE_REFERENCES") || (!QFile::exists(path) && !test::inCI())) {
        ASSERT_TRUE(image.save(path));
    } else {
        EXPECT_LT(differingShare(image, QImage(path).convertToFormat(QImage::Format_ARGB32)), 0.01);
    }

    // Hiding plays the closing animation, then the host hides its panel.
    window.hide(true);
    EXPECT_FALSE(host.isRecordingHUDVisible());
    EXPECT_TRUE(test::waitUntil([&] { return !host.surface()->isVisible(); }, 2000));
}
