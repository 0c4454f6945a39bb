#pragma once
#include <functional>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

struct SwrContext;

namespace brintovale {

// Converts decoded audio frames to one sample format and rate. A stream may change its
// sample format, rate or channel layout from one frame to the next (a hostile file does
// so on purpose), so the converter is built for the frame in hand and rebuilt, after
// draining what it holds, whenever a frame differs; a frame is never fed to a converter
// made for another shape. With outChannels 0 the output keeps each frame's own layout.
class FrameConverter {
public:
    using Sink = std::function<void(const AVFrame &)>;
    static constexpr int kMaxChannels = 64;

    FrameConverter(int outSampleFormat, int outRate, int outChannels);
    ~FrameConverter();
    FrameConverter(const FrameConverter &) = delete;
    FrameConverter &operator=(const FrameConverter &) = delete;

    // Hands sink the converted samples (none, one or two frames). Returns 0 or a negative
    // FFmpeg error code (a frame without channels, rate or samples is invalid data).
    int convert(AVFrame *frame, const Sink &sink);
    // Hands sink what the converter still holds.
    int flush(const Sink &sink);

private:
    int prepareOutput();
    int drain(const Sink &sink);
    bool differs(const AVFrame &frame) const;

    int m_outFormat;
    int m_outRate;
    int m_outChannels;
    SwrContext *m_swr = nullptr;
    AVFrame *m_out = nullptr;
    // The shape the converter was built for.
    int m_inFormat = -1;
    int m_inRate = 0;
    AVChannelLayout m_inLayout{};
    AVChannelLayout m_outLayout{};
};

} // namespace brintovale
