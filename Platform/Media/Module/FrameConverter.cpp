/*
 * Runs decoded frames through one swresample context and passes each non-empty result to the
 * caller's sink. convert() checks the frame, drains and closes a context made for another shape,
 * configures it again if needed, then converts; flush() only drains. Both write into the single
 * frame m_out, so the sink must copy or reference whatever it wants to keep before it returns.
 */
#include "Platform/Media/Module/FrameConverter.h"

extern "C" {
#include <libavutil/error.h>
#include <libswresample/swresample.h>
}

namespace brintovale {

FrameConverter::FrameConverter(int outSampleFormat, int outRate, int outChannels)
    : m_outFormat(outSampleFormat), m_outRate(outRate), m_outChannels(outChannels), m_out(av_frame_alloc())
{
}

FrameConverter::~FrameConverter()
{
    swr_free(&m_swr);
    av_frame_free(&m_out);
    av_channel_layout_uninit(&m_inLayout);
    av_channel_layout_uninit(&m_outLayout);
}

bool FrameConverter::differs(const AVFrame &frame) const
{
    return frame.format != m_inFormat || frame.sample_rate != m_inRate
        || av_channel_layout_compare(&frame.ch_layout, &m_inLayout) != 0;
}

int FrameConverter::prepareOutput()
{
    // Dropping the previous samples lets swr_convert_frame allocate a buffer sized for this call.
    // Unreferencing also resets the fields, so they have to be set again each time.
    av_frame_unref(m_out);
    m_out->format = m_outFormat;
    m_out->sample_rate = m_outRate;
    return av_channel_layout_copy(&m_out->ch_layout, &m_outLayout);
}

int FrameConverter::drain(const Sink &sink)
{
    // m_out needs no check here, because convert() creates the context only after finding m_out
    // allocated.
    if (!m_swr || !swr_is_initialized(m_swr))
        return 0;
    // Only a rate change keeps samples back; without one there is nothing to drain.
    if (swr_get_delay(m_swr, m_outRate) <= 0)
        return 0;
    int rc = prepareOutput();
    if (rc < 0)
        return rc;
    if ((rc = swr_convert_frame(m_swr, m_out, nullptr)) < 0)
        return rc;
    if (m_out->nb_samples > 0)
        sink(*m_out);
    return 0;
}

int FrameConverter::convert(AVFrame *frame, const Sink &sink)
{
    if (!m_out)
        return AVERROR(ENOMEM);
    const int channels = frame->ch_layout.nb_channels;
    if (frame->nb_samples < 0 || channels < 1 || channels > kMaxChannels || frame->sample_rate < 1
        || frame->format < 0 || !frame->extended_data)
        return AVERROR_INVALIDDATA;
    if (frame->nb_samples == 0)
        return 0;
    // A layout that only gives a count is taken as that count's usual layout, so a
    // down-mix knows where each channel goes.
    if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
        // This changes the caller's frame, and comes before differs() so that a stereo frame
        // followed by one that merely counts 2 channels matches and nothing is rebuilt.
        av_channel_layout_uninit(&frame->ch_layout);
        av_channel_layout_default(&frame->ch_layout, channels);
    }
    int rc = 0;
    if (m_swr && swr_is_initialized(m_swr) && differs(*frame)) {
        // Draining must come before m_outLayout is replaced, since prepareOutput() uses it. With
        // m_outChannels 0, a stereo frame followed by a mono one sends the held stereo samples
        // first, then the layout becomes mono.
        if ((rc = drain(sink)) < 0)
            return rc;
        swr_close(m_swr);
    }
    if (!m_swr && !(m_swr = swr_alloc()))
        return AVERROR(ENOMEM);
    if (!swr_is_initialized(m_swr)) {
        av_channel_layout_uninit(&m_outLayout);
        if (m_outChannels > 0)
            av_channel_layout_default(&m_outLayout, m_outChannels);
        else if ((rc = av_channel_layout_copy(&m_outLayout, &frame->ch_layout)) < 0)
            return rc;
        if ((rc = prepareOutput()) < 0 || (rc = swr_config_frame(m_swr, m_out, frame)) < 0 || (rc = swr_init(m_swr)) < 0)
            return rc;
        m_inFormat = frame->format;
        m_inRate = frame->sample_rate;
        av_channel_layout_uninit(&m_inLayout);
        if ((rc = av_channel_layout_copy(&m_inLayout, &frame->ch_layout)) < 0)
            return rc;
    }
    if ((rc = prepareOutput()) < 0)
        return rc;
    // swr_convert_frame itself refuses a frame that does not match the configuration.
    if ((rc = swr_convert_frame(m_swr, m_out, frame)) < 0)
        return rc;
    if (m_out->nb_samples > 0)
        sink(*m_out);
    return 0;
}

int FrameConverter::flush(const Sink &sink) { return drain(sink); }

} // namespace brintovale
