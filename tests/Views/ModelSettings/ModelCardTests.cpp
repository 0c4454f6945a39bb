#include "Views/ModelSettings/ModelCardProjection.h"

#include <gtest/gtest.h>

using namespace brintovale;
using M = TranscriptionModel;
using A = ModelCardDisplay::Accessory;
using K = ModelAvailability::Kind;

namespace {
ModelAvailability av(K kind, std::optional<double> progress = std::nullopt, std::optional<ModelDownloadState> state = std::nullopt,
                     const QString &reason = {})
{
    ModelAvailability a;
    a.kind = kind;
    a.progress = progress;
    a.state = state;
    a.reason = reason;
    return a;
}
ModelDependencyIssue issue(ModelDependencyIssueKind kind, const QString &message)
{
    return {kind, QStringLiteral("t"), message, true};
}
} // namespace

TEST(ModelCard, accessoryAndStatusLineByTable)
{
    ModelDownloadState determinate;
    determinate.message = QStringLiteral("下载中 42%");
    determinate.prefersIndeterminateProgress = false;
    struct Case {
        const char *what;
        ModelCardInputs in;
        A accessory;
        QString status;
        QString color;
    };
    const QString needs = QStringLiteral("⚠️ 需要下载此模型 (%1) 后才能使用").arg(sizeLabel(M::qwen3ASR06B4Bit));
    const QString legacy = QStringLiteral("⚠️ 检测到旧目录中的已下载模型，可直接迁移，无需重新下载");
    const QList<Case> cases = {
        {"idle, selected: download, not checkmark", {M::qwen3ASR06B4Bit, true, {}, av(K::idle)}, A::download, needs, "orange"},
        {"checking", {M::qwen3ASR06B4Bit, false, {}, av(K::checking)}, A::download, needs, "orange"},
        {"legacy copy", {M::qwen3ASR06B4Bit, false, {}, av(K::idle), true}, A::download, legacy, "blue"},
        {"migrating hides the legacy line", {M::qwen3ASR06B4Bit, false, {}, av(K::downloading), true}, A::progress, {}, {}},
        {"ready and selected", {M::qwen3ASR06B4Bit, true, {}, av(K::ready)}, A::checkmark, {}, {}},
        {"ready, not selected", {M::qwen3ASR06B4Bit, false, {}, av(K::ready)}, A::deleteButton, {}, {}},
        {"ready with a legacy copy still listed", {M::qwen3ASR06B4Bit, false, {}, av(K::ready), true}, A::deleteButton, legacy, "blue"},
        {"no managed download", {M::appleSpeech, false, {}, av(K::ready)}, A::none, {}, {}},
        {"failed wins over a blocking issue",
         {M::qwen3ASR06B4Bit, false, {}, av(K::failed, {}, {}, "网络错误"), false, issue(ModelDependencyIssueKind::userAction, "磁盘")},
         A::download, "⚠️ 网络错误", "red"},
        {"packaging issue", {M::qwen3ASR06B4Bit, false, {}, av(K::idle), false, issue(ModelDependencyIssueKind::appPackaging, "缺运行时")},
         A::download, "⚠️ 缺运行时", "red"},
        {"user-action issue", {M::qwen3ASR06B4Bit, false, {}, av(K::idle), false, issue(ModelDependencyIssueKind::userAction, "磁盘空间不足")},
         A::download, "⚠️ 磁盘空间不足", "orange"},
        {"post-install message", {M::qwen3ASR06B4Bit, false, {}, av(K::ready), false, {}, ModelPostInstallMessage{"坏了", true}},
         A::deleteButton, "⚠️ 坏了", "red"},
        {"cloud model incomplete", {M::doubaoSentenceRecognition, false, {}, av(K::ready)}, A::none,
         "⚠️ 需要在下方填写 App ID、Cluster 和 Access Token 后才能测试或使用", "orange"},
        {"cloud model complete", {M::doubaoSentenceRecognition, false, {}, av(K::ready), false, {}, {}, true}, A::none, {}, {}},
    };
    for (const Case &c : cases) {
        const ModelCardDisplay d = ModelCardProjection::card(c.in);
        EXPECT_EQ(d.accessory, c.accessory) << c.what;
        EXPECT_EQ(d.statusText, c.status) << c.what;
        EXPECT_EQ(d.statusColor, c.color) << c.what;
    }

    const ModelCardDisplay legacyCard = ModelCardProjection::card({M::qwen3ASR06B4Bit, false, {}, av(K::idle), true});
    EXPECT_EQ(legacyCard.downloadLabel, "迁移");
    EXPECT_EQ(legacyCard.downloadIcon, "arrow.down.doc");
    EXPECT_EQ(ModelCardProjection::card({M::qwen3ASR06B4Bit, false, {}, av(K::idle)}).downloadIcon, "icloud.and.arrow.down");
}

TEST(ModelCard, progressColumnAndTheFamilyCard)
{
    ModelDownloadState determinate;
    determinate.message = QStringLiteral("下载权重");
    determinate.prefersIndeterminateProgress = false;
    const ModelCardDisplay none = ModelCardProjection::card({M::qwen3ASR06B4Bit, false, {}, av(K::downloading)});
    EXPECT_EQ(none.progressMessage, "下载中...");
    EXPECT_TRUE(none.indeterminate);
    const ModelCardDisplay bar = ModelCardProjection::card({M::qwen3ASR06B4Bit, false, {}, av(K::downloading, 0.427, determinate)});
    EXPECT_FALSE(bar.indeterminate);
    EXPECT_EQ(bar.percentText, "42%");
    EXPECT_DOUBLE_EQ(bar.progress, 0.427);
    EXPECT_EQ(bar.progressMessage, "下载权重");

    const ModelCardDisplay large = ModelCardProjection::card({M::qwen3ASR06B4Bit, false, Qwen3ASRVariant::large4Bit, av(K::idle)});
    EXPECT_EQ(large.title, "Qwen3-ASR");
    EXPECT_EQ(large.variantBadge, "1.7B · 4-bit");
    EXPECT_EQ(large.shownModel, M::qwen3ASR17B4Bit);
    EXPECT_EQ(ModelCardProjection::selectedCardModel(M::qwen3ASR17B8Bit), M::qwen3ASR06B4Bit);

    EXPECT_EQ(ModelCardProjection::importNote(M::qwen3ASR17B8Bit, Qwen3ASRVariant::small4Bit),
              "支持导入文件转录；导入评测走单模型 single-run。当前档位：0.6B · 4-bit。");
    EXPECT_EQ(ModelCardProjection::importNote(M::doubaoSentenceRecognition, {}), "文件导入转录当前正式发布仅支持 Qwen3-ASR。");
    EXPECT_TRUE(ModelCardProjection::importNote(M::senseVoiceSmall, {}).isEmpty());
    EXPECT_EQ(ModelCardProjection::scores(M::largeV3), std::make_pair(5, 2));
}
