#pragma once
#include <QString>
#include <exception>

namespace brintovale {

// The user-facing description of any error a recognition step can raise.
QString recognitionErrorText(const std::exception_ptr &error);

} // namespace brintovale
