#pragma once
#include <exception>

namespace brintovale {

// A port that persists something and cannot confirm it fails with this, and
// says nothing more.
class FileWriteUnknownError : public std::exception {
public:
    const char *what() const noexcept override { return "The file could not be saved."; }
};

} // namespace brintovale
