#pragma once
#include "tests/Support/TestSupport.h"
#include <QByteArray>
#include <functional>
#include <QString>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace brintovale::test {

// A file system served from the test over the kernel's FUSE device, standing in for a
// share that answers slowly or not at all. Each file has its bytes and its behaviour:
// look-ups (stat, open by name) answered after a delay or never, reads each answered after
// a delay, and reads at or past an offset never answered. Mounted directly where the test may mount (root in the test
// containers), else through fusermount3; start() says why not when neither can.
// Unanswered requests fail once the mount goes.
class StallingMount {
public:
    struct File {
        QByteArray bytes;
        std::chrono::milliseconds lookupDelay{0};
        bool hangLookups = false;
        qint64 hangReadsFrom = -1; // -1: every read answered
        std::chrono::milliseconds readDelay{0}; // each read answered this late (a slow link)
    };

    StallingMount() = default;
    ~StallingMount();
    StallingMount(const StallingMount &) = delete;
    StallingMount &operator=(const StallingMount &) = delete;

    // Files must be added before start().
    void addFile(const QString &name, File file);
    // Mounts at a new folder under dir; empty on success, else why it cannot run here.
    QString start(const QString &dir);
    QString path(const QString &name) const { return m_root + QLatin1Char('/') + name; }
    QString root() const { return m_root; }
    // Requests left unanswered so far (look-ups and reads).
    int held() const { return m_held.load(); }
    // Look-ups of a file (by name or of its attributes) this process made so far: each
    // is a round trip on a share.
    int lookups() const { return m_lookups.load(); }
    // Answers every held request with an I/O error (the share gave up); later ones are held again.
    void failHeld();
    // The share turns slow (or fast again) for one file: later look-ups wait this long.
    void setLookupDelay(const QString &name, std::chrono::milliseconds delay);

private:
    void serve();
    void reply(uint64_t unique, int error, const void *data = nullptr, size_t size = 0);
    void fillAttr(void *attr, uint64_t node) const;

    struct Node {
        QString name;
        File file;
        std::shared_ptr<std::atomic<qint64>> delayMs; // the look-up delay as it is now
    };
    std::vector<Node> m_nodes; // node id = index + 2 (1 is the root)
    QString m_root;
    int m_fd = -1;
    bool m_throughHelper = false;
    std::thread m_reader;
    std::mutex m_writeMutex;
    std::atomic<int> m_held{0};
    std::atomic<int> m_lookups{0};
    std::mutex m_heldMutex;
    std::vector<uint64_t> m_heldRequests;
    void hold(uint64_t unique);
    std::atomic<bool> m_stopping{false};
    std::vector<std::thread> m_delayed;
    std::mutex m_delayedMutex;
};

} // namespace brintovale::test

// Starts the mount, or ends the test where it cannot run: skipped with the reason on a
// machine without FUSE, failed in CI, where every slow-mount test must run.
#define BRINTOVALE_START_STALLING_MOUNT(share, dir)                                                    \
    do {                                                                                               \
        if (const QString why_ = (share).start(dir); !why_.isEmpty()) {                                \
            if (::brintovale::test::inCI())                                                            \
                FAIL() << "the stalling mount cannot run in CI: " << why_.toStdString();               \
            GTEST_SKIP() << why_.toStdString();                                                        \
        }                                                                                              \
    } while (0)
