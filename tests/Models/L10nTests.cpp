/*
 * Checks how interface texts are chosen and filled, how the first language is picked from the
 * locale, and that the translation tables are complete. A text is looked up by its key, usually
 * the Chinese wording itself; with an English language the table supplies the replacement, and the
 * placeholders are filled afterwards. Language and tables are shared by the whole process, so the
 * tests that call setLanguage save the old language and restore it as their last step. The locale
 * test passes its inputs as plain strings and leaves the environment alone.
 */
#include <gtest/gtest.h>

#include "Models/InterfacePreferences.h"
#include "Models/L10n.h"
#include "tests/Support/TestSupport.h"

#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

using namespace brintovale;

namespace {
// One input text and its expected result, both kept as UTF-8 literals and converted in the loop.
struct FillCase {
    const char *text;
    const char *expected;
};
} // namespace

// Placeholder filling with the arguments x and y: one pass, malformed or
// out-of-range placeholders kept exactly as written.
TEST(L10nRender, FillsPlaceholdersOncePerPieceAndKeepsMalformedOnes)
{
    const QStringList args{QStringLiteral("x"), QStringLiteral("y")};
    // With two arguments the valid indexes are 0 and 1. What stands between the braces is read as
    // an integer, so "{+1}" and "{01}" both mean index 1 and give "y", while a leading space, a
    // letter, a negative or an overflowing number leaves the placeholder as written. In "{{0}" the
    // first brace is plain text and the second opens the placeholder, giving "{x". JSON in a text
    // passes through unchanged, which matters for texts that quote it.
    const FillCase cases[] = {
        {"{0}{0}", "xx"},
        {"a{1}b{0}c", "aybxc"},
        {"{2}", "{2}"},
        {"{-1}", "{-1}"},
        {"{}", "{}"},
        {"{a}", "{a}"},
        {"{ 0}", "{ 0}"},
        {"{0", "{0"},
        {"{+1}", "y"},
        {"{01}", "y"},
        {"{{0}", "{x"},
        {"{0}}", "x}"},
        {"}", "}"},
        {"{\"k\": {\"v\": 1}}", "{\"k\": {\"v\": 1}}"},
        {"{99999999999999999999}", "{99999999999999999999}"},
        {"", ""},
    };
    for (const FillCase &c : cases) {
        const QString text = QString::fromUtf8(c.text);
        EXPECT_EQ(L10n::fill(text, args), QString::fromUtf8(c.expected)) << c.text;
    }
    // An argument that looks like a placeholder is not replaced again.
    EXPECT_EQ(L10n::fill(QStringLiteral("{0}-{1}"), {QStringLiteral("{1}"), QStringLiteral("z")}),
              QStringLiteral("{1}-z"));
}

// The language test is a case-sensitive prefix "en": "en-US" qualifies, "EN" does not and is
// rendered like Chinese.
TEST(L10nRender, LanguageSelectsTheEnglishTableByExactPrefix)
{
    // The English wording swaps the two placeholders. This shows that the translation is chosen
    // first and filled second: with a and b it becomes "test b before a". The dotted entry is for
    // the texts whose English key is not the Chinese wording.
    L10n::addEnglishForTesting({{QStringLiteral("测试 {0} 和 {1}"), QStringLiteral("test {1} before {0}")},
                      {QStringLiteral("test.dotted"), QStringLiteral("Dotted")}});
    const QString key = QStringLiteral("测试 {0} 和 {1}");
    const QStringList ab{QStringLiteral("a"), QStringLiteral("b")};
    EXPECT_EQ(L10n::render(key, ab, QStringLiteral("en-US")), QStringLiteral("test b before a"));
    EXPECT_EQ(L10n::render(key, ab, QStringLiteral("EN")), QStringLiteral("测试 a 和 b"));
    EXPECT_EQ(L10n::render(key, ab, QStringLiteral("zh")), QStringLiteral("测试 a 和 b"));
    // A key without an entry is used as the text itself, and its placeholders are still filled.
    EXPECT_EQ(L10n::render(QStringLiteral("无条目 {0}"), {QStringLiteral("1")}, QStringLiteral("en")),
              QStringLiteral("无条目 1"));

    // The checks below do not end the test when they fail, so the restore at the bottom is reached
    // in that case too.
    const QString saved = L10n::language();
    L10n::setLanguage(QStringLiteral("en"));
    // The two-argument form takes the Chinese text and a separate key for the English one. The key
    // decides under English; if the table lacks it, or the language is Chinese, the first argument
    // is shown, so a raw key does not reach the screen.
    EXPECT_EQ(L10n::text(QStringLiteral("关闭"), QStringLiteral("test.dotted")), QStringLiteral("Dotted"));
    EXPECT_EQ(L10n::text(QStringLiteral("关闭"), QStringLiteral("test.missing")), QStringLiteral("关闭"));
    L10n::setLanguage(QStringLiteral("zh"));
    EXPECT_EQ(L10n::text(QStringLiteral("关闭"), QStringLiteral("test.dotted")), QStringLiteral("关闭"));
    L10n::setLanguage(saved);
}

// A text kept already looked up (in either language) reads in the language of the
// moment; a text the tables do not hold stays as it is.
TEST(L10nRender, AKeptTextIsLookedUpAgainInTheCurrentLanguage)
{
    // One entry serves both directions below: Chinese to English as a normal lookup, and English
    // back to Chinese by its value.
    L10n::addEnglishForTesting({{QStringLiteral("测试：已保存"), QStringLiteral("Test: saved")}});
    const QString saved = L10n::language();
    struct Case {
        const char *language;
        QString kept, shown;
    };
    // The whole text has to match an entry. "Test: saved 3" merely begins like one and stays
    // unchanged, and so does a file path. A text already in the current language also comes back
    // as it is, so the call can be repeated.
    for (const Case &c : {Case{"en", QStringLiteral("测试：已保存"), QStringLiteral("Test: saved")},
                          Case{"en", QStringLiteral("Test: saved"), QStringLiteral("Test: saved")},
                          Case{"zh", QStringLiteral("Test: saved"), QStringLiteral("测试：已保存")},
                          Case{"zh", QStringLiteral("测试：已保存"), QStringLiteral("测试：已保存")},
                          Case{"en", QStringLiteral("/home/u/a.wav"), QStringLiteral("/home/u/a.wav")},
                          Case{"zh", QStringLiteral("Test: saved 3"), QStringLiteral("Test: saved 3")}}) {
        L10n::setLanguage(QString::fromLatin1(c.language));
        EXPECT_EQ(L10n::retranslated(c.kept), c.shown) << c.language << " " << c.kept.toStdString();
    }
    L10n::setLanguage(saved);
}

// Every "en.json" in the application's folders reaches the lookup, entry for
// entry: a table the build did not gather would leave its area in Chinese.
TEST(L10nTables, EveryTableBesideTheCodeIsLoaded)
{
    const QStringList loaded = L10n::englishKeys();
    // A set, because it is asked once for every entry of every table.
    const QSet<QString> keys(loaded.begin(), loaded.end());
    // Counts the files found. A wrong source path would give no files, and without the count at
    // the end the loops would then pass with nothing checked.
    int tables = 0;
    for (const char *area : {"App", "Models", "Services", "Views", "Platform", "Errors"}) {
        // The search goes into subfolders, so a table may lie at any depth below its area.
        QDirIterator it(brintovale::test::sourcePath(area), {QStringLiteral("en.json")},
                        QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile file(it.next());
            ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << file.fileName().toStdString();
            QJsonParseError error;
            const QJsonDocument table = QJsonDocument::fromJson(file.readAll(), &error);
            // A parse error leaves a null document, which is not an object, so this one check
            // covers broken JSON as well as a table of the wrong shape.
            ASSERT_TRUE(table.isObject()) << file.fileName().toStdString() << ": " << error.errorString().toStdString();
            ++tables;
            const QJsonObject object = table.object();
            for (auto entry = object.begin(); entry != object.end(); ++entry) {
                // Only the presence of the key is compared; the translation itself is not.
                EXPECT_TRUE(keys.contains(entry.key())) << file.fileName().toStdString() << ": "
                                                        << entry.key().toStdString();
            }
        }
    }
    EXPECT_GT(tables, 5);
}

// First start: the interface language follows the desktop's locale.
TEST(L10nFirstStart, LanguageFollowsTheDesktopLocale)
{
    // The four inputs stand for LANGUAGE, LC_ALL, LC_MESSAGES and LANG, in the order
    // languageFromLocale takes them; an empty string means unset.
    struct Case {
        const char *language, *lcAll, *lcMessages, *lang, *expected;
    };
    // LC_ALL goes before LC_MESSAGES, which goes before LANG, and the first one set gives the
    // locale. LANGUAGE can then override it, unless that locale is missing, "C" or "POSIX". Any
    // Chinese region gives "zh" and another real locale such as German gives "en", but having no
    // locale gives "zh", so the two fallbacks differ.
    const Case cases[] = {
        {"", "", "", "en_US.UTF-8", "en"},
        {"", "", "", "zh_CN.UTF-8", "zh"},
        {"", "", "", "zh_TW.UTF-8", "zh"},
        {"", "", "", "de_DE.UTF-8", "en"},
        {"", "", "zh_CN.UTF-8", "en_US.UTF-8", "zh"},       // the messages category decides
        {"", "en_GB.UTF-8", "zh_CN.UTF-8", "zh_CN.UTF-8", "en"}, // LC_ALL over everything
        {"zh_CN:en", "", "", "en_US.UTF-8", "zh"},           // LANGUAGE's first entry
        {"", "", "", "C.UTF-8", "zh"},                       // no locale: the application's default
        {"en_US", "", "", "POSIX", "zh"},                    // LANGUAGE is ignored without a locale
        {"", "", "", "", "zh"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(InterfacePreferences::languageFromLocale(QString::fromLatin1(c.language), QString::fromLatin1(c.lcAll),
                                                           QString::fromLatin1(c.lcMessages), QString::fromLatin1(c.lang)),
                  QString::fromLatin1(c.expected))
            << c.language << "|" << c.lcAll << "|" << c.lcMessages << "|" << c.lang;
}
