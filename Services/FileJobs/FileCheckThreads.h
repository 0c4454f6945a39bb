#pragma once
#include <QMutex>
#include <QSet>
#include <QString>
#include <QThreadPool>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace brintovale {

// The threads that checks touching a user's file run on (stat, open, the media probe).
// A check past its deadline is stuck (a read of a hung mount never returns): it no
// longer counts against the pool's size, so later checks still find a thread, and while
// it is stuck another check of its file is refused at once instead of taking a thread
// too. The stuck ones are bounded; past that every check is refused until one returns.
class FileCheckThreads {
public:
    static constexpr int kRunning = 4;
    static constexpr int kMostStuck = 32;

    // Never destroyed: a pool waits for its threads when it goes, and a stuck check would
    // hold the application's exit.
    static FileCheckThreads &shared();

    struct Ticket {
        QString path;
        bool finished = false;
        bool stuck = false;
    };

    QThreadPool *pool() { return &m_pool; }
    // Whether a check of this file may start now.
    bool admits(const QString &path);
    // The deadline passed: a check still running is stuck from now on.
    void deadlinePassed(const std::shared_ptr<Ticket> &ticket);
    // The check returned (called on its own thread).
    void finished(const std::shared_ptr<Ticket> &ticket);
    int stuckCount();

    // Runs `check` on one of these threads and waits for it up to `deadline`: its
    // verdict, or nullopt when it did not answer in time or its file is stuck already.
    std::optional<bool> check(const QString &path, std::chrono::milliseconds deadline, std::function<bool()> check);

private:
    FileCheckThreads();

    QMutex m_mutex;
    QThreadPool m_pool;
    // Paths with a stuck check; one file is stuck once however often it is checked.
    QSet<QString> m_stuck;
};

} // namespace brintovale
