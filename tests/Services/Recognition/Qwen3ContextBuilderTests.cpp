/*
 * Tests how Qwen3ContextBuilder::build joins the active skill prompts and the vocabulary into one
 * context string for the recognizer. Each test makes a skill snapshot, passes it with a mode, a
 * target language and a vocabulary flag, and compares the exact text. The vocabulary comes from a
 * static source, so the test that sets it must also reset it.
 */
#include "Services/Recognition/Qwen3ContextBuilder.h"
#include <gtest/gtest.h>

using namespace brintovale;

namespace {

// An empty translatePrompt adds no translate skill at all, so the list stays empty instead of
// holding a blank entry.
ActiveSkillSnapshot snapshot(const QString &dictatePrompt, bool rawASR = false, const QString &translatePrompt = {})
{
    ActiveSkillSnapshot s;
    s.activeDictateSkill.systemPrompt = dictatePrompt;
    s.rawASR = rawASR;
    if (!translatePrompt.isEmpty()) {
        AISkill t;
        t.systemPrompt = translatePrompt;
        s.translateSkills.append(t);
    }
    return s;
}

// Resets the static source in its destructor, so it is also undone when a test returns early.
struct VocabularyReset {
    ~VocabularyReset() { Qwen3ContextBuilder::setVocabularySource({}); }
};

} // namespace

TEST(Qwen3ContextBuilderTest, RewordsDictateAndTranslatePrompts)
{
    const QString clean = QStringLiteral("Clean the <transcript> (raw speech-to-text). Output only the cleaned text.");
    struct Case {
        QString prompt;
        QString dictate;
    };
    // In dictate mode the last case loses only the policy tags and keeps the text between them.
    // Translate mode removes the whole block, as the next test shows.
    const Case cases[] = {
        {clean, QStringLiteral("Transcribe the audio and clean up the result. Output only the cleaned text.")},
        {QStringLiteral("If the transcript is empty"), QStringLiteral("If the speech is empty")},
        {QStringLiteral("If transcript is empty"), QStringLiteral("If speech is empty")},
        {QStringLiteral("Keep [LANGUAGE_POLICY]same language[/LANGUAGE_POLICY] always"),
         QStringLiteral("Keep same language always")},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Qwen3ContextBuilder::build(DictationMode::dictate, std::nullopt, false, snapshot(c.prompt)), c.dictate)
            << c.prompt.toStdString();

    // No target language is passed, and the placeholder becomes English. The dictate prompt comes
    // first, without its output sentence, followed by the reworded translate instruction.
    const QString translate = Qwen3ContextBuilder::build(
        DictationMode::translate, std::nullopt, false,
        snapshot(clean, false, QStringLiteral("Translate the input text into {{targetLanguage}}.")));
    EXPECT_EQ(translate, QStringLiteral("Transcribe the audio and clean up the result.\n\nAfter processing, translate "
                                        "the result into English:\n\nTranslate the transcribed audio into English."));
    // With raw recognition and no dictate prompt there is nothing to process first, so the result
    // is the filled-in instruction alone, without the "After processing" lead.
    EXPECT_TRUE(Qwen3ContextBuilder::build(DictationMode::translate, QStringLiteral("zh"), false,
                                           snapshot(QString(), true, QStringLiteral("{{targetLanguage}}")))
                    == QStringLiteral("中文"));
    EXPECT_EQ(Qwen3ContextBuilder::languageDisplayName(QStringLiteral("it")), QStringLiteral("Italian"));
    // A code without a known name comes back unchanged.
    EXPECT_EQ(Qwen3ContextBuilder::languageDisplayName(QStringLiteral("qqq")), QStringLiteral("qqq"));
}

TEST(Qwen3ContextBuilderTest, LanguagePolicyBlocksGoInTranslateMode)
{
    const QString instruction = QStringLiteral("T");
    auto translated = [&](const QString &dictate) {
        const QString out = Qwen3ContextBuilder::build(DictationMode::translate, QStringLiteral("en"), false,
                                                       snapshot(dictate, false, instruction));
        // Keeps only the dictate part, before the text that joins it to the instruction. If that
        // text were absent, indexOf would give -1 and left would return the whole string, so the
        // comparison would fail visibly.
        return out.left(out.indexOf(QStringLiteral("\n\nAfter processing")));
    };
    // The line breaks around the block go with it. Blank lines on both sides shrink to one
    // paragraph break, while single newlines vanish and leave "AB".
    EXPECT_EQ(translated(QStringLiteral("A\n\n[LANGUAGE_POLICY]x[/LANGUAGE_POLICY]\n\nB")), QStringLiteral("A\n\nB"));
    EXPECT_EQ(translated(QStringLiteral("A\n[LANGUAGE_POLICY]x[/LANGUAGE_POLICY]\nB")), QStringLiteral("AB"));
    EXPECT_EQ(translated(QStringLiteral("[/LANGUAGE_POLICY]A[LANGUAGE_POLICY]x[/LANGUAGE_POLICY]")),
              QStringLiteral("[/LANGUAGE_POLICY]A[LANGUAGE_POLICY]x[/LANGUAGE_POLICY]"))
        << "a closing tag before the first opening tag stops the removal";
}

TEST(Qwen3ContextBuilderTest, RawDictationAndVocabulary)
{
    VocabularyReset reset;
    // The third argument asks for vocabulary. With no source set and raw recognition on, the
    // prompt "p" is ignored and nothing remains.
    EXPECT_EQ(Qwen3ContextBuilder::build(DictationMode::dictate, std::nullopt, true, snapshot(QStringLiteral("p"), true)),
              QString());
    // Raw recognition drops the skill prompt but not the vocabulary. With the flag off, the last
    // check gets no terms although the source is still set.
    Qwen3ContextBuilder::setVocabularySource([] { return VocabularyPromptSnapshot{QStringLiteral("Terms:"), QStringLiteral("Dravik"), 1}; });
    EXPECT_EQ(Qwen3ContextBuilder::build(DictationMode::dictate, std::nullopt, true, snapshot(QStringLiteral("p"), true)),
              QStringLiteral("Terms:\nDravik"));
    EXPECT_EQ(Qwen3ContextBuilder::build(DictationMode::dictate, std::nullopt, true, snapshot(QStringLiteral("p"))),
              QStringLiteral("p\n\nTerms:\nDravik"));
    EXPECT_EQ(Qwen3ContextBuilder::build(DictationMode::dictate, std::nullopt, false, snapshot(QStringLiteral("p"))),
              QStringLiteral("p"));

    ActiveSkillSnapshot ask;
    const QString builtIn = Qwen3ContextBuilder::build(DictationMode::askAnything, std::nullopt, false, ask);
    EXPECT_FALSE(builtIn.contains(QStringLiteral("optionally with selected text as context")));
    EXPECT_FALSE(builtIn.isEmpty()) << "an empty list falls back to the built-in preset";
}
