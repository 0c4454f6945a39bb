/*
 * Test doubles and event-loop helpers that let a plain synchronous test drive coroutine code. The
 * await overloads start a wrapper that stores the task's value or exception and sets a flag; they
 * then pump Qt events until that flag is set, and return or rethrow. The fakes keep counters,
 * orderings and payloads in public members for the test to read. With hold set, a refinement or a
 * save parks on a promise kept in gates until the test releases it. Nothing in await opens a gate,
 * so the release has to come from the test or from an event it has queued.
 */
#pragma once
#include "Services/TwoStageDictation/Run/SentenceRefinementScheduler.h"
#include "Services/TwoStageDictation/Run/TwoStageSidecarWriter.h"
#include "Services/TwoStageDictation/Run/ZipformerStreamingDecoder.h"
#include "Services/TwoStageDictation/TwoStageDictationContracts.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QPromise>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>

namespace brintovale::test {

// Runs a task to its end on the event loop. Unlike waitFor, a task that finishes
// without ever suspending does not leave the loop waiting for a quit that came first.
template <typename T> QCoro::Task<> awaitInto(QCoro::Task<T> task, std::optional<T> *out, std::exception_ptr *error,
                                               bool *done)
{
    // The wrapper's own task is not awaited by anyone, so an exception has to leave through the
    // error pointer. Setting done after the catch lets the spinning caller stop on failure as well
    // as on success.
    try {
        *out = co_await std::move(task);
    } catch (...) {
        *error = std::current_exception();
    }
    *done = true;
}
// The void case needs its own wrapper because co_await on a Task<> yields no value to assign to an
// optional.
inline QCoro::Task<> awaitVoid(QCoro::Task<> task, std::exception_ptr *error, bool *done)
{
    try {
        co_await std::move(task);
    } catch (...) {
        *error = std::current_exception();
    }
    *done = true;
}
inline void spinUntil(const bool &done)
{
    // The limit is in milliseconds, so a task that never completes fails its test after two
    // minutes instead of hanging the run.
    QDeadlineTimer deadline(120000);
    // The 20 ms cap bounds one pass over a busy queue, so the flag and the deadline are looked at
    // again regularly.
    while (!done && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (!done)
        throw std::runtime_error("task did not finish within two minutes");
}
template <typename T> T await(QCoro::Task<T> task)
{
    std::optional<T> out;
    std::exception_ptr error;
    bool done = false;
    // QCoro tasks start at the call and run on after the returned object is dropped. The wrapper
    // writes through pointers to these locals, so this frame must stay alive until done is set.
    awaitInto(std::move(task), &out, &error, &done);
    spinUntil(done);
    // Look at the error first: after an exception out is still empty and must not be dereferenced.
    if (error)
        std::rethrow_exception(error);
    return std::move(*out);
}
inline void await(QCoro::Task<> task)
{
    std::exception_ptr error;
    bool done = false;
    awaitVoid(std::move(task), &error, &done);
    spinUntil(done);
    if (error)
        std::rethrow_exception(error);
}

// A recognizer library that counts its handles and names each sentence by the
// number of resets before it: "s0", "s1", …
class CountingRecognizerLibrary : public StreamingRecognizerLibrary {
public:
    struct Stream {
        std::vector<float> samples;
    };
    int recognizersMade = 0, recognizersDestroyed = 0, streamsMade = 0, streamsDestroyed = 0, resets = 0;
    // Shared by recognizers and streams, so a test can check which kind of handle was freed first.
    std::vector<std::string> destroyOrder;
    QString prefix = QStringLiteral("s");

    Handle createRecognizer(const std::vector<const char *> &) override
    {
        ++recognizersMade;
        // The int gives each recognizer a heap address of its own as its handle; destroyRecognizer
        // must delete it as the same type.
        return new int(1);
    }
    void destroyRecognizer(Handle h) override
    {
        ++recognizersDestroyed;
        destroyOrder.push_back("recognizer");
        delete static_cast<int *>(h);
    }
    Handle createStream(Handle) override
    {
        ++streamsMade;
        return new Stream;
    }
    void destroyStream(Handle h) override
    {
        ++streamsDestroyed;
        destroyOrder.push_back("stream");
        delete static_cast<Stream *>(h);
    }
    void acceptWaveform(Handle h, const float *s, int n) override
    {
        auto &b = static_cast<Stream *>(h)->samples;
        // Audio accumulates over calls until reset clears it.
        b.insert(b.end(), s, s + n);
    }
    // The text ignores the audio and both handles. The count belongs to the library, not to a
    // stream: after two resets, on whichever streams, decode gives "s2".
    QString decode(Handle, Handle) override { return prefix + QString::number(resets); }
    void reset(Handle, Handle h) override
    {
        ++resets;
        static_cast<Stream *>(h)->samples.clear();
    }
};

// A refiner whose outcome the test decides; by default upper-cases the draft at once.
class ScriptedRefiner : public SentenceRefining {
public:
    // Evaluated after the gate has opened, so a test can still swap it while a refinement is held.
    std::function<SentenceRefinementRecord::State(const SentenceRefinementTask &)> outcome =
        [](const SentenceRefinementTask &t) { return SentenceRefinementRecord::Candidate{t.draft.toUpper()}; };
    // While set, refinements wait for release().
    bool hold = false;
    std::vector<std::shared_ptr<QPromise<void>>> gates;
    int calls = 0;

    QString processorIdentifier() const override { return QStringLiteral("scripted"); }
    QCoro::Task<SentenceRefinementRecord::State> refine(SentenceRefinementTask task,
                                                        std::shared_ptr<const std::vector<float>>,
                                                        CancellationToken) override
    {
        ++calls;
        if (hold) {
            auto gate = std::make_shared<QPromise<void>>();
            gate->start();
            // The gate is listed before the coroutine suspends, so release() can find it.
            gates.push_back(gate);
            QFuture<void> f = gate->future();
            co_await f;
        }
        co_return outcome(task);
    }
    void release()
    {
        // Taking the list out first means a gate added while these finish lands in a fresh list
        // and stays closed.
        auto all = std::exchange(gates, {});
        for (auto &g : all)
            g->finish();
    }
};

// A persister that keeps what it was given; writes can be held or made to fail.
class RecordingPersister : public TwoStageSidecarPersisting {
public:
    std::vector<TwoStageSidecar> written;
    bool hold = false;
    std::optional<QString> failWith;
    std::vector<std::shared_ptr<QPromise<void>>> gates;
    int finishes = 0;

    QCoro::Task<> save(TwoStageSidecar sidecar) override
    {
        if (hold) {
            auto gate = std::make_shared<QPromise<void>>();
            gate->start();
            gates.push_back(gate);
            QFuture<void> f = gate->future();
            co_await f;
        }
        // Tested after the gate, so a held save can still be made to fail; a failing save leaves
        // written unchanged.
        if (failWith)
            throw TwoStageDictationError::persistence(*failWith);
        written.push_back(std::move(sidecar));
    }
    QCoro::Task<> finish() override
    {
        // Counts the call and completes at once, without waiting for held saves.
        ++finishes;
        co_return;
    }
    void releaseOne()
    {
        if (gates.empty())
            return;
        // Opens the oldest held save and leaves the later ones waiting, so saves can be let
        // through one at a time.
        auto g = gates.front();
        gates.erase(gates.begin());
        g->finish();
    }
};

} // namespace brintovale::test
