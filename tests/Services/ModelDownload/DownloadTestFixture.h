/*
 * Gives the download engine's tests a controlled setting and small file helpers. SetUp overrides
 * the engine's environment variables and installs a test configuration. A test may then call
 * configure again with other endpoints, and TearDown lifts the overrides and puts the default
 * configuration back. Both the overrides and the configuration live outside the fixture object, so
 * whatever a test changes lasts until TearDown undoes it.
 */
#pragma once
#include "Services/ModelDownload/ActiveCurlRegistry.h"
#include "Services/ModelDownload/HuggingFaceDownloader.h"

#include "Platform/Core/LaunchEnvironment.h"
#include "Platform/Core/UserDefaults.h"
#include "tests/Support/TestSupport.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <gtest/gtest.h>

namespace brintovale::test {

inline QByteArray randomBytes(qsizetype n, quint32 seed = 7)
{
    // Leaving the bytes uninitialised is fine because the loop writes each one. The fixed seed
    // makes the same call give the same content on each run.
    QByteArray bytes(n, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    for (qsizetype i = 0; i < n; ++i)
        bytes[i] = char(generator.bounded(256));
    return bytes;
}

inline void putFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    // A failed assertion returns from this helper only; the calling test carries on without the
    // file.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

inline QByteArray readAll(const QString &path)
{
    QFile f(path);
    // A file that cannot be opened and an empty file both read as an empty array, so check
    // existence separately where it matters.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The engine configured for tests: built-in endpoints are the given addresses
// (closed local ports refuse at once), a private defaults store, fast watchdogs,
// and none of the engine's environment variables set.
class DownloadEngineTest : public ::testing::Test {
protected:
    static QStringList variables()
    {
        return {QStringLiteral("HF_ENDPOINT"), QStringLiteral("HF_ENDPOINTS"), QStringLiteral("HF_TOKEN"),
                QStringLiteral("HUGGING_FACE_HUB_TOKEN"), QStringLiteral("HF_DOWNLOAD_STALL_TIMEOUT_SECONDS"),
                QStringLiteral("QWEN3_DOWNLOAD_STALL_TIMEOUT_SECONDS"), QStringLiteral("QWEN3_CACHE_DIR"),
                QStringLiteral("QWEN3_ASR_CACHE_DIR")};
    }
    void SetUp() override
    {
        for (const QString &name : variables())
            LaunchEnvironment::setOverride(name, QString());
        configure(QStringLiteral("http://127.0.0.1:9"), QStringLiteral("http://127.0.0.1:9"));
    }
    void TearDown() override
    {
        // A test that played the quit leaves the engine taking transfers again.
        ActiveCurlRegistry::shared().reopen();
        for (const QString &name : variables())
            LaunchEnvironment::setOverride(name, std::nullopt);
        HuggingFaceDownloader::setConfiguration(HuggingFaceDownloader::defaultConfiguration());
    }
    void configure(const QString &mirror, const QString &official,
                   HuggingFaceDownloader::HubClientFactory factory = {})
    {
        HuggingFaceDownloader::Configuration c = HuggingFaceDownloader::defaultConfiguration();
        c.mirrorEndpoint = mirror;
        c.officialEndpoint = official;
        // Each call hands over the same store, so values a test put there survive a second
        // configure.
        c.defaults = defaults;
        c.cachesFolder = makeTempDir(QStringLiteral("caches"));
        c.watchdogIntervalMs = 100;
        c.processPollIntervalMs = 20;
        c.hubClientFactory = std::move(factory);
        HuggingFaceDownloader::setConfiguration(c);
    }
    static void setEnv(const QString &name, const QString &value) { LaunchEnvironment::setOverride(name, value); }

    // GoogleTest builds a new fixture object for each test, so no test sees the defaults another
    // one wrote.
    std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
};

} // namespace brintovale::test
