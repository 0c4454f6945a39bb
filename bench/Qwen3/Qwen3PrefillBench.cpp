// Release -> first token's two heavy parts on a random checkpoint of the 0.6B
// 4-bit shapes, apart: the encoder's layers over one block of rows, and the
// decoder's prefill of a block of rows after a cache already holding `past`
// positions (the worst release: a block finished at the release, prefilled
// over the whole recording), and the output head that picks the first token.
//
// --load N runs each part twice, quiet and then beside a companion process of
// N threads that each take a core and stream through memory of their own;
// --seats N runs the loops on N of the pool's threads; --no-encoder times the
// prefill alone (for a profile of it); --attention times one layer's
// prompt attention of those rows alone as well, on one thread and on the
// pool's; --products times one decoder layer's weight products of those rows
// alone (q/k/v, o, gate/up, down on random weights of the checkpoint's
// format), on one thread and on the pool's, with their multiply-adds a second
// per thread; --loops counts the pool's loops of one more pass of each part by
// their call site and items: how many, their time and the caller's wait at
// their ends. Each part reports its fastest and its mean pass.
//
//   bench_qwen3_prefill [--dir DIR] [--rows T] [--past P]... [--repeat N] [--load N] [--seats N]
//                       [--no-encoder] [--attention] [--products] [--loops] [--isa NAME] [--int-dot NAME]
// Pin it (taskset -c 0,1) to measure on two threads.
#include "bench/Qwen3/Companion.h"
#include "bench/Qwen3/KernelOptions.h"
#include "bench/Qwen3/RealShapes.h"
#include "Platform/SpeechModels/Qwen3/CacheKernels.h"
#include "Platform/SpeechModels/Qwen3/CausalAttention.h"
#include "Platform/SpeechModels/Qwen3/Int8Kernels.h"
#include "Platform/SpeechModels/Qwen3/Qwen3AsrEngine.h"
#include "Platform/SpeechModels/Qwen3/Qwen3AsrModel.h"
#include "Platform/SpeechModels/Qwen3/TensorOps.h"
#include "Platform/SpeechModels/Qwen3/WeightMatrix.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <map>
#include <random>
#include <string>
#include <tuple>

using namespace brintovale::qwen3;
using namespace brintovale::compute;
namespace compute = brintovale::compute;

namespace {

// The pool's loops by call site (the lambda's enclosing function and its
// number) and item count, in the order first seen.
class LoopCount : public ThreadPool::LoopObserver {
public:
    void loop(const std::type_info &body, int64_t items, double seconds, double waited) override
    {
        const auto key = std::make_pair(name(body), items);
        auto it = m_at.find(key);
        if (it == m_at.end()) {
            it = m_at.emplace(key, m_rows.size()).first;
            m_rows.push_back({key.first, items});
        }
        Row &r = m_rows[it->second];
        ++r.loops;
        r.seconds += seconds;
        r.waited += waited;
    }
    void print() const
    {
        double seconds = 0, waited = 0;
        int loops = 0;
        for (const Row &r : m_rows) {
            std::printf("  %-48s %6lld items %5d loops %8.2f ms, caller waited %6.2f ms (%.1f us a loop)\n",
                        r.name.c_str(), static_cast<long long>(r.items), r.loops, r.seconds * 1e3, r.waited * 1e3,
                        r.waited / r.loops * 1e6);
            seconds += r.seconds;
            waited += r.waited;
            loops += r.loops;
        }
        std::printf("  all: %d loops %.2f ms, caller waited %.2f ms\n", loops, seconds * 1e3, waited * 1e3);
    }

private:
    struct Row {
        std::string name;
        int64_t items;
        int loops = 0;
        double seconds = 0, waited = 0;
    };
    std::map<std::pair<std::string, int64_t>, size_t> m_at;
    std::vector<Row> m_rows;
    std::map<const std::type_info *, std::string> m_names;
    const std::string &name(const std::type_info &body)
    {
        if (auto it = m_names.find(&body); it != m_names.end())
            return it->second;
        int status = 0;
        char *text = abi::__cxa_demangle(body.name(), nullptr, nullptr, &status);
        std::string full = status == 0 && text ? text : body.name();
        std::free(text);
        // "ns::C::f(args) const::{lambda(long)#2}" -> "f#2"
        std::string number;
        if (const size_t at = full.find("::{lambda"); at != std::string::npos) {
            if (const size_t hash = full.rfind('#'); hash != std::string::npos && hash > at)
                number = full.substr(hash, full.find('}', hash) - hash);
            full.resize(at);
        }
        std::string flat;
        int depth = 0;
        for (char ch : full) {
            depth += ch == '<' || ch == '(';
            if (depth == 0)
                flat += ch;
            depth -= (ch == '>' || ch == ')') && depth > 0;
        }
        if (const size_t at = flat.rfind("::"); at != std::string::npos)
            flat.erase(0, at + 2);
        return m_names.emplace(&body, flat + number).first->second;
    }
};

// One more run of `pass` with the pool's loops counted, and their table.
template <class Pass>
void printLoops(ThreadPool &pool, const Pass &pass)
{
    LoopCount count;
    pool.setLoopObserver(&count);
    pass();
    pool.setLoopObserver(nullptr);
    std::printf("the pool's loops of one more pass:\n");
    count.print();
}

} // namespace

int main(int argc, char **argv)
{
    int loadThreads = 0;
    for (int i = 1; i + 1 < argc; ++i)
        if (!std::strcmp(argv[i], "--load"))
            loadThreads = std::max(0, std::atoi(argv[i + 1]));
    brintovale::bench::Companion companion(loadThreads); // before any thread of ours
    QCoreApplication app(argc, argv);
    int seats = 0;
    bool encoder = true, attention = false, products = false, loops = false;
    QString dir;
    int rows = 110, repeat = 5;
    std::vector<int> pasts;
    for (int i = 1; i < argc; ++i) {
        if (const int taken = brintovale::bench::takeKernelOption(argc, argv, i); taken < 0)
            return 1;
        else if (taken)
            continue;
        if (!std::strcmp(argv[i], "--dir") && i + 1 < argc)
            dir = QString::fromLocal8Bit(argv[++i]);
        else if (!std::strcmp(argv[i], "--rows") && i + 1 < argc)
            rows = std::max(2, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--past") && i + 1 < argc)
            pasts.push_back(std::max(0, std::atoi(argv[++i])));
        else if (!std::strcmp(argv[i], "--repeat") && i + 1 < argc)
            repeat = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--no-encoder"))
            encoder = false;
        else if (!std::strcmp(argv[i], "--attention"))
            attention = true;
        else if (!std::strcmp(argv[i], "--products"))
            products = true;
        else if (!std::strcmp(argv[i], "--loops"))
            loops = true;
        else if (!std::strcmp(argv[i], "--seats") && i + 1 < argc)
            seats = std::max(0, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--load") && i + 1 < argc)
            ++i;
        else
            return brintovale::bench::refuseArgument(
                argv[0], argv[i],
                "[--dir DIR] [--rows T] [--past P]... [--repeat N] [--load N] [--seats N] [--no-encoder] "
                "[--attention] [--products] [--loops] [--isa TIER] [--int-dot FORM] [--float-dot FORM]");
    }
    if (pasts.empty())
        pasts = {100, 500, 1700};
    QTemporaryDir tmp;
    if (dir.isEmpty())
        dir = tmp.path();
    auto engine = brintovale::bench::loadOrWriteCheckpoint(dir, brintovale::bench::realShapes06B());
    if (!engine)
        return 1;
    const auto &model = engine->model();
    auto &pool = ThreadPool::shared();
    pool.setSeats(seats);
    std::printf("threads %d (%d taking part), kernels %s, load average %.1f\n", pool.size(), pool.seats(),
                kernels::phaseKernels().c_str(),
                brintovale::bench::loadAverage());
    // Passes of f: the fastest and the mean, quiet and (with --load) beside the companion.
    auto timed = [&](auto &&pass, const char *what) {
        for (int loaded = 0; loaded <= (companion.running() ? 1 : 0); ++loaded) {
            if (loaded)
                companion.start();
            double best = 1e9, sum = 0;
            for (int r = 0; r < repeat; ++r) {
                QElapsedTimer t;
                t.start();
                pass();
                const double s = t.nsecsElapsed() / 1e9;
                best = std::min(best, s);
                sum += s;
            }
            if (loaded)
                companion.stop();
            std::printf("%s%s: %.1f ms fastest, %.1f ms mean; load %.1f\n", what,
                        loaded ? " beside the companion" : "", best * 1000, sum / repeat * 1000,
                        brintovale::bench::loadAverage());
        }
    };

    std::mt19937 rng(3);
    std::normal_distribution<float> nd(0.f, 1.f);
    // The encoder's layers over one full block of convolution rows, and over
    // a release's partial last block (3 s of audio).
    for (const int blockRows : {model.encoderBlockRows(), model.audioTokenCount(300)}) {
        if (!encoder)
            break;
        const int width = model.config().audio.dModel;
        std::vector<float> stems(size_t(blockRows) * width);
        for (auto &v : stems)
            v = nd(rng);
        char what[64];
        std::snprintf(what, sizeof what, "encoder layers over %d rows", blockRows);
        auto pass = [&] { (void)model.encodeStems(pool, stems.data(), blockRows, model.encoderBlockFrames()); };
        timed(pass, what);
        if (loops)
            printLoops(pool, pass);
    }
    // One decoder layer's weight products of `rows` rows, as the prefill groups
    // them (the products of one input in one loop).
    if (products) {
        const auto &t = model.config().text;
        const auto quant = model.config().quantizationFor("model.layers.0.mlp.down_proj");
        const int bits = quant.bits > 0 ? quant.bits : 4, group = quant.groupSize > 0 ? quant.groupSize : 64;
        struct Random {
            std::vector<uint32_t> words;
            std::vector<float> s, b;
            WeightMatrix m;
        };
        auto random = [&](int rowsOut, int cols) {
            auto r = std::make_unique<Random>();
            std::vector<float> w(size_t(rowsOut) * cols);
            for (auto &v : w)
                v = 0.02f * nd(rng);
            SyntheticCheckpoint::quantize(w.data(), rowsOut, cols, bits, group, &r->words, &r->s, &r->b);
            for (auto *v : {&r->s, &r->b}) // as the loader keeps a checkpoint's bf16 scales
                for (float &f : *v)
                    f = SyntheticCheckpoint::fromBf16(SyntheticCheckpoint::toBf16(f));
            r->m.format = WeightMatrix::Format::Affine;
            r->m.rows = rowsOut;
            r->m.cols = cols;
            r->m.bits = bits;
            r->m.groupSize = group;
            r->m.data = reinterpret_cast<const uint8_t *>(r->words.data());
            r->m.scales = r->s;
            r->m.biases = r->b;
            kernels::packScaleBias(r->m);
            return r;
        };
        const int H = t.hidden, qDim = t.heads * t.headDim, kvDim = t.kvHeads * t.headDim, I = t.intermediate;
        auto wq = random(qDim, H), wk = random(kvDim, H), wv = random(kvDim, H), wo = random(H, qDim);
        auto wg = random(I, H), wu = random(I, H), wd = random(H, I);
        std::vector<float> in(size_t(rows) * std::max({H, qDim, I})), y1(size_t(rows) * I), y2(y1.size()),
            y3(y1.size());
        for (auto &v : in)
            v = nd(rng);
        struct Part {
            const char *name;
            int cols;
            std::vector<ops::RowProduct> list;
        };
        const Part parts[] = {
            {"q/k/v", H, {{&wq->m, y1.data()}, {&wk->m, y2.data()}, {&wv->m, y3.data()}}},
            {"o", qDim, {{&wo->m, y1.data()}}},
            {"gate/up", H, {{&wg->m, y1.data()}, {&wu->m, y2.data()}}},
            {"down", I, {{&wd->m, y1.data()}}},
        };
        ThreadPool one(1);
        for (ThreadPool *on : {&one, &pool}) {
            for (const Part &part : parts) {
                double macs = 0;
                for (const auto &p : part.list)
                    macs += double(rows) * p.w->rows * p.w->cols;
                auto run = [&] {
                    switch (part.list.size()) {
                    case 1: ops::linearMany(*on, in.data(), rows, {part.list[0]}); break;
                    case 2: ops::linearMany(*on, in.data(), rows, {part.list[0], part.list[1]}); break;
                    default: ops::linearMany(*on, in.data(), rows, {part.list[0], part.list[1], part.list[2]}); break;
                    }
                };
                run();
                double best = 1e9;
                for (int r = 0; r < repeat; ++r) {
                    QElapsedTimer tm;
                    tm.start();
                    run();
                    best = std::min(best, tm.nsecsElapsed() / 1e9);
                }
                std::printf("products %s of %d rows, %d thread%s: %.2f ms fastest, %.1f GMAC/s a thread\n", part.name,
                            rows, on->size(), on->size() > 1 ? "s" : "", best * 1000,
                            macs / best / 1e9 / on->size());
            }
        }
    }
    // One layer's prompt attention of `rows` rows after `past` positions of a
    // cache of random half floats.
    for (int past : pasts) {
        if (!attention)
            break;
        const auto &t = model.config().text;
        const int total = past + rows, qDim = t.heads * t.headDim;
        std::vector<float> q(size_t(rows) * qDim), kv(size_t(t.kvHeads) * total * t.headDim), att(q.size());
        for (auto &v : q)
            v = nd(rng);
        std::vector<uint16_t> kc(kv.size()), vc(kv.size());
        for (auto *c : {&kc, &vc}) {
            for (auto &v : kv)
                v = nd(rng);
            kernels::storeHalf(kv.data(), c->data(), int(kv.size()));
        }
        const ops::CausalAttentionShape shape{rows, past, t.heads, t.kvHeads, t.headDim, total,
                                              1.f / std::sqrt(float(t.headDim))};
        ThreadPool one(1);
        for (ThreadPool *on : {&one, &pool}) {
            char what[96];
            std::snprintf(what, sizeof what, "attention of %d rows after %d positions, %d thread%s", rows, past,
                          on->size(), on->size() > 1 ? "s" : "");
            timed([&] { ops::causalAttention(*on, shape, q.data(), kc.data(), vc.data(), att.data()); }, what);
        }
    }
    const int H = model.config().text.hidden;
    std::vector<float> x(size_t(std::max(rows, 1)) * H), out(x.size());
    for (int past : pasts) {
        // Fill the cache's first `past` positions once, then prefill `rows` after them.
        auto cache = model.newCache(past + rows + 16);
        std::vector<float> fill(size_t(std::max(past, 1)) * H), fillOut(fill.size());
        for (auto &v : fill)
            v = 0.3f * nd(rng);
        if (past > 1)
            model.decode(pool, cache, fill.data(), past, fillOut.data());
        for (auto &v : x)
            v = 0.3f * nd(rng);
        char what[96];
        std::snprintf(what, sizeof what, "prefill %d rows after %d positions and the head's argmax", rows, past);
        auto pass = [&] {
            cache.length = past > 1 ? past : 0;
            model.decode(pool, cache, x.data(), rows, out.data(), 1);
            (void)model.headArgmax(pool, out.data() + size_t(rows - 1) * H);
        };
        timed(pass, what);
        if (loops)
            printLoops(pool, pass);
    }
    return 0;
}
