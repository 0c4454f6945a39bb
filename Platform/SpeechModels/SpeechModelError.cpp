#include "Platform/SpeechModels/SpeechModelError.h"

namespace brintovale {

SpeechModelError::SpeechModelError(QString message)
    : m_message(std::move(message)), m_utf8(m_message.toStdString())
{
}

} // namespace brintovale
