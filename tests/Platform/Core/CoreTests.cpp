#include <gtest/gtest.h>

#include "Platform/Core/AppPaths.h"
#include "Platform/Core/CancellationToken.h"
#include "Platform/Core/DravikTestIsolation.h"
#include "Platform/Core/LaunchEnvironment.h"
#include "Platform/Core/MainThread.h"
#include "Platform/Core/NotificationCenter.h"
#include "Platform/Core/SerialExecutor.h"
#include "Platform/Core/UserDefaults.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <atomic>
#include <thread>

using namespace brintovale;

TEST(UserDefaults, FileStoreKeepsKindsAcrossReload)
{
    const QString path = test::makeTempDir() + QStringLiteral("/d.json");
    {
        JsonFileUserDefaults d(path);
        d.set(QStringLiteral("b"), true);
        d.set(QStringLiteral("i"), 42);
        d.set(QStringLiteral("r"), 1.0);
        d.set(QStringLiteral("s"), QStringLiteral("你好"));
        d.set(QStringLiteral("data"), QByteArray("\x00\x01\xff", 3));
        d.set(QStringLiteral("a"), QStringList{QStringLiteral("x"), QStringLiteral("y")});
        d.set(QStringLiteral("m"), QVariantMap{{QStringLiteral("k"), 7}});
        d.set(QStringLiteral("when"), QDateTime::fromMSecsSinceEpoch(1700000000123, Qt::UTC));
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
    EXPECT_FALSE(d.optInteger(QStringLiteral("r")).has_value());
    d.remove(QStringLiteral("b"));
    EXPECT_FALSE(JsonFileUserDefaults(path).contains(QStringLiteral("b")));
}

TEST(UserDefaults, CorruptFileReadsEmptyAndIsReplacedOnWrite)
{
    const QString path = test::makeTempDir() + QStringLiteral("/d.json");
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("{not json");
    f.close();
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
    f.write(R"({"bad":{"type":"integer","value":"12x"},"huge":{"type":"integer","value":1e300},
               "number":{"type":"integer","value":7},"text":{"type":"integer","value":"-9"}})");
    f.close();
    JsonFileUserDefaults d(path);
    EXPECT_FALSE(d.contains(QStringLiteral("bad")));
    EXPECT_FALSE(d.contains(QStringLiteral("huge")));
    EXPECT_EQ(d.optInteger(QStringLiteral("number")), 7);
    EXPECT_EQ(d.optInteger(QStringLiteral("text")), -9);
}

TEST(UserDefaults, SharedStoresLiveUnderTheTestRoot)
{
    const QString root = test::freshTestRoot();
    UserDefaults::resetShared();
    UserDefaults::standard()->set(QStringLiteral("x"), 1);
    EXPECT_TRUE(QFile::exists(root + QStringLiteral("/defaults/com.brintovale.app.json")));
    EXPECT_EQ(UserDefaults::persistentDomain(QStringLiteral("com.brintovale.app")).value(QStringLiteral("x")).toInt(), 1);
    EXPECT_TRUE(UserDefaults::persistentDomain(QStringLiteral("com.other.app")).isEmpty());
    UserDefaults::resetShared();
}

TEST(AppPaths, TestRootAndNormalLocation)
{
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
    EXPECT_EQ(seen, QStringList{QStringLiteral("A1")});
    center.removeObserver(a);
    center.post(QStringLiteral("A"));
    center.post(QStringLiteral("B"));
    EXPECT_EQ(seen, (QStringList{QStringLiteral("A1"), QStringLiteral("B")}));
    {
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
    auto f = exec.run<int>([] { return 7; });
    f.waitForFinished();
    EXPECT_EQ(f.result(), 7);
    ASSERT_EQ(order.size(), 100u);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    EXPECT_TRUE(offMain);
    auto g = exec.run<int>([]() -> int { throw std::runtime_error("boom"); });
    EXPECT_THROW(g.waitForFinished(), std::runtime_error);
}

TEST(MainThread, RunOnMainPostsFromWorkers)
{
    std::atomic<bool> ranOnMain{false};
    std::thread t([&] { runOnMain([&] { ranOnMain = isMainThread(); }); });
    t.join();
    EXPECT_TRUE(test::waitUntil([&] { return ranOnMain.load(); }));
}

TEST(LaunchEnvironment, OverridesReachChildEnvironmentWithoutSetenv)
{
    LaunchEnvironment::setOverride(QStringLiteral("HF_ENDPOINT"), QStringLiteral("http://127.0.0.1:1"));
    EXPECT_TRUE(qEnvironmentVariableIsEmpty("HF_ENDPOINT"));
    EXPECT_EQ(LaunchEnvironment::effectiveValue(QStringLiteral("HF_ENDPOINT")), QStringLiteral("http://127.0.0.1:1"));
    EXPECT_EQ(LaunchEnvironment::processEnvironment().value(QStringLiteral("HF_ENDPOINT")), QStringLiteral("http://127.0.0.1:1"));
    LaunchEnvironment::setOverride(QStringLiteral("HF_ENDPOINT"), std::nullopt);
    EXPECT_FALSE(LaunchEnvironment::override(QStringLiteral("HF_ENDPOINT")).has_value());
}
