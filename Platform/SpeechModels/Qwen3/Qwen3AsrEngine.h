#pragma once
#include "Platform/SpeechModels/Qwen3/BpeTokenizer.h"
#include "Platform/SpeechModels/Qwen3/LogMelSpectrogram.h"
#include "Platform/SpeechModels/Qwen3/Qwen3AsrConfig.h"
#include "Platform/SpeechModels/Qwen3/Qwen3AsrModel.h"

#include <QString>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace brintovale::compute {
class ThreadPool;
}

namespace brintovale::qwen3 {
class Qwen3AsrStream;

struct TranscriptionOptions {
    QString language;    // English language name; empty = detect
    QString context;     // recognition context for the system turn
    int maxTokens = 448; // new tokens at most
};

struct TranscriptionResult {
    QString text;       // bare transcript
    QString language;   // detected or forced; empty when unknown
    QString raw;        // decoder output before parsing
    std::vector<int> tokens;
    int audioTokens = 0;
    double melSeconds = 0, encodeSeconds = 0, prefillSeconds = 0, decodeSeconds = 0;
};

// Speech to text with a Qwen3-ASR checkpoint: log-mel, audio encoder, the chat
// prompt, greedy decoding to a stop token, then parsing.
class Qwen3AsrEngine {
public:
    static constexpr int kImEnd = 151645;
    static constexpr int kEndOfText = 151643;

    ~Qwen3AsrEngine();
    // progress(fraction, status): "Loading tokenizer...", "Loading audio encoder
    // weights...", "Loading text decoder weights...", then "Ready".
    static std::unique_ptr<Qwen3AsrEngine> load(const QString &dir, QString *error,
                                                const std::function<void(double, const QString &)> &progress = {});

    // Safe to call from any thread; calls on one engine run one at a time.
    // Never fails: trouble yields an empty result.
    TranscriptionResult transcribe(const float *samples, int count, const TranscriptionOptions &options);

    // The prompt ids for n audio tokens.
    std::vector<int> buildPrompt(int audioTokens, const QString &context, const QString &language) const;
    // The chat template for one clip (system turn = context, user turn = the
    // audio, then the assistant header and, when a known language is forced,
    // "language X<asr_text>"), tokenised as the whole rendered string is.
    static std::vector<int> renderPrompt(const BpeTokenizer &tokenizer, const Qwen3AsrConfig &config, int audioTokens,
                                         const QString &context, const QString &language);

    // Greedy decoding from prompt embeddings; exposed for the benchmark, which
    // forces a fixed length (ignoreStop) on random weights.
    std::vector<int> generate(const std::vector<int> &prompt, const std::vector<float> &audio, int maxTokens,
                              bool ignoreStop, double *prefillSeconds = nullptr, double *decodeSeconds = nullptr);

    // A clip that arrives in pieces (a recording as it is captured): see
    // Qwen3AsrStream. The stream keeps a reference to this engine.
    std::unique_ptr<Qwen3AsrStream> openStream(const QString &context);

    const Qwen3AsrModel &model() const { return *m_model; }
    // See Qwen3AsrModel::setHeadPrecision; the benchmark compares them.
    void setHeadPrecision(Qwen3AsrModel::HeadPrecision precision);
    const BpeTokenizer &tokenizer() const { return m_tokenizer; }
    const LogMelSpectrogram &frontEnd() const { return m_mel; }

private:
    friend class Qwen3AsrStream;
    Qwen3AsrEngine();
    // Greedy decoding on from the cache whose last prompt row gave `first`.
    std::vector<int> decodeFrom(Qwen3AsrModel::KvCache &cache, int first, int maxTokens, bool ignoreStop);
    // The transcript of the decoded tokens.
    void finishResult(TranscriptionResult &r, const QString &language) const;
    std::unique_ptr<Qwen3AsrModel> m_model;
    BpeTokenizer m_tokenizer;
    LogMelSpectrogram m_mel;
    compute::ThreadPool *m_pool = nullptr;
    std::mutex m_mutex;
};

} // namespace brintovale::qwen3
