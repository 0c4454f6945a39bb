#pragma once
#include <QString>
#include <functional>
#include <memory>

namespace brintovale {

// A recording file open for writing 16 kHz mono float frames.
class AudioFileSink {
public:
    virtual ~AudioFileSink() = default; // closes the file
    // False on a write error, with its description.
    virtual bool write(const float *samples, qint64 frames, QString *error) = 0;
};

// Opens a sink at a path, or answers none with the error's description.
using AudioFileSinkFactory = std::function<std::unique_ptr<AudioFileSink>(const QString &path, QString *error)>;

} // namespace brintovale
