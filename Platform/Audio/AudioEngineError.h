#pragma once
#include "Platform/Core/PlatformText.h"
#include <QString>
#include <stdexcept>

namespace brintovale {

// A failure of the audio engine or hardware layer, with the backend's status code.
class AudioEngineError : public std::runtime_error {
public:
    AudioEngineError(int status, const PlatformText &text)
        : std::runtime_error(text.chinese().toStdString()), m_status(status), m_text(text)
    {
    }
    int status() const { return m_status; }
    QString localizedDescription() const { return m_text.chinese(); }
    // The text as a key and its values, for the interface-language lookup.
    const PlatformText &text() const { return m_text; }

private:
    int m_status;
    PlatformText m_text;
};

} // namespace brintovale
