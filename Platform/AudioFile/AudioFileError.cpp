#include "Platform/AudioFile/AudioFileError.h"

namespace brintovale {

AudioFileError::AudioFileError(Kind kind, QString message)
    : m_kind(kind), m_message(std::move(message)), m_utf8(m_message.toStdString())
{
}

} // namespace brintovale
