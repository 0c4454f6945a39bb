#pragma once
#include <QString>

namespace brintovale {

// Reads the payload of one "data:" line of a streamed chat answer.
struct SSEParser {
    enum class Provider { claude, openAICompatible };
    struct SSEEvent {
        enum class Kind { text, textAndDone, truncated, done, ignored };
        Kind kind = Kind::ignored;
        QString text;
        bool operator==(const SSEEvent &) const = default;
    };

    Provider provider = Provider::claude;

    SSEEvent parse(const QString &dataLine) const;
};

} // namespace brintovale
