/*
 * Checks the HUD's logic without opening a window: its state values and model signals, the texts,
 * glyphs and sizes derived from them, the parsing of disconnect messages, and the rules that place
 * the panel and decide when it takes clicks. Presentation tests usually build a model in a given
 * state, turn it into a plain input through one helper, override single fields and compare what
 * the presentation functions return. The helper swaps in a fake text measure, so expected sizes
 * can be worked out by hand. Window rules are called directly with rectangles, screens and states.
 * Most tests walk a table of cases, and the cases share no state.
 */
#include "Views/HUD/DeviceDisconnectNotice.h"
#include "Views/HUD/RecordingHUDModel.h"
#include "Views/HUD/RecordingHUDPresentation.h"
#include "Views/HUD/RecordingHUDResources.h"
#include "Views/HUD/RecordingHUDWindowRules.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

using namespace brintovale;
namespace P = RecordingHUDPresentation;
namespace Rules = RecordingHUDWindowRules;

namespace {
// Widths that make the size rules easy to check: 5 points per character at 11 pt,
// 4 at 10 pt, plus a quarter point so the rounding shows.
double fakeMeasure(const QString &text, double size, HUDTextWeight) { return text.size() * (size == 11 ? 5 : 4); }

// Goes through a real model so the input is assembled as makeInput does it, with only the text
// measure replaced; the other sources keep their defaults. The model dies on return, so a test
// that wants another mode, retry or language sets it on the returned input.
P::Input inputFor(HUDState state, HUDPosition position = HUDPosition::bottom)
{
    RecordingHUDResources::registerTypes();
    RecordingHUDModel model(position);
    model.setState(state);
    P::InputSources sources;
    sources.measure = fakeMeasure;
    return P::makeInput(model, false, std::nullopt, sources);
}
} // namespace

// A value setter signals when the value differs from the stored one: the same streaming text set
// twice gives one signal, a longer text a second. The elapsed seconds follow the same rule, so
// setting 3 twice gives one signal.
TEST(RecordingHUDModel, startsWithItsDefaultsAndNotifiesOnlyOnChange)
{
    RecordingHUDModel model(HUDPosition::left);
    EXPECT_EQ(model.state(), HUDState::recording());
    EXPECT_EQ(model.mode(), DictationMode::dictate);
    EXPECT_FALSE(model.onRetry() || model.onCancel() || model.ownerCancel());
    EXPECT_TRUE(model.isBackdropDark());
    EXPECT_FALSE(model.isWindowVisible());
    EXPECT_FALSE(model.countdownSeconds());
    EXPECT_EQ(model.recordingElapsedSeconds(), 0);
    EXPECT_EQ(model.recordingDurationLimitSeconds(), 600);
    EXPECT_EQ(model.position(), HUDPosition::left);

    QSignalSpy state(&model, &RecordingHUDModel::stateChanged);
    model.setState(HUDState::streaming(QStringLiteral("ab")));
    model.setState(HUDState::streaming(QStringLiteral("ab")));
    EXPECT_EQ(state.count(), 1);
    model.setState(HUDState::streaming(QStringLiteral("abc")));
    EXPECT_EQ(state.count(), 2);
    // The identity names the case and leaves out the text, so streaming text can grow from "ab" to
    // "abc" while the identity stays the same.
    EXPECT_EQ(model.state().contentIdentity(), QStringLiteral("streaming"));

    // Action setters differ from value setters: callables can't be compared for equality, so
    // setting the same lambda twice signals twice. Code listening to this signal must cope with a
    // repeat that changes nothing.
    QSignalSpy cancel(&model, &RecordingHUDModel::onCancelChanged);
    auto action = [] {};
    model.setOnCancel(action);
    model.setOnCancel(action);
    EXPECT_EQ(cancel.count(), 2);

    QSignalSpy elapsed(&model, &RecordingHUDModel::recordingElapsedSecondsChanged);
    model.setRecordingElapsedSeconds(3);
    model.setRecordingElapsedSeconds(3);
    EXPECT_EQ(elapsed.count(), 1);
}

// Equality looks at the case and at its whole payload: the same caption with 5 and with 6
// characters differs, and so do streaming and its fallback with equal text. Identity is coarser
// and separates only the cases.
TEST(HUDState, equalityAndIdentityFollowCaseAndPayload)
{
    EXPECT_NE(HUDState::success(QStringLiteral("已粘贴"), 5), HUDState::success(QStringLiteral("已粘贴"), 6));
    EXPECT_NE(HUDState::streaming(QStringLiteral("a")), HUDState::streamingFallback(QStringLiteral("a")));
    EXPECT_NE(HUDState::streaming(QStringLiteral("a")).contentIdentity(),
              HUDState::streamingFallback(QStringLiteral("a")).contentIdentity());
    EXPECT_EQ(HUDState::error(QStringLiteral("x")).contentIdentity(), QStringLiteral("error"));
    EXPECT_EQ(HUDState::success(QStringLiteral("已粘贴"), 12).description(), QStringLiteral("success(\"已粘贴\", 12)"));
}

// A count of 0 drops the suffix and its separator altogether, while 3 gives " · 3字". The Chinese
// caption doubles as the translation key, which is why the English result reads "Pasted" though
// the Chinese word went in.
TEST(RecordingHUDPresentation, captionsAndCountdownTexts)
{
    RecordingHUDResources::registerTypes();
    EXPECT_EQ(P::successCaption(QStringLiteral("已粘贴"), 0, QStringLiteral("zh")), QStringLiteral("已粘贴"));
    EXPECT_EQ(P::successCaption(QStringLiteral("已粘贴"), 3, QStringLiteral("zh")), QStringLiteral("已粘贴 · 3字"));
    EXPECT_EQ(P::successCaption(QStringLiteral("已粘贴"), 12, QStringLiteral("en")), QStringLiteral("Pasted · 12 chars"));
    EXPECT_EQ(P::countdownCaption(8, QStringLiteral("zh")), QStringLiteral("剩余 8 秒"));
    // A key missing from the English table stays Chinese.
    EXPECT_EQ(P::render(QStringLiteral("没有这个键"), {}, QStringLiteral("en")), QStringLiteral("没有这个键"));

    // A regional tag such as "zh-Hans" gets the Chinese text, but the comparison is
    // case-sensitive: "ZH" falls to English, and so does a missing language.
    struct Case { std::optional<QString> language; int seconds; const char *expected; };
    for (const Case &c : {Case{QStringLiteral("zh-Hans"), 9, "最后9秒"}, Case{QStringLiteral("ZH"), 9, "Last 9s"},
                          Case{QStringLiteral("en"), 1, "Last 1s"}, Case{std::nullopt, 5, "Last 5s"}})
        EXPECT_EQ(P::countdownText(c.seconds, c.language), QString::fromUtf8(c.expected));
}

// The locale is fixed to English so that "fr" reads "French" on every machine. Japanese appears
// under its own name instead, and "EN" comes back unchanged because the codes are matched with
// their case.
TEST(RecordingHUDPresentation, namesGlyphsAndTooltips)
{
    const QLocale locale(QLocale::English);
    EXPECT_EQ(P::languageDisplayName(QStringLiteral("ja"), locale), QStringLiteral("日本語"));
    EXPECT_EQ(P::languageDisplayName(QStringLiteral("EN"), locale), QStringLiteral("EN"));
    EXPECT_EQ(P::languageDisplayName(QStringLiteral("fr"), locale), QStringLiteral("French"));
    EXPECT_EQ(P::agentDisplayName(QStringLiteral("auto")), QStringLiteral("Agent"));
    EXPECT_EQ(P::agentDisplayName(QStringLiteral("openclaw-remote")), QStringLiteral("OpenClaw"));
    EXPECT_EQ(RecordingHUDSideModeIndicator::agent(QStringLiteral("auto")),
              RecordingHUDSideModeIndicator::system(QStringLiteral("sparkles")));
    EXPECT_EQ(RecordingHUDSideModeIndicator::agent(QStringLiteral("openclaw-remote")),
              RecordingHUDSideModeIndicator::agent(QStringLiteral("openclaw")));

    // No target language is set on the input at first, so the label "English" comes from its
    // default. From there each assignment overrides the one before: a target of "zh" changes the
    // label, and a temporary "ja" wins over that target. The glyph stays the languages one
    // whatever the language.
    P::Input in = inputFor(HUDState::recording());
    in.mode = DictationMode::translate;
    EXPECT_EQ(P::modeTooltipLabel(in), QStringLiteral("English"));
    in.targetLanguage = QStringLiteral("zh");
    EXPECT_EQ(P::modeTooltipLabel(in), QStringLiteral("中文"));
    in.temporaryLanguage = QStringLiteral("ja");
    EXPECT_EQ(P::modeTooltipLabel(in), QStringLiteral("日本語"));
    EXPECT_EQ(P::sideRecordingModeIndicator(in), RecordingHUDSideModeIndicator::languages());

    in.mode = DictationMode::askAnything;
    struct Case { bool agentMode; const char *provider; RecordingHUDSideModeIndicator glyph; };
    // The provider name is trimmed and its case ignored, so "  OpenAI " still finds its glyph, and
    // an unknown name falls back to a fixed asset. With agent mode on, the expected glyph is the
    // one that the agent "auto" maps to.
    for (const Case &c : {Case{false, "  OpenAI ", RecordingHUDSideModeIndicator::system(QStringLiteral("sparkles"))},
                          Case{false, "unheard-of", RecordingHUDSideModeIndicator::asset(QStringLiteral("claude-code-icon"))},
                          Case{true, "openai", RecordingHUDSideModeIndicator::system(QStringLiteral("sparkles"))}}) {
        in.agentModeEnabled = c.agentMode;
        in.aiProvider = QString::fromUtf8(c.provider);
        EXPECT_EQ(P::sideRecordingModeIndicator(in), c.glyph) << c.provider;
    }
    // With agent mode off the label is the assistant's title. Plain dictation has neither label
    // nor glyph, so both results are empty and callers must handle that.
    in.agentModeEnabled = false;
    EXPECT_EQ(P::modeTooltipLabel(in), in.assistantTitle);
    in.mode = DictationMode::dictate;
    EXPECT_FALSE(P::modeTooltipLabel(in));
    EXPECT_FALSE(P::sideRecordingModeIndicator(in));
}

// Bottom capsules grow in width with their text, while side islands keep a narrow width and grow
// in height. Expected numbers rest on the fake measure, so a changed padding or caption length
// shows up as an exact difference.
TEST(RecordingHUDPresentation, shellSizesPerStateAndPosition)
{
    struct Case {
        HUDState state;
        HUDPosition position;
        DictationMode mode;
        bool retry;
        bool retrying;
        std::optional<int> countdown;
        QSizeF expected;
    };
    // At 5 points a character this text measures 1000, and with the 59 of padding 1059; the error
    // capsule stops at 360.
    const QString longText(200, QChar(u'字'));
    // Short results at the bottom follow the same sum: three characters give 15 + 38 = 53. At the
    // sides, a recording is 108 high, and either a mode glyph or a countdown adds 19, making 127.
    // A retry button adds 16 to a side error, 48 to 64.
    const Case cases[] = {
        {HUDState::recording(), HUDPosition::bottom, DictationMode::dictate, false, false, {}, {100, 28}},
        {HUDState::transcribing(), HUDPosition::bottom, DictationMode::dictate, false, false, {}, {100, 28}},
        // "准备录音，尚未开始…" is 10 characters: 50 + 72.
        {HUDState::preparingRecording(), HUDPosition::bottom, DictationMode::dictate, false, false, {}, {122, 34}},
        // error: 5 x 3 + 59, plus "重试" at 10 pt (8) + 24 when a retry is offered and not running.
        {HUDState::error(QStringLiteral("abc")), HUDPosition::bottom, DictationMode::dictate, true, false, {}, {106, 34}},
        {HUDState::error(QStringLiteral("abc")), HUDPosition::bottom, DictationMode::dictate, true, true, {}, {74, 34}},
        {HUDState::error(longText), HUDPosition::bottom, DictationMode::dictate, false, false, {}, {360, 34}},
        {HUDState::success(QStringLiteral("已粘贴"), 0), HUDPosition::bottom, DictationMode::dictate, false, false, {}, {53, 28}},
        {HUDState::cancelled(), HUDPosition::bottom, DictationMode::dictate, false, false, {}, {53, 28}},
        {HUDState::emptyResult(), HUDPosition::bottom, DictationMode::dictate, false, false, {}, {68, 28}},
        {HUDState::recording(), HUDPosition::left, DictationMode::dictate, false, false, {}, {36, 108}},
        {HUDState::recording(), HUDPosition::left, DictationMode::translate, false, false, {}, {36, 127}},
        {HUDState::recording(), HUDPosition::right, DictationMode::dictate, false, false, 9, {36, 127}},
        {HUDState::thinking(), HUDPosition::right, DictationMode::dictate, false, false, {}, {28, 56}},
        {HUDState::error(QStringLiteral("x")), HUDPosition::left, DictationMode::dictate, true, false, {}, {28, 64}},
        {HUDState::error(QStringLiteral("x")), HUDPosition::left, DictationMode::dictate, false, false, {}, {28, 48}},
        {HUDState::success(QStringLiteral("x"), 1), HUDPosition::left, DictationMode::dictate, false, false, {}, {36, 50}},
    };
    for (const Case &c : cases) {
        P::Input in = inputFor(c.state, c.position);
        in.mode = c.mode;
        in.hasRetryAction = c.retry;
        in.isRetrying = c.retrying;
        in.countdownSeconds = c.countdown;
        EXPECT_EQ(P::defaultCapsuleSize(in), c.expected) << c.state.description().toStdString();
    }

    // The initial size ignores the retry action; the loading width follows the style.
    P::Input in = inputFor(HUDState::error(QStringLiteral("x")), HUDPosition::left);
    // The same side error with a retry action has a default size of 28 x 64 in the table above, so
    // 48 here proves that the initial size leaves the button out.
    in.hasRetryAction = true;
    EXPECT_EQ(P::initialCapsuleSize(in), QSizeF(28, 48));
    in = inputFor(HUDState::transcribing(), HUDPosition::bottom);
    // The bottom loading capsule is 100 wide with the default style; this style narrows it to 52,
    // and the initial and default sizes must agree on it.
    in.loadingStyle = LoadingStyle::lemniscate;
    EXPECT_EQ(P::initialCapsuleSize(in), QSizeF(52, 28));
    EXPECT_EQ(P::defaultCapsuleSize(in), QSizeF(52, 28));
}

// This function takes no injected measure, so the width depends on the fonts present. Only what
// holds for any font is checked: empty text is 0, other text is wider, and the result is already
// rounded up.
TEST(RecordingHUDPresentation, measuredWidthsAreWholePoints)
{
    EXPECT_EQ(P::measuredHUDTextWidth(QString(), 11, HUDTextWeight::medium), 0);
    const double w = P::measuredHUDTextWidth(QStringLiteral("已粘贴 abc"), 11, HUDTextWeight::semibold);
    EXPECT_GT(w, 0);
    EXPECT_EQ(w, std::ceil(w));
}

// Only what follows the last line break survives, with U+2028 counting as a break, so text ending
// in a newline gives an empty line. The limit is 60 visible characters, not UTF-16 units: 59
// letters and a flag make exactly 60, and all 63 units are kept.
TEST(RecordingHUDPresentation, subtitleKeepsTheLastLineEnd)
{
    EXPECT_EQ(P::streamingSubtitleLine(QStringLiteral("one\ntwo")), QStringLiteral("two"));
    EXPECT_EQ(P::streamingSubtitleLine(QStringLiteral("one\u2028two")), QStringLiteral("two"));
    EXPECT_EQ(P::streamingSubtitleLine(QStringLiteral("one\n")), QString());
    // Forty a's followed by sixty b's: the cut takes the front, so the newest words stay in view.
    const QString hundred = QString(40, QChar(u'a')) + QString(60, QChar(u'b'));
    EXPECT_EQ(P::streamingSubtitleLine(hundred), QString(60, QChar(u'b')));
    EXPECT_EQ(P::streamingSubtitleLine(QStringLiteral("short")), QStringLiteral("short"));
    // A flag counts as one character.
    EXPECT_EQ(P::streamingSubtitleLine(QString(59, QChar(u'x')) + QStringLiteral("🇨🇳")).size(), 59 + 4);
}

TEST(RecordingHUDPresentation, urgencyAndScreenEdgeInset)
{
    using U = RecordingHUDDurationUrgency;
    // Both limits are inclusive: 61 seconds left is normal, 60 down to 11 is a warning, 10 is
    // ending. A running countdown forces ending even with 300 seconds left.
    struct Case { int remaining; std::optional<int> countdown; U expected; };
    for (const Case &c : {Case{61, {}, U::normal}, Case{60, {}, U::warning}, Case{11, {}, U::warning}, Case{10, {}, U::ending},
                          Case{300, 5, U::ending}})
        EXPECT_EQ(durationUrgency(c.remaining, c.countdown), c.expected) << c.remaining;

    // The screen spans x 1000 to 2000, so a neighbour ending at x 1000 shares its left edge. An
    // inset of -2 pushes the island just past a free edge; where another screen continues along
    // that edge the inset is 0, or the island would spill onto it. Meeting at a corner, as with
    // the neighbour starting at y 800, does not count as continuing.
    const QRectF screen(1000, 0, 1000, 800);
    namespace G = RecordingHUDSideIslandGeometry;
    EXPECT_EQ(G::screenEdgeInset(screen, {screen}, HUDPosition::left), -2); // its own frame only touches
    EXPECT_EQ(G::screenEdgeInset(screen, {screen, QRectF(0, 200, 1000, 300)}, HUDPosition::left), 0);
    EXPECT_EQ(G::screenEdgeInset(screen, {screen, QRectF(0, 800, 1000, 300)}, HUDPosition::left), -2); // a corner
    EXPECT_EQ(G::screenEdgeInset(screen, {screen, QRectF(0, 200, 1000, 300)}, HUDPosition::right), -2);
    EXPECT_EQ(G::screenEdgeInset(screen, {}, HUDPosition::bottom), 0);
    EXPECT_EQ(G::roundedEdgeFromRaw(QStringLiteral("leading")), G::RoundedEdge::leading);
    EXPECT_FALSE(G::roundedEdgeFromRaw(QStringLiteral("middle")));
    EXPECT_TRUE(HUDLayoutPolicy::defersOrderOut(HUDPosition::right));
    EXPECT_FALSE(HUDLayoutPolicy::defersOrderOut(HUDPosition::bottom));
}

// A notice needs a known wording and the expected device name before it; leading blanks are
// skipped and don't end up in the name. The wording decides the transport, and a bare "已断开" leaves
// it unspecified.
TEST(DeviceDisconnectNotice, recognisesTheRecorderMessages)
{
    using T = DeviceDisconnectNotice::Transport;
    const QString dravik = QStringLiteral("AI Dravik");
    struct Case { const char *message; std::optional<T> transport; };
    const Case cases[] = {
        {"AI Dravik 蓝牙已断开，已接收音频会保留", T::bluetooth},
        {"AI Dravik 已断开，已采集音频已保留", T::unspecified},
        {"AI Dravik 连接中断：Input/output error", T::usb},
        {"AI Dravik 蓝牙已断开", T::bluetooth},
        {"  \tAI Dravik 蓝牙已断开", T::bluetooth},
        {"AI Dravik USB disconnected [code 5]", T::usb},     // pattern 4 before pattern 7
        {"AI Dravik 蓝牙已断开了", std::nullopt},            // followed by a character outside the set
        {"Other Mic 蓝牙已断开", std::nullopt},
        {"蓝牙已断开", std::nullopt},                        // empty name
        {"Other 蓝牙已断开; AI Dravik 已断开", std::nullopt}, // the first matching pattern decides
        {"录音失败：磁盘已满", std::nullopt},
    };
    // The presence check has to be an ASSERT: a notice found where none is expected would
    // otherwise lead to reading an empty transport below.
    for (const Case &c : cases) {
        const auto notice = DeviceDisconnectNotice::parse(QString::fromUtf8(c.message));
        ASSERT_EQ(notice.has_value(), c.transport.has_value()) << c.message;
        if (notice) {
            EXPECT_EQ(notice->deviceName, dravik);
            EXPECT_EQ(notice->transport, *c.transport) << c.message;
        }
    }
    // A recognised message is cut down to device and event: the part about kept audio goes, and so
    // does the space after the name.
    EXPECT_EQ(Rules::rewriteDisconnectError(HUDState::error(QStringLiteral("AI Dravik 蓝牙已断开，已接收音频会保留")),
                                            QStringLiteral("zh")),
              HUDState::error(QStringLiteral("AI Dravik蓝牙已断开")));
    // An error that is not a disconnect must pass through untouched, or its cause would be lost to
    // the user.
    EXPECT_EQ(Rules::rewriteDisconnectError(HUDState::error(QStringLiteral("磁盘已满")), QStringLiteral("zh")),
              HUDState::error(QStringLiteral("磁盘已满")));
}

// The flag says whether a cancel action exists. Preparing, recording and error are interactive
// without one; transcribing, thinking and streaming only with one. Finished results are never
// interactive and hide themselves after 1.5 or 3 seconds, whereas an error has no delay and stays.
TEST(RecordingHUDWindowRules, classificationAndAutoHide)
{
    struct Case { HUDState state; bool withCancel; bool withoutCancel; std::optional<int> hideMs; };
    const Case cases[] = {
        {HUDState::preparingRecording(), true, true, {}},
        {HUDState::recording(), true, true, {}},
        {HUDState::transcribing(), true, false, {}},
        {HUDState::thinking(), true, false, {}},
        {HUDState::streaming(QStringLiteral("a")), true, false, {}},
        {HUDState::error(QStringLiteral("e")), true, true, {}},
        {HUDState::success(QStringLiteral("s"), 1), false, false, 1500},
        {HUDState::cancelled(), false, false, 1500},
        {HUDState::emptyResult(), false, false, 3000},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Rules::isInteractive(c.state, true), c.withCancel) << c.state.description().toStdString();
        EXPECT_EQ(Rules::isInteractive(c.state, false), c.withoutCancel) << c.state.description().toStdString();
        EXPECT_EQ(Rules::autoHideDelayMs(c.state), c.hideMs) << c.state.description().toStdString();
    }
}

// Origins are the top left corner of a 520 x 270 panel. On screen A the bottom form is centred at
// (1280 - 520) / 2 = 380 and sits 22 above the lower edge, at 508. The top form starts 4 below the
// screen's own top inset, 28 + 4 = 32; B has an inset of 0, for which 8 is used instead. Side
// forms are centred in height, (800 - 270) / 2 = 265, and reach 2 points past an edge only if no
// other screen adjoins it.
TEST(RecordingHUDWindowRules, placementOnTheScreen)
{
    const HUDScreen a{QStringLiteral("A"), QRectF(0, 0, 1280, 800), 28};
    const HUDScreen b{QStringLiteral("B"), QRectF(1280, 0, 1920, 1080), 0};
    const std::vector<HUDScreen> both{a, b};
    struct Case { HUDPosition position; HUDScreen screen; QPointF origin; };
    const Case cases[] = {
        {HUDPosition::bottom, a, {380, 800 - 22 - 270}},
        {HUDPosition::top, a, {380, 28 + 4}},
        {HUDPosition::top, b, {1280 + 960 - 260, 8 + 4}},
        {HUDPosition::left, a, {-2, 265}},
        {HUDPosition::left, b, {1280, 405}}, // screen A continues beyond B's left edge
        {HUDPosition::right, a, {1280 - 520, 265}},
        {HUDPosition::right, b, {1280 + 1920 + 2 - 520, 405}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Rules::panelOrigin(c.position, c.screen, both), c.origin) << int(c.position) << c.screen.number.toStdString();
}

// Growing at once keeps new content from being clipped, and waiting to shrink avoids resizing the
// window during an animation. While unsettled, the frame changes only if the drawing leaves it: it
// then covers both, adds the slack on each side and is clipped to the panel.
TEST(RecordingHUDWindowRules, theWindowGrowsAtOnceAndShrinksOnceTheContentSettles)
{
    const QRect panel(0, 0, 520, 270);
    const QRect capsule(196, 170, 128, 50); // a recording capsule with its shadow
    const int slack = Rules::windowFrameSlack;
    struct Case { const char *name; QRect current; QRectF drawn; bool settled; QRect expected; };
    // Fractional edges round outwards: 196.5 to 323.5 becomes 196 to 324. The row with room
    // expects no clipping, which holds for a slack of up to 50, since 220 plus the slack must stay
    // within the panel's 270. In the row past the panel, x -20 to 80 loses its negative part and
    // keeps 80 plus the slack.
    const Case cases[] = {
        {"settled: what is drawn", panel, capsule, true, capsule},
        {"settled, fractional edges: the pixels they touch", panel, QRectF(196.5, 170.2, 127, 49.5), true, capsule},
        {"drawn inside: unchanged", QRect(150, 140, 220, 100), capsule, false, QRect(150, 140, 220, 100)},
        {"drawn beyond: both with room", capsule, QRectF(100, 150, 320, 70), false,
         QRect(100 - slack, 150 - slack, 320 + 2 * slack, 70 + 2 * slack)},
        {"never beyond the panel", QRect(), QRectF(-20, 240, 100, 60), false, QRect(0, 240 - slack, 80 + slack, 30 + slack)},
        {"nothing drawn: unchanged", capsule, QRectF(), true, capsule},
        {"nothing drawn, no frame yet: the panel", QRect(), QRectF(), false, panel},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Rules::windowFrame(c.current, c.drawn, c.settled), c.expected) << c.name;
}

// Three conditions combine: the state must be interactive, the pointer must be within the panel,
// and it must be over the zone unless a control is hovered or clicks are forced. Those two flags
// widen the zone to the whole panel but never beyond it, so clicks elsewhere reach the window
// beneath.
TEST(RecordingHUDWindowRules, clicksOnlyOverTheZoneOrAControl)
{
    const QRectF panel(380, 508, 520, 270); // bottom of a 1280 x 800 screen
    const QPointF capsule(640, 508 + 230);  // inside the bottom zone
    const QPointF transparent(420, 520);    // panel, outside the zone
    const QPointF outside(10, 10);
    const HUDState rec = HUDState::recording();
    struct Case { bool interactive; QPointF pointer; bool hovered; bool forced; bool expected; };
    const Case cases[] = {
        {true, capsule, false, false, true},
        {true, transparent, false, false, false},
        {true, transparent, true, false, true},
        {true, transparent, false, true, true},
        {true, outside, true, true, false},
        {false, capsule, true, true, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Rules::takesClicks(c.interactive, panel, c.pointer, HUDPosition::bottom, rec, c.hovered, c.forced), c.expected)
            << c.pointer.x() << "," << c.pointer.y();
    // The error zone is wider.
    EXPECT_EQ(Rules::pointerZone(HUDPosition::bottom, HUDState::error(QStringLiteral("e"))), QRectF(60, 190, 400, 80));
    // Zones are in panel coordinates, not screen ones. This one ends at 468 + 52 = 520, the
    // panel's right edge, and is centred on its height: 61 + 148 / 2 = 135.
    EXPECT_EQ(Rules::pointerZone(HUDPosition::right, rec), QRectF(468, 61, 52, 148));
}

// The choice falls through pinned, pointer, current and main screen, skipping names that are no
// longer connected, and ends at the first screen in the list. The result is an index into that
// list, and it is empty only when there are no screens.
TEST(RecordingHUDWindowRules, targetScreenAndFollowing)
{
    const std::vector<HUDScreen> screens{{QStringLiteral("A"), QRectF(0, 0, 100, 100), 0},
                                         {QStringLiteral("B"), QRectF(100, 0, 100, 100), 0}};
    const auto A = std::optional<QString>(QStringLiteral("A")), B = std::optional<QString>(QStringLiteral("B"));
    const auto gone = std::optional<QString>(QStringLiteral("gone"));
    struct Case { std::optional<QString> pinned, pointer, current, main; std::optional<size_t> expected; };
    const Case cases[] = {
        {A, B, B, B, 0},
        {gone, B, A, A, 1}, // a pinned screen that went away: the pointer's
        {{}, {}, B, A, 1},
        {{}, {}, {}, B, 1},
        {{}, {}, gone, {}, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Rules::targetScreen(screens, c.pinned, c.pointer, c.current, c.main), c.expected);
    EXPECT_FALSE(Rules::targetScreen({}, A, A, A, A));
    EXPECT_EQ(Rules::screenContaining(screens, QPointF(150, 50)), B);
    // The first argument is the pointer's screen, the second the HUD's. An unknown pointer screen
    // never moves the HUD, but a HUD with no screen yet follows the pointer.
    EXPECT_TRUE(Rules::shouldFollowPointer(B, A));
    EXPECT_FALSE(Rules::shouldFollowPointer(B, B));
    EXPECT_FALSE(Rules::shouldFollowPointer(std::nullopt, A));
    EXPECT_TRUE(Rules::shouldFollowPointer(A, std::nullopt));
}
