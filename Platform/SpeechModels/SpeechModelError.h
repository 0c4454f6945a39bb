#pragma once
#include "Platform/Core/PlatformText.h"

#include <QString>
#include <exception>
#include <string>

namespace brintovale {

// Every failure of the speech-model library: a folder that holds no usable model, a file
// that does not parse, audio the recognizer cannot handle. The text is meant for people.
class SpeechModelError : public std::exception {
public:
    explicit SpeechModelError(PlatformText text);
    const QString &message() const { return m_message; }
    // The text as a key and its values, for the interface-language lookup.
    const PlatformText &text() const { return m_text; }
    QString localizedDescription() const { return m_message; }
    const char *what() const noexcept override { return m_utf8.c_str(); }

private:
    PlatformText m_text;
    QString m_message;
    std::string m_utf8;
};

} // namespace brintovale
