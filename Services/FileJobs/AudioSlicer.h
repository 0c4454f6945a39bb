#pragma once
#include "Models/AudioSlice.h"
#include "Platform/Core/CancellationToken.h"
#include <QList>
#include <QStringList>
#include <functional>

namespace brintovale {

// The slicing step of a file job's pipeline.
class AudioSlicing {
public:
    virtual ~AudioSlicing() = default;
    virtual QList<AudioSlice> sliceAudioFiles(const QStringList &sources, const std::function<void(double)> &progress,
                                              const CancellationToken &token) = 0;
};

// Cuts recordings into ".m4a" slices. The slices of one source live in a folder of their
// own inside "slices" beside the source's folder ("<stem>_<path hash>"), with a sidecar
// naming the source's path, size and modification time: a leftover slice of an interrupted
// run is reused only for that very source, and only when it is readable and has its length.
class AudioSlicer : public AudioSlicing {
public:
    // The last argument answers whether the export should stop (the job was cancelled).
    using Exporter = std::function<void(const QString &source, const QString &destination, double start, double end,
                                        const std::function<bool()> &stopRequested)>;
    using DurationProbe = std::function<double(const QString &path)>;

    struct Ports {
        std::function<qint64()> sliceDurationMinutes; // default: the audio preferences
        Exporter exportSlice;                           // default: FFmpeg AAC export
        DurationProbe duration;                         // default: FFmpeg probe
    };

    AudioSlicer();
    explicit AudioSlicer(Ports ports);

    QList<AudioSlice> sliceAudioFiles(const QStringList &sources, const std::function<void(double)> &progress,
                                      const CancellationToken &token) override;
    // Overlapping slices of one file for the long-recording path; always exported afresh
    // into a folder unique to the call.
    QList<AudioSlice> sliceSingleAudioFile(const QString &source, double maxDurationSeconds, double overlapSeconds,
                                           const std::function<void(double)> &progress, const CancellationToken &token);

    // "slices" beside the source's folder, and the source's own folder inside it.
    static QString sliceRoot(const QString &source);
    static QString sourceSliceFolder(const QString &source);

private:
    double probeDuration(const QString &path) const;
    bool sliceFileLooksValid(const QString &path, double expected) const;
    Ports m_ports;
};

} // namespace brintovale
