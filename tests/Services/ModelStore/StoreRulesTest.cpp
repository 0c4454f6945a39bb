// The store's pure rules and its file operations on temporary folders.
#include "Services/ModelStore/DownloadProgressProjection.h"
#include "Services/ModelStore/IntegrityManifestRules.h"
#include "Services/ModelStore/ManagedModelFilesystem.h"
#include "Services/ModelStore/ModelDependencyChecker.h"
#include "Services/ModelStore/ModelDependencyStage.h"
#include "Models/SenseVoiceModelSpec.h"
#include "Services/ModelStore/ModelSelectionPolicy.h"
#include "Services/ModelStore/ModelStagingFolder.h"

#include "Errors/TranscriptionError.h"
#include "Platform/Logging/AppLogger.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>

using namespace brintovale;
using namespace brintovale::test;

namespace {

using Status = ManagedModelCandidateStatus;
using Tier = ManagedModelSourceTier;
using Layout = ManagedModelLayout;
using RK = ManagedModelReadinessKind;

// The order matters to the tests: the message about a partial copy names the absent files in this
// sequence.
const QStringList kRequired{"config.json", "vocab.json", "merges.txt", "model.safetensors"};

// Creates the parent folders and truncates, so a second call on the same path replaces the
// contents. A failed assertion leaves only this helper; the calling test is marked as failed but
// goes on.
void put(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// A file that cannot be opened reads as empty, the same as an empty one, so comparisons are
// meaningful only against contents that are not empty.
QByteArray read(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Writes the four required files with fixed contents except for the weights, so two folders made
// with equal weights are identical byte for byte. Called on an existing folder it overwrites these
// files and leaves others, such as a manifest, alone.
QString modelFolder(const QString &dir, const QByteArray &weights = "weights")
{
    put(dir + "/config.json", "{}");
    put(dir + "/vocab.json", "{\"a\":0}");
    put(dir + "/merges.txt", "a b\n");
    put(dir + "/model.safetensors", weights);
    return dir;
}

// Puts the parts that vary most first; the struct itself takes the location and repository before
// the tier, layout and status.
ManagedModelCandidate cand(Tier tier, Layout layout, Status status, const QString &root = "/r", const QString &repo = "o/n")
{
    return {root, repo, tier, layout, status};
}

// select() returns one of two things: a finished readiness, or a request to canonicalise that
// resolveCanonicalization() turns into a readiness once the outcome is known. Outcomes are passed
// in by hand here, so no files are needed.
TEST(StoreSelection, TableOfCases)
{
    // Maps a repository to its canonical location: o/n becomes /current/qwen3-speech/models/o/n. A
    // candidate counts as canonical when its location equals this path.
    auto target = [](const QString &repo) -> QString { return QStringLiteral("/current/qwen3-speech/models/") + repo; };
    // Nothing at all.
    auto v = ModelSelectionPolicy::select({}, target);
    // Checked first because std::get throws when the variant holds the other alternative.
    ASSERT_TRUE(std::holds_alternative<ManagedModelReadiness>(v));
    EXPECT_EQ(std::get<ManagedModelReadiness>(v), (ManagedModelReadiness{RK::missing}));

    // An incompatible copy outranks an earlier incomplete one.
    v = ModelSelectionPolicy::select({cand(Tier::legacy, Layout::hub, Status::incomplete("模型目录不是可读目录"), "/old"),
                                      cand(Tier::current, Layout::flat, Status::incompatible("模型完整性清单不兼容或校验失败"), "/cur")},
                                     target);
    auto r = std::get<ManagedModelReadiness>(v);
    // The incompatible copy comes second in the list and still decides the state, the location and
    // the reason.
    EXPECT_EQ(r.readiness, RK::incompatible);
    EXPECT_EQ(r.selectedURL, QStringLiteral("/cur"));
    EXPECT_EQ(r.failureReason, QStringLiteral("模型完整性清单不兼容或校验失败"));

    // Current hub ready with a duplicate elsewhere.
    v = ModelSelectionPolicy::select({cand(Tier::current, Layout::hub, Status::ready(), "/cur"),
                                      cand(Tier::legacy, Layout::hub, Status::ready(), "/old")},
                                     target);
    r = std::get<ManagedModelReadiness>(v);
    EXPECT_EQ(r.readiness, RK::ready);
    // Two usable copies less the selected one leave one duplicate.
    EXPECT_EQ(r.duplicateCount, 1);

    // A shipped copy first, with the canonical copy present: already canonical.
    const QString canonical = target("o/n");
    v = ModelSelectionPolicy::select({cand(Tier::bundle, Layout::hub, Status::ready(), "/app"),
                                      cand(Tier::current, Layout::hub, Status::ready(), canonical)},
                                     target);
    auto c = std::get<ModelSelectionPolicy::Canonicalization>(v);
    EXPECT_TRUE(c.existingCanonicalPresent);
    EXPECT_EQ(c.usableCount, 2);
    // The location and the source part ways here: the copy to load is the canonical one, while
    // selectedSource still names the bundle, whose candidate was picked first. Two usable copies
    // again give one duplicate.
    r = ModelSelectionPolicy::resolveCanonicalization(c, {ModelSelectionPolicy::CanonicalizationOutcome::Kind::alreadyCanonical});
    EXPECT_EQ(r.readiness, RK::ready);
    EXPECT_EQ(r.selectedURL, canonical);
    EXPECT_EQ(r.selectedSource, Tier::bundle);
    EXPECT_EQ(r.duplicateCount, 1);

    // An older flat copy: canonicalised, or legacyReady when that fails.
    v = ModelSelectionPolicy::select({cand(Tier::legacy, Layout::flat, Status::ready(), "/old/flat")}, target);
    c = std::get<ModelSelectionPolicy::Canonicalization>(v);
    EXPECT_FALSE(c.existingCanonicalPresent);
    // Success leaves the older copy where it was beside the new canonical one, which makes one
    // duplicate. The failed outcome further down creates no second copy, so its count is 0.
    r = ModelSelectionPolicy::resolveCanonicalization(c, {ModelSelectionPolicy::CanonicalizationOutcome::Kind::canonicalized});
    EXPECT_EQ(r.duplicateCount, 1);
    EXPECT_EQ(r.selectedURL, canonical);
    r = ModelSelectionPolicy::resolveCanonicalization(c, {ModelSelectionPolicy::CanonicalizationOutcome::Kind::failed, "m"});
    EXPECT_EQ(r.readiness, RK::legacyReady);
    EXPECT_EQ(r.failureReason, QStringLiteral("迁移失败，可重试：m"));
    EXPECT_EQ(r.duplicateCount, 0);
    try {
        // legacyReady is a state to report, not one to load from: the call throws with the
        // migration failure as its reason. ADD_FAILURE() is reached only if nothing was thrown.
        ModelSelectionPolicy::loadableLocation(r);
        ADD_FAILURE();
    } catch (const TranscriptionError &e) {
        EXPECT_EQ(e.reason(), QStringLiteral("迁移失败，可重试：m"));
    }

    // A shipped copy that could not be saved stays usable in place.
    c.sourceTier = Tier::bundle;
    c.source = "/app/copy";
    // The same failed outcome as before, but the tier is now the bundle, so the result is ready
    // with a note instead of legacyReady, and the location to load is the source itself.
    r = ModelSelectionPolicy::resolveCanonicalization(c, {ModelSelectionPolicy::CanonicalizationOutcome::Kind::failed, "m"});
    EXPECT_EQ(r.readiness, RK::ready);
    EXPECT_EQ(r.failureReason, QStringLiteral("本地副本未保存，可继续使用随应用提供的模型"));
    EXPECT_EQ(ModelSelectionPolicy::loadableLocation(r).url, QStringLiteral("/app/copy"));

    // No readiness at all and a readiness of missing are separate cases with their own texts: the
    // first has no state yet, the second was looked for and not found.
    for (const auto &[readiness, text] :
         std::vector<std::pair<std::optional<ManagedModelReadiness>, QString>>{
             {std::nullopt, "Qwen3-ASR 模型状态尚未准备好"},
             {ManagedModelReadiness{RK::missing}, "Qwen3-ASR 模型尚未就绪，请先完成本地模型检查"}}) {
        try {
            ModelSelectionPolicy::loadableLocation(readiness);
            ADD_FAILURE();
        } catch (const TranscriptionError &e) {
            EXPECT_EQ(e.reason(), text);
        }
    }

    using IR = ImportedTranscriptionReadiness;
    const ManagedModelReadiness ready{RK::ready, Tier::current, "o/n", "/x"};
    // A default-made readiness among the companions gives checking even though the main model is
    // missing, so an undecided state is reported ahead of a known lack.
    EXPECT_EQ(ModelSelectionPolicy::importedFileReadiness(ManagedModelReadiness{RK::missing}, {ManagedModelReadiness{}}).kind,
              IR::Kind::checking);
    EXPECT_EQ(ModelSelectionPolicy::importedFileReadiness(ready, {ready, ManagedModelReadiness{RK::incomplete}}),
              (IR{IR::Kind::blocked, "文件转录专用模型尚未就绪，请先完成下载。"}));
    // With no companions the main model decides alone.
    EXPECT_EQ(ModelSelectionPolicy::importedFileReadiness(ready, {}).kind, IR::Kind::ready);
}

TEST(StoreProjection, StatusAndErrorTexts)
{
    using P = ModelDownloadPhase;
    // The messages are UTF-8 bytes in plain char pointers, which is why the loop converts them
    // with fromUtf8().
    struct Case { const char *status; double progress; P phase; bool indeterminate; const char *message; };
    // The first two rows differ only in progress: 0 gives an indeterminate bar and 0.42 a measured
    // one. Retrying and stalled stay indeterminate even at 0.5 and 0.3. The cache rows show that
    // letter case does not matter to the translation but the trailing dots do. Text without a
    // translation comes back as it was.
    const Case cases[] = {
        {"Downloading weights...", 0, P::downloading, true, "正在下载模型文件..."},
        {"Downloading weights...", 0.42, P::downloading, false, "正在下载模型文件..."},
        {"Switching endpoint after failure on https://x...", 0.5, P::retrying, true, "网络不稳定，正在重试..."},
        {"CHECKING LOCAL CACHE...", 0, P::downloading, true, "检查本地缓存..."},
        {"checking local cache", 0, P::downloading, true, "checking local cache"},
        {"Downloading vocab.json from https://x...", 0.1, P::downloading, false, "正在下载模型资源..."},
        {"Loading model...", 0.8, P::loading, false, "Loading model..."},
        {"Ready", 1, P::verifying, false, "模型已就绪"},
        {"", 0, P::preparing, true, ""},
        {"x: download stalled on 127.0.0.1", 0.3, P::stalled, true, "下载暂时停滞，正在重试..."},
    };
    // The phase and the bar depend on status and progress together, while the message is derived
    // from the status text alone.
    for (const Case &c : cases) {
        const auto k = DownloadProgressProjection::classify(c.status, c.progress);
        EXPECT_EQ(k.phase, c.phase) << c.status;
        EXPECT_EQ(k.prefersIndeterminateProgress, c.indeterminate) << c.status;
        EXPECT_EQ(DownloadProgressProjection::localizedMessage(c.status), QString::fromUtf8(c.message)) << c.status;
    }
    EXPECT_EQ(DownloadProgressProjection::phase("Request timed out"), P::stalled);
    EXPECT_EQ(DownloadProgressProjection::phase("bad"), P::failed);
    // Mixed case in the input checks that the match ignores case.
    EXPECT_EQ(DownloadProgressProjection::userFacingDownloadMessage("Could Not Connect to host"),
              QStringLiteral("下载源连接失败，已停止本次下载"));
    // What failed and where the log is, not only "retry" (which fails the same way).
    const QString log = AppLogger::shared().logFilePath();
    // The host comes from the URL in the text and the code from either "(HTTP 403)" or curl's
    // "error: 404"; with no URL in the text, the message names no host. Attempts are joined by " |
    // ". In the last row the first attempt is not recognised, so the second one's refusal supplies
    // both b.example and 404.
    const std::pair<const char *, QString> failures[] = {
        {"failed at https://h/x", "下载失败，请重试。日志：" + log},
        {"Failed to download: mlx-community/Qwen3-ASR-0.6B-4bit: model.safetensors: downloaded size mismatch (expected 9, got 4)",
         "下载的文件大小与下载源所列不符（model.safetensors），请换一个下载源后重试。日志：" + log},
        {"mlx-community/Qwen3-ASR-0.6B-4bit: 下载后的模型文件不完整或不兼容",
         "下载的模型文件未通过完整性校验，请换一个下载源后重试。日志：" + log},
        {"tree metadata for m/x (HTTP 403) at https://mirror.example/api/models/m/x",
         "下载源 mirror.example 拒绝了请求（HTTP 403）。日志：" + log},
        {"config.json: curl: (22) The requested URL returned error: 404", "下载源拒绝了请求（HTTP 404）。日志：" + log},
        // The first source's cause wins; a later source's refusal names its own host only.
        {"m/x: http://127.0.0.1:9/m: model.safetensors: curl: (18) transfer closed with 512 bytes remaining to read"
         " | hub snapshot https://huggingface.co: api/models/m/x: metadata HTTP 404",
         "下载的文件不完整（传输中途断开），请重试。日志：" + log},
        {"m/x: https://huggingface.co: config.json: curl: (6) Could not resolve host: huggingface.co"
         " | hub snapshot https://hf-mirror.com: tree metadata for m/x (HTTP 404) at https://hf-mirror.com/api",
         "找不到下载源 huggingface.co（域名解析失败），请检查网络连接后重试"},
        {"m/x: https://a.example: odd | hub snapshot https://b.example: tree metadata for m/x (HTTP 404)",
         "下载源 b.example 拒绝了请求（HTTP 404）。日志：" + log},
    };
    for (const auto &[description, message] : failures)
        EXPECT_EQ(DownloadProgressProjection::userFacingDownloadMessage(QString::fromUtf8(description)), message)
            << description;
    // Unrecognised download text is shown unchanged, whereas unrecognised migration text, two
    // checks below, is replaced by a general request to retry.
    EXPECT_EQ(DownloadProgressProjection::userFacingDownloadMessage("odd"), QStringLiteral("odd"));
    EXPECT_EQ(DownloadProgressProjection::userFacingMigrationMessage("File already exists"),
              QStringLiteral("迁移失败，目标目录已存在冲突文件"));
    EXPECT_EQ(DownloadProgressProjection::userFacingMigrationMessage("odd"), QStringLiteral("迁移失败，请重试"));
}

TEST(StoreDependencies, SenseVoicePostInstallMessages)
{
    // Captured by reference by the stage's first callback, so changing it between cases makes the
    // runtime appear or vanish without building a new stage.
    bool runtime = true;
    ModelDependencyStage stage({[&] {
                                    if (!runtime)
                                        throw TranscriptionError::engineInitFailed(
                                            QStringLiteral("SenseVoice Rust 运行时未随应用正确打包"));
                                    return QStringLiteral("/opt/sensevoice-rs");
                                },
                                [] { return SenseVoicePreset::fp16; }});
    const auto sv = TranscriptionModel::senseVoiceSmall;
    // Another model gets no message at all, although the folder named does not exist.
    EXPECT_EQ(stage.postInstallMessage(TranscriptionModel::qwen3ASR06B4Bit, "/nowhere"), std::nullopt);
    const QString folder = makeTempDir("sensevoice");
    // The list is taken from the model's specification, so the filled folder follows any change in
    // what the preset requires.
    const auto assets = SenseVoiceModelSpec::forPreset(SenseVoicePreset::fp16).requiredFiles();
    // Rebuilds the folder from nothing each time. The excepted file is created with zero bytes
    // rather than left out, so the cases below show that an empty file counts as missing. A name
    // that is not in the list leaves every file filled.
    auto fill = [&](const QString &except) {
        QDir(folder).removeRecursively();
        for (const QString &a : assets)
            put(folder + "/" + a, a == except ? QByteArray() : QByteArray("x"));
    };
    // The texts are compared exactly, and they differ in form: the absent ONNX file is reported as
    // a failed warm-up around the inner message, and the last two rows end without a full stop.
    // The first row has every file and fails on the runtime alone.
    const struct {
        const char *missing;
        bool runtimePresent;
        const char *message;
    } cases[] = {
        {"", false, "SenseVoice Rust 运行时未随应用正确打包。"},
        {"chn_jpn_yue_eng_ko_spectok.bpe.model", true,
         "SenseVoice fp16 模型安装不完整，缺少 chn_jpn_yue_eng_ko_spectok.bpe.model。"},
        {"model.onnx", true, "SenseVoice fp16 预热失败：SenseVoice fp16 模型安装不完整，缺少 model.onnx"},
        {"tokens.json", true, "SenseVoice fp16 模型安装不完整，缺少 tokens.json"},
    };
    for (const auto &c : cases) {
        runtime = c.runtimePresent;
        fill(QString::fromUtf8(c.missing));
        const auto m = stage.postInstallMessage(sv, folder);
        // The message is an optional, so it has to be present before the lines below dereference
        // it.
        ASSERT_TRUE(m) << c.missing;
        EXPECT_EQ(m->message, QString::fromUtf8(c.message)) << c.missing;
        EXPECT_TRUE(m->isError);
    }
    runtime = true;
    fill({});
    // The same folder with all files filled and the runtime back gives a message that is not an
    // error.
    EXPECT_EQ(stage.postInstallMessage(sv, folder), (ModelPostInstallMessage{QStringLiteral("模型文件已下载，可直接使用。"), false}));
    // The runtime's own texts.
    EXPECT_EQ(ModelDependencyStage::userFacingSenseVoiceRuntimeMessage(
                  sv, QStringLiteral("转写引擎初始化失败: tokens 文件不存在"), SenseVoicePreset::quantized),
              QStringLiteral("SenseVoice quantized 模型安装不完整，缺少 tokens.json。"));
    // Runtime text that matches no known cause is passed through. The check above shows that the
    // preset named in a message comes from the argument, not from the stage, whose own preset is
    // fp16.
    EXPECT_EQ(ModelDependencyStage::userFacingSenseVoiceRuntimeMessage(sv, QStringLiteral("something else"),
                                                                        SenseVoicePreset::fp16),
              QStringLiteral("something else"));
    stage.clearMessages();
    // Removing a key that is not there must do nothing, and the list stays empty.
    stage.removeMessage("absent");
    EXPECT_TRUE(stage.messages().isEmpty());
}

TEST(StoreDependencies, DiskMemoryAndCpuChecks)
{
    // The cast comes before the shift because 16 << 30 does not fit a 32-bit int. The free disk
    // space is exactly the limit for this model: 680,000,000 bytes times 1.2 is 816,000,000.
    ModelDependencyChecker::Machine machine{true, qint64(16) << 30, qint64(816'000'000)};
    const auto m = TranscriptionModel::qwen3ASR06B4Bit;
    EXPECT_EQ(ModelDependencyChecker::estimatedModelBytes(m), 680'000'000);
    EXPECT_TRUE(ModelDependencyChecker::report(m, false, "/models", machine).blockingIssues().empty());
    // One byte under the limit blocks the download, while exactly the limit passed above, so the
    // bound is inclusive.
    machine.availableDiskBytes = 815'999'999;
    auto blocking = ModelDependencyChecker::report(m, false, "/models", machine).blockingIssues();
    ASSERT_EQ(blocking.size(), 1u);
    EXPECT_EQ(blocking[0].title, QStringLiteral("磁盘空间不足"));
    // The disk is still one byte short here, but a model that is already installed needs no room
    // for a download.
    EXPECT_TRUE(ModelDependencyChecker::report(m, true, "/models", machine).blockingIssues().empty());
    machine.hasRequiredCpuFeatures = false;
    // Being installed does not excuse the processor: without the required features the model is
    // still blocked.
    EXPECT_EQ(ModelDependencyChecker::report(m, true, "/models", machine).blockingIssues().front().title,
              QStringLiteral("处理器不受支持"));
    // Counts all issues, not only the blocking ones: with the processor unsuited and the disk as
    // above, this model still reports exactly one.
    EXPECT_EQ(ModelDependencyChecker::report(TranscriptionModel::tiny, false, "/models", machine).issues.size(), 1u);
    // Units are decimal: 680,000,000 divided by 1,000,000 is 680 MB, and 1,200,000,000 gives 1.2
    // GB.
    EXPECT_EQ(ModelDependencyChecker::byteCountText(680'000'000), QStringLiteral("680 MB"));
    EXPECT_EQ(ModelDependencyChecker::byteCountText(1'200'000'000), QStringLiteral("1.2 GB"));
    // This machine passes the runtime checks.
    EXPECT_TRUE(ModelDependencyChecker::probe(makeTempDir("probe")).hasRequiredCpuFeatures);
}

TEST(StoreManifest, WriteCheckAndRefusals)
{
    const QString dir = modelFolder(makeTempDir("manifest"));
    const QString path = dir + "/" + ModelIntegrityManifest::fileName();
    // No manifest: judged by the required files alone.
    EXPECT_TRUE(ManagedModelFilesystem::validateIntegrityManifestIfPresent("m", "o/n", kRequired, dir));
    ManagedModelFilesystem::writeIntegrityManifest("m", "o/n", dir, kRequired);
    EXPECT_TRUE(ManagedModelFilesystem::validateIntegrityManifestIfPresent("m", "o/n", kRequired, dir));
    // Without a repository to compare, the check skips that field and the rest must still hold.
    // The next two lines show that a wrong repository or a wrong model is refused when given.
    EXPECT_TRUE(ManagedModelFilesystem::validateIntegrityManifestIfPresent("m", std::nullopt, kRequired, dir));
    EXPECT_FALSE(ManagedModelFilesystem::validateIntegrityManifestIfPresent("m", "o/other", kRequired, dir));
    EXPECT_FALSE(ManagedModelFilesystem::validateIntegrityManifestIfPresent("other", "o/n", kRequired, dir));
    // The untouched manifest, kept as the starting point for every altered one below.
    const QByteArray written = read(path);
    EXPECT_LT(written.indexOf("createdAt"), written.indexOf("modelRawValue")); // sorted keys, indented
    EXPECT_TRUE(written.contains("\n    "));
    const auto decoded = ModelIntegrityManifest::decode(written);
    ASSERT_TRUE(decoded);
    // Encoding what was decoded must give the same bytes, so no field is lost or reformatted on
    // the way.
    EXPECT_EQ(IntegrityManifestRules::encode(*decoded), written); // round trip

    // Each call starts from the original bytes, so edits do not pile up from one case to the next.
    // It writes the altered manifest into the folder and returns the verdict; the listed files
    // stay as they were, so a refusal comes from the edit.
    auto withRecords = [&](const std::function<void(QJsonObject &)> &edit) {
        QJsonObject o = QJsonDocument::fromJson(written).object();
        edit(o);
        put(path, QJsonDocument(o).toJson());
        return ManagedModelFilesystem::validateIntegrityManifestIfPresent("m", "o/n", kRequired, dir);
    };
    // JSON numbers are doubles, which hold whole sizes exactly up to 2^53, so the cast loses
    // nothing here.
    auto record = [](const QString &p, qint64 size, const QString &sha) {
        return QJsonObject{{"relativePath", p}, {"size", double(size)}, {"sha256", sha}};
    };
    const QJsonArray files = QJsonDocument::fromJson(written).object().value("files").toArray();
    const QJsonObject first = files[0].toObject();
    // Upper-case digests still match.
    EXPECT_TRUE(withRecords([&](QJsonObject &o) {
        // Works on a copy, because the later cases need the original list again.
        QJsonArray a = files;
        QJsonObject r = first;
        r["sha256"] = r["sha256"].toString().toUpper();
        a[0] = r;
        o["files"] = a;
    }));
    // Each bad record is added to an otherwise complete list, so no required file is lacking when
    // the check refuses. The four are a path leading out of the folder, an absolute path, an empty
    // path and a second entry for a file already listed.
    for (const QString &bad : {QStringLiteral("../outside.json"), QStringLiteral("/etc/passwd"), QString(),
                               first.value("relativePath").toString()}) {
        EXPECT_FALSE(withRecords([&](QJsonObject &o) {
            QJsonArray a = files;
            a.append(record(bad, 2, first.value("sha256").toString()));
            o["files"] = a;
        })) << bad.toStdString();
    }
    EXPECT_FALSE(withRecords([](QJsonObject &o) { o["schemaVersion"] = 2; }));
    EXPECT_FALSE(withRecords([](QJsonObject &o) { o["files"] = QJsonArray(); }));
    // A timestamp with fractional seconds is refused, so the format is part of what makes a
    // manifest valid.
    EXPECT_FALSE(withRecords([](QJsonObject &o) { o["createdAt"] = "2025-03-01T08:30:00.123Z"; }));
    // A path that wanders down and back up is accepted as a path but is not the required name.
    put(dir + "/sub/x", "1");
    EXPECT_FALSE(withRecords([&](QJsonObject &o) {
        QJsonArray a;
        // Leaves out the plain config.json record, so that the only entry leading to that file is
        // the roundabout one added afterwards.
        for (const auto &v : files)
            if (v.toObject().value("relativePath") != "config.json")
                a.append(v);
        QJsonObject r = first;
        r["relativePath"] = "sub/../config.json";
        a.append(r);
        o["files"] = a;
    }));
    // A manifest that is present but empty is a refusal. That differs from the start of the test,
    // where a folder without any manifest was accepted on its files alone.
    put(path, "");
    EXPECT_FALSE(ManagedModelFilesystem::validateIntegrityManifestIfPresent("m", "o/n", kRequired, dir));

    // A listed file replaced by a link to an identical file fails; an unlisted stray file does not matter.
    ManagedModelFilesystem::writeIntegrityManifest("m", "o/n", dir, kRequired);
    put(dir + "/.cache/stray", "x");
    EXPECT_TRUE(ManagedModelFilesystem::validateIntegrityManifestIfPresent("m", "o/n", kRequired, dir));
    const QString copy = makeTempDir("elsewhere") + "/vocab.json";
    // The link will point at a copy with the same bytes, so size and digest would match and only
    // the link itself can cause the refusal. The original has to go first, as QFile::link() does
    // not replace an existing file.
    QFile::copy(dir + "/vocab.json", copy);
    QFile::remove(dir + "/vocab.json");
    QFile::link(copy, dir + "/vocab.json");
    EXPECT_FALSE(ManagedModelFilesystem::validateIntegrityManifestIfPresent("m", "o/n", kRequired, dir));

    // Writing with an empty file refuses and keeps the older manifest.
    const QByteArray before = read(path);
    // Only this file is passed to the write below, so the vocab.json link left from the previous
    // step plays no part in the failure.
    put(dir + "/merges.txt", "");
    try {
        ManagedModelFilesystem::writeIntegrityManifest("m", "o/n", dir, {"merges.txt"});
        ADD_FAILURE();
    } catch (const TranscriptionError &e) {
        EXPECT_EQ(e.reason(), QStringLiteral("缺少完整性校验文件: merges.txt"));
    }
    EXPECT_EQ(read(path), before);

    // Digest of exactly 1 MiB (one full chunk then an empty read).
    const QString mib = makeTempDir("mib") + "/f";
    // 1 << 20 is 1,048,576 bytes. The expected digest is computed in one call over the same bytes,
    // so it does not depend on how the file is read.
    put(mib, QByteArray(1 << 20, 'a'));
    EXPECT_EQ(ManagedModelFilesystem::sha256Hex(mib),
              QString::fromLatin1(QCryptographicHash::hash(QByteArray(1 << 20, 'a'), QCryptographicHash::Sha256).toHex()));
}

TEST(StoreFilesystem, ClassificationAndSafePaths)
{
    const QString root = makeTempDir("classify");
    // A folder that does not exist is absent, a state of its own, apart from one that exists but
    // lacks files.
    EXPECT_EQ(ManagedModelFilesystem::classifyCandidate(root + "/none", "m", {}, kRequired, root).kind, Status::Kind::absent);
    const QString good = modelFolder(root + "/good");
    EXPECT_EQ(ManagedModelFilesystem::classifyCandidate(good, "m", {}, kRequired, root), Status::ready());
    // The link lies inside the root and leads to a good copy, so a refusal can only be about the
    // link. With a root given it is an unsafe path; without one, the check gets as far as the
    // folder and does not accept the link as a readable folder.
    QFile::link(good, root + "/link");
    EXPECT_EQ(ManagedModelFilesystem::classifyCandidate(root + "/link", "m", {}, kRequired, root),
              Status::incompatible("模型路径包含符号链接或越界组件"));
    EXPECT_EQ(ManagedModelFilesystem::classifyCandidate(root + "/link", "m", {}, kRequired, std::nullopt),
              Status::incomplete("模型目录不是可读目录"));
    const QString partial = root + "/partial";
    // Two of the four required files, so the message has to list the other two in the order of
    // kRequired.
    put(partial + "/config.json", "{}");
    put(partial + "/model.safetensors", "w");
    EXPECT_EQ(ManagedModelFilesystem::classifyCandidate(partial, "m", {}, kRequired, root),
              Status::incomplete("模型安装不完整，缺少 vocab.json、merges.txt"));
    // This copy was ready a moment ago; a manifest written for another model is enough to make it
    // incompatible, though its files have not changed.
    ManagedModelFilesystem::writeIntegrityManifest("other", "o/n", good, kRequired);
    EXPECT_EQ(ManagedModelFilesystem::classifyCandidate(good, "m", {}, kRequired, root),
              Status::incompatible("模型完整性清单不兼容或校验失败"));
    // The parts of a path that do not exist yet are acceptable, as a target has to be checked
    // before it is created.
    EXPECT_TRUE(ManagedModelFilesystem::safePath(root + "/not/yet/file", root));
    EXPECT_FALSE(ManagedModelFilesystem::safePath(root + "/link/config.json", root));
    // The root's own name with a letter added shares its leading characters but is a sibling
    // folder, so a plain prefix comparison would wrongly accept it.
    EXPECT_FALSE(ManagedModelFilesystem::safePath(root + "c/x", root));
}

TEST(StoreFilesystem, CanonicaliseKeepsABackupAndRollsBack)
{
    const QString models = makeTempDir("models");
    const QString old = makeTempDir("old");
    const QString source = modelFolder(old + "/copy", "new weights");
    const QString target = models + "/qwen3-speech/models/o/n";
    std::mutex lock;
    // The list in braces holds the roots a source may come from, and models is the folder the
    // target must stay in. The last checks of the test call the function directly to vary these.
    auto canonicalize = [&](const QString &from) {
        ManagedModelFilesystem::canonicalize(from, target, "m", "o/n", kRequired, models, {old, models}, lock);
    };
    // Hidden entries are included because backups and staging folders have names that begin with a
    // dot. The list is sorted, as QDirIterator promises no order, and it compares names, not
    // contents.
    auto entries = [](const QString &dir) {
        QStringList out;
        QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext())
            out << QDir(dir).relativeFilePath(it.next());
        out.sort();
        return out;
    };
    // Onto itself: nothing happens.
    modelFolder(target, "new weights");
    // Taken after the target exists, so any staging folder, backup or other leftover from the next
    // two calls would show as a difference.
    const QStringList before = entries(models);
    ManagedModelFilesystem::canonicalize(target, target, "m", "o/n", kRequired, models, {models}, lock);
    EXPECT_EQ(entries(models), before);
    // Onto an identical ready copy: no staging, no backup.
    canonicalize(source);
    EXPECT_EQ(entries(models), before);
    // Onto a different copy: the old one goes to a backup, the source stays.
    modelFolder(target, "old weights");
    // Source and target now differ only in the weights, which is enough to cause a replacement.
    canonicalize(source);
    EXPECT_EQ(read(target + "/model.safetensors"), QByteArray("new weights"));
    EXPECT_TRUE(QFileInfo::exists(source + "/model.safetensors"));
    const QStringList backups = QDir(models + "/.migration-backups").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    // Exactly one backup also confirms that the two earlier calls made none, and the assertion
    // protects the index on the next line.
    ASSERT_EQ(backups.size(), 1);
    // Under its own folder the backup keeps the path the copy had relative to the models folder.
    EXPECT_EQ(read(models + "/.migration-backups/" + backups[0] + "/qwen3-speech/models/o/n/model.safetensors"),
              QByteArray("old weights"));

    // The move into place fails: the replaced copy is back and no staging folder is left.
    modelFolder(target, "old weights");
    const QString other = modelFolder(old + "/other", "other weights");
    // Returning false makes a move fail. Only moves that start from a staging folder are refused,
    // so the old copy can still go to its backup and come back, and the failure falls on the step
    // between the two.
    ManagedModelFilesystem::setMoveHookForTesting([](const QString &from, const QString &) {
        return !from.contains(".brintovale-migration-");
    });
    EXPECT_ANY_THROW(canonicalize(other));
    // The hook is static and would affect later moves. The expectation above does not end the test
    // when it fails, so this line is reached either way.
    ManagedModelFilesystem::setMoveHookForTesting({});
    EXPECT_EQ(read(target + "/model.safetensors"), QByteArray("old weights"));
    // The staging folder would sit next to the target, and the Hidden flag is needed to list a
    // name that begins with a dot.
    EXPECT_TRUE(QDir(QFileInfo(target).path()).entryList({".brintovale-migration-*"}, QDir::AllEntries | QDir::Hidden).isEmpty());

    // A source lacking a required file fails before anything moves; a check that throws touches nothing.
    QFile::remove(other + "/merges.txt");
    try {
        canonicalize(other);
        ADD_FAILURE();
    } catch (const TranscriptionError &e) {
        EXPECT_EQ(e.reason(), QStringLiteral("迁移前完整性校验失败"));
    }
    // The last argument is a check supplied by the caller. Its own exception type has to come out
    // unchanged, not wrapped in a TranscriptionError.
    EXPECT_THROW(ManagedModelFilesystem::canonicalize(source, target, "m", "o/n", kRequired, models, {old}, lock,
                                                      [] { throw std::runtime_error("uninstalled"); }),
                 std::runtime_error);
    // Shows that the lock was released when the exception passed through. It must be unlocked
    // again, both for the calls below and because destroying a locked mutex is undefined.
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
    // Sources outside the allowed roots and targets outside the models folder are refused.
    EXPECT_THROW(ManagedModelFilesystem::canonicalize(source, target, "m", "o/n", kRequired, models, {models}, lock),
                 TranscriptionError);
    // The source is within the allowed roots this time, so the refusal is about the target, which
    // lies outside the models folder.
    EXPECT_THROW(ManagedModelFilesystem::canonicalize(source, old + "/x", "m", "o/n", kRequired, models, {old}, lock),
                 TranscriptionError);
}

} // namespace

TEST(StoreFilesystem, OnlyStagingFoldersNoProcessHoldsAreRemoved)
{
    const QString root = makeTempDir("staging-root");
    const QString parent = root + "/qwen3-speech/models/mlx-community";
    ASSERT_TRUE(QDir().mkpath(parent));
    // Held through a pointer so that the test can end the folder's life at a chosen point, after
    // the clean-up has run beside it.
    auto held = std::make_unique<ModelStagingFolder>(parent, QStringLiteral(".brintovale-download-"));
    ASSERT_TRUE(QDir().mkpath(held->path() + "/models/x"));
    // Left by an older run: no lock inside, last changed long ago.
    const QString orphan = parent + "/.brintovale-download-0000.staging";
    ASSERT_TRUE(QDir().mkpath(orphan + "/models"));
    // The two entries are the access and modification times, in seconds since the epoch. They are
    // set after the inner folder is made, because creating an entry renews the modification time
    // of the folder that holds it.
    const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(orphan).constData(), old, 0), 0);
    // A finished model without the staging prefix, to show that the clean-up leaves ordinary
    // neighbours alone.
    const QString model = parent + "/Qwen3-ASR-0.6B-4bit";
    ASSERT_TRUE(QDir().mkpath(model));

    // The call gets the outer root, so it has to find staging folders several levels down. The
    // result counts the folders removed: the orphan goes, and the held one is not counted.
    EXPECT_EQ(ModelStagingFolder::removeStale(root), 1);
    EXPECT_TRUE(QFileInfo::exists(held->path() + "/models/x")) << "the folder being filled stays";
    EXPECT_FALSE(QFileInfo::exists(orphan));
    EXPECT_TRUE(QFileInfo::exists(model));

    // The path is copied out first, since the object that knows it is gone after the reset.
    const QString path = held->path();
    held.reset();
    EXPECT_FALSE(QFileInfo::exists(path)) << "a finished staging folder removes itself";
}
