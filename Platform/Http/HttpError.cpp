#include "Platform/Http/HttpError.h"

namespace brintovale {

HttpError::HttpError(HttpErrorKind kind, QString message)
    : m_kind(kind), m_message(std::move(message)), m_what(m_message.toUtf8())
{
}

} // namespace brintovale
