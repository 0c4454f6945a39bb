/*
 * Checks the text that TranscriptRenderer writes and reads back: a header between two --- lines,
 * followed by the transcript body. The render tests feed output or hand-written old text back in
 * as the existing file, to see which header lines survive and which are rewritten. The parse test
 * looks at the same format from the reading side. Refusals are compared by failure kind through
 * one helper, so a wrong kind fails a test just as a missing refusal does.
 */
#include "Services/NoteTaker/Transcripts/CanonicalJson.h"
#include "Services/NoteTaker/Transcripts/TranscriptRenderer.h"

#include <gtest/gtest.h>

using namespace brintovale;
using Kind = TranscriptRenderer::FailureKind;

namespace {
// Sixty-four characters, as long as a SHA-256 digest in hex; it is spliced unchanged into the
// expected header.
const QString kDigest = QString(64, u'a');

// Returns nullopt when f finishes normally, so accepted and refused inputs fit in one table. An
// exception of another type is not caught here and fails the test.
std::optional<Kind> transcriptRendererFailureOf(const std::function<void()> &f)
{
    try {
        f();
    } catch (const TranscriptRenderer::Failure &failure) {
        return failure.kind();
    }
    return std::nullopt;
}
} // namespace

TEST(TranscriptRenderer, RendersTheExactFileAndReturnsItUnchangedWhenAlreadyPublished)
{
    // The body is passed without a line feed; the file ends in one, and the digest in the header
    // covers "a\n".
    const auto first = TranscriptRenderer::render(QString(), QStringLiteral("raw/meetings/x"), QStringLiteral("a"), 1, kDigest);
    const QString bodyDigest = noteTakerFingerprint("a\n");
    EXPECT_EQ(first.text, QStringLiteral("---\npath: \"raw\\/meetings\\/x\"\nfinalDigest: \"") + kDigest
                              + QStringLiteral("\"\ntranscriptDigest: \"") + bodyDigest
                              + QStringLiteral("\"\ncontentVersion: 1\n---\na\n"));
    // This digest covers the whole file, header included, unlike the one inside the header, which
    // covers the body alone.
    EXPECT_EQ(first.transcriptDigest, noteTakerFingerprint(first.text.toUtf8()));

    // A kept line survives, and rendering the same publication again returns the
    // file byte for byte.
    const QString withKept = QString(first.text).replace(QStringLiteral("contentVersion: 1\n"),
                                                         QStringLiteral("contentVersion: 1\ntype:  raw \n"));
    // The body now ends in a line feed and gives the same file as "a" did, so one final line feed
    // is neither doubled nor lost. The odd spaces in the kept line must survive too.
    const auto again = TranscriptRenderer::render(withKept, QStringLiteral("raw/meetings/x"), QStringLiteral("a\n"), 1, kDigest);
    EXPECT_EQ(again.text, withKept);

    // A new version rewrites its own line and leaves the kept line behind it untouched.
    const auto bumped = TranscriptRenderer::render(withKept, QStringLiteral("raw/meetings/x"), QStringLiteral("a"), 2, kDigest);
    EXPECT_TRUE(bumped.text.contains(QStringLiteral("contentVersion: 2\ntype:  raw \n---\na\n")));
}

TEST(TranscriptRenderer, EmptyBodyPlainTextAndLegacyHeaders)
{
    // Old text without a header is dropped entirely. An empty body gets no line feed of its own,
    // so its digest is that of zero bytes.
    const auto empty = TranscriptRenderer::render(QStringLiteral("old notes, no header"), QStringLiteral("m"), QString(), 1, kDigest);
    EXPECT_TRUE(empty.text.endsWith(QStringLiteral("\n---\n")));
    EXPECT_FALSE(empty.text.contains(QStringLiteral("old notes")));
    EXPECT_EQ(empty.frontmatter.transcriptDigest, noteTakerFingerprint(QByteArray()));

    // A header with none of the renderer's own keys needs no version. Its blank line is dropped,
    // but "x" stays although it has no colon.
    const auto legacy = TranscriptRenderer::render(QStringLiteral("---\ntype: raw\n\nx\n---\nbody\n"), QStringLiteral("m"),
                                                   QStringLiteral("b"), 3, kDigest);
    EXPECT_TRUE(legacy.text.contains(QStringLiteral("contentVersion: 3\ntype: raw\nx\n---\nb\n")));

    // CRLF first line: no header, replaced whole.
    const auto crlf = TranscriptRenderer::render(QStringLiteral("---\r\npath: x\r\n---\r\n"), QStringLiteral("m"), QStringLiteral("b"), 1, kDigest);
    // Had the header been recognised, its path key without a version would have been refused, as
    // the table in the next test shows.
    EXPECT_FALSE(crlf.text.contains(u'\r'));
}

TEST(TranscriptRenderer, RefusesWhatItCannotKeepSafe)
{
    // The first two rows have no existing text, so the new path alone causes the refusal; in the
    // others the path is fine and the old header is at fault.
    const struct {
        const char *name;
        QString existing;
        QString path;
        Kind kind;
    } cases[] = {
        {"line feed in path", QString(), QStringLiteral("a\nb"), Kind::invalidFrontmatter},
        {"tab in path", QString(), QStringLiteral("a\tb"), Kind::invalidFrontmatter},
        {"owned key without version", QStringLiteral("---\npath: \"m\"\n---\n"), QStringLiteral("m"), Kind::invalidFrontmatter},
        {"header never closed", QStringLiteral("---\ntype: raw\n"), QStringLiteral("m"), Kind::invalidFrontmatter},
        {"version zero", QStringLiteral("---\nfinalDigest: d\ncontentVersion: 0\n---\n"), QStringLiteral("m"), Kind::invalidContentVersion},
    };
    for (const auto &c : cases)
        EXPECT_EQ(transcriptRendererFailureOf([&] { TranscriptRenderer::render(c.existing, c.path, QStringLiteral("b"), 1, kDigest); }), c.kind)
            << c.name;
}

TEST(TranscriptRenderer, ParsesValuesVersionsAndKeptLines)
{
    // The quoted path is unescaped, bare values are taken as written, the later of two finalDigest
    // lines wins, and +7 reads as 7. The blank line vanishes, while unknown lines keep their order
    // and outer spaces.
    const auto parsed = TranscriptRenderer::parse(QStringLiteral(
        "---\npath: \"a\\/b\"\nfinalDigest: one\nnote without colon\n\n  extra: kept \nfinalDigest: two\ncontentVersion: +7\n---\nbody"));
    EXPECT_EQ(parsed.frontmatter.path, QStringLiteral("a/b"));
    EXPECT_EQ(parsed.frontmatter.finalDigest, QStringLiteral("two"));
    EXPECT_EQ(parsed.frontmatter.contentVersion, 7u);
    EXPECT_FALSE(parsed.frontmatter.transcriptDigest.has_value());
    EXPECT_EQ(parsed.unknownLines, (QStringList{QStringLiteral("note without colon"), QStringLiteral("  extra: kept ")}));
    EXPECT_EQ(parsed.body, QStringLiteral("body"));

    // 18446744073709551615 is the largest unsigned 64-bit number and passes; one more must be
    // refused, not wrap to 0. Leading zeros are fine, quotes are not.
    const struct {
        const char *version;
        std::optional<Kind> kind;
    } versions[] = {{"07", std::nullopt},
                    {"18446744073709551615", std::nullopt},
                    {"18446744073709551616", Kind::invalidContentVersion},
                    {"-1", Kind::invalidContentVersion},
                    {"7a", Kind::invalidContentVersion},
                    {"\"7\"", Kind::invalidContentVersion},
                    {"", Kind::invalidContentVersion}};
    for (const auto &v : versions) {
        const QString text = QStringLiteral("---\nfinalDigest: d\ncontentVersion: ") + QLatin1String(v.version) + QStringLiteral("\n---\n");
        EXPECT_EQ(transcriptRendererFailureOf([&] { TranscriptRenderer::parse(text); }), v.kind) << v.version;
    }
    // A value that opens with a quote must also close it; it is not taken as bare text.
    EXPECT_EQ(transcriptRendererFailureOf([] { TranscriptRenderer::parse(QStringLiteral("---\nfinalDigest: \"open\ncontentVersion: 1\n---\n")); }),
              Kind::invalidFrontmatter);
    // Parsing refuses a CRLF header, whereas render replaces such a file without complaint.
    EXPECT_EQ(transcriptRendererFailureOf([] { TranscriptRenderer::parse(QStringLiteral("---\r\nfinalDigest: d\r\ncontentVersion: 1\r\n---\r\n")); }),
              Kind::invalidFrontmatter);
}
