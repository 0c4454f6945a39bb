#pragma once
#include "Platform/Audio/AudioFileSink.h"

typedef struct sf_private_tag SNDFILE;

namespace brintovale {

// A 32-bit float, 16 kHz, mono WAV file. The header is rewritten after every
// write, so a file cut off by a crash stays readable; a filler chunk puts the
// "data" chunk at byte 4088 and the samples at 4096, the layout the archive's
// header repair knows.
class WavFileWriter : public AudioFileSink {
public:
    static constexpr int sampleRate = 16000;
    static constexpr qint64 dataChunkOffset = 4088;

    static std::unique_ptr<WavFileWriter> create(const QString &path, QString *error);
    static AudioFileSinkFactory factory();
    ~WavFileWriter() override;

    bool write(const float *samples, qint64 frames, QString *error) override;

private:
    explicit WavFileWriter(SNDFILE *file) : m_file(file) {}
    SNDFILE *m_file;
};

} // namespace brintovale
