/*
 * Checks the small shared services that the rest of the program leans on: a typed key-value store
 * kept in a JSON file, path lookup, notifications, cancellation, a serial worker, posting to the
 * main thread and environment overrides. The store tests check memory against disk by opening a
 * second store on the same path, so a value counts as saved only when a new reader finds it.
 * Thread tests hold results in atomics or read them after a future has finished. Tests that change
 * process-wide state, such as the root folder or an override, put it back before they end.
 */
#include <gtest/gtest.h>

#include "Platform/Core/AppPaths.h"
#include "Platform/Core/CancellationToken.h"
#include "Platform/Core/DravikTestIsolation.h"
#include "Platform/Core/LaunchEnvironment.h"
#include "Platform/Core/MainThread.h"
#include "Platform/Core/NotificationCenter.h"
#include "Platform/Core/SerialExecutor.h"
#include "Platform/Core/UserDefaults.h"
#include "Platform/Core/UtcZone.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <atomic>
#include <future>
#include <thread>

using namespace brintovale;

TEST(UserDefaults, FileStoreKeepsKindsAcrossReload)
{
    const QString path = test::makeTempDir() + QStringLiteral("/d.json");
    {
        // The inner scope destroys this store before the next one opens the path, so everything
        // read below comes from the file and not from memory.
        JsonFileUserDefaults d(path);
        d.set(QStringLiteral("b"), true);
        d.set(QStringLiteral("i"), 42);
        // A whole-numbered double is the hard case: written as a bare number it would look like an
        // integer. The kind has to be stored beside the value for 1.0 to come back as real.
        d.set(QStringLiteral("r"), 1.0);
        d.set(QStringLiteral("s"), QStringLiteral("你好"));
        // The length is given because the first byte is zero, and a plain C string would end
        // there. 0xff is not valid UTF-8 either, so the bytes cannot be stored as ordinary text.
        d.set(QStringLiteral("data"), QByteArray("\x00\x01\xff", 3));
        d.set(QStringLiteral("a"), QStringList{QStringLiteral("x"), QStringLiteral("y")});
        d.set(QStringLiteral("m"), QVariantMap{{QStringLiteral("k"), 7}});
        // The odd 123 milliseconds show that a date keeps more than whole seconds.
        d.set(QStringLiteral("when"), QDateTime::fromMSecsSinceEpoch(1700000000123, utcZone()));
        EXPECT_TRUE(d.lastWriteSucceeded());
    }
    JsonFileUserDefaults d(path);
    EXPECT_EQ(d.optBool(QStringLiteral("b")), true);
    EXPECT_EQ(d.optInteger(QStringLiteral("i")), 42);
    EXPECT_EQ(d.kindOf(QStringLiteral("r")), UserDefaults::Kind::real);
    EXPECT_EQ(d.optDouble(QStringLiteral("r")), 1.0);
    EXPECT_EQ(d.optString(QStringLiteral("s")), QStringLiteral("你好"));
    EXPECT_EQ(d.optData(QStringLiteral("data")), QByteArray("\x00\x01\xff", 3));
    EXPECT_EQ(d.optStringArray(QStringLiteral("a")), (QStringList{QStringLiteral("x"), QStringLiteral("y")}));
    EXPECT_EQ(d.optDictionary(QStringLiteral("m"))->value(QStringLiteral("k")).toLongLong(), 7);
    EXPECT_EQ(d.optDate(QStringLiteral("when"))->toMSecsSinceEpoch(), 1700000000123);
    // Mismatched kinds read as absent, so preferences fall back to defaults.
    EXPECT_FALSE(d.optBool(QStringLiteral("i")).has_value());
    EXPECT_FALSE(d.optString(QStringLiteral("b")).has_value());
    // No conversion happens between numeric kinds, even when it would lose nothing: the stored 1.0
    // is not offered as integer 1.
    EXPECT_FALSE(d.optInteger(QStringLiteral("r")).has_value());
    d.remove(QStringLiteral("b"));
    // A new store on the path shows that the removal reached the file, not just this object's
    // memory.
    EXPECT_FALSE(JsonFileUserDefaults(path).contains(QStringLiteral("b")));
}

TEST(UserDefaults, CorruptFileReadsEmptyAndIsReplacedOnWrite)
{
    const QString path = test::makeTempDir() + QStringLiteral("/d.json");
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("{not json");
    f.close();
    // Text that does not parse leaves an empty, usable store. The first set then replaces the
    // whole file, which the fresh reader below can parse.
    JsonFileUserDefaults d(path);
    EXPECT_TRUE(d.dictionaryRepresentation().isEmpty());
    d.set(QStringLiteral("k"), QStringLiteral("v"));
    EXPECT_EQ(JsonFileUserDefaults(path).optString(QStringLiteral("k")), QStringLiteral("v"));
}

TEST(UserDefaults, MalformedIntegersReadAsAbsent)
{
    const QString path = test::makeTempDir() + QStringLiteral("/d.json");
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // Each entry names its type beside its value. An integer may be a JSON number (7) or decimal
    // text ("-9"), but "12x" has trailing text and 1e300 does not fit 64 bits. Those two entries
    // are dropped on loading, so contains() is false rather than the value reading as 0.
    f.write(R"({"bad":{"type":"integer","value":"12x"},"huge":{"type":"integer","value":1e300},
               "number":{"type":"integer","value":7},"text":{"type":"integer","value":"-9"}})");
    f.close();
    JsonFileUserDefaults d(path);
    EXPECT_FALSE(d.contains(QStringLiteral("bad")));
    EXPECT_FALSE(d.contains(QStringLiteral("huge")));
    EXPECT_EQ(d.optInteger(QStringLiteral("number")), 7);
    EXPECT_EQ(d.optInteger(QStringLiteral("text")), -9);
}

TEST(UserDefaults, SetsThatChangeNothingLeaveTheFileAlone)
{
    const QString path = test::makeTempDir() + QStringLiteral("/d.json");
    JsonFileUserDefaults d(path);
    d.set(QStringLiteral("i"), qint64(5));
    d.set(QStringLiteral("s"), QStringLiteral("x"));
    d.set(QStringLiteral("when"), QDateTime::fromMSecsSinceEpoch(1700000000123, utcZone()));
    d.set(QStringLiteral("m"), QVariantMap{{QStringLiteral("k"), 7}});
    // The baseline is taken after the four real changes; the six calls that follow must not move
    // it.
    const int written = d.fileWriteCount();
    // The same stored form, however the caller spelt it.
    d.set(QStringLiteral("i"), 5);
    d.set(QStringLiteral("s"), QStringLiteral("x"));
    // The same instant written with a one-hour offset. Dates compare by the moment they name, not
    // by their zone.
    d.set(QStringLiteral("when"), QDateTime::fromMSecsSinceEpoch(1700000000123, utcZone()).toOffsetFromUtc(3600));
    d.set(QStringLiteral("m"), QVariantMap{{QStringLiteral("k"), qint64(7)}});
    d.remove(QStringLiteral("absent"));
    // An invalid QVariant means removal, so on an absent key it changes nothing, just like the
    // remove above.
    d.set(QStringLiteral("absent"), QVariant());
    EXPECT_EQ(d.fileWriteCount(), written);
    // Four sets before the baseline and six calls after it make 10, so removals count too, even of
    // a key that was never there.
    EXPECT_EQ(d.writeCount(), 10); // each set still counts as a write of its key
    // Another kind with the same text is a change, and so is a removal.
    struct Change { const char *key; QVariant value; };
    // The order matters for "s": it first becomes "y" and is then removed, so both steps are real
    // changes. "i" goes from integer 5 to string "5", and "when" moves by a single millisecond.
    const Change changes[] = {{"i", QStringLiteral("5")}, {"s", QStringLiteral("y")}, {"m", QVariantMap{}},
                              {"when", QDateTime::fromMSecsSinceEpoch(1700000000124, utcZone())}, {"s", QVariant()}};
    for (const Change &c : changes) {
        const int before = d.fileWriteCount();
        d.set(QString::fromLatin1(c.key), c.value);
        EXPECT_EQ(d.fileWriteCount(), before + 1) << c.key;
        EXPECT_EQ(JsonFileUserDefaults(path).object(QString::fromLatin1(c.key)), d.object(QString::fromLatin1(c.key)))
            << c.key;
    }
}

TEST(UserDefaults, AnUnchangedSetStillWritesWhenTheFileIsNotKnownToHoldIt)
{
    const QString dir = test::makeTempDir();
    // The folder is a plain file at first: the write fails and the value lives in memory only.
    QFile blocker(dir + QStringLiteral("/sub"));
    // Opening for writing creates an empty file named "sub", so no folder of that name can be made
    // to hold d.json.
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const QString path = dir + QStringLiteral("/sub/d.json");
    JsonFileUserDefaults d(path);
    d.set(QStringLiteral("k"), QStringLiteral("v"));
    EXPECT_FALSE(d.lastWriteSucceeded());
    ASSERT_TRUE(QFile::remove(dir + QStringLiteral("/sub")));
    // Memory already holds this value, so comparing with memory alone would skip the write and the
    // value would never reach the disk. The failed write has to be remembered. Success here also
    // shows that the missing folder is created.
    d.set(QStringLiteral("k"), QStringLiteral("v"));
    EXPECT_TRUE(d.lastWriteSucceeded());
    EXPECT_EQ(JsonFileUserDefaults(path).optString(QStringLiteral("k")), QStringLiteral("v"));

    // A file with an entry the store could not read is rewritten by the first set,
    // changed or not, as it always was.
    const QString other = dir + QStringLiteral("/o.json");
    QFile f(other);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(R"({"k":{"type":"string","value":"v"},"bad":{"type":"integer","value":"x"}})");
    f.close();
    JsonFileUserDefaults o(other);
    o.set(QStringLiteral("k"), QStringLiteral("v"));
    EXPECT_EQ(o.fileWriteCount(), 1);
}

TEST(UserDefaults, ABatchWritesItsChangesOnceAndLosesNone)
{
    const QString path = test::makeTempDir() + QStringLiteral("/d.json");
    {
        JsonFileUserDefaults d(path);
        {
            // Batches nest: the end of the inner one writes nothing, and the file is written when
            // the outermost one ends. That is why the count is still 0 further down, after the
            // inner scope has closed.
            const UserDefaults::Batch outer(d);
            d.set(QStringLiteral("a"), 1);
            {
                const UserDefaults::Batch inner(d);
                d.set(QStringLiteral("b"), 2);
            }
            // Changes made on another thread while the batch is open land with it.
            std::thread([&d] { d.set(QStringLiteral("c"), 3); }).join();
            // "a" was set and removed within the same batch, so it must not appear in the file at
            // all.
            d.remove(QStringLiteral("a"));
            EXPECT_EQ(d.fileWriteCount(), 0);
            EXPECT_FALSE(QFile::exists(path));
        }
        EXPECT_EQ(d.fileWriteCount(), 1);
        const JsonFileUserDefaults reread(path);
        EXPECT_EQ(reread.dictionaryRepresentation(),
                  (QVariantMap{{QStringLiteral("b"), qint64(2)}, {QStringLiteral("c"), qint64(3)}}));
        // A batch that changed nothing writes nothing.
        { const UserDefaults::Batch idle(d); d.set(QStringLiteral("b"), 2); }
        EXPECT_EQ(d.fileWriteCount(), 1);
        // One its owner never ended is written when the store goes.
        d.beginBatch();
        d.set(QStringLiteral("d"), 4);
    }
    EXPECT_EQ(JsonFileUserDefaults(path).optInteger(QStringLiteral("d")), 4);
}

TEST(UserDefaults, SharedStoresLiveUnderTheTestRoot)
{
    const QString root = test::freshTestRoot();
    // The reset follows the change of root so that standard() is built anew under it; the reset at
    // the end keeps this store from reaching later tests.
    UserDefaults::resetShared();
    UserDefaults::standard()->set(QStringLiteral("x"), 1);
    EXPECT_TRUE(QFile::exists(root + QStringLiteral("/defaults/com.brintovale.app.json")));
    EXPECT_EQ(UserDefaults::persistentDomain(QStringLiteral("com.brintovale.app")).value(QStringLiteral("x")).toInt(), 1);
    EXPECT_TRUE(UserDefaults::persistentDomain(QStringLiteral("com.other.app")).isEmpty());
    UserDefaults::resetShared();
}

TEST(AppPaths, TestRootAndNormalLocation)
{
    // The root is shared by the whole process. Only EXPECT checks, which do not return on failure,
    // stand before the restoring call, so it is reached even when one of them fails.
    const QString saved = DravikTestIsolation::rootURL();
    DravikTestIsolation::setRootURL(QStringLiteral("/tmp/some-root"));
    EXPECT_EQ(AppPaths::applicationSupportURL(), QStringLiteral("/tmp/some-root/app-support"));
    DravikTestIsolation::setRootURL(QString());
    EXPECT_TRUE(AppPaths::applicationSupportURL().endsWith(QStringLiteral("/Brintovale")));
    EXPECT_EQ(AppPaths::applicationSupportURL(), AppPaths::applicationSupportURL());
    DravikTestIsolation::setRootURL(saved);
}

TEST(NotificationCenter, PostsSynchronouslyToObserversOfTheName)
{
    NotificationCenter center;
    QStringList seen;
    int a = center.addObserver(QStringLiteral("A"), [&](const Notification &n) { seen << n.name + n.userInfo.value(QStringLiteral("v")).toString(); });
    center.addObserver(QStringLiteral("B"), [&](const Notification &n) { seen << n.name; });
    center.post(QStringLiteral("A"), {{QStringLiteral("v"), QStringLiteral("1")}});
    // No event loop runs between the post and this check, so the observer must have been called
    // inside post().
    EXPECT_EQ(seen, QStringList{QStringLiteral("A1")});
    center.removeObserver(a);
    center.post(QStringLiteral("A"));
    center.post(QStringLiteral("B"));
    EXPECT_EQ(seen, (QStringList{QStringLiteral("A1"), QStringLiteral("B")}));
    {
        // The observation unregisters itself when its scope ends, so the second post of "C" finds
        // no observer and the count stays 1.
        NotificationObservation obs(QStringLiteral("C"), [&](const Notification &) { seen << QStringLiteral("C"); }, center);
        center.post(QStringLiteral("C"));
    }
    center.post(QStringLiteral("C"));
    EXPECT_EQ(seen.count(QStringLiteral("C")), 1);
}

TEST(Cancellation, CallbacksRunOnceAndLateRegistrationRunsAtOnce)
{
    CancellationSource source;
    auto token = source.token();
    int calls = 0;
    token.onCancel([&] { ++calls; });
    EXPECT_NO_THROW(token.throwIfCancelled());
    source.cancel();
    source.cancel();
    EXPECT_EQ(calls, 1);
    EXPECT_THROW(token.throwIfCancelled(), CancellationError);
    // The source is already cancelled, so the callback runs inside onCancel() instead of waiting
    // for a cancel that has passed.
    token.onCancel([&] { ++calls; });
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(CancellationToken().isCancelled());
}

TEST(SerialExecutor, RunsInOrderOffTheMainThread)
{
    SerialExecutor exec("test");
    std::vector<int> order;
    std::atomic<bool> offMain{true};
    for (int i = 0; i < 100; ++i)
        exec.post([&, i] {
            if (isMainThread())
                offMain = false;
            order.push_back(i);
        });
    // Queued behind the hundred jobs, this one finishes after them. Waiting for it is what lets
    // the main thread read the unlocked vector.
    auto f = exec.run<int>([] { return 7; });
    f.waitForFinished();
    EXPECT_EQ(f.result(), 7);
    ASSERT_EQ(order.size(), 100u);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    EXPECT_TRUE(offMain);
    // An exception in a job travels through its future and is thrown again to whoever waits.
    auto g = exec.run<int>([]() -> int { throw std::runtime_error("boom"); });
    EXPECT_THROW(g.waitForFinished(), std::runtime_error);
}

TEST(SerialExecutor, BoundedWaitForQueuedJobs)
{
    SerialExecutor exec("test");
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<int> done{0};
    // The first job blocks on the gate and holds the second behind it, so done stays 0 until the
    // release and then reaches 2.
    exec.post([gate, &done] {
        gate.wait();
        ++done;
    });
    exec.post([&done] { ++done; });
    // A stuck job: the wait gives up at its bound instead of hanging the exit.
    EXPECT_FALSE(exec.waitForQueued(std::chrono::milliseconds(30)));
    EXPECT_EQ(done.load(), 0);
    release.set_value();
    EXPECT_TRUE(exec.waitForQueued(std::chrono::seconds(10)));
    EXPECT_EQ(done.load(), 2);
    // From the worker itself it cannot wait for itself.
    auto inside = exec.run<bool>([&exec] { return exec.waitForQueued(std::chrono::seconds(1)); });
    inside.waitForFinished();
    EXPECT_FALSE(inside.result());
}

TEST(MainThread, RunOnMainPostsFromWorkers)
{
    std::atomic<bool> ranOnMain{false};
    // The worker is joined before the main thread handles any event, so runOnMain must post and
    // return; waiting for the call to finish would block both threads.
    std::thread t([&] { runOnMain([&] { ranOnMain = isMainThread(); }); });
    t.join();
    EXPECT_TRUE(test::waitUntil([&] { return ranOnMain.load(); }));
}

TEST(LaunchEnvironment, OverridesReachChildEnvironmentWithoutSetenv)
{
    LaunchEnvironment::setOverride(QStringLiteral("HF_ENDPOINT"), QStringLiteral("http://127.0.0.1:1"));
    // The override is kept apart from the process's own environment, which stays unchanged; only
    // lookups and child environments built through LaunchEnvironment see it.
    EXPECT_TRUE(qEnvironmentVariableIsEmpty("HF_ENDPOINT"));
    EXPECT_EQ(LaunchEnvironment::effectiveValue(QStringLiteral("HF_ENDPOINT")), QStringLiteral("http://127.0.0.1:1"));
    EXPECT_EQ(LaunchEnvironment::processEnvironment().value(QStringLiteral("HF_ENDPOINT")), QStringLiteral("http://127.0.0.1:1"));
    LaunchEnvironment::setOverride(QStringLiteral("HF_ENDPOINT"), std::nullopt);
    EXPECT_FALSE(LaunchEnvironment::override(QStringLiteral("HF_ENDPOINT")).has_value());
}
