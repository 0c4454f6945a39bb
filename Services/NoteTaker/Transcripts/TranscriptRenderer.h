#pragma once
#include "Errors/DescribedError.h"
#include <QString>
#include <QStringList>
#include <optional>

namespace brintovale {

// The one definition of a meeting's "transcript.md": a header block naming the
// speaker-named state the body was published from, then the Markdown body. Pure.
class TranscriptRenderer {
public:
    struct Frontmatter {
        std::optional<QString> path;
        QString finalDigest;
        std::optional<QString> transcriptDigest;
        quint64 contentVersion = 0;
        bool operator==(const Frontmatter &) const = default;
    };
    struct Parsed {
        Frontmatter frontmatter;
        QString body;
        QStringList unknownLines; // header lines this format does not own, as they stood
        bool operator==(const Parsed &) const = default;
    };
    struct Rendered {
        Frontmatter frontmatter;
        QString text;
        QString transcriptDigest; // of the whole file text
        bool operator==(const Rendered &) const = default;
    };

    enum class FailureKind { invalidFrontmatter, invalidContentVersion };
    class Failure : public DescribedError<FailureKind> {
    public:
        explicit Failure(FailureKind kind);
        static QString message(FailureKind kind);
    };

    // Keeps the header lines another writer put there; returns the existing text
    // unchanged when it already is exactly this publication.
    static Rendered render(const QString &existingText, const QString &path, const QString &body,
                           quint64 contentVersion, const QString &finalDigest);
    static Parsed parse(const QString &text);

    // Where the header block ends: the offset of the body, or none when the text has
    // no header of this shape ("---\n" ... "\n---\n" found at or after the fifth character).
    static std::optional<qsizetype> bodyOffset(const QString &text);

private:
    static QStringList legacyHeaderLines(const QString &text);
};

} // namespace brintovale
