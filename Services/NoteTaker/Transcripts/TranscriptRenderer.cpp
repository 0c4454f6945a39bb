/*
 * Reads and builds the transcript text in memory, without file access. Both directions split the
 * header from the body through one helper, so they agree on where the body starts. Rendering first
 * parses the existing text to see whether it is already this publication and to collect foreign
 * header lines; if that parse fails on the header, a stricter fallback accepts only headers with
 * none of the owned keys. Anything else throws, and no replacement text is produced.
 */
#include "Services/NoteTaker/Transcripts/TranscriptRenderer.h"

#include "Models/L10n.h"
#include "Platform/Core/UnicodeText.h"
#include "Services/NoteTaker/Transcripts/CanonicalJson.h"

#include <QSet>

namespace brintovale {

namespace {

const QString kOpen = QStringLiteral("---\n");
const QString kClose = QStringLiteral("\n---\n");

// Rendering writes these keys afresh, so lines with them are never carried over; lines with other
// keys are.
const QSet<QString> &ownedKeys()
{
    static const QSet<QString> keys{QStringLiteral("path"), QStringLiteral("finalDigest"),
                                    QStringLiteral("transcriptDigest"), QStringLiteral("contentVersion")};
    return keys;
}

QString digestOf(const QString &text) { return noteTakerFingerprint(text.toUtf8()); }

bool hasLineBreakOrControl(const QString &text)
{
    // Going through UCS-4 judges a character outside the basic plane as one code point and not as
    // two surrogates.
    for (const char32_t c : text.toUcs4()) {
        if (UnicodeText::isNewline(c))
            return true;
        const auto category = QChar::category(c);
        // Format characters are refused along with controls, so a tab fails and so does an
        // invisible zero-width space.
        if (category == QChar::Other_Control || category == QChar::Other_Format)
            return true;
    }
    return false;
}

// "+7" and "07" are 7; zero, signs other than one leading plus, and anything past
// 2^64 - 1 are not versions.
std::optional<quint64> parseVersion(const QString &value)
{
    QString digits = value;
    if (digits.startsWith(u'+'))
        digits = digits.mid(1);
    if (digits.isEmpty())
        return std::nullopt;
    // Checked by hand because toULongLong would also take surrounding spaces or a sign: "++7"
    // loses one plus above and fails here on the other.
    for (const QChar c : digits)
        if (c < u'0' || c > u'9')
            return std::nullopt;
    bool ok = false;
    const quint64 v = digits.toULongLong(&ok);
    if (!ok || v == 0)
        return std::nullopt;
    return v;
}

// (header lines, body offset) of a text with a header block.
std::optional<std::pair<QStringList, qsizetype>> headerBlock(const QString &text)
{
    // The match is exact, so a text with "\r\n" line ends has no header here.
    if (!text.startsWith(kOpen))
        return std::nullopt;
    // The close starts at or after the fifth character, so "---\n---\n" is not a
    // header: an empty one needs a blank line between the two delimiters.
    const qsizetype close = text.indexOf(kClose, 4);
    if (close < 0)
        return std::nullopt;
    // For "---\na: 1\n---\nHi" the close is found at 8, the header is the four characters from 4,
    // and the body starts at 8 + 5 = 13.
    return std::make_pair(text.mid(4, close - 4).split(u'\n'), close + kClose.size());
}

} // namespace

TranscriptRenderer::Failure::Failure(FailureKind kind) : DescribedError(kind, message(kind)) {}

QString TranscriptRenderer::Failure::message(FailureKind kind)
{
    switch (kind) {
    case FailureKind::invalidFrontmatter:
        return L10n::render(QStringLiteral("转录发布头无法读取，原内容保留。"), {});
    case FailureKind::invalidContentVersion:
        return L10n::render(QStringLiteral("转录发布版本无效，原内容保留。"), {});
    }
    return {};
}

std::optional<qsizetype> TranscriptRenderer::bodyOffset(const QString &text)
{
    const auto block = headerBlock(text);
    if (!block)
        return std::nullopt;
    return block->second;
}

TranscriptRenderer::Parsed TranscriptRenderer::parse(const QString &text)
{
    const auto block = headerBlock(text);
    if (!block)
        throw Failure(FailureKind::invalidFrontmatter);
    Parsed parsed;
    std::optional<QString> path, finalDigest, transcriptDigest, contentVersion;
    for (const QString &line : block->first) {
        if (line.isEmpty())
            continue;
        // Only the first colon splits, so "path: a:b" has the value "a:b".
        const qsizetype colon = line.indexOf(u':');
        if (colon < 0) {
            // Kept whole and untrimmed, so that rendering can put it back as it stood.
            parsed.unknownLines << line;
            continue;
        }
        const QString key = UnicodeText::trimmedSpacesAndTabs(line.left(colon));
        const QString raw = UnicodeText::trimmedSpacesAndTabs(line.mid(colon + 1));
        if (!ownedKeys().contains(key)) {
            parsed.unknownLines << line;
            continue;
        }
        QString value = raw;
        // A quoted value is decoded as a JSON string and an unquoted one is taken literally.
        // contentVersion is never unquoted, so "7" in quotes fails as a version.
        if (key != QLatin1String("contentVersion") && raw.startsWith(u'"')) {
            const auto decoded = CanonicalJson::decodeStringLiteral(raw);
            if (!decoded)
                throw Failure(FailureKind::invalidFrontmatter);
            value = *decoded;
        }
        // When an owned key is repeated, the last line wins.
        if (key == QLatin1String("path"))
            path = value;
        else if (key == QLatin1String("finalDigest"))
            finalDigest = value;
        else if (key == QLatin1String("transcriptDigest"))
            transcriptDigest = value;
        else
            contentVersion = value;
    }
    // The order of these checks decides the failure kind, and render() acts on it: a missing
    // version may still be a legacy header, while a version of 0 is reported as invalid even if
    // finalDigest is missing too.
    if (!contentVersion)
        throw Failure(FailureKind::invalidFrontmatter);
    const auto version = parseVersion(*contentVersion);
    if (!version)
        throw Failure(FailureKind::invalidContentVersion);
    if (!finalDigest || finalDigest->isEmpty())
        throw Failure(FailureKind::invalidFrontmatter);
    parsed.frontmatter = {path, *finalDigest, transcriptDigest, *version};
    parsed.body = text.mid(block->second);
    return parsed;
}

// Accepts a header only when no line has an owned key. One owned key means a damaged publication,
// and throwing keeps it from being rendered over.
QStringList TranscriptRenderer::legacyHeaderLines(const QString &text)
{
    const auto block = headerBlock(text);
    if (!block)
        throw Failure(FailureKind::invalidFrontmatter);
    QStringList kept;
    for (const QString &line : block->first) {
        const qsizetype colon = line.indexOf(u':');
        if (colon >= 0 && ownedKeys().contains(UnicodeText::trimmedSpacesAndTabs(line.left(colon))))
            throw Failure(FailureKind::invalidFrontmatter);
        if (!line.isEmpty())
            kept << line;
    }
    return kept;
}

TranscriptRenderer::Rendered TranscriptRenderer::render(const QString &existingText, const QString &path,
                                                        const QString &body, quint64 contentVersion,
                                                        const QString &finalDigest)
{
    // The header is read line by line, so a path with a line break could not be found again as one
    // value.
    if (hasLineBreakOrControl(path))
        throw Failure(FailureKind::invalidFrontmatter);
    QString normalised = body;
    // "Hi" and "Hi\n" therefore give the same digest and the same file; an empty body stays empty.
    if (!normalised.isEmpty() && !normalised.endsWith(u'\n'))
        normalised += u'\n';
    const QString bodyDigest = digestOf(normalised);

    QStringList kept;
    // A text without the opening line is replaced whole, with nothing kept. One that opens a
    // header but never closes it fails in both parsers, and the failure reaches the caller.
    if (existingText.startsWith(kOpen)) {
        try {
            const Parsed parsed = parse(existingText);
            const auto &fm = parsed.frontmatter;
            // The body is compared as well as the recorded digest, so a body edited under an
            // intact header is rendered again.
            if (fm.path == path && fm.contentVersion == contentVersion && fm.finalDigest == finalDigest
                && fm.transcriptDigest == bodyDigest && parsed.body == normalised)
                return {fm, existingText, digestOf(existingText)};
            kept = parsed.unknownLines;
        } catch (const Failure &failure) {
            // An invalid version must not reach the legacy path; it goes up to the caller.
            if (failure.kind() != FailureKind::invalidFrontmatter)
                throw;
            kept = legacyHeaderLines(existingText);
        }
    }

    QStringList lines{QStringLiteral("---"),
                      QStringLiteral("path: ") + QString::fromUtf8(CanonicalJson::stringLiteral(path)),
                      QStringLiteral("finalDigest: ") + QString::fromUtf8(CanonicalJson::stringLiteral(finalDigest)),
                      QStringLiteral("transcriptDigest: ")
                          + QString::fromUtf8(CanonicalJson::stringLiteral(bodyDigest)),
                      QStringLiteral("contentVersion: ") + QString::number(contentVersion)};
    lines += kept;
    lines << QStringLiteral("---");
    const QString text = lines.join(u'\n') + u'\n' + normalised;
    // Two digests leave here: the frontmatter holds the one of the body alone, the last value
    // covers header and body together.
    return {{path, finalDigest, bodyDigest, contentVersion}, text, digestOf(text)};
}

} // namespace brintovale
