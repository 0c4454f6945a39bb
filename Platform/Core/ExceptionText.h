#pragma once
#include <QString>
#include <exception>

namespace brintovale {

// The message of a captured exception: what() for standard exceptions,
// "unknown error" for anything else or an empty pointer.
QString exceptionText(const std::exception_ptr &error);

} // namespace brintovale
