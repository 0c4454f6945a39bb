// The engine's rules that need no server: patterns, endpoints, token policy,
// addresses, cache layout, readiness, path guards, listing order, the state file
// and rollback, the commit, and curl failure texts (with a stand-in curl).
#include "DownloadTestFixture.h"

#include "Models/TranscriptionPreferences.h"
#include "Services/ModelDownload/ActiveCurlRegistry.h"
#include "Services/ModelDownload/DownloadAttemptTracker.h"
#include "Services/ModelDownload/DownloadError.h"
#include "Services/ModelDownload/DownloadSingleFlight.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <atomic>
#include <thread>

using namespace brintovale;
using namespace brintovale::test;

namespace {

class EngineRules : public DownloadEngineTest {};

TEST_F(EngineRules, PatternsAndMatching)
{
    // With nothing requested, the list falls back to the config, any safetensors file and the
    // shard index.
    EXPECT_EQ(HuggingFaceDownloader::matchPatterns({}),
              QStringList({"config.json", "*.safetensors", "model.safetensors.index.json"}));
    // Naming a weight file explicitly replaces both the safetensors wildcard and the index, so no
    // other weights are fetched.
    EXPECT_EQ(HuggingFaceDownloader::matchPatterns({"weights.safetensors", "tokenizer.json"}),
              QStringList({"config.json", "weights.safetensors", "tokenizer.json"}));
    // No weight file is named here, so the wildcard and the index stay. The repeated vocab.json
    // and the config.json already in the list are each kept once.
    EXPECT_EQ(HuggingFaceDownloader::matchPatterns({"config.json", "vocab.json", "vocab.json"}),
              QStringList({"config.json", "*.safetensors", "model.safetensors.index.json", "vocab.json"}));

    struct Case { const char *path, *pattern; bool match; };
    // A pattern may match the last path component alone, as with nested/tokenizer.json. A star
    // also crosses slashes, so a*.txt takes a/b/c.txt. Matching is case-sensitive, and the star is
    // the only wildcard tried here that works as one: a question mark, plus sign or parenthesis
    // stands for itself, so ?.json does not take x.json.
    const Case cases[] = {
        {"sub/extra.safetensors", "*.safetensors", true},   {"README.md", "*.safetensors", false},
        {"nested/tokenizer.json", "tokenizer.json", true},  {"tokenizer.json.bak", "tokenizer.json", false},
        {"model-00001-of-00002.safetensors", "model-*.safetensors", true},
        {"dir/model-1.safetensors", "model-*.safetensors", true},
        {"Model-1.safetensors", "model-*.safetensors", false}, {"a/b/c.txt", "a*.txt", true},
        {"x.json", "?.json", false},                         {"a+b(1).json", "a+b(*).json", true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(HuggingFaceDownloader::matchesPattern(c.path, c.pattern), c.match) << c.path << " ~ " << c.pattern;
}

TEST_F(EngineRules, EndpointListOrderNormalisingAndRemembered)
{
    configure(QStringLiteral("https://mirror.example"), QStringLiteral("https://hub.example"));
    EXPECT_EQ(HuggingFaceDownloader::resolvedDownloadEndpoints(),
              QStringList({"https://mirror.example", "https://hub.example"}));

    // The explicit endpoint goes first, then the remembered one, the list, and last the built-in
    // mirror and official addresses. It equals the official address apart from case and the final
    // slash, so the official one is dropped as a duplicate while the first spelling is kept.
    setEnv("HF_ENDPOINT", "HTTPS://HUB.EXAMPLE/");
    // Entries are trimmed, and empty ones and schemes other than http and https are skipped. Just
    // one trailing slash is removed, which is why four.example// comes out as four.example/.
    setEnv("HF_ENDPOINTS", " https://one.example/ ,,http://two.example,ftp://three.example,https://four.example//");
    defaults->set(TranscriptionPreferences::lastSuccessfulEndpointKey, QStringLiteral("https://remembered.example"));
    EXPECT_EQ(HuggingFaceDownloader::resolvedDownloadEndpoints(),
              QStringList({"HTTPS://HUB.EXAMPLE", "https://remembered.example", "https://one.example",
                           "http://two.example", "https://four.example/", "https://mirror.example"}));

    // An address without a scheme is ignored, and an empty list adds nothing. The remembered
    // endpoint is the official one, so it moves ahead of the mirror and is not listed a second
    // time at the end.
    setEnv("HF_ENDPOINT", "hub.example");
    setEnv("HF_ENDPOINTS", "");
    defaults->set(TranscriptionPreferences::lastSuccessfulEndpointKey, QStringLiteral("https://hub.example"));
    EXPECT_EQ(HuggingFaceDownloader::resolvedDownloadEndpoints(),
              QStringList({"https://hub.example", "https://mirror.example"}));
}

TEST_F(EngineRules, TokenGoesOnlyToTheOfficialHostOverHttps)
{
    configure(QStringLiteral("https://mirror.example"), QStringLiteral("https://hub.example"));
    // A token of blanks counts as unset, so the second variable is used, with its surrounding
    // blanks trimmed.
    setEnv("HF_TOKEN", "   ");
    setEnv("HUGGING_FACE_HUB_TOKEN", " secret ");
    EXPECT_EQ(HuggingFaceDownloader::huggingFaceToken(), QStringLiteral("secret"));

    struct Case { const char *url; bool sent; };
    // The address must agree with the official endpoint in scheme, host and port. Host case does
    // not matter and an explicit 443 equals the https default, but port 8443 is a different place.
    // The host is compared as a whole: hub.example.evil.test merely begins with the official name
    // and gets no token.
    const Case cases[] = {
        {"https://hub.example/owner/name/resolve/main/config.json", true},
        {"https://HUB.example:443/api/models/owner/name/tree/main", true},
        {"http://hub.example/owner/name/resolve/main/config.json", false},
        {"https://hub.example:8443/x", false},
        {"https://mirror.example/owner/name/resolve/main/config.json", false},
        {"https://hub.example.evil.test/x", false},
        {"https://custom.example/x", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(HuggingFaceDownloader::tokenFor(QUrl(QString::fromLatin1(c.url))).has_value(), c.sent) << c.url;

    // Matching the official host is not enough: if that endpoint itself is plain http, the token
    // stays back.
    configure(QStringLiteral("https://mirror.example"), QStringLiteral("http://hub.example"));
    EXPECT_FALSE(HuggingFaceDownloader::tokenFor(QUrl("http://hub.example/x")));
    // Both token variables are now blank, so even the official https address yields no token.
    setEnv("HUGGING_FACE_HUB_TOKEN", "");
    configure(QStringLiteral("https://mirror.example"), QStringLiteral("https://hub.example"));
    EXPECT_FALSE(HuggingFaceDownloader::tokenFor(QUrl("https://hub.example/x")));
}

TEST_F(EngineRules, AddressesPartialNamesAndHosts)
{
    // The endpoint's trailing slash does not double up in the result, and the blank in the folder
    // name is percent-encoded while the slash between path parts stays.
    EXPECT_EQ(HuggingFaceDownloader::resolveDirectDownloadURL("owner/name", "sub dir/model.safetensors",
                                                              "https://hub.example/")
                  .toString(QUrl::FullyEncoded),
              QStringLiteral("https://hub.example/owner/name/resolve/main/sub%20dir/model.safetensors?download=1"));
    // The doubled slash in the repository name collapses to one, and a path prefix on the endpoint
    // is kept in front of the repository.
    EXPECT_EQ(HuggingFaceDownloader::resolveDirectDownloadURL("owner//name", "config.json", "http://h.example/prefix")
                  .toString(QUrl::FullyEncoded),
              QStringLiteral("http://h.example/prefix/owner/name/resolve/main/config.json?download=1"));
    EXPECT_EQ(QFileInfo(HuggingFaceDownloader::endpointScopedPartialURL("/m/model.safetensors", "https://mirror-1"))
                  .fileName(),
              QStringLiteral("model.safetensors.https___mirror_1.partial"));
    // Letters outside ASCII survive in this component; just the punctuation is replaced.
    EXPECT_EQ(HuggingFaceDownloader::sanitizedEndpointComponent(QStringLiteral("https://ü.例")),
              QStringLiteral("https___ü_例"));
    EXPECT_EQ(HuggingFaceDownloader::urlHost(std::nullopt), QStringLiteral("unknown host"));
    EXPECT_EQ(HuggingFaceDownloader::urlHost(QStringLiteral("not a url")), QStringLiteral("unknown host"));
    EXPECT_EQ(HuggingFaceDownloader::urlHost(QStringLiteral("https://cdn.example/a?b=1")), QStringLiteral("cdn.example"));
}

TEST_F(EngineRules, CacheKeyAndFolderLayout)
{
    // A key that leaves no usable character falls back to a fixed name, so the folder name is not
    // empty. Unlike the endpoint component above, a lone accented letter does not count as usable
    // here.
    EXPECT_EQ(HuggingFaceDownloader::sanitizedCacheKey(""), QStringLiteral("model"));
    EXPECT_EQ(HuggingFaceDownloader::sanitizedCacheKey("é"), QStringLiteral("model"));
    // The outer slashes vanish and the inner one becomes an underscore. In the next case the dots
    // and underscores at both ends are trimmed and the inner blank is replaced, leaving a_b.
    EXPECT_EQ(HuggingFaceDownloader::sanitizedCacheKey("/owner/name/"), QStringLiteral("owner_name"));
    EXPECT_EQ(HuggingFaceDownloader::sanitizedCacheKey("._a b_."), QStringLiteral("a_b"));

    const QString root = makeTempDir(QStringLiteral("cache-root"));
    // A blank first variable is passed over and the second one decides the root.
    setEnv("QWEN3_CACHE_DIR", "   ");
    setEnv("QWEN3_ASR_CACHE_DIR", root);
    const QString base = root + QStringLiteral("/qwen3-speech");
    EXPECT_EQ(HuggingFaceDownloader::resolveBaseCacheDir("qwen3-speech"), base);
    // Weights only in the flat folder: served from there; once the hub folder has some, from the hub folder.
    putFile(base + "/owner_name/model.safetensors", "w");
    EXPECT_EQ(HuggingFaceDownloader::getCacheDirectory("owner/name", "qwen3-speech"), base + "/owner_name");
    // The flat folder still holds its weights at this point, so the changed answer shows that the
    // hub layout wins when both have some.
    putFile(base + "/models/owner/name/model.safetensors", "w");
    EXPECT_EQ(HuggingFaceDownloader::getCacheDirectory("owner/name", "qwen3-speech"), base + "/models/owner/name");
    // With no weights in either layout the hub path is the answer, and asking for it also creates
    // the folder, as the next check shows.
    EXPECT_EQ(HuggingFaceDownloader::getCacheDirectory("other/repo", "qwen3-speech"), base + "/models/other/repo");
    EXPECT_TRUE(QFileInfo(base + "/models/other/repo").isDir());
}

TEST_F(EngineRules, ReadinessOfAFolder)
{
    // Each folder starts with a valid config.json, so a refusal below comes from the weights or
    // the extra files and not from a missing config.
    auto folder = [](const char *name) {
        const QString dir = makeTempDir(QString::fromLatin1(name));
        putFile(dir + "/config.json", "{}");
        return dir;
    };
    // The link leads to a file with content, yet it does not count as weights: the entry itself
    // must be a regular file.
    const QString linkOnly = folder("link");
    putFile(linkOnly + "/real.bin", "x");
    QFile::link(linkOnly + "/real.bin", linkOnly + "/model.safetensors");
    EXPECT_FALSE(HuggingFaceDownloader::hasLocallyUsableModelFiles(linkOnly, {}));

    // A zero-byte weight file is no usable model, even though its name fits.
    const QString empty = folder("empty");
    putFile(empty + "/model.safetensors", "");
    EXPECT_FALSE(HuggingFaceDownloader::hasLocallyUsableModelFiles(empty, {}));

    // Weights count in the folder itself, not in a subfolder, although the pattern matcher would
    // accept the nested path.
    const QString nested = folder("nested");
    putFile(nested + "/sub/model.safetensors", "w");
    EXPECT_FALSE(HuggingFaceDownloader::hasLocallyUsableModelFiles(nested, {}));

    const QString good = folder("good");
    putFile(good + "/model.safetensors", "w");
    EXPECT_TRUE(HuggingFaceDownloader::hasLocallyUsableModelFiles(good, {"*.json"}));
    // A literal name among the extra files is required, while a wildcard is not. Adding vocab.json
    // is enough to make the folder ready below, though no .txt file exists.
    EXPECT_FALSE(HuggingFaceDownloader::hasLocallyUsableModelFiles(good, {"vocab.json", "*.txt"}));
    putFile(good + "/vocab.json", "{}");
    EXPECT_TRUE(HuggingFaceDownloader::hasLocallyUsableModelFiles(good, {"vocab.json", "*.txt"}));

    // A sharded model counts only with every shard its index names.
    const QString sharded = folder("sharded");
    // The index maps tensors to two shards and just the first is on disk, so the folder is refused
    // until the second one is written.
    putFile(sharded + "/model-00001-of-00002.safetensors", "w");
    putFile(sharded + "/model.safetensors.index.json",
            R"({"weight_map":{"a":"model-00001-of-00002.safetensors","b":"model-00002-of-00002.safetensors"}})");
    EXPECT_FALSE(HuggingFaceDownloader::hasLocallyUsableModelFiles(sharded, {}));
    putFile(sharded + "/model-00002-of-00002.safetensors", "w");
    EXPECT_TRUE(HuggingFaceDownloader::hasLocallyUsableModelFiles(sharded, {}));
    // A state file with open entries: a download stopped there.
    DownloadState state;
    // Both shards are on disk by now, so the open entry alone turns the answer back to false.
    // Readiness therefore depends on entries being removed once their files are committed.
    state.files["model-00002-of-00002.safetensors"] = {"http://e", 5, "model-00002-of-00002.safetensors.http___e.partial"};
    DownloadState::save(state, sharded);
    EXPECT_FALSE(HuggingFaceDownloader::hasLocallyUsableModelFiles(sharded, {}));
}

TEST_F(EngineRules, PathGuards)
{
    // A remote file name must be a single plain component: empty names, a leading dot, slashes,
    // double dots and blanks are all refused by an exception, not cleaned up.
    for (const char *bad : {"", ".hidden", "a/b", "a..b", "has blank", "../x"})
        EXPECT_THROW(HuggingFaceDownloader::validatedRemoteFileName(bad), DownloadError) << bad;
    EXPECT_EQ(HuggingFaceDownloader::validatedRemoteFileName("model-00001-of-00002.safetensors"),
              QStringLiteral("model-00001-of-00002.safetensors"));
    // Subfolders are allowed here, but absolute paths are not, and two dots in a row are refused
    // even inside a name such as a..b.
    for (const char *bad : {"", "/etc/passwd", "../x", "a/../../x", "a..b/c"})
        EXPECT_THROW(HuggingFaceDownloader::validatedRelativeLocalPath("/m/dir", bad), DownloadError) << bad;
    EXPECT_EQ(HuggingFaceDownloader::validatedRelativeLocalPath("/m/dir", "sub/x.json"), QStringLiteral("/m/dir/sub/x.json"));
    // The path resolves to /m/dir2/x, which still begins with the text /m/dir. Comparing bare
    // prefixes would let it through, so the check has to respect the folder boundary.
    EXPECT_THROW(HuggingFaceDownloader::validatedLocalPath("/m/dir", "../dir2/x"), DownloadError);
    EXPECT_EQ(HuggingFaceDownloader::relativePath("/m/dir", "/m/dir/a/b.txt"), QStringLiteral("a/b.txt"));
    // For a file outside the base folder the result falls back to the bare file name instead of a
    // path that climbs out.
    EXPECT_EQ(HuggingFaceDownloader::relativePath("/m/dir", "/elsewhere/b.txt"), QStringLiteral("b.txt"));
}

TEST_F(EngineRules, ListingDecodeAndDownloadOrder)
{
    // A missing size and a null size both decode to no value, which stays distinct from a size of
    // zero, and the unknown key x is ignored.
    const auto entries = HuggingFaceDownloader::decodeRepoTree(
        R"([{"type":"file","path":"a.bin"},{"type":"file","path":"b.bin","size":null},{"type":"file","path":"c","size":3,"x":1}])",
        "o/n");
    ASSERT_EQ(entries.size(), 3);
    EXPECT_FALSE(entries[0].size);
    EXPECT_FALSE(entries[1].size);
    EXPECT_EQ(entries[2].size, 3);
    // Decoding is strict about shape: an entry without a path, or an object where the list should
    // be, fails the whole listing.
    EXPECT_THROW(HuggingFaceDownloader::decodeRepoTree(R"([{"type":"file"}])", "o/n"), DownloadError);
    EXPECT_THROW(HuggingFaceDownloader::decodeRepoTree(R"({"type":"file"})", "o/n"), DownloadError);

    QList<RepoTreeEntry> list;
    for (const char *p : {"model-00002-of-00002.safetensors", "README.md", "merges.txt", "model.safetensors.index.json",
                          "model-00001-of-00002.safetensors", "generation_config.json", "sub/config.json",
                          "chat_template.json", "config.json"})
        list << RepoTreeEntry{"file", std::nullopt, p};
    // Files named config.json come first, then the other small files, then the shard index, and
    // the weights last. Names in the middle group sort without regard to case: merges.txt precedes
    // README.md, where a plain byte comparison would put the capital R first.
    HuggingFaceDownloader::sortForDownload(list);
    QStringList order;
    for (const auto &e : list)
        order << e.path;
    EXPECT_EQ(order, QStringList({"config.json", "sub/config.json", "chat_template.json", "generation_config.json",
                                  "merges.txt", "README.md", "model.safetensors.index.json",
                                  "model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors"}));
}

TEST_F(EngineRules, StallTimeoutFromTheEnvironment)
{
    // Without a setting the timeout is 180 seconds, given in nanoseconds.
    EXPECT_EQ(HuggingFaceDownloader::stallTimeoutNanoseconds(), 180'000'000'000ULL);
    // Text that is not a number does not end the search; the second variable is trimmed and read
    // as a fraction, so 2.5 seconds become 2,500,000,000 nanoseconds.
    setEnv("HF_DOWNLOAD_STALL_TIMEOUT_SECONDS", "abc");
    setEnv("QWEN3_DOWNLOAD_STALL_TIMEOUT_SECONDS", " 2.5 ");
    EXPECT_EQ(HuggingFaceDownloader::stallTimeoutNanoseconds(), 2'500'000'000ULL);
    // Zero and negative values are refused like unreadable ones, so neither can switch the
    // watchdog off or make it fire at once; the default applies.
    setEnv("HF_DOWNLOAD_STALL_TIMEOUT_SECONDS", "0");
    setEnv("QWEN3_DOWNLOAD_STALL_TIMEOUT_SECONDS", "-5");
    EXPECT_EQ(HuggingFaceDownloader::stallTimeoutNanoseconds(), 180'000'000'000ULL);
}

TEST_F(EngineRules, StateFileReadsStrictlyAndKeepsItsVersion)
{
    const QString dir = makeTempDir(QStringLiteral("state"));
    const QString path = dir + "/" + DownloadState::fileName();
    // A folder without a state file loads as an empty state and raises no error.
    EXPECT_TRUE(DownloadState::load(dir).files.empty());
    // An unknown key is tolerated and the version found in the file is kept. Saving writes 2 back
    // instead of resetting the number, on a single line without a newline.
    putFile(path, R"({"version":2,"files":{"a":{"endpoint":"e","expectedSize":4,"partialRelativePath":"a.p"}},"extra":1})");
    DownloadState state = DownloadState::load(dir);
    EXPECT_EQ(state.version, 2);
    ASSERT_EQ(state.files.size(), 1u);
    DownloadState::save(state, dir);
    EXPECT_EQ(QJsonDocument::fromJson(readAll(path)).object().value("version").toInt(), 2);
    EXPECT_FALSE(readAll(path).contains('\n'));
    // A size given as text is not converted. One malformed entry makes the whole state load as
    // empty, and so does the missing partial path in the next case.
    putFile(path, R"({"version":1,"files":{"a":{"endpoint":"e","expectedSize":"4","partialRelativePath":"a.p"}}})");
    EXPECT_TRUE(DownloadState::load(dir).files.empty());
    putFile(path, R"({"version":1,"files":{"a":{"endpoint":"e","expectedSize":4}}})");
    EXPECT_TRUE(DownloadState::load(dir).files.empty());
    // Saving a state without entries deletes the file, so its presence means that some download is
    // still open.
    state.files.clear();
    DownloadState::save(state, dir);
    EXPECT_FALSE(QFileInfo::exists(path));
}

TEST_F(EngineRules, RollbackUndoesOnlyWhatTheAttemptDid)
{
    const QString dir = makeTempDir(QStringLiteral("rollback"));
    const QString dest = dir + "/model.safetensors";
    // The two endpoints give two partial names for the same destination, so an attempt on B does
    // not write over what A has already fetched.
    const QString partialA = HuggingFaceDownloader::endpointScopedPartialURL(dest, "http://a");
    const QString partialB = HuggingFaceDownloader::endpointScopedPartialURL(dest, "http://b");
    const DownloadStateEntry entryA{"http://a", 10, QFileInfo(partialA).fileName()};
    const DownloadStateEntry entryB{"http://b", 10, QFileInfo(partialB).fileName()};
    // Sets up what an earlier attempt on A left behind: an open entry expecting 10 bytes and, on
    // request, a partial holding 5 of them. The old partial is removed first so that the case
    // without one really has none.
    auto seedA = [&](bool withPartial) {
        DownloadState s;
        s.files["model.safetensors"] = entryA;
        DownloadState::save(s, dir);
        QFile::remove(partialA);
        if (withPartial)
            putFile(partialA, "12345");
    };

    // B fails while A's partial still exists: B's partial goes, A's entry comes back.
    seedA(true);
    {
        DownloadAttemptTracker attempt(dir);
        attempt.startFile("model.safetensors", partialB, entryB);
        putFile(partialB, "12");
        attempt.cleanup();
    }
    EXPECT_FALSE(QFileInfo::exists(partialB));
    EXPECT_TRUE(QFileInfo::exists(partialA));
    EXPECT_EQ(DownloadState::load(dir).files.at("model.safetensors"), entryA);

    // A's partial is gone: the key is dropped and the (last) entry takes the file with it.
    seedA(false);
    {
        DownloadAttemptTracker attempt(dir);
        attempt.startFile("model.safetensors", partialB, entryB);
        putFile(partialB, "12");
        attempt.cleanup();
    }
    EXPECT_FALSE(QFileInfo::exists(dir + "/" + DownloadState::fileName()));

    // Resuming A's own partial on A: the partial stays and the entry is put back unchanged.
    seedA(true);
    {
        DownloadAttemptTracker attempt(dir);
        // The partial was there before the attempt began, so cleanup must not count it as the
        // attempt's own work; deleting it would lose the 5 bytes a later resume needs.
        attempt.startFile("model.safetensors", partialA, entryA);
        attempt.cleanup();
    }
    EXPECT_TRUE(QFileInfo::exists(partialA));
    EXPECT_EQ(DownloadState::load(dir).files.at("model.safetensors"), entryA);

    // A file committed during a failed attempt stays, with no entry; paths outside are never touched.
    DownloadState::save({}, dir);
    const QString outside = makeTempDir(QStringLiteral("outside")) + "/x.partial";
    {
        DownloadAttemptTracker attempt(dir);
        attempt.startFile("model.safetensors", partialB, entryB);
        putFile(partialB, "0123456789");
        HuggingFaceDownloader::commitDownloadedFile(partialB, dest, 10);
        // Follows the commit and takes the file out of the attempt's care. The cleanup below then
        // leaves the finished model in place and no entry remains for it.
        attempt.clearCommittedFile("model.safetensors");
        // The path begins with the attempt's folder as text but leaves it through the double dots,
        // so a guard that compared unresolved text would take it for an inside path. The file is
        // created just after tracking, as a download would do it.
        attempt.trackNewPath(dir + "/../" + QFileInfo(outside).dir().dirName() + "/x.partial");
        putFile(outside, "keep");
        attempt.cleanup();
    }
    EXPECT_EQ(readAll(dest), QByteArray("0123456789"));
    EXPECT_TRUE(DownloadState::load(dir).files.empty());
    EXPECT_TRUE(QFileInfo::exists(outside));

    // An entry rewritten after the attempt wrote it (same partial, other size): both stay.
    {
        DownloadAttemptTracker attempt(dir);
        attempt.startFile("model.safetensors", partialB, entryB);
        putFile(partialB, "12");
        DownloadState s;
        // The attempt wrote an expected size of 10 and cleanup now finds 99. The entry is no
        // longer the one it wrote, so the entry and the partial it points to are left alone.
        s.files["model.safetensors"] = {"http://b", 99, entryB.partialRelativePath};
        DownloadState::save(s, dir);
        attempt.cleanup();
    }
    EXPECT_TRUE(QFileInfo::exists(partialB));
    EXPECT_EQ(DownloadState::load(dir).files.at("model.safetensors").expectedSize, 99);
}

TEST_F(EngineRules, CommitChecksAndKeepsTheOldFileOnFailure)
{
    const QString dir = makeTempDir(QStringLiteral("commit"));
    const QString partial = dir + "/f.partial";
    const QString dest = dir + "/f.bin";
    // Runs one commit that must fail and compares the full message. Just DownloadError is caught;
    // another exception type passes through and fails the test.
    auto expectFailure = [](const std::function<void()> &fn, const QString &text) {
        try {
            fn();
            ADD_FAILURE() << "no failure, expected " << text.toStdString();
        } catch (const DownloadError &e) {
            EXPECT_EQ(e.localizedDescription(), text);
        }
    };
    putFile(partial, "abc");
    // Three bytes lie on disk where four are expected. The size is checked before anything moves,
    // and the partial is still there afterwards.
    expectFailure([&] { HuggingFaceDownloader::commitDownloadedFile(partial, dest, 4); },
                  "Failed to download: f.bin: downloaded size mismatch (expected 4, got 3)");
    EXPECT_TRUE(QFileInfo::exists(partial));
    const QString link = dir + "/l.partial";
    // The link's target is a regular file, so the check must look at the link itself and not
    // follow it.
    QFile::link(partial, link);
    expectFailure([&] { HuggingFaceDownloader::commitDownloadedFile(link, dest, 0); },
                  "Failed to download: f.bin: staging path is not a regular file");
    QDir().mkpath(dir + "/d.bin");
    // The expected size matches this time, which leaves the directory at the destination as the
    // sole reason to refuse.
    expectFailure([&] { HuggingFaceDownloader::commitDownloadedFile(partial, dir + "/d.bin", 3); },
                  "Failed to download: d.bin: destination path is a directory");
    // A staging file that does not exist is reported as a file system error, a different type from
    // the refusals above.
    EXPECT_THROW(HuggingFaceDownloader::commitDownloadedFile(dir + "/missing", dest, 0), DownloadFileSystemError);

    putFile(dest, "old");
    HuggingFaceDownloader::commitDownloadedFile(partial, dest, 3);
    EXPECT_EQ(readAll(dest), QByteArray("abc"));
    // The commit's temporary files must not be left behind. Their names begin with a dot, so the
    // listing needs the Hidden filter to see them at all.
    EXPECT_EQ(QDir(dir).entryList({".brintovale-final-*"}, QDir::Files | QDir::Hidden).size(), 0);
}

TEST_F(EngineRules, CurlFailureTextsFromStandardError)
{
    const QString dir = makeTempDir(QStringLiteral("fake-curl"));
    // Puts a shell script in curl's place, runs one download through it and returns the error
    // text. A download that does not fail gives "no error", which then shows up in the failed
    // comparison.
    auto runWith = [&](const QByteArray &script) -> QString {
        const QString program = dir + "/curl";
        putFile(program, "#!/bin/sh\n" + script);
        // The script is written as an ordinary file and cannot be started until it has the execute
        // permission.
        QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        // Starts from the active configuration, so the fixture's short watchdog and polling
        // intervals stay in force.
        auto c = HuggingFaceDownloader::configuration();
        c.curlProgram = program;
        HuggingFaceDownloader::setConfiguration(c);
        try {
            HuggingFaceDownloader::downloadFileWithCurl(QUrl("http://127.0.0.1:9/x"), dir + "/model.bin",
                                                        dir + "/model.bin.p.partial", std::nullopt, 0, {});
        } catch (const DownloadError &e) {
            return e.localizedDescription();
        }
        return QStringLiteral("no error");
    };
    // The blanks around the error line are trimmed and the rest goes into the message as it
    // stands.
    EXPECT_EQ(runWith("echo '  curl: (22) The requested URL returned error: 404 ' >&2\nexit 22\n"),
              QStringLiteral("Failed to download: model.bin: curl: (22) The requested URL returned error: 404"));
    // The two bytes are not valid UTF-8, so the message falls back to the exit code.
    EXPECT_EQ(runWith("printf '\\377\\376' >&2\nexit 7\n"),
              QStringLiteral("Failed to download: model.bin: curl exited with 7"));
    // A curl that never writes: the watchdog ends it after the stall timeout.
    setEnv("HF_DOWNLOAD_STALL_TIMEOUT_SECONDS", "0.3");
    // The exec replaces the shell with sleep, so ending the started process ends the sleeper
    // itself. The timeout is 0.3 seconds and the watchdog looks every 100 ms, so the test does not
    // wait out the 30 seconds.
    EXPECT_EQ(runWith("exec sleep 30\n"), QStringLiteral("Failed to download: model.bin.p.partial: download stalled on 127.0.0.1"));

    auto c = HuggingFaceDownloader::configuration();
    // A program that cannot be started is a file system error, not a failed transfer.
    c.curlProgram = dir + "/no-such-curl";
    HuggingFaceDownloader::setConfiguration(c);
    EXPECT_THROW(HuggingFaceDownloader::downloadFileWithCurl(QUrl("http://127.0.0.1:9/x"), dir + "/m", dir + "/m.p",
                                                             std::nullopt, 0, {}),
                 DownloadFileSystemError);
}

// The quit ends every transfer at once, those started after it too, and the engine
// takes what a transfer then says as the quit's, not as a failure to recover from.
TEST_F(EngineRules, QuitEndsEveryRunningTransfer)
{
    const QString dir = makeTempDir(QStringLiteral("quit"));
    const QString program = dir + "/curl";
    // Ignores TERM, so the quit path has to follow up with KILL.
    putFile(program, "#!/bin/sh\ntrap '' TERM\nwhile :; do sleep 0.05; done\n");
    QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    auto c = HuggingFaceDownloader::configuration();
    c.curlProgram = program;
    HuggingFaceDownloader::setConfiguration(c);
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&, i] {
            // An exception leaving a thread's function would end the whole process, so the
            // expected error is caught and counted here.
            try {
                HuggingFaceDownloader::downloadFileWithCurl(QUrl("http://127.0.0.1:9/x"), dir + QString("/m%1").arg(i),
                                                            dir + QString("/m%1.partial").arg(i), std::nullopt, 0, {});
            } catch (const DownloadError &) {
                ++failed;
            }
        });
    // Both transfers are under way before the quit, however slow the machine.
    EXPECT_TRUE(test::waitUntil([] { return ActiveCurlRegistry::shared().count() == 2; }, 20000));
    // The scripts loop without end and ignore TERM, so the joins below can return only if the
    // processes are killed outright.
    HuggingFaceDownloader::terminateActiveDownloads();
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(failed, 2);
    // The quit stays in force for later transfers until the registry is reopened, which the
    // fixture's TearDown does.
    EXPECT_THROW(HuggingFaceDownloader::downloadFileWithCurl(QUrl("http://127.0.0.1:9/x"), dir + "/late", dir + "/late.partial",
                                                             std::nullopt, 0, {}),
                 DownloadError)
        << "a transfer started after the quit ran";
    EXPECT_EQ(ActiveCurlRegistry::shared().count(), 0u);
    // The token passed in is new and uncancelled, so the cancellation comes from the quit and not
    // from the caller. Were it reported as a plain download error, the engine could try its next
    // way of fetching.
    EXPECT_THROW(HuggingFaceDownloader::downloadWeights("o/n", dir + "/weights", {}, {}, {}, CancellationToken()),
                 CancellationError)
        << "a download after the quit went on to another road";
}

TEST_F(EngineRules, SingleFlightJoinsCancelsAndDrains)
{
    DownloadSingleFlight gate;
    std::atomic<int> runs{0};
    std::atomic<bool> release{false};
    // Stands for a long download: it polls until it is released or cancelled. The check after the
    // loop tells the two exits apart, so a cancelled run throws and a released one returns
    // normally.
    auto slow = [&](const CancellationToken &task) {
        ++runs;
        while (!release && !task.isCancelled())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        task.throwIfCancelled();
    };
    // Two callers, one run; a cancelled caller leaves, the other gets the outcome.
    CancellationSource first;
    std::atomic<int> cancelled{0}, succeeded{0};
    std::thread a([&] {
        try { gate.run("k", slow, first.token()); ++succeeded; } catch (const CancellationError &) { ++cancelled; }
    });
    // The second thread must find the first run already entered, or it could become the starter
    // itself.
    while (gate.entryCount() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::thread b([&] {
        try { gate.run("k", slow); ++succeeded; } catch (const CancellationError &) { ++cancelled; }
    });
    // The second caller has joined before the first leaves, however slow the machine.
    while (gate.callerCount("k") < 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // One caller still waits, so the shared run must go on. If this cancelled the run too, the
    // second caller would be counted as cancelled instead of succeeded.
    first.cancel();
    // The cancelled caller has left the run before it ends (its call returns only after).
    EXPECT_TRUE(test::waitUntil([&] { return gate.callerCount("k") == 1; }, 20000));
    release = true;
    a.join();
    b.join();
    // One run served both callers: the one that left counts as cancelled, the other as succeeded,
    // and the entry is gone once the run ends.
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(cancelled, 1);
    EXPECT_EQ(succeeded, 1);
    EXPECT_EQ(gate.entryCount(), 0u);

    // The only caller cancelled: the run is cancelled; a new run for the key starts
    // only after the old one has finished its rollback.
    release = false;
    std::atomic<bool> oldEnded{false}, overlap{false};
    CancellationSource only;
    std::thread c([&] {
        try {
            gate.run("k", [&](const CancellationToken &task) {
                while (!task.isCancelled())
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                // The pause keeps the old run busy after its cancellation. A new run let in too
                // early would find oldEnded still false.
                std::this_thread::sleep_for(std::chrono::milliseconds(80)); // the rollback
                oldEnded = true;
                throw CancellationError();
            }, only.token());
        } catch (const CancellationError &) {
        }
    });
    while (gate.entryCount() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    only.cancel();
    // Waits for the old entry to go, so the next call begins a run of its own instead of joining
    // the cancelled one.
    while (gate.entryCount() != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The call returns after its run has finished, so overlap is settled before it is checked. It
    // becomes true just when the old run has not yet ended.
    gate.run("k", [&](const CancellationToken &) { overlap = !oldEnded; });
    c.join();
    EXPECT_FALSE(overlap);

    // Errors reach every waiter; a different key runs on its own.
    EXPECT_THROW(gate.run("other", [](const CancellationToken &) { throw DownloadError::failedToDownload("x"); }),
                 DownloadError);
}

} // namespace
