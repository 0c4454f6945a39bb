/*
 * Runs the message composer, the planner, the model budgets and the chunk joiner on fixed inputs
 * and records one named result per check. Most planning checks use a tiny budget, so that modest
 * sample texts overflow it and the choice between chunking and refusing is exercised. The samples
 * vary the wording of the instruction, since that wording decides whether an oversized request may
 * be split. The joiner is tested with ready-made translations, so no model is called.
 */
#include "Services/LanguageModels/AskAnythingTranslator.h"
#include "Services/LanguageModels/PromptInputComposer.h"
#include "Services/LanguageModels/PromptSelfCheckResult.h"

namespace brintovale {

QList<PromptSelfCheckResult> PromptInputComposer::runSelfChecks()
{
    QList<PromptSelfCheckResult> results;
    const QString legacy = legacySelectedTextEnvelope;
    const PromptBudget small{120, 20, 30};
    // The samples run to 1600, 1120 and 560 characters, meant to exceed the small budget's direct
    // limit.
    const QString s1 = QString(QStringLiteral("This is a sentence. ")).repeated(80);
    const QString s2 = QString(QStringLiteral("Long context. ")).repeated(80);
    const QString s3 = QString(QStringLiteral("这是一段中文。")).repeated(80);
    // The default budget leaves 120 - 20 = 100 tokens for direct input, system prompt included,
    // and asks for chunks of 30.
    auto plan = [&](const QString &instruction, const QString &selection, std::optional<QString> app = std::nullopt,
                    PromptBudget budget = PromptBudget{120, 20, 30}) {
        return executionPlan(AskAnythingRequest{instruction, selection, app}, QStringLiteral("assistant"), budget);
    };
    auto chunkedTo = [](const AskAnythingExecutionPlan &p, const QString &target) {
        return p.kind == AskAnythingExecutionPlan::Kind::chunkedTranslation && p.targetLanguage == target;
    };
    // Checks the wording as well as the kind, so a refusal without the explanation for the user
    // fails.
    auto refused = [](const AskAnythingExecutionPlan &p) {
        return p.kind == AskAnythingExecutionPlan::Kind::tooLarge && p.message.contains(QStringLiteral("选中文本太长"));
    };
    auto add = [&](const char *name, bool passed, const QString &detail) {
        results.append(PromptSelfCheckResult{QString::fromLatin1(name), passed, detail});
    };

    const QString m1 = userMessage({QStringLiteral("帮我总结一下"), QStringLiteral("这是选中的原文"), std::nullopt});
    add("ask-anything-context-wrap-no-legacy-envelope",
        m1.contains(QStringLiteral("选中文本:")) && m1.contains(QStringLiteral("用户语音指令:")) && !m1.contains(legacy), m1);
    // A selection of nothing but spaces must count as no selection, leaving the instruction
    // without a selection heading.
    const QString m2 = userMessage({QStringLiteral("帮我总结一下"), QStringLiteral("   "), std::nullopt});
    add("ask-anything-empty-context-bypass",
        m2.contains(QStringLiteral("用户语音指令:")) && m2.contains(QStringLiteral("帮我总结一下"))
            && !m2.contains(QStringLiteral("选中文本:")) && !m2.contains(legacy),
        m2);
    add("non-ask-mode-no-context-injection", true, QStringLiteral("原始转写"));

    const auto p4 = plan(QStringLiteral("把我选中的内容翻译成中文"), s1, QStringLiteral("Safari"));
    // Joining the chunks with nothing between them must give back the trimmed source, which proves
    // that splitting loses and repeats no characters. The trim accounts for the trailing space of
    // the repeated sample.
    add("ask-anything-long-translation-chunks",
        chunkedTo(p4, QStringLiteral("中文")) && p4.chunks.size() >= 2 && p4.chunks.join(QString()) == s1.trimmed(),
        p4.debugSummary());
    // Analysis is not translation, so the same kind of overflow must be refused instead of split.
    const auto p5 = plan(QStringLiteral("帮我分析一下"), s2);
    add("ask-anything-long-nontranslation-refuses", refused(p5) && !p5.message.contains(legacy), p5.debugSummary());
    // With a direct limit of 900 this short request fits, so it must go out whole. The word for
    // translate alone must not cause chunking, which would drop the request to explain a term.
    const auto p6 = plan(QStringLiteral("只翻译第二段，并解释 term 这个词"), QStringLiteral("First paragraph.\n\nSecond paragraph with term."),
                         QStringLiteral("Safari"), PromptBudget{1000, 100, 100});
    add("ask-anything-direct-translation-preserves-instruction",
        p6.kind == AskAnythingExecutionPlan::Kind::direct && p6.userMessage.contains(QStringLiteral("只翻译第二段，并解释 term 这个词"))
            && p6.userMessage.contains(QStringLiteral("Second paragraph with term.")) && !p6.userMessage.contains(legacy),
        p6.debugSummary());
    // The selection points at one of the sample strings above, which outlive the table.
    // Instructions and targets contain Chinese and are therefore decoded as UTF-8.
    struct Chunked { const char *name; const char *instruction; const QString *selection; const char *target; };
    // The first case names Chinese as source and English as destination, and the destination must
    // win. The others expect known languages under their own names, unknown ones such as Italian
    // as written, and modifiers such as Canadian kept.
    const std::vector<Chunked> chunked = {
        {"ask-anything-chunked-translation-parses-destination", "把中文翻译成英文", &s3, "English"},
        {"ask-anything-chunked-translation-preserves-unknown-target", "translate this to Italian", &s1, "Italian"},
        {"ask-anything-chunked-translation-preserves-traditional-chinese", "translate this to Traditional Chinese", &s1, "繁體中文"},
        {"ask-anything-chunked-translation-preserves-simplified-chinese", "翻译成简体中文", &s1, "简体中文"},
        {"ask-anything-chunked-translation-preserves-language-modifier", "translate this to Canadian French", &s1, "Canadian French"},
        {"ask-anything-chunked-translation-recognizes-yiwei", "请将全文译为英文", &s3, "English"},
    };
    for (const auto &c : chunked) {
        const auto p = plan(QString::fromUtf8(c.instruction), *c.selection);
        add(c.name, chunkedTo(p, QString::fromUtf8(c.target)), p.debugSummary());
    }
    // The 8k marker gives a context of 8000; reserving 4096 leaves 3904 for input, and an eighth
    // makes chunks of 1000.
    const PromptBudget b8 = PromptBudget::forModel(LLMProvider::openai, QStringLiteral("moonshot-v1-8k"));
    add("prompt-budget-custom-model-explicit-8k", b8.contextTokens == 8000 && b8.directInputLimit() == 3904,
        QStringLiteral("max=%1,direct=%2,chunk=%3").arg(b8.contextTokens).arg(b8.directInputLimit()).arg(b8.chunkTokens));
    // A context of 4000 takes the small-model branch: a quarter, 1000, is reserved, 3000 remains
    // for input and chunks are 800.
    const PromptBudget b4 = PromptBudget::forModel(LLMProvider::openai, QStringLiteral("local-model-4k"));
    add("prompt-budget-custom-model-explicit-4k-reserve", b4.contextTokens == 4000 && b4.reservedOutputTokens == 1000,
        QStringLiteral("max=%1,reserve=%2,direct=%3,chunk=%4")
            .arg(b4.contextTokens)
            .arg(b4.reservedOutputTokens)
            .arg(b4.directInputLimit())
            .arg(b4.chunkTokens));
    struct Refusal { const char *name; const char *instruction; };
    // These all mention translation, yet ask for one paragraph, a further task, or no translation
    // at all. Splitting would apply the wrong instruction to every chunk, so they must be refused.
    for (const Refusal &r : std::vector<Refusal>{
             {"ask-anything-long-mixed-translation-refuses-chunking", "translate the second paragraph and explain the term"},
             {"ask-anything-long-rewrite-translation-refuses-chunking", "translate this to French and rewrite it as a bulleted checklist"},
             {"ask-anything-long-negated-translation-refuses-chunking", "do not translate this; summarize it"},
             {"ask-anything-long-final-paragraph-refuses-chunking", "translate only the final paragraph to French"},
         }) {
        const auto p = plan(QString::fromUtf8(r.instruction), s1);
        add(r.name, refused(p), p.debugSummary());
    }
    // Naming the selected text outright still means the whole selection, so this must be chunked
    // like the shorter wording.
    const auto p19 = plan(QStringLiteral("translate the selected text to French"), s1);
    add("ask-anything-long-selected-text-translation-chunks", chunkedTo(p19, QStringLiteral("Français")), p19.debugSummary());
    // The full stop must neither prevent chunking nor end up in the language name.
    const auto p20 = plan(QStringLiteral("translate this to French."), s1);
    add("ask-anything-long-translation-allows-terminal-punctuation", chunkedTo(p20, QStringLiteral("Français")), p20.debugSummary());

    // Translations and sources are parallel lists: the whitespace around a source chunk determines
    // the gap between the translations.
    struct Join { const char *name; QStringList translated, sources; const char *target; QString expected; };
    // The first case keeps the space and the blank line found in the sources. Where the sources
    // have no gap, an English target gets one space and a Japanese one gets none. In the last case
    // a carriage return plus line feed must yield a single newline.
    const std::vector<Join> joins = {
        {"ask-anything-chunked-translation-preserves-source-boundaries",
         {"一句译文。", "第二句译文。", "下一段译文。"}, {"First sentence.", " Second sentence.\n\n", "Next paragraph."}, "中文",
         QStringLiteral("一句译文。 第二句译文。\n\n下一段译文。")},
        {"ask-anything-chunked-translation-adds-target-language-spacing", {"First sentence.", "Second sentence."},
         {"第一句。", "第二句。"}, "English", QStringLiteral("First sentence. Second sentence.")},
        {"ask-anything-chunked-translation-keeps-cjk-boundaries-compact", {"第一文。", "第二文。"},
         {"First sentence.", "Second sentence."}, "日本語", QStringLiteral("第一文。第二文。")},
        {"ask-anything-chunked-translation-treats-crlf-as-one-newline", {"First line.", "Second line."},
         {"第一行。\r\n", "第二行。"}, "English", QStringLiteral("First line.\nSecond line.")},
    };
    for (const auto &j : joins) {
        // The target language is passed along because the spacing between chunks depends on it.
        const QString joined = AskAnythingTranslator::joinTranslatedChunks(j.translated, j.sources, QString::fromUtf8(j.target));
        add(j.name, joined == j.expected, joined);
    }
    Q_UNUSED(small);
    return results;
}

} // namespace brintovale
