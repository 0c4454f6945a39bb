/*
 * Derives each stored form from the previous one, in member declaration order.
 */
#include "Platform/SpeechModels/SpeechModelError.h"

namespace brintovale {

SpeechModelError::SpeechModelError(PlatformText text)
    : m_text(std::move(text)), m_message(m_text.chinese()), m_utf8(m_message.toStdString())
{
}

} // namespace brintovale
