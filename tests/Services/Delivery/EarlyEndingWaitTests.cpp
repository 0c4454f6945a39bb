// The pauses of the paste check: fixed bounds that a change ends early.
#include "Services/Delivery/EarlyEndingWait.h"
#include "tests/Support/TestSupport.h"

#include <QCoroTask>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <gtest/gtest.h>

using namespace brintovale;
using namespace std::chrono_literals;

namespace {
qint64 timed(EarlyEndingWait &wait, std::chrono::milliseconds upTo, std::function<bool()> ready, bool checkFirst = true)
{
    QElapsedTimer clock;
    clock.start();
    QCoro::waitFor(wait.wait(upTo, std::move(ready), checkFirst));
    return clock.elapsed();
}
} // namespace

TEST(EarlyEndingWait, EndsWhenReadyAtTheStartOrAfterAChange)
{
    EarlyEndingWait wait;
    // Ready from the start: no pause at all, however long the bound.
    EXPECT_LT(timed(wait, 20s, [] { return true; }), 10000);

    // Ready once a change came: over long before the bound.
    bool ready = false;
    QTimer::singleShot(20, [&] {
        ready = true;
        wait.changed();
    });
    EXPECT_LT(timed(wait, 20s, [&] { return ready; }), 10000);

    // A change that leaves it not ready, or none at all: the whole bound.
    QTimer::singleShot(5, [&] { wait.changed(); });
    // (The clock reads whole milliseconds: "the bound" is within a few.)
    EXPECT_GE(timed(wait, 60ms, [] { return false; }), 55);
    EXPECT_GE(timed(wait, 40ms, {}), 35);
}

TEST(EarlyEndingWait, ChangesOutsideAWaitAndAnOwnerGoneFirstAreHarmless)
{
    int checks = 0;
    {
        EarlyEndingWait wait;
        wait.changed(); // nobody waiting
        QTimer::singleShot(10, [&] { wait.changed(); });
        EXPECT_GE(timed(wait, 50ms, [&] {
                      ++checks;
                      return false;
                  }),
                  45);
        wait.changed(); // after the wait: no check runs
        test::drainEvents();
    }
    EXPECT_EQ(checks, 2); // at the start and after the one change within the wait

    // The owner goes while its wait is pending: the wait still ends at its bound.
    auto owner = std::make_unique<EarlyEndingWait>();
    auto pending = owner->wait(30ms, [] { return false; });
    owner.reset();
    QElapsedTimer clock;
    clock.start();
    QCoro::waitFor(std::move(pending));
    EXPECT_LT(clock.elapsed(), 10000);
}

// A change reported while the first check runs (a slow read serves events) is
// checked again, not lost; without the first check only a change ends the wait.
TEST(EarlyEndingWait, AChangeDuringTheFirstCheckIsNotLostAndTheFirstCheckCanBeLeftOut)
{
    EarlyEndingWait wait;
    bool landed = false;
    int checks = 0;
    EXPECT_LT(timed(wait, 20s,
                    [&] {
                        if (++checks == 1) {
                            landed = true; // arrives while the first look is still reading
                            wait.changed();
                            return false;
                        }
                        return landed;
                    }),
              10000);
    EXPECT_EQ(checks, 2);

    // Left out, the first check never runs: ready all along, the wait still
    // lasts until a change or the bound.
    checks = 0;
    const auto ready = [&] {
        ++checks;
        return true;
    };
    EXPECT_GE(timed(wait, 50ms, ready, false), 45);
    EXPECT_EQ(checks, 0);
    QTimer::singleShot(10, [&] { wait.changed(); });
    EXPECT_LT(timed(wait, 20s, ready, false), 10000);
    EXPECT_EQ(checks, 1);
}

// A look that serves events (a slow read runs a local event loop) holds the
// bound: the wait never ends, and its owner never goes on, under a look that
// still reads what the owner holds.
TEST(EarlyEndingWait, APauseDoesNotEndWhileALookIsStillReading)
{
    EarlyEndingWait wait;
    bool ended = false;
    bool endedDuringLook = false;
    int looks = 0;
    auto waiting = [&]() -> QCoro::Task<void> {
        co_await wait.wait(30ms, [&] {
            if (++looks == 1)
                return false;
            QEventLoop loop;
            QTimer::singleShot(80, &loop, &QEventLoop::quit);
            loop.exec();
            endedDuringLook = ended;
            return false;
        });
        ended = true;
    };
    QTimer::singleShot(5, [&] { wait.changed(); });
    QCoro::waitFor(waiting());
    EXPECT_TRUE(ended);
    EXPECT_EQ(looks, 2);
    EXPECT_FALSE(endedDuringLook);
}
