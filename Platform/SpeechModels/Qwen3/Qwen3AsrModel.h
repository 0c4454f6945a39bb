#pragma once
#include "Platform/SpeechModels/Qwen3/Qwen3AsrConfig.h"
#include "Platform/SpeechModels/Qwen3/WeightMatrix.h"

#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace brintovale::compute {
class ScratchBuffer;
class ThreadPool;
}

namespace brintovale::qwen3 {

class SafetensorsFile;
struct Bf16Panels;

// The network of a Qwen3-ASR (or forced-aligner) checkpoint in the MLX layout:
// the audio encoder and the Qwen3 text decoder. Weights stay in the mapped
// files; all activations are fp32.
class Qwen3AsrModel {
public:
    struct Linear {
        WeightMatrix w;
        std::vector<float> bias; // empty when the layer has none
        std::shared_ptr<const Bf16Panels> bf16; // packed for bf16 products where the CPU has them
        const float *biasOrNull() const { return bias.empty() ? nullptr : bias.data(); }
    };
    struct EncoderLayer {
        std::vector<float> ln1g, ln1b, ln2g, ln2b;
        Linear q, k, v, o, fc1, fc2;
        // q, k and v stacked for one bf16 product, with their biases
        std::shared_ptr<const Bf16Panels> qkv;
        std::vector<float> qkvBias;
    };
    struct DecoderLayer {
        std::vector<float> inNorm, postNorm, qNorm, kNorm;
        Linear q, k, v, o, gate, up, down;
    };
    // Keys and values of every decoder layer for the positions seen so far, in
    // one mapping of huge pages populated when made (a fault per 4 KiB page of a
    // fresh cache cost a prompt's prefill a third of its time on some machines).
    struct KvCache {
        // One layer's keys or values, [kvHeads][capacity][headDim] IEEE half
        // floats (kernels::storeHalf), in the storage.
        struct Rows {
            uint16_t *ptr = nullptr;
            size_t count = 0;
            uint16_t *data() const { return ptr; }
            size_t size() const { return count; }
            uint16_t *begin() const { return ptr; }
            uint16_t *end() const { return ptr + count; }
        };
        int capacity = 0;
        int length = 0;
        std::vector<Rows> k, v; // per layer
        std::shared_ptr<compute::ScratchBuffer> storage;
        // A cache made with the exact products (the reference numerics: the
        // integer forms off) also holds every row in fp32, [kvHeads][capacity]
        // [headDim] per layer, and its attention reads those: the half floats
        // are the fast forms' choice.
        std::vector<float *> kExact, vExact; // per layer; empty otherwise
        std::shared_ptr<compute::ScratchBuffer> exactStorage;
        bool exact() const { return !kExact.empty(); }
    };

    ~Qwen3AsrModel();

    // Opens model.safetensors (or the shards of model.safetensors.index.json) and
    // config.json in dir, checking every tensor's presence, dtype and shape.
    // progress(fraction, status) is told when the encoder and the decoder are read.
    using LoadProgress = std::function<void(double, const QString &)>;
    static std::unique_ptr<Qwen3AsrModel> load(const QString &dir, QString *error, const LoadProgress &progress = {});

    const Qwen3AsrConfig &config() const { return m_config; }

    // Audio rows produced for a mel spectrogram of `frames` frames.
    int audioTokenCount(int frames) const;
    static int audioTokenCount(int frames, int nWindow);

    // mel is [melBins][frames]; returns [audioTokenCount(frames)][text hidden].
    // clipFrames: the length of the clip these frames end (0 = frames), for the
    // padding of a short last chunk. The encoder attends within blocks of
    // encoderBlockFrames() frames, so a clip's blocks encoded one at a time
    // give the rows of the whole clip, bit for bit.
    std::vector<float> encodeAudio(compute::ThreadPool &pool, const float *mel, int frames, int clipFrames = 0) const;
    int encoderBlockFrames() const;
    int encoderBlockRows() const;
    // The same rows, one encoder block at a time: what a clip fed in pieces
    // computes (a short last block can differ from the whole clip's in its
    // last bits: its products then run on a handful of rows).
    std::vector<float> encodeAudioByBlocks(compute::ThreadPool &pool, const float *mel, int frames) const;
    // encodeAudio() in two steps, for audio that arrives in pieces. The
    // convolution stems (with conv_out and the positions) of `frames` frames,
    // [audioTokenCount(frames)][dModel]: a chunk's rows depend on its own frames
    // alone, whatever chunks run with it (a short last chunk also on the clip's
    // length, clipFrames), so the rows of chunks computed apart and joined are
    // those of the frames at once, bit for bit.
    std::vector<float> encoderStems(compute::ThreadPool &pool, const float *mel, int frames, int clipFrames = 0) const;
    // The encoder's layers and head over `rows` stem rows, as encodeAudio() of
    // their frames (clipFrames as there) runs them.
    std::vector<float> encodeStems(compute::ThreadPool &pool, const float *stems, int rows, int clipFrames) const;

    // The weight bytes one decoding step reads (every text product and the
    // head, codes and their scales): what a benchmark's bandwidth bound streams.
    struct ByteRange {
        const void *data;
        size_t bytes;
    };
    std::vector<ByteRange> decodeWeightRanges() const;

    void embedToken(int token, float *out) const;
    // With a pool, its workers populate the mapping (and a growth's copy).
    KvCache newCache(int capacity, compute::ThreadPool *pool = nullptr) const;
    KvCache newCache(int capacity, compute::ThreadPool *pool, bool exact) const;
    // Room for `positions` in all, grown now (copying what the cache holds)
    // rather than by a later decode() that would otherwise outgrow it.
    void reserve(KvCache &cache, int positions, compute::ThreadPool *pool = nullptr) const;
    // Runs T new positions (embeddings x[T][hidden]) through the decoder,
    // appending to the cache; writes the final-normed hidden states to out[T][hidden].
    // With wanted >= 0 only the last `wanted` rows of out are written (0: none,
    // a prompt's piece run for its keys and values): the last layer then
    // attends, projects and runs its MLP for those rows alone. On the integer
    // forms a wanted row's state is the same bits whatever T and wanted are
    // (its products keep the tiles even for one row), so a prompt run whole
    // or in pieces gives it alike; on the fp32 forms one or two wanted rows
    // take the one-row product.
    void decode(compute::ThreadPool &pool, KvCache &cache, const float *x, int T, float *out, int wanted = -1) const;
    // Output head: logits[rows][headRows()] for normed hidden states.
    void head(compute::ThreadPool &pool, const float *hidden, int rows, float *logits) const;
    int headRows() const { return m_head->rows; }
    // The row of the largest logit for one normed hidden state (the first of
    // equal ones), without keeping the logits.
    int headArgmax(compute::ThreadPool &pool, const float *hidden) const;
    // decode() of one position (x[hidden] in, out[hidden] its normed state)
    // and headArgmax() of it in one pass over the workers, the head's rows
    // read while the last layer finishes: the same token as the two calls.
    // threads (1 .. the pool's size; 0: all of them) is how many of the
    // pool's threads take part: the same bits whatever it is, since how the
    // step splits its work follows the pool, not the threads taking part.
    int decodeNext(compute::ThreadPool &pool, KvCache &cache, const float *x, float *out, int threads = 0) const;
    // How the output head treats its input where the other products quantise
    // theirs to int8 (the argmax is the token, and near ties are common):
    // asProducts like them; rescored picks the best few rows of every item on
    // the integer scores and lets fp32-input products of those decide; exact
    // keeps the input fp32 for every row. head() is exact only under exact.
    enum class HeadPrecision { asProducts, rescored, exact };
    // Stages of decoding steps a waiting thread did (some of) itself because
    // the thread holding them was late, since the process started.
    static int64_t lateStagesCaughtUp();
    // For tests: the thread that takes every n-th product chunk or item of a
    // step's layer (0: none) stalls for a millisecond before it runs it, as
    // one that loses its CPU there would.
    static void stallChunksForTesting(int every);
    // For tests: the next thread to finish chunks of a step's first gate/up
    // stage holds back its count of them, as one taken off its CPU just then
    // would, until the others have taken the step past that stage (or ten
    // seconds pass); heldStageWasTakenOn() then says whether they did.
    static void holdStageForTesting();
    static bool heldStageWasTakenOn();
    void setHeadPrecision(HeadPrecision p) { m_headPrecision.store(p); }
    HeadPrecision headPrecision() const { return m_headPrecision.load(); }

private:
    Qwen3AsrModel() = default;
    bool build(QString *error, const LoadProgress &progress);
    void packEncoder();
    void moveTextWeights();
    void reserveEncoderMemory(int frames);
    // decode() of one position; the cache has room for it.
    // With token, the head's argmax too (not under HeadPrecision::rescored).
    void decodeStep(compute::ThreadPool &pool, KvCache &cache, const float *x, float *out, int *token = nullptr,
                    int threads = 0) const;
    void makeRoom(KvCache &cache, int T, compute::ThreadPool *pool = nullptr) const;
    void convLayer(compute::ThreadPool &pool, const float *in, int H, int W, int C, const Linear &conv, float *out, int *Ho,
                   int *Wo) const;
    void convStems(compute::ThreadPool &pool, const float *mel, int frames, int padLen, float *x) const;
    struct EncoderScratch;
    void computeStems(compute::ThreadPool &pool, const float *mel, int frames, int clipFrames, float *x,
                      EncoderScratch &ws) const;
    // The encoder from mel frames, or from stem rows when stems is given.
    std::vector<float> encodeRows(compute::ThreadPool &pool, const float *mel, int frames, const float *stems, int rows,
                                  int clipFrames, bool stemsOnly = false) const;
    void convStemsBf16(compute::ThreadPool &pool, const float *mel, int frames, int padTo, float *x,
                       EncoderScratch &scratch) const;

    Qwen3AsrConfig m_config;
    std::vector<std::unique_ptr<SafetensorsFile>> m_files;
    // Audio encoder
    Linear m_conv1, m_conv2, m_conv3, m_convOut, m_proj1, m_proj2;
    std::vector<float> m_lnPostG, m_lnPostB;
    std::vector<EncoderLayer> m_encLayers;
    std::vector<float> m_positions; // [maxSourcePositions][dModel]
    std::vector<float> m_conv1Taps; // [9][channels], the first convolution's kernel by tap
    // Text decoder
    WeightMatrix m_embed;
    std::vector<DecoderLayer> m_decLayers;
    std::vector<float> m_finalNorm;
    WeightMatrix m_lmHead;
    const WeightMatrix *m_head = nullptr;
    std::atomic<HeadPrecision> m_headPrecision{HeadPrecision::asProducts};
    std::vector<float> m_ropeInvFreq;
    std::vector<std::vector<float>> m_ownedWeights; // layouts converted at load
    std::unique_ptr<compute::ScratchBuffer> m_packedArena;   // the encoder's bf16 panels
    std::unique_ptr<compute::ScratchBuffer> m_textArena;     // the text weights, in a step's reading order
    mutable std::unique_ptr<EncoderScratch> m_encoderScratch;
    // The prompt pass's working memory, kept between prompts.
    struct PromptScratch;
    void reservePromptMemory(int positions);
    mutable std::unique_ptr<PromptScratch> m_promptScratch;
};

} // namespace brintovale::qwen3
