#pragma once
#include "Platform/SpeechModels/Qwen3/Qwen3AsrEngine.h"

#include <QString>
#include <algorithm>
#include <memory>
#include <vector>

namespace brintovale::compute {
class LoadFollowingThreads;
}

namespace brintovale::qwen3 {

// One clip that arrives in pieces, typically a recording as it is captured.
// The work later samples cannot change is done as they come: mel frames, the
// convolutions of every finished chunk (the encoder convolves chunks of
// 2 * nWindow frames apart), each complete encoder block (the encoder attends
// within blocks of Qwen3AsrModel::encoderBlockFrames() frames) encoded once,
// and its audio rows appended to a decoder key/value cache that already holds
// the prompt before the audio. transcribe() then convolves only the unfinished
// chunk, runs the encoder's layers over the last, partial block and prefills
// it before decoding.
//
// The result is the engine's transcribe() of the same samples, token for token:
// the products give a row the same result whatever rows run with it, so only
// the mel normalisation could differ (its floor is 8 below the clip's largest
// log energy, which later audio can raise). A block encoded under a lower floor
// that has energies below the clip's floor is encoded again and the cache cut
// back to before it; a clip that peaks above full scale (which the engine
// rescales as a whole) is transcribed whole.
//
// The work the audio allows is done a piece at a time: growing the decoder's
// cache, encoding one block (again, after the floor rose, or fresh), the
// prompt's head, prefilling half a block; an append does at most one, so that
// none holds the capture's worker (and the CPUs) for longer than one such
// piece, and catchUp() does the next one while the worker has nothing else
// to do.
//
// Calls on one stream come from one thread at a time. Each takes the engine's
// lock, so they interleave safely with the engine's other calls; the stream
// must not outlive its engine.
class Qwen3AsrStream {
public:
    Qwen3AsrStream(Qwen3AsrEngine &engine, QString context);
    ~Qwen3AsrStream();
    Qwen3AsrStream(const Qwen3AsrStream &) = delete;
    Qwen3AsrStream &operator=(const Qwen3AsrStream &) = delete;

    const QString &context() const { return m_context; }
    int sampleCount() const { return int(m_samples.size()); }
    const std::vector<float> &samples() const { return m_samples; }

    // Takes the next samples (16 kHz mono): their mel frames, the convolutions
    // of the chunks they finish, and one piece of the work they allow.
    void append(const float *samples, int count);
    // With no samples waiting, the next piece of work left (false when none
    // is), so that a release need not do it. Once all else is done, for a clip
    // that ends on a whole block now, that block's rows as the release would
    // make them (encoded, then prefilled after the others), in case it does end
    // here: an append drops them. Last of all, the stems of the unfinished
    // chunk the clip ends in were it to end now, so that a release with no
    // later sample convolves nothing.
    bool catchUp();

    // The transcription of the first `count` samples (all when negative), as the
    // engine's transcribe() gives it. The stream keeps its work and takes more
    // samples afterwards, so a live preview pass costs the new audio and the text
    // it decodes. A context other than the stream's starts the decoder's cache
    // over; the encoded blocks stay. ignoreStop decodes to the budget (the
    // benchmark's random weights never say when to stop).
    TranscriptionResult transcribe(const TranscriptionOptions &options, int count = -1, bool ignoreStop = false);

    struct Stats {
        int blocksEncoded = 0;   // encoder blocks encoded, counting repeats
        int chunksConvolved = 0; // chunks whose convolutions ran, counting repeats
        int blocksReencoded = 0; // of which again, after the floor rose
        int cachedBlocks = 0;    // blocks whose rows are in the cache now
        int keptBlocks = 0;      // of the last transcribe, blocks it found in the cache
        int prefills = 0;        // prompt passes through the decoder
        int prefilledRows = 0;   // rows those passes ran, counting repeats
        int cacheCapacity = 0;   // positions the decoder's cache has room for
        int endBlocks = 0;       // of blocksEncoded, whole last blocks readied for a release
        int endChunks = 0;       // of chunksConvolved, last unfinished chunks readied for a release
    };
    Stats stats() const { return m_stats; }

private:
    struct Block {
        std::vector<float> rows; // encoder output, [blockRows][hidden]
        float floor = 0;         // the normalisation floor it was encoded under
        float minLog = 0;        // its smallest log energy
    };
    bool incremental() const;
    // One piece of the work toward every final block encoded and in the cache
    // (and, with endBlock, the end block readied); false when none is left.
    bool advance(bool endBlock);
    // A clip that ends now ends on a whole block whose last frame waits for
    // samples past the end (its reflection): the release would encode it and
    // prefill it whole. One of the two, as that release would do it: the rows
    // kept, then prefilled in the cache after the cached blocks for the release
    // to find; any later sample, or a pass that prefills over them, drops them.
    bool prepareEndBlock();
    // The stems of the unfinished chunk a clip that ends now ends in, as the
    // release would convolve them (its last frame reflects the end).
    bool prepareEndChunk();
    // Whether a block's rows are those of a clip with this floor: the same
    // floor, or none of its energies below either floor.
    static bool holds(const Block &b, float floor) { return b.floor == floor || b.minLog >= std::max(floor, b.floor); }
    // The encoder's rows of frames [first, first + frames) of a clip of
    // clipFrames frames under a floor, log energies from logAt(t): the chunks
    // whose convolutions the stream holds (those ending by `finalFrames`, under
    // a floor that gives the same) are not convolved again.
    template <typename LogAt>
    Block encodeFrames(int first, int frames, int clipFrames, float floor, int finalFrames, const LogAt &logAt);
    // Convolutions of the finished chunks of the block being filled.
    void convolveFinishedChunks(float floor);
    const Block *heldChunk(int chunk, float floor, int finalFrames) const;
    void ensurePrefix();
    // Runs rows [T][hidden] through the decoder after the cache's positions;
    // hidden gets the last `wanted` rows' states (none by default: a block or
    // the prompt's head is run for its keys and values).
    void prefill(const std::vector<float> &x, int T, std::vector<float> *hidden = nullptr, int wanted = 0);
    void setContext(const QString &context);

    Qwen3AsrEngine &m_engine;
    QString m_context;
    std::vector<int> m_prefix;
    std::vector<float> m_samples;
    float m_peak = 0;
    std::vector<float> m_log; // [m_frames][mels], log10 energies of the final frames
    int m_frames = 0;
    float m_max = 0; // largest of m_log (valid once m_frames > 0)
    std::vector<Block> m_blocks;
    // Convolution rows of the finished chunks from m_chunkBase on, [chunkRows][dModel]
    // each (rows empty where none is held): those of the block being filled.
    std::vector<Block> m_chunks;
    int m_chunkBase = 0;
    Qwen3AsrModel::KvCache m_cache;
    bool m_prefixCached = false;
    int m_cachedBlocks = 0;
    // The block whose first half of rows alone follows the cached blocks in the cache (-1: none).
    int m_halfBlock = -1;
    // The clip length and floor the end block in the cache was made for (-1: none).
    int m_endBlockSamples = -1;
    float m_endBlockFloor = 0;
    // The end block encoded, not prefilled yet, and the clip length it is for (-1: none).
    Block m_endBlock;
    int m_endEncodedSamples = -1;
    // The end chunk's stems, which chunk, the clip length and the clip frames
    // (the padding's) they are for (-1: none).
    Block m_endChunk;
    int m_endChunkIndex = -1, m_endChunkSamples = -1, m_endChunkClip = 0;
    // While a pass runs: its clip length (the end chunk is used only for it).
    int m_passSamples = -1;
    Stats m_stats;
    // The threads a recording's calls take: the cores other work leaves free.
    std::unique_ptr<compute::LoadFollowingThreads> m_recordingThreads;
    int m_mels = 0, m_blockFrames = 0, m_blockRows = 0, m_hidden = 0;
    int m_chunkFrames = 0, m_chunkRows = 0, m_stemWidth = 0;
};

} // namespace brintovale::qwen3
