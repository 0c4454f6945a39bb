// The engine end to end against fake hubs on 127.0.0.1 with the real curl.
#include "DownloadTestFixture.h"

#include "Services/ModelDownload/DownloadAttemptTracker.h"
#include "Services/ModelDownload/DownloadError.h"
#include "Services/ModelDownload/HttpModelHubClient.h"
#include "tests/Support/FakeModelHub.h"
#include "TlsForwarder.h"

#include <QDirIterator>
#include <QJsonDocument>
#include <QJsonObject>
#include <atomic>
#include <mutex>
#include <thread>

using namespace brintovale;
using namespace brintovale::test;

namespace {

// Sent as the repository id in requests and reused in folder paths, so both halves have to stay:
// HttpModelHubClient places it under models/owner/name, and the error text checked below quotes it
// whole.
const QString kRepo = QStringLiteral("owner/name");

// The repository of the reading notes: configuration, tokenizer files, two shards
// with their index, a nested weight file and a README.
void writeRepository(FakeModelHub &hub, qsizetype shardBytes = 4096)
{
    hub.writeFile(kRepo, "config.json", R"({"model_type":"test"})");
    hub.writeFile(kRepo, "tokenizer_config.json", "{}");
    // Exactly 7 bytes. The size mismatch test ("got 7") and the metadata test (size 7) quote that
    // number, so changing this text means changing them too.
    hub.writeFile(kRepo, "vocab.json", R"({"a":0})");
    hub.writeFile(kRepo, "merges.txt", "a b\n");
    hub.writeFile(kRepo, "model-00001-of-00002.safetensors", randomBytes(shardBytes, 1));
    // Four times the first shard, 16384 bytes by default, which leaves room to hold, throttle or
    // resume a transfer in the middle of this file.
    hub.writeFile(kRepo, "model-00002-of-00002.safetensors", randomBytes(shardBytes * 4, 2));
    hub.writeFile(kRepo, "model.safetensors.index.json",
                  R"({"weight_map":{"a":"model-00001-of-00002.safetensors","b":"model-00002-of-00002.safetensors"}})");
    hub.writeFile(kRepo, "sub/extra.safetensors", randomBytes(512, 3));
    hub.writeFile(kRepo, "README.md", "# readme");
}

// Hidden entries are included so that leftover partials, state files and cache folders show up in
// comparisons. The paths are relative to dir and sorted, because QDirIterator promises no order
// and callers compare the result with a fixed list.
QStringList filesBelow(const QString &dir)
{
    QStringList out;
    QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << QDir(dir).relativeFilePath(it.next());
    out.sort();
    return out;
}

// Everything writeRepository() creates except README.md. It has to stay in sorted order, since
// expectSameFiles() compares it directly with the sorted result of filesBelow(); a file added to
// the repository must be added here as well if the engine selects it.
const QStringList kDownloaded{"config.json", "merges.txt", "model-00001-of-00002.safetensors",
                              "model-00002-of-00002.safetensors", "model.safetensors.index.json",
                              "sub/extra.safetensors", "tokenizer_config.json", "vocab.json"};
// The names a caller has to ask for explicitly. config.json, the weight files and the shard index
// are absent here and still arrive, so their selection comes from the engine.
const QStringList kExtras{"tokenizer_config.json", "vocab.json", "merges.txt"};

// Collects what the engine reports through its handlers. The handlers capture this, so a Recorder
// must outlive the download it is passed to. The mutex covers calls from other threads; tests read
// the two containers directly only after the download has returned.
struct Recorder {
    std::mutex mutex;
    QStringList statuses;
    std::vector<double> progress;
    HuggingFaceDownloader::StatusHandler status()
    {
        return [this](const QString &s) { std::lock_guard l(mutex); statuses << s; };
    }
    HuggingFaceDownloader::ProgressHandler fraction()
    {
        return [this](double f) { std::lock_guard l(mutex); progress.push_back(f); };
    }
    // Matches by prefix so a test can count one kind of message in general or, with the endpoint
    // appended, the message for one hub.
    int count(const QString &prefix)
    {
        std::lock_guard l(mutex);
        return int(std::count_if(statuses.begin(), statuses.end(), [&](const QString &s) { return s.startsWith(prefix); }));
    }
};

// Fixture with two hubs offering the same repository. The mirror's folder holds the files and is
// also registered with the official hub, so a download has the same expected bytes whichever hub
// serves it. configure() names the mirror first, and tests then break one hub or the other to
// steer the engine. Request logs and faults belong to each hub separately, which is how a test
// tells who served what.
class DownloadAgainstHub : public DownloadEngineTest {
protected:
    void SetUp() override
    {
        // The base fixture is set up first because configure() and the tests rely on what it
        // prepares, such as the defaults store.
        DownloadEngineTest::SetUp();
        writeRepository(mirror);
        official.addRepository(kRepo, mirror.repositoryFolder(kRepo));
        configure(mirror.endpoint(), official.endpoint());
    }
    // Folds the outcome into one string: empty for success, "cancelled" for a cancellation,
    // otherwise the exception's message. Tests can compare it directly, and calls made inside a
    // std::thread do not let a std::exception escape, which would terminate the process. The
    // cancellation handler comes first so that it takes precedence over the general one.
    QString download(const QString &target, Recorder *recorder = nullptr, const CancellationToken &cancel = {})
    {
        try {
            HuggingFaceDownloader::downloadWeights(kRepo, target, kExtras, recorder ? recorder->fraction() : nullptr,
                                                   recorder ? recorder->status() : nullptr, cancel);
            return {};
        } catch (const CancellationError &) {
            return QStringLiteral("cancelled");
        } catch (const std::exception &e) {
            return QString::fromUtf8(e.what());
        }
    }
    // Checks the exact set of files and then each file's bytes. Because filesBelow() also lists
    // hidden files, a forgotten partial, a state file or an unselected README.md fails the first
    // check.
    void expectSameFiles(const QString &target)
    {
        EXPECT_EQ(filesBelow(target), kDownloaded);
        for (const QString &f : kDownloaded)
            EXPECT_EQ(readAll(target + "/" + f), readAll(mirror.repositoryFolder(kRepo) + "/" + f)) << f.toStdString();
    }

    FakeModelHub mirror{"/mirror"};
    FakeModelHub official;
};

TEST_F(DownloadAgainstHub, DownloadsInOrderThenAnswersFromTheLocalCopyOffline)
{
    // The folders below the temporary directory are not created here, so the download has to
    // create the whole path.
    const QString target = makeTempDir(QStringLiteral("target")) + "/models/owner/name";
    Recorder recorder;
    ASSERT_EQ(download(target, &recorder), QString());
    expectSameFiles(target);
    // Small files before weights; README not selected; progress rises to 1.
    QStringList fetched;
    for (const auto &r : mirror.requestsFor("", "GET"))
        if (r.path.contains("/resolve/main/"))
            fetched << QString::fromUtf8(r.path.mid(r.path.indexOf("/resolve/main/") + 14));
    EXPECT_EQ(fetched.first(), QStringLiteral("config.json"));
    EXPECT_EQ(fetched.last(), QStringLiteral("sub/extra.safetensors"));
    EXPECT_FALSE(fetched.contains("README.md"));
    // is_sorted accepts equal neighbours, so a fraction may be reported twice but must not fall.
    EXPECT_TRUE(std::is_sorted(recorder.progress.begin(), recorder.progress.end()));
    EXPECT_EQ(recorder.progress.back(), 1.0);
    EXPECT_EQ(recorder.count("Trying direct download from " + mirror.endpoint()), 1);
    EXPECT_EQ(defaults->optString("com.brintovale.lastSuccessfulModelDownloadEndpoint"), mirror.endpoint());

    // A complete copy: no network at all, even with every endpoint unreachable.
    configure(QStringLiteral("http://127.0.0.1:9"), QStringLiteral("http://127.0.0.1:9"));
    // Drops the requests of the first download, so the emptiness check at the end speaks for the
    // second one alone.
    mirror.clearRequests();
    Recorder again;
    ASSERT_EQ(download(target, &again), QString());
    // Compares the whole list, so any further status, such as one about trying an endpoint, would
    // fail the test.
    EXPECT_EQ(again.statuses, QStringList({"Checking local cache..."}));
    EXPECT_EQ(again.progress, std::vector<double>({1.0}));
    EXPECT_TRUE(mirror.requests().empty());
}

TEST_F(DownloadAgainstHub, FirstEndpointFailsSecondSucceeds)
{
    // A 500 on the listing makes the engine give up this endpoint and move to the next. The 404
    // and 429 used in other tests behave differently: there the listing alone comes from the
    // official hub.
    mirror.setListingStatus(kRepo, 500);
    const QString target = makeTempDir(QStringLiteral("target"));
    Recorder recorder;
    ASSERT_EQ(download(target, &recorder), QString());
    expectSameFiles(target);
    EXPECT_EQ(recorder.count("Switching endpoint after failure on " + mirror.endpoint() + "..."), 1);
    // The line above pins which endpoint was left; this broader prefix shows that no second switch
    // followed.
    EXPECT_EQ(recorder.count("Switching endpoint"), 1);
    EXPECT_EQ(defaults->optString("com.brintovale.lastSuccessfulModelDownloadEndpoint"), official.endpoint());
    // The remembered endpoint goes first next time.
    EXPECT_EQ(HuggingFaceDownloader::resolvedDownloadEndpoints().first(), official.endpoint());
}

TEST_F(DownloadAgainstHub, ListingFallsBackToTheOfficialHubOnRefusal)
{
    mirror.setListingStatus(kRepo, 404);
    const QString target = makeTempDir(QStringLiteral("target"));
    ASSERT_EQ(download(target), QString());
    // One listing request at the official hub, even though the attempt itself belongs to the
    // mirror.
    EXPECT_EQ(official.requestsFor("/tree/main").size(), 1u);
    // Files still come from the endpoint of the attempt.
    EXPECT_FALSE(mirror.requestsFor("config.json", "GET").empty());
    EXPECT_TRUE(official.requestsFor("config.json", "GET").empty());
}

// Two threads take part: this one runs the download until the hub holds the second shard at 5000
// bytes, while killer watches the state file and then ends curl. A second, undisturbed download
// must continue from the bytes left on disk.
TEST_F(DownloadAgainstHub, ResumesAPartialFileAfterTheProcessDiedMidFile)
{
    const QString target = makeTempDir(QStringLiteral("target"));
    const QString shard = "model-00002-of-00002.safetensors";
    FakeModelHub::FileFault hold;
    hold.holdAfterBytes = 5000;
    mirror.setFault(kRepo, shard, hold);
    // Sums the selected files only, without README.md, because that is the total the state file
    // and the progress reports are expected to carry.
    qint64 total = 0;
    for (const QString &f : kDownloaded)
        total += QFileInfo(mirror.repositoryFolder(kRepo) + "/" + f).size();
    // Simulates a process that dies mid-file: no rollback runs afterwards. Before that,
    // the state file tells how far the download has come, in bytes.
    DownloadState midway;
    // The partial's name contains the endpoint, so the path has to be built with the mirror's
    // endpoint to find the file curl is writing.
    const QString partialFile =
        HuggingFaceDownloader::endpointScopedPartialURL(target + "/" + shard, mirror.endpoint());
    std::thread killer([&] {
        mirror.waitForBytesSent(kRepo, shard, 5000);
        // Progress counts bytes received; on a loaded machine curl may not have written them yet,
        // so wait for both before ending it.
        for (int i = 0; i < 400 && !(midway.completedBytes && *midway.completedBytes > 4096 &&
                                     QFileInfo(partialFile).size() > 0);
             ++i) {
            // At most 400 rounds of 25 ms, about ten seconds. If the conditions are still unmet,
            // the transfer is ended anyway, so the assertions below fail instead of the test
            // hanging on the held response.
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
            // Written by the killer thread alone and read by the main thread after join(), so
            // midway needs no lock.
            midway = DownloadState::load(target);
        }
        HuggingFaceDownloader::terminateActiveDownloads();
    });
    std::mutex progressLock;
    std::vector<DownloadProgress> reports;
    // The test owns the tracker and does not call cleanup(), so the partial and the state file
    // stay on disk as after a crash. Going through download() would roll the attempt back and
    // leave nothing to resume.
    DownloadAttemptTracker attempt(target);
    EXPECT_THROW(HuggingFaceDownloader::directDownloadWeights(
                     kRepo, target, HuggingFaceDownloader::matchPatterns(kExtras),
                     [&](const DownloadProgress &p) {
                         std::lock_guard lock(progressLock);
                         reports.push_back(p);
                     },
                     {}, mirror.endpoint(), attempt),
                 DownloadError);
    killer.join();
    ActiveCurlRegistry::shared().reopen(); // the next start's engine
    EXPECT_EQ(midway.totalBytes, total);
    ASSERT_TRUE(midway.completedBytes);
    EXPECT_GT(*midway.completedBytes, 4096) << "shard 1 and part of shard 2";
    EXPECT_LE(*midway.completedBytes, total);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().totalBytes, total);
    EXPECT_GT(reports.back().completedBytes, 4096);
    // The fraction is bytes over bytes, not files over files: the first shard alone counts 4096
    // however many small files came before it.
    EXPECT_DOUBLE_EQ(reports.back().fraction, double(reports.back().completedBytes) / double(total));
    mirror.releaseHeld();
    const qint64 kept = QFileInfo(partialFile).size(); // what curl had written when it was ended
    EXPECT_GT(kept, 0);
    // The hub sent no more than 5000 bytes, but curl may have written fewer when it was ended. The
    // Range check below therefore uses the measured size instead of 5000.
    EXPECT_LE(kept, 5000);
    // Interrupted after shard 1: not a complete copy.
    EXPECT_TRUE(QFileInfo::exists(target + "/model-00001-of-00002.safetensors"));
    EXPECT_FALSE(HuggingFaceDownloader::hasLocallyUsableModelFiles(target, kExtras));

    mirror.clearFaults();
    mirror.clearRequests();
    ASSERT_EQ(download(target), QString());
    expectSameFiles(target);
    const auto gets = mirror.requestsFor(shard, "GET");
    ASSERT_EQ(gets.size(), 1u);
    // An open-ended range starting at the first missing byte. With 5000 bytes kept the header is
    // "bytes=5000-", which leaves 11384 of the shard's 16384 bytes to fetch.
    EXPECT_EQ(gets[0].header("Range"), "bytes=" + QByteArray::number(kept) + "-");
    EXPECT_TRUE(mirror.requestsFor("config.json", "GET").empty()); // complete files are skipped
    // The state file goes away once the download is complete; expectSameFiles() would also have
    // tripped over it.
    EXPECT_FALSE(QFileInfo::exists(target + "/" + DownloadState::fileName()));
}

TEST_F(DownloadAgainstHub, StalledTransferIsEndedAndRolledBack)
{
    // Long enough for curl to start and fetch the small files on a busy machine.
    setEnv("HF_DOWNLOAD_STALL_TIMEOUT_SECONDS", "2");
    FakeModelHub::FileFault hold;
    // Stops after 100 of the shard's 4096 bytes while the connection stays open, so the transfer
    // is ended by the stall timeout and not by a closed connection.
    hold.holdAfterBytes = 100;
    mirror.setFault(kRepo, "model-00001-of-00002.safetensors", hold);
    // If the official hub worked, the engine would switch to it and succeed, and download() would
    // return an empty string without the mirror's stall message.
    official.setListingStatus(kRepo, 500);
    const QString target = makeTempDir(QStringLiteral("target"));
    const QString error = download(target);
    // The message names the partial, not the finished file: shard name, a dot, the sanitized
    // endpoint, then ".partial". The rest gives the reason and the host without its port.
    EXPECT_TRUE(error.contains(mirror.endpoint() + ": Failed to download: model-00001-of-00002.safetensors."
                               + HuggingFaceDownloader::sanitizedEndpointComponent(mirror.endpoint())
                               + ".partial: download stalled on 127.0.0.1"))
        << error.toStdString();
    mirror.releaseHeld();
    // The attempt's partial and state entry are gone; finished small files stay.
    EXPECT_TRUE(QDir(target).entryList({"*.partial"}, QDir::Files | QDir::Hidden).isEmpty());
    EXPECT_FALSE(QFileInfo::exists(target + "/" + DownloadState::fileName()));
    EXPECT_TRUE(QFileInfo::exists(target + "/config.json"));
}

TEST_F(DownloadAgainstHub, SizeMismatchIsRejected)
{
    FakeModelHub::FileFault wrong;
    // Changes the size in the listing while the file is still served with its 7 bytes, so the
    // transfer itself succeeds and the comparison afterwards has to reject it.
    wrong.listedSize = 10;
    mirror.setFault(kRepo, "vocab.json", wrong);
    const QString target = makeTempDir(QStringLiteral("target"));
    DownloadAttemptTracker attempt(target);
    try {
        HuggingFaceDownloader::directDownloadWeights(kRepo, target, HuggingFaceDownloader::matchPatterns(kExtras), {}, {},
                                                     mirror.endpoint(), attempt);
        ADD_FAILURE() << "no size check";
    } catch (const DownloadError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("vocab.json: downloaded size mismatch (expected 10, got 7)"));
    }
    // directDownloadWeights() leaves the rollback to its caller, so the test does it by hand
    // before looking for leftovers.
    attempt.cleanup();
    EXPECT_FALSE(QFileInfo::exists(target + "/vocab.json"));
    EXPECT_TRUE(QDir(target).entryList({"*.partial"}, QDir::Files | QDir::Hidden).isEmpty());
    EXPECT_FALSE(QFileInfo::exists(target + "/" + DownloadState::fileName()));
}

TEST_F(DownloadAgainstHub, StaleLongerPartialIsDroppedAndACompleteOneCommitted)
{
    const QString target = makeTempDir(QStringLiteral("target"));
    const QString repo = mirror.repositoryFolder(kRepo);
    auto partialOf = [&](const QString &f) {
        return HuggingFaceDownloader::endpointScopedPartialURL(target + "/" + f, mirror.endpoint());
    };
    // 35 bytes stand where the hub's file has 7, so there is no offset to resume from. The engine
    // must discard them and fetch the file from the start, hence the empty Range header below.
    putFile(partialOf("vocab.json"), "an older and much longer vocabulary");
    // This partial already has all 4 bytes of merges.txt. It can be moved into place without a
    // request, which the last check confirms.
    putFile(partialOf("merges.txt"), readAll(repo + "/merges.txt"));
    ASSERT_EQ(download(target), QString());
    expectSameFiles(target);
    EXPECT_EQ(mirror.requestsFor("vocab.json", "GET")[0].header("Range"), QByteArray());
    EXPECT_TRUE(mirror.requestsFor("merges.txt", "GET").empty());
}

TEST_F(DownloadAgainstHub, UnsafeListedPathIsRefusedBeforeAnythingIsWritten)
{
    // Only the listing gains this entry; no such file is written to the repository. The official
    // listing fails as well, so that the refusal reaches the returned message instead of being
    // replaced by a successful second attempt.
    mirror.addListingEntry(kRepo, QJsonObject{{"type", "file"}, {"path", "../escape.safetensors"}, {"size", 3}});
    official.setListingStatus(kRepo, 500);
    const QString parent = makeTempDir(QStringLiteral("target"));
    // Downloads into a child folder, so "../escape.safetensors" would land in parent, where the
    // test can look for it.
    const QString error = download(parent + "/t");
    EXPECT_TRUE(error.contains("Refusing to write unsafe remote file name: ../escape.safetensors")) << error.toStdString();
    EXPECT_FALSE(QFileInfo::exists(parent + "/escape.safetensors"));
}

TEST_F(DownloadAgainstHub, EveryAttemptFailingListsAllFourInOrder)
{
    mirror.setListingStatus(kRepo, 500);
    official.setListingStatus(kRepo, 500);
    const QString target = makeTempDir(QStringLiteral("target"));
    Recorder recorder;
    const QString error = download(target, &recorder);
    // Removes the common prefix and splits the remainder into one entry per attempt. The expected
    // order is direct from the mirror, direct from the official hub, then a hub snapshot from each
    // in the same order.
    const QStringList parts = error.mid(QStringLiteral("Failed to download: owner/name: ").size()).split(" | ");
    ASSERT_TRUE(error.startsWith("Failed to download: owner/name: ")) << error.toStdString();
    ASSERT_EQ(parts.size(), 4) << error.toStdString();
    EXPECT_TRUE(parts[0].startsWith(mirror.endpoint() + ": "));
    EXPECT_TRUE(parts[1].startsWith(official.endpoint() + ": "));
    EXPECT_TRUE(parts[2].startsWith("hub snapshot " + mirror.endpoint() + ": "));
    EXPECT_TRUE(parts[3].startsWith("hub snapshot " + official.endpoint() + ": "));
    // Two messages for four failed attempts: the direct failures announce a switch, the snapshot
    // failures do not. The snapshot attempts are counted by their own "Syncing" status on the next
    // line.
    EXPECT_EQ(recorder.count("Switching endpoint after failure on "), 2);
    EXPECT_EQ(recorder.count("Syncing hub metadata via "), 2);
    EXPECT_TRUE(QDir(target).entryList({".brintovale-hub-*"}, QDir::Dirs | QDir::Hidden).isEmpty());
}

TEST_F(DownloadAgainstHub, TokenNeverReachesTheMirrorCustomOrPlainHttpEndpoints)
{
    FakeModelHub custom;
    custom.addRepository(kRepo, mirror.repositoryFolder(kRepo));
    setEnv("HF_TOKEN", "hf_secret_token");
    setEnv("HF_ENDPOINTS", custom.endpoint());
    // Sends the download past all three hubs in one run: the custom endpoint fails with 500, the
    // mirror takes over, and its 429 moves the listing to the official hub while the files still
    // come from the mirror.
    custom.setListingStatus(kRepo, 500);
    mirror.setListingStatus(kRepo, 429); // falls back to the official listing
    const QString target = makeTempDir(QStringLiteral("target"));
    ASSERT_EQ(download(target), QString());
    // The official endpoint here is plain http, so it gets no token either.
    for (const FakeModelHub *hub : {&custom, &mirror, &official})
        for (const auto &r : hub->requests())
            EXPECT_FALSE(r.hasHeader("Authorization")) << r.path.constData();
    // Proves that the official hub was really contacted; otherwise the loop above would pass for
    // it with no requests to inspect.
    EXPECT_FALSE(official.requestsFor("/tree/main").empty());
}

// The official hub over real TLS (a test CA made for the run): the token travels only
// there; the same file from the mirror goes without it, and an untrusted certificate ends
// the transfer before any request is sent.
TEST_F(DownloadAgainstHub, TokenTravelsOverHttpsToTheOfficialHostOnly)
{
    // Accepts TLS and passes the traffic on to the official hub's plain port, so what arrives over
    // https can still be read from that hub's request log.
    TlsForwarder tls(official.port());
    ASSERT_TRUE(tls.isListening()) << tls.error().toStdString();
    // Replaces the fixture's plain http official endpoint with the https one. tokenFor() yields a
    // token for this endpoint, while the mirror's URL below gets none.
    configure(mirror.endpoint(), tls.endpoint());
    setEnv("HF_TOKEN", "hf_secret_token");
    setEnv("CURL_CA_BUNDLE", tls.caFile()); // what the curl program trusts
    const QString target = makeTempDir(QStringLiteral("target"));
    const qint64 size = QFileInfo(mirror.repositoryFolder(kRepo) + "/config.json").size();

    const QUrl secure = HuggingFaceDownloader::resolveDirectDownloadURL(kRepo, "config.json", tls.endpoint());
    ASSERT_EQ(secure.scheme(), "https");
    const auto token = HuggingFaceDownloader::tokenFor(secure);
    ASSERT_EQ(token, QStringLiteral("hf_secret_token"));
    HuggingFaceDownloader::downloadFileWithCurl(secure, target + "/config.json", target + "/config.json.partial", token,
                                                size, {});
    EXPECT_EQ(readAll(target + "/config.json"), readAll(mirror.repositoryFolder(kRepo) + "/config.json"));
    const auto overTls = official.requestsFor("config.json", "GET");
    ASSERT_EQ(overTls.size(), 1u);
    EXPECT_EQ(overTls[0].header("Authorization"), "Bearer hf_secret_token");

    const QUrl plain = HuggingFaceDownloader::resolveDirectDownloadURL(kRepo, "vocab.json", mirror.endpoint());
    EXPECT_FALSE(HuggingFaceDownloader::tokenFor(plain));
    // Passes -1 where the call above gives the expected size, as no size is supplied for this
    // file.
    HuggingFaceDownloader::downloadFileWithCurl(plain, target + "/vocab.json", target + "/vocab.json.partial",
                                                HuggingFaceDownloader::tokenFor(plain), -1, {});
    for (const auto &r : mirror.requests())
        EXPECT_FALSE(r.hasHeader("Authorization")) << r.path.constData();

    // Not the test CA: the handshake fails, nothing reaches the hub, no insecure retry.
    official.clearRequests();
    // config.json is a readable file but holds no certificate, so curl has no CA that could vouch
    // for the forwarder. The token is still passed in the call below, and the empty request log
    // shows that it was not sent.
    setEnv("CURL_CA_BUNDLE", target + "/config.json");
    EXPECT_ANY_THROW(HuggingFaceDownloader::downloadFileWithCurl(
        HuggingFaceDownloader::resolveDirectDownloadURL(kRepo, "merges.txt", tls.endpoint()), target + "/merges.txt",
        target + "/merges.txt.partial", token, -1, {}));
    EXPECT_TRUE(official.requests().empty());
    LaunchEnvironment::setOverride(QStringLiteral("CURL_CA_BUNDLE"), std::nullopt);
}

TEST_F(DownloadAgainstHub, CallersForOneFolderShareOneDownloadOtherFoldersGetTheirOwn)
{
    FakeModelHub::FileFault slow;
    // At 40000 bytes per second the 16384-byte shard takes about 0.4 seconds, which keeps the
    // first download running long enough for the second caller to join it.
    slow.bytesPerSecond = 40000;
    mirror.setFault(kRepo, "model-00002-of-00002.safetensors", slow);
    const QString one = makeTempDir(QStringLiteral("one"));
    const QString two = makeTempDir(QStringLiteral("two"));
    QString a, b, c;
    Recorder joiner;
    std::thread first([&] { a = download(one); });
    // Waits until the first caller's listing request has arrived. Started earlier, the second
    // thread might begin the download itself, and its recorder would then receive the statuses
    // that must stay empty.
    while (mirror.requestsFor("/tree/main").empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::thread second([&] { b = download(one, &joiner); });
    std::thread third([&] { c = download(two); });
    first.join();
    second.join();
    third.join();
    EXPECT_EQ(a, QString());
    EXPECT_EQ(b, QString());
    EXPECT_EQ(c, QString());
    EXPECT_EQ(mirror.requestsFor("/tree/main").size(), 2u); // one per folder
    EXPECT_TRUE(joiner.statuses.isEmpty());                 // the joiner's handlers are not used
    expectSameFiles(one);
    expectSameFiles(two);
}

TEST_F(DownloadAgainstHub, CancellingTheOnlyCallerRollsBackAndTriesNothingElse)
{
    FakeModelHub::FileFault hold;
    hold.holdAfterBytes = 100;
    mirror.setFault(kRepo, "model-00001-of-00002.safetensors", hold);
    const QString target = makeTempDir(QStringLiteral("target"));
    CancellationSource cancel;
    std::thread canceller([&] {
        // Cancels only after 100 bytes of the shard have gone out, so the cancellation meets a
        // running transfer with a partial on disk.
        mirror.waitForBytesSent(kRepo, "model-00001-of-00002.safetensors", 100);
        cancel.cancel();
    });
    Recorder recorder;
    EXPECT_EQ(download(target, &recorder, cancel.token()), QStringLiteral("cancelled"));
    canceller.join();
    mirror.releaseHeld();
    // A cancellation is not an endpoint failure: there is no switch, and the official hub is not
    // asked for anything.
    EXPECT_EQ(recorder.count("Switching endpoint"), 0);
    EXPECT_TRUE(official.requests().empty());
    EXPECT_TRUE(QDir(target).entryList({"*.partial"}, QDir::Files | QDir::Hidden).isEmpty());
}

// A hub client whose snapshot can be scripted; names and metadata come from the real client.
class ScriptedHubClient : public HttpModelHubClient {
public:
    // writeModel leaves a usable snapshot, incomplete leaves one with config.json but no weights,
    // and stall writes nothing and returns only by throwing once it is cancelled.
    enum class Mode { writeModel, stall, incomplete };
    ScriptedHubClient(const ModelHubClientOptions &options, Mode mode) : HttpModelHubClient(options), m_mode(mode) {}
    QString snapshot(const QString &id, const QString &, const QStringList &, const Progress &progress,
                     const CancellationToken &cancel) override
    {
        const QString root = repositoryLocation(id);
        progress(0.1);
        if (m_mode == Mode::stall) {
            while (!cancel.isCancelled()) {
                // Repeats the same fraction every 20 ms. The handler is called all the time but
                // the value does not advance, so the calls alone must not count as progress when
                // the engine looks for a stall.
                progress(0.1);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            throw CancellationError();
        }
        putFile(root + "/config.json", "{}");
        if (m_mode == Mode::writeModel)
            putFile(root + "/model.safetensors", "weights");
        // Imitates a leftover of the hub cache inside the snapshot. The copy into the target has
        // to leave it out, which the exact file lists in the tests verify.
        putFile(root + "/.cache/huggingface/download/x.incomplete", "junk");
        progress(1.0);
        return root;
    }

private:
    Mode m_mode;
};

TEST_F(DownloadAgainstHub, HubSnapshotAfterDirectFailuresIsCopiedIntoTheTarget)
{
    configure(mirror.endpoint(), official.endpoint(), [](const ModelHubClientOptions &o) {
        return std::make_unique<ScriptedHubClient>(o, ScriptedHubClient::Mode::writeModel);
    });
    // Both listings fail so that the direct attempts are used up and the engine reaches the
    // scripted snapshot.
    mirror.setListingStatus(kRepo, 500);
    official.setListingStatus(kRepo, 500);
    const QString target = makeTempDir(QStringLiteral("target"));
    Recorder recorder;
    ASSERT_NO_THROW(HuggingFaceDownloader::downloadWeights(kRepo, target, {}, recorder.fraction(), recorder.status()));
    EXPECT_EQ(filesBelow(target), QStringList({"config.json", "model.safetensors"}));
    EXPECT_EQ(recorder.count("Switching endpoint after failure on "), 2);
    EXPECT_EQ(recorder.count("Syncing hub metadata via " + mirror.endpoint()), 1);
    // Success through a snapshot is remembered in the same way as a direct download, here for the
    // mirror because its snapshot was tried first.
    EXPECT_EQ(defaults->optString("com.brintovale.lastSuccessfulModelDownloadEndpoint"), mirror.endpoint());
}

TEST_F(DownloadAgainstHub, StalledOrIncompleteSnapshotIsRecoveredFileByFileThroughCurl)
{
    setEnv("HF_DOWNLOAD_STALL_TIMEOUT_SECONDS", "2");
    for (auto mode : {ScriptedHubClient::Mode::stall, ScriptedHubClient::Mode::incomplete}) {
        configure(mirror.endpoint(), official.endpoint(), [mode](const ModelHubClientOptions &o) {
            return std::make_unique<ScriptedHubClient>(o, mode);
        });
        const QString target = makeTempDir(QStringLiteral("target"));
        Recorder recorder;
        // Calls the snapshot attempt directly, without the direct downloads before it. The
        // mirror's listing and files are healthy here, so the recovery can fetch from it.
        HuggingFaceDownloader::hubSnapshotAttempt(kRepo, target, HuggingFaceDownloader::matchPatterns(kExtras), kExtras,
                                                  recorder.fraction(), recorder.status(), mirror.endpoint());
        // In incomplete mode the snapshot's config.json is "{}", 2 bytes against the hub's 21, so
        // equal contents show that the recovery does not settle for that version.
        expectSameFiles(target);
        EXPECT_EQ(recorder.count("Hub snapshot stalled on "), mode == ScriptedHubClient::Mode::stall ? 1 : 0);
        EXPECT_TRUE(QDir(target).entryList({".brintovale-hub-*"}, QDir::Dirs | QDir::Hidden).isEmpty());
    }
}

TEST_F(DownloadAgainstHub, RecoveryRefetchesAPresentFileWhoseSizeDiffersFromTheHubs)
{
    configure(mirror.endpoint(), official.endpoint(), [](const ModelHubClientOptions &o) {
        return std::make_unique<ScriptedHubClient>(o, ScriptedHubClient::Mode::incomplete);
    });
    const QString target = makeTempDir(QStringLiteral("target"));
    // 3 bytes against the hub's 7. A check for existence or for an empty file would accept this
    // one; comparing sizes leads to the single request counted below.
    putFile(target + "/vocab.json", "{\"a"); // truncated by an earlier run, but not empty
    HuggingFaceDownloader::hubSnapshotAttempt(kRepo, target, HuggingFaceDownloader::matchPatterns(kExtras), kExtras, {},
                                              {}, mirror.endpoint());
    EXPECT_EQ(readAll(target + "/vocab.json"), readAll(mirror.repositoryFolder(kRepo) + "/vocab.json"));
    EXPECT_EQ(mirror.requestsFor("vocab.json", "GET").size(), 1u);
}

TEST_F(DownloadAgainstHub, RealHubClientSnapshotsIntoAHubLayoutTargetAndResumes)
{
    const QString base = makeTempDir(QStringLiteral("base"));
    HttpModelHubClient client({base, std::nullopt, mirror.endpoint()});
    EXPECT_EQ(client.repositoryLocation(kRepo), base + "/models/owner/name");
    const auto meta = client.fileMetadata(
        HuggingFaceDownloader::resolveDirectDownloadURL(kRepo, "vocab.json", mirror.endpoint()), {});
    EXPECT_EQ(meta.size, 7);
    EXPECT_TRUE(meta.etag && !meta.etag->isEmpty());
    // The four are config.json, tokenizer_config.json, vocab.json and
    // model.safetensors.index.json.
    EXPECT_EQ(client.fileNames(kRepo, "main", {"*.json"}, {}).size(), 4);

    // Through the attempt: the target already is the hub-layout folder, so no staging or copy.
    const QString target = client.repositoryLocation(kRepo);
    HuggingFaceDownloader::hubSnapshotAttempt(kRepo, target, HuggingFaceDownloader::matchPatterns(kExtras), kExtras,
                                              {}, {}, mirror.endpoint());
    // Compares contents without demanding an exact file list, unlike expectSameFiles(), so
    // additional files in the target would not fail this test.
    for (const QString &f : kDownloaded)
        EXPECT_EQ(readAll(target + "/" + f), readAll(mirror.repositoryFolder(kRepo) + "/" + f)) << f.toStdString();
}

// One snapshot folder passes through three stages: a copy that succeeds, one blocked by a
// directory in the target, and one blocked by a link that leaves the snapshot.
TEST_F(DownloadAgainstHub, SnapshotCopyRefusesEscapesAndNonFileDestinations)
{
    const QString snapshot = makeTempDir(QStringLiteral("snap"));
    const QString target = makeTempDir(QStringLiteral("copy-target"));
    putFile(snapshot + "/config.json", "{}");
    putFile(snapshot + "/.cache/x", "cache");
    QFile::link(snapshot + "/config.json", snapshot + "/inner-link.json");
    HuggingFaceDownloader::copySnapshotFiles(snapshot, target);
    // Neither the .cache entry nor the link arrives. A link that stays inside the snapshot is
    // skipped silently, while the one leading outside further down raises an error.
    EXPECT_EQ(filesBelow(target), QStringList({"config.json"}));

    // Creates a directory with the name the next file is to be copied to. The copy must report it
    // instead of removing it.
    QDir().mkpath(target + "/sub/file.bin");
    putFile(snapshot + "/sub/file.bin", "x");
    try {
        HuggingFaceDownloader::copySnapshotFiles(snapshot, target);
        ADD_FAILURE();
    } catch (const DownloadError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("Refusing to replace non-file destination: sub/file.bin"));
    }
    // Clears the previous conflict, whose directory still exists in the target, so that the next
    // error can come only from the link.
    QFile::remove(snapshot + "/sub/file.bin");
    const QString outside = makeTempDir(QStringLiteral("outside")) + "/secret";
    putFile(outside, "s");
    QFile::link(outside, snapshot + "/escape");
    try {
        HuggingFaceDownloader::copySnapshotFiles(snapshot, target);
        ADD_FAILURE();
    } catch (const DownloadError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("Hub snapshot escaped its staging root"));
    }
}

} // namespace
