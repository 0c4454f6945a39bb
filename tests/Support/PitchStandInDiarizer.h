#pragma once
// A diarizer for tests of the roads around diarization, never the application's: it
// groups voiced energy regions by the median pitch of their voice, so synthetic
// voices of clearly different pitch come out as different speakers. The application
// tells speakers apart by the speaker networks or not at all.
#include "Platform/SpeechModels/EnergyVoiceActivityDetector.h"
#include "Platform/SpeechModels/SpeakerDiarizationPipeline.h"
#include "Platform/SpeechModels/SpeechRegion.h"
#include "Platform/SpeechModels/StandInSpeechModelLibrary.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace brintovale::test {

// The voice's pitch over a region: the median of the fundamental of its voiced 40 ms
// frames (normalised autocorrelation over 60–400 Hz); none when no frame is voiced.
inline std::optional<double> regionPitch(std::span<const float> samples, double rate)
{
    // At most about a hundred frames per region: enough for a median, cheap for long turns.
    const qint64 frame = qint64(0.04 * rate);
    const qint64 hop = std::max(frame / 2, qint64(samples.size()) / 100);
    const qint64 minLag = qint64(rate / 400), maxLag = qint64(rate / 60);
    std::vector<double> pitches;
    for (qint64 at = 0; at + frame + maxLag <= qint64(samples.size()); at += hop) {
        const float *x = samples.data() + at;
        double energy = 0;
        for (qint64 i = 0; i < frame; ++i)
            energy += double(x[i]) * x[i];
        if (energy / double(frame) < 1e-5)
            continue;
        std::vector<double> r(size_t(maxLag + 1), 0.0);
        double best = 0;
        for (qint64 lag = minLag; lag <= maxLag; ++lag) {
            double xy = 0, yy = 0;
            for (qint64 i = 0; i < frame; ++i) {
                xy += double(x[i]) * x[i + lag];
                yy += double(x[i + lag]) * x[i + lag];
            }
            r[size_t(lag)] = xy / std::sqrt(energy * yy + 1e-12);
            best = std::max(best, r[size_t(lag)]);
        }
        if (best < 0.5)
            continue;
        // The first lag near the best: its multiples score as well (octave errors).
        for (qint64 lag = minLag; lag <= maxLag; ++lag)
            if (r[size_t(lag)] >= 0.9 * best && (lag == maxLag || r[size_t(lag)] >= r[size_t(lag + 1)])) {
                pitches.push_back(rate / double(lag));
                break;
            }
    }
    if (pitches.empty())
        return std::nullopt;
    std::nth_element(pitches.begin(), pitches.begin() + ptrdiff_t(pitches.size() / 2), pitches.end());
    return pitches[pitches.size() / 2];
}

// Speakers told apart by the pitch of their voice, not by the pauses between them:
// a region joins the speaker whose pitch is within a few semitones, else it starts
// a new one; speakers are numbered in the order they first speak.
class PitchStandInDiarizer : public SpeakerDiarizationPipeline {
public:
    std::vector<SpeakerSegment> diarize(std::span<const float> samples, int sampleRate,
                                        const std::function<void(int, int)> &progress) override
    {
        const double rate = sampleRate > 0 ? sampleRate : 16000;
        const int totalWindows = std::max(1, int(std::ceil(double(samples.size()) / (10.0 * rate))));
        std::vector<SpeakerSegment> out;
        struct Voice {
            double logPitch;
            int regions;
        };
        std::vector<Voice> voices;
        int speaker = 0;
        const double sameVoice = std::log(std::pow(2.0, 4.0 / 12)); // four semitones
        for (const SpeechRegion &region : EnergyVoiceActivityDetector::regions(samples, sampleRate, 0)) {
            const auto pitch = regionPitch(samples.subspan(size_t(region.startSample),
                                                           size_t(region.endSample - region.startSample)),
                                           rate);
            // A region without a voiced frame stays with whoever spoke last.
            if (pitch) {
                const double lp = std::log(*pitch);
                int nearest = -1;
                for (int v = 0; v < int(voices.size()); ++v)
                    if (std::fabs(voices[size_t(v)].logPitch - lp) < sameVoice &&
                        (nearest < 0 || std::fabs(voices[size_t(v)].logPitch - lp) <
                                            std::fabs(voices[size_t(nearest)].logPitch - lp)))
                        nearest = v;
                if (nearest < 0) {
                    voices.push_back({lp, 1});
                    nearest = int(voices.size()) - 1;
                } else {
                    Voice &v = voices[size_t(nearest)];
                    v.logPitch = (v.logPitch * v.regions + lp) / (v.regions + 1);
                    ++v.regions;
                }
                speaker = nearest;
            }
            out.push_back({float(region.startSample / rate), float(region.endSample / rate), speaker});
        }
        if (progress) {
            for (int done = 1; done <= totalWindows; ++done)
                progress(done, totalWindows);
        }
        return out;
    }
};

// The stand-in library with the pitch diarizer in place of the refusal.
class PitchDiarizingStandInLibrary : public StandInSpeechModelLibrary {
public:
    std::shared_ptr<SpeakerDiarizationPipeline> loadDiarizationPipeline(const SpeechModelSource &) override
    {
        return std::make_shared<PitchStandInDiarizer>();
    }
};

} // namespace brintovale::test
