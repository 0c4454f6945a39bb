#pragma once
#include "Platform/Core/PlatformText.h"

#include <QString>
#include <exception>
#include <string>

namespace brintovale {

// Why an audio file could not be turned into samples.
class AudioFileError : public std::exception {
public:
    enum class Kind {
        openFailed,           // missing, unreadable or not an audio file we accept
        readFailed,           // the data broke off or did not decode
        converterUnavailable, // no decoder or converter for this format
        bufferUnavailable,    // the samples do not fit in memory
        tooLong,              // more than 2^32 frames
    };

    AudioFileError(Kind kind, PlatformText text);
    Kind kind() const { return m_kind; }
    const QString &message() const { return m_message; }
    // The text as a key and its values, for the interface-language lookup.
    const PlatformText &text() const { return m_text; }
    QString localizedDescription() const { return m_message; }
    const char *what() const noexcept override { return m_utf8.c_str(); }

private:
    Kind m_kind;
    PlatformText m_text;
    QString m_message;
    std::string m_utf8;
};

} // namespace brintovale
