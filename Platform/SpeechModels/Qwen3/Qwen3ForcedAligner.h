#pragma once
#include "Platform/SpeechModels/Qwen3/BpeTokenizer.h"
#include "Platform/SpeechModels/Qwen3/LogMelSpectrogram.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace brintovale::compute {
class ThreadPool;
}

namespace brintovale::qwen3 {

class Qwen3AsrModel;

struct TimedUnit {
    QString text;
    double start = 0; // seconds from the first sample
    double end = 0;
};

// Times the words of a known text in its audio with a Qwen3 forced-aligner
// checkpoint: one causal pass over <|audio_start|> audio <|audio_end|> followed by
// each word and two <timestamp> tokens; the class picked at each <timestamp> is a
// multiple of the segment time (80 ms). The raw times are then made monotonic.
class Qwen3ForcedAligner {
public:
    ~Qwen3ForcedAligner();
    // progress(fraction, status) as the load goes; may be empty.
    static std::unique_ptr<Qwen3ForcedAligner> load(const QString &dir, QString *error,
                                                    const std::function<void(double, const QString &)> &progress = {});

    // Safe from any thread; calls run one at a time. Returns the units of text in
    // order, or nothing when there is nothing to time or the audio is longer than
    // the classifier can place.
    std::vector<TimedUnit> align(const float *samples, int count, const QString &text, const QString &language);

    // The raw times in milliseconds at every <timestamp> (two per unit), before repair.
    std::vector<int> rawTimestamps(const float *samples, int count, const QStringList &units);

    // The ids fed to the network for n audio rows and the given units.
    std::vector<int> buildInput(int audioTokens, const QStringList &units) const;

    // The units a text is timed in: words split on white space and cleaned to
    // letters, digits, marks and apostrophes; every CJK ideograph is a unit of its
    // own, and for Japanese and Korean so is every kana and hangul syllable.
    static QStringList wordUnits(const QString &text, const QString &language);

    // Makes a sequence of times non-decreasing: the longest non-decreasing
    // subsequence stays; a run of at most two other values takes its nearer kept
    // neighbour, a longer run is interpolated between its neighbours, and a run
    // at either end takes the one neighbour it has.
    static std::vector<double> repairTimestamps(const std::vector<double> &times);

    // The longest audio, in seconds, the classifier can place words in.
    double maxSeconds() const;

    const Qwen3AsrModel &model() const { return *m_model; }

private:
    Qwen3ForcedAligner();
    std::unique_ptr<Qwen3AsrModel> m_model;
    BpeTokenizer m_tokenizer;
    LogMelSpectrogram m_mel;
    compute::ThreadPool *m_pool = nullptr;
    int m_classes = 0;
    std::mutex m_mutex;
};

} // namespace brintovale::qwen3
