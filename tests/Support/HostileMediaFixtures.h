#pragma once
#include <QByteArray>
#include <QString>

namespace brintovale::test {

// Media files shaped to break decoders and probes, made byte by byte.

// A Wave64 ("riff") container announcing stereo MPEG-1 layer I at 32 kHz whose frames
// switch from stereo to mono and back: the decoder delivers frames of two, then one, then
// two channels.
QByteArray channelSwitchingWave64();

// A 2-channel, 44.1 kHz, 32-bit float WAV of 132 frames: every sample finite, the largest
// 1.27e38 (enough to overflow a rate change's filter sums).
QByteArray hugeFloatWav();

// A 16 kHz mono 16-bit WAV holding one second of a tone, followed by zero bytes up to
// totalBytes (a sparse file: the zeros take no disk), as a preallocated or crash-cut
// recording looks.
void writeZeroPaddedWav(const QString &path, qint64 totalBytes);

// The same with emptyChunks empty chunks between the audio and the zeros, the data size
// written as "to the end of the file" (0xFFFFFFFF) when streamed, and the zeros written
// out (taking disk) unless sparse.
void writeZeroPaddedWav(const QString &path, qint64 totalBytes, int emptyChunks, bool streamed, bool sparse);

// An ID3v2 tag of a few hundred bytes, then zero bytes up to totalBytes (sparse).
void writeZeroPaddedTag(const QString &path, qint64 totalBytes);

} // namespace brintovale::test
