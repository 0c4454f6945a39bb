/*
 * Pins down the text rules and the state changes by which recognised segments become stable text
 * and an unstable tail. The normalizer's string functions are checked first on worked examples.
 * DictationProjection::apply is then run on a preview decode, whose output state is fed back in as
 * the next call's input, and on final passes over an earlier state. The stabilizer that holds back
 * short-lived previews is also driven directly, since its answer depends on how often it has seen
 * the same candidate.
 */
#include <gtest/gtest.h>

#include "Services/DictationState/DictationProjection.h"

using namespace brintovale;
using DP = DictationProjection;
using TN = DP::TextNormalizer;

TEST(DictationProjection, WorkedTextExamples)
{
    EXPECT_EQ(TN::collapseRepeatedPunctuation(QStringLiteral("好，，，的！！")), QStringLiteral("好，的！"));
    EXPECT_EQ(TN::collapseRepeatedPunctuation(QStringLiteral("好？！")), QStringLiteral("好？！"));
    // The second value counts the copies dropped: 走吧 stands there twice, one is removed, so it is
    // 1. Text without a repeated tail comes back whole with 0.
    EXPECT_EQ(TN::dedupeRepeatedTail(QStringLiteral("我们走吧走吧")), std::make_pair(QStringLiteral("我们走吧"), 1));
    EXPECT_EQ(TN::dedupeRepeatedTail(QStringLiteral("abc")), std::make_pair(QStringLiteral("abc"), 0));
    // With true only the full stop goes and the comma before it stays; with false the whole run of
    // closing punctuation is stripped.
    EXPECT_EQ(TN::stripTerminalPunctuation(QStringLiteral("好的，。"), true), QStringLiteral("好的，"));
    EXPECT_EQ(TN::stripTerminalPunctuation(QStringLiteral("好的，。"), false), QStringLiteral("好的"));
    // The two sides of a Latin word differ: the space between 好 and world stays, while the one
    // between world and 世 is removed.
    EXPECT_EQ(TN::cleanupCJKSpacing(QStringLiteral("你 好 world 世界")), QStringLiteral("你好 world世界"));
    EXPECT_EQ(TN::basicJoin(QStringLiteral("hello"), QStringLiteral("world")), QStringLiteral("hello world"));
    EXPECT_EQ(TN::basicJoin(QStringLiteral("你好"), QStringLiteral("世界")), QStringLiteral("你好世界"));
    // The full-width comma closing the left side is enough to leave out the space that two Latin
    // words would otherwise get.
    EXPECT_EQ(TN::basicJoin(QStringLiteral("hello，"), QStringLiteral("world")), QStringLiteral("hello，world"));
    // The second value is not the length of the overlap: 天气 shares two characters here and "wor"
    // three below, yet both give 1.
    EXPECT_EQ(TN::mergeStableText(QStringLiteral("今天天气"), QStringLiteral("天气很好")),
              std::make_pair(QStringLiteral("今天天气很好"), 1));
    EXPECT_EQ(TN::mergeStableText(QStringLiteral("hello wor"), QStringLiteral("world peace")),
              std::make_pair(QStringLiteral("hello world peace"), 1));
    // Punctuation at the seam doesn't hide the overlap: 天气 matches across the comma and the full
    // stop. The 2 counts the matched characters, not the comma that is removed with them.
    EXPECT_EQ(TN::trimLeadingOverlap(QStringLiteral("，天气很好"), QStringLiteral("今天天气。"), true),
              std::make_pair(QStringLiteral("很好"), 2));
    // The marker is cut together with everything after it, so abc is lost too and only the text
    // before it remains.
    const auto n = TN::normalize(QStringLiteral("你好术语与上下文参考：abc"), RealtimePunctuationMode::normal,
                                 {QStringLiteral("术语与上下文参考：")}, TN::Stage::committed);
    EXPECT_EQ(n.text, QStringLiteral("你好"));

    // Thirty characters of fifteen written twice: the unit is longer than 12, the halves rule catches it.
    const QString half = QStringLiteral("一二三四五六七八九十甲乙丙丁戊");
    EXPECT_EQ(TN::dedupeRepeatedTail(half + half), std::make_pair(half, 1));
    // Characters are user-perceived: an emoji with a skin tone is one.
    EXPECT_EQ(TN::dedupeRepeatedTail(QStringLiteral("好👍🏽好👍🏽")), std::make_pair(QStringLiteral("好👍🏽"), 1));
}

TEST(DictationProjection, PreviewDecodeFromTheInitialState)
{
    DP::Input in;
    in.segments = {{QStringLiteral("你好"), 1.0f, true, 0}, {QStringLiteral("世界"), 1.8f, false, 1}};
    in.totalSampleCount = 32000;
    in.punctuationMode = RealtimePunctuationMode::normal;
    in.previewAggressiveness = RealtimePreviewAggressiveness::fast;
    const auto out = DP::apply(in, {});
    EXPECT_EQ(out.state.stableText, QStringLiteral("你好"));
    EXPECT_EQ(out.state.unstableTail, QStringLiteral("世界"));
    EXPECT_TRUE(out.state.hasProducedPartial);
    // The final segment ends at 1.0 s, which is sample 16000 at 16000 samples per second; the
    // partial's end at 1.8 s doesn't move the start.
    EXPECT_EQ(out.state.activeSegmentStartSampleCount, 16000);
    EXPECT_EQ(out.state.stabilizer, (DP::HypothesisStabilizer{QStringLiteral("世界"), 1, QStringLiteral("世界")}));
    EXPECT_EQ(out.metrics, (DP::ApplyMetrics{2, 2, 0, 0}));
    EXPECT_EQ(DP::displayText(out.state.stableText, out.state.unstableTail), QStringLiteral("你好世界"));

    // A final ending within 0.05 s after the committed point is not fresh in a preview decode.
    DP::Input again = in;
    again.segments = {{QStringLiteral("你好"), 1.04f, true, 0}};
    again.windowStartSample = 0;
    const auto second = DP::apply(again, out.state);
    EXPECT_EQ(second.state.stableText, QStringLiteral("你好"));
    // Had the segment counted as fresh, the start would have moved to 1.04 × 16000 = 16640.
    EXPECT_EQ(second.state.activeSegmentStartSampleCount, 16000);
    // ...but the final pass counts every final segment.
    again.finalPass = true;
    EXPECT_EQ(DP::apply(again, out.state).state.stableText, QStringLiteral("你好"));
}

TEST(DictationProjection, StabilizerPublishesByAggressiveness)
{
    struct Case {
        RealtimePreviewAggressiveness aggressiveness;
        const char *candidate;
        int appearancesUntilPublished;
    };
    // Short candidates are published at once even in the cautious modes: under balanced three
    // characters need one appearance and four need two, under stable two need one and four need
    // three.
    const Case cases[] = {
        {RealtimePreviewAggressiveness::balanced, "四个字符", 2},
        {RealtimePreviewAggressiveness::balanced, "三个字", 1},
        {RealtimePreviewAggressiveness::stable, "四个字符", 3},
        {RealtimePreviewAggressiveness::stable, "两字", 1},
        {RealtimePreviewAggressiveness::fast, "六个字的句子", 1},
    };
    for (const auto &c : cases) {
        DP::HypothesisStabilizer s;
        const QString cand = QString::fromUtf8(c.candidate);
        int n = 0;
        QString shown;
        // The cap of five turns a candidate that is never published into a failed count instead of
        // an endless loop. The stabilizer is new for each case, so no appearances carry over.
        while (shown != cand && n < 5) {
            shown = s.consume(cand, c.aggressiveness, false);
            ++n;
        }
        EXPECT_EQ(n, c.appearancesUntilPublished) << c.candidate;
    }
    DP::HypothesisStabilizer s{QStringLiteral("x"), 1, QStringLiteral("已显示")};
    // A blank candidate leaves the shown text standing, so a moment without a hypothesis doesn't
    // make the preview flicker. With true as the last argument, an empty one clears the text and
    // resets the whole state.
    EXPECT_EQ(s.consume(QStringLiteral("  "), RealtimePreviewAggressiveness::stable, false), QStringLiteral("已显示"));
    EXPECT_EQ(s.consume(QString(), RealtimePreviewAggressiveness::stable, true), QString());
    EXPECT_EQ(s, DP::HypothesisStabilizer{});
}

TEST(DictationProjection, FinalPass)
{
    // Filled with text and a running stabilizer so that the checks below prove replacement: a
    // final pass that appended to the old state would still show 早先的文字.
    DP::SessionState earlier;
    earlier.stableText = QStringLiteral("早先的文字");
    earlier.stabilizer = {QStringLiteral("a"), 2, QStringLiteral("a")};
    DP::Input in;
    in.finalPass = true;
    in.segments = {{QStringLiteral("你好世界。"), 2.0f, true, 0}};
    in.totalSampleCount = 48000;
    for (auto [mode, expected] : {std::pair{RealtimePunctuationMode::normal, QStringLiteral("你好世界。")},
                                  std::pair{RealtimePunctuationMode::off, QStringLiteral("你好世界")}}) {
        in.punctuationMode = mode;
        const auto out = DP::apply(in, earlier);
        EXPECT_EQ(out.state.stableText, expected);
        EXPECT_TRUE(out.state.unstableTail.isEmpty());
        EXPECT_EQ(out.state.stabilizer, DP::HypothesisStabilizer{});
    }
    // Without a final segment the last partial becomes the stable text, or nothing does.
    in.punctuationMode = RealtimePunctuationMode::normal;
    // The partials are not joined: only the later one is kept, and 草稿 is dropped.
    in.segments = {{QStringLiteral("草稿"), 1.0f, false, 0}, {QStringLiteral("最后的草稿"), 1.5f, false, 1}};
    EXPECT_EQ(DP::apply(in, earlier).state.stableText, QStringLiteral("最后的草稿"));
    // A blank partial counts as no text, and the earlier stable text isn't brought back in its
    // place.
    in.segments = {{QStringLiteral("  "), 1.0f, false, 0}};
    EXPECT_EQ(DP::apply(in, earlier).state.stableText, QString());
}
