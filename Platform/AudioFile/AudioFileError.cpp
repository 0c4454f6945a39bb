/*
 * Renders the message and its UTF-8 bytes once, so what() returns stored text.
 */
#include "Platform/AudioFile/AudioFileError.h"

namespace brintovale {

AudioFileError::AudioFileError(Kind kind, PlatformText text)
    : m_kind(kind), m_text(std::move(text)), m_message(m_text.chinese()), m_utf8(m_message.toStdString())
{
}

} // namespace brintovale
