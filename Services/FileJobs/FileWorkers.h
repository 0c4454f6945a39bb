#pragma once
#include "Platform/Core/CancellationToken.h"
#include <QFuture>
#include <QPromise>
#include <QString>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace brintovale {

// Work on a file did not answer: it ran past its deadline, or it was refused at once
// because that file, its mount or the workers as a whole already wait on reads that
// never returned.
class FileNotAnswering : public std::exception {
public:
    enum class Why { deadline, fileStuck, mountStuck, tooManyStuck };
    FileNotAnswering(QString path, Why why) : m_path(std::move(path)), m_why(why) {}
    const QString &path() const { return m_path; }
    Why why() const { return m_why; }
    // Not the file's fault: the workers wait on other files.
    bool isBusy() const { return m_why == Why::tooManyStuck; }
    const char *what() const noexcept override { return "file did not answer in time"; }

private:
    QString m_path;
    Why m_why;
};

// The threads that blocking work on a user's file runs on (stat, open, the media probe,
// the submission copy), apart from Qt's shared pool so the rest of the application never
// waits behind a hung mount. Each piece of work has a deadline: past it the caller is
// answered with FileNotAnswering and the work's token is cancelled; a read stuck in the
// kernel keeps its thread, which no longer counts as running. Work that runs long (a
// slow share) stops counting as running too, so slow files never queue normal ones.
// What slow and stuck work may hold is bounded per file, per mount and overall.
class FileWorkers {
public:
    static constexpr int kRunning = 4;             // fresh work running at once
    static constexpr int kMostPerMount = 16;       // work on one mount at once, slow and stuck included
    static constexpr int kMostStuck = 64;          // slow and stuck threads overall
    static constexpr std::chrono::milliseconds kSlowAfter{300};

    // Never destroyed: stuck threads may outlive everything else, and exit must not wait.
    static FileWorkers &shared();

    // What a piece of work sees: its cancellation (deadline or caller) and a way to say it
    // is still making progress, which moves its deadline on by its stall window.
    class Context {
    public:
        const CancellationToken &token() const { return m_token; }
        void stillMoving();

    private:
        friend class FileWorkers;
        CancellationToken m_token;
        std::function<void()> m_moving;
    };

    struct Limits {
        std::chrono::milliseconds deadline;
        // Non-zero: the deadline may be moved on by stillMoving() this far past each call.
        std::chrono::milliseconds stallWindow{0};
        CancellationToken cancel;  // the caller giving up
    };

    // Runs work on a file worker; the future carries its value or its exception, or
    // FileNotAnswering. A value that arrives after the answer was given goes to discard.
    template <typename T>
    QFuture<T> run(const QString &path, Limits limits, std::function<T(Context &)> work,
                   std::function<void(T &)> discard = {})
    {
        auto promise = std::make_shared<QPromise<T>>();
        auto settled = std::make_shared<std::atomic<bool>>(false);
        QFuture<T> future = promise->future();
        promise->start();
        auto body = [promise, settled, work = std::move(work), discard = std::move(discard)](Context &context) {
            try {
                T value = work(context);
                if (settled->exchange(true)) {
                    if (discard)
                        discard(value);
                    return;
                }
                promise->addResult(std::move(value));
            } catch (...) {
                if (settled->exchange(true))
                    return;
                promise->setException(std::current_exception());
            }
            promise->finish();
        };
        auto fail = [promise, settled](std::exception_ptr error) {
            if (settled->exchange(true))
                return;
            promise->setException(error);
            promise->finish();
        };
        enqueue(path, limits, std::move(body), std::move(fail));
        return future;
    }

    // Runs check and waits for it up to deadline: its verdict, or nullopt when it did not
    // answer in time or was refused. Call from a thread that may wait.
    std::optional<bool> check(const QString &path, std::chrono::milliseconds deadline, std::function<bool()> check);

    // Work past its deadline whose thread has not returned yet.
    int stuckCount();

    // The mount point a path lies on, from the mount table (touches nothing on the mount).
    static QString mountOf(const QString &path);

private:
    struct Task;
    struct State;
    FileWorkers();
    void enqueue(const QString &path, const Limits &limits, std::function<void(Context &)> body,
                 std::function<void(std::exception_ptr)> fail);

    std::shared_ptr<State> m_state;
};

} // namespace brintovale
