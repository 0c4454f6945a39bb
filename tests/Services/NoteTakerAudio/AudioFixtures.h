/*
 * Writes and reads small audio files through libsndfile for the audio tests, so that they can
 * compare samples by frame index. Both directions use interleaved floats, where sample c of frame
 * i sits at i * channels + c.
 */
#pragma once
#include <QDir>
#include <QFileInfo>
#include <QString>
#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <vector>

#include "tests/Support/TestSupport.h"

namespace brintovale::test {

// Writes frames of sample(i, channel) as a WAV file (float, or PCM of the given subtype).
inline void writeWav(const QString &path, int rate, int channels, qint64 frames,
                     const std::function<float(qint64, int)> &sample, int subtype = SF_FORMAT_FLOAT)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | subtype;
    SNDFILE *f = sf_open(QFile::encodeName(path).constData(), SFM_WRITE, &info);
    // A failed ASSERT leaves just this function, so the calling test runs on without the file.
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    std::vector<float> buffer(size_t(frames * channels));
    for (qint64 i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            buffer[size_t(i * channels + c)] = sample(i, c);
    sf_writef_float(f, buffer.data(), frames);
    sf_close(f);
}

struct ReadAudio {
    int rate = 0;
    int channels = 0;
    std::vector<float> samples; // interleaved
    qint64 frames() const { return channels ? qint64(samples.size()) / channels : 0; }
};

// A file that cannot be opened gives zero frames and no error, so check frames() before indexing
// samples.
inline ReadAudio readAudio(const QString &path)
{
    SF_INFO info{};
    SNDFILE *f = sf_open(QFile::encodeName(path).constData(), SFM_READ, &info);
    ReadAudio out;
    if (!f)
        return out;
    out.rate = info.samplerate;
    out.channels = info.channels;
    out.samples.resize(size_t(info.frames * info.channels));
    sf_readf_float(f, out.samples.data(), info.frames);
    sf_close(f);
    return out;
}

// Resolves symbolic links in the temporary path, so the tests hand out a physical folder.
inline QString physicalDir(const QString &name)
{
    return QFileInfo(makeTempDir(name)).canonicalFilePath();
}

} // namespace brintovale::test
