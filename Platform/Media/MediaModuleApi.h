#pragma once
#include <functional>
#include <QString>
#include <cstdint>

namespace brintovale {

// The containers the media code takes, whatever a file is named: plain audio and video
// files only, never playlists, concat lists, image sequences or network formats.
inline constexpr const char *kMediaDemuxers =
    "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,mp3,aac,ogg,wav,flac,caf,aiff,avi,asf,amr,w64,au";

// Why a call into the media module failed. The module reports failures here instead of
// throwing, so no exception crosses its boundary.
struct MediaModuleFailure {
    enum class Kind {
        none,
        media,        // what MediaError carries: the file did not open or read (reason, path)
        noAudio,      // the file holds no audio stream
        noDecoder,    // no decoder for its audio
        noSampleRate, // the audio stream has no sample rate
        decodeFailed, // decoding broke off (reason: FFmpeg's text)
        outOfMemory,
        noDuration,   // neither the stream nor the container knows its length
        stopped,      // the sink asked to stop
    };
    Kind kind = Kind::none;
    QString path;
    QString reason;
    bool noAudioInRange = false;
};

// Takes decoded audio as interleaved float frames at one rate; returning false stops
// the decoding (the caller keeps its own reason).
class DecodedAudioSink {
public:
    virtual bool begin(int sampleRate) = 0;
    virtual bool take(const float *interleaved, int64_t frames, int channels) = 0;

protected:
    ~DecodedAudioSink() = default;
};

// The module's entry points. Each returns false with the failure filled in.
struct MediaModuleApi {
    // Changes with any change to this table, so a stale module is refused, not called.
    static constexpr int kVersion = 2;
    int version;
    bool (*hasAudioTrack)(const QString &path, int64_t deadlineMs, bool &has, MediaModuleFailure &failure);
    // The container's (or else the audio stream's) length; 0 when unknown.
    bool (*containerDuration)(const QString &path, int64_t deadlineMs, double &seconds, MediaModuleFailure &failure);
    // `stopRequested` (may be empty) is asked as the export goes; true ends it with a failure.
    bool (*exportM4A)(const QString &source, const QString &destination, double start, double end,
                      const std::function<bool()> &stopRequested, MediaModuleFailure &failure);
    // The first audio stream, decoded whole.
    bool (*decodeAudio)(const QString &path, DecodedAudioSink &sink, MediaModuleFailure &failure);
    // The audio stream's (or else the container's) length.
    bool (*audioDuration)(const QString &path, double &seconds, MediaModuleFailure &failure);
};

} // namespace brintovale

// The one symbol the module exports.
#define BRINTOVALE_MEDIA_MODULE_ENTRY "brintovale_media_module"
extern "C" const brintovale::MediaModuleApi *brintovale_media_module();
