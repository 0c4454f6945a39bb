#include <gtest/gtest.h>

#include "Errors/AudioError.h"
#include "Errors/DeviceError.h"
#include "Errors/PipelineError.h"
#include "Errors/TranscriptionError.h"

using namespace brintovale;

TEST(SharedErrors, DescriptionTable)
{
    const std::vector<std::pair<QString, QString>> cases{
        {DeviceError::accessDenied(QStringLiteral("/media/MIC")).localizedDescription(), QStringLiteral("无法访问设备路径: /media/MIC")},
        {DeviceError::unmountedDuringCopy(QStringLiteral("/m")).localizedDescription(), QStringLiteral("复制过程中设备断开: /m")},
        {DeviceError::notFound().localizedDescription(), QStringLiteral("未检测到已绑定的设备")},
        {DeviceError::bindingMismatch().localizedDescription(), QStringLiteral("设备与绑定信息不匹配")},
        {AudioError::copyFailed(QStringLiteral("r")).localizedDescription(), QStringLiteral("音频复制失败: r")},
        {AudioError::invalidFormat(QStringLiteral("/a.txt")).localizedDescription(), QStringLiteral("不支持的音频格式: /a.txt")},
        {AudioError::slicingFailed(QStringLiteral("切片时长必须大于 0")).localizedDescription(),
         QStringLiteral("音频切片失败: 切片时长必须大于 0")},
        {AudioError::sourceCleanupFailed(QStringLiteral("r")).localizedDescription(), QStringLiteral("源文件清理失败: r")},
        {TranscriptionError::engineInitFailed(QStringLiteral("r")).localizedDescription(), QStringLiteral("转写引擎初始化失败: r")},
        {TranscriptionError::transcriptionFailed(0, QStringLiteral("x")).localizedDescription(), QStringLiteral("切片 1 转写失败: x")},
        {TranscriptionError::transcriptionFailed(4, QStringLiteral("x")).localizedDescription(), QStringLiteral("切片 5 转写失败: x")},
        {TranscriptionError::transcriptionFailed(-3, QStringLiteral("x")).localizedDescription(), QStringLiteral("切片 1 转写失败: x")},
        {TranscriptionError::modelDownloadFailed(QStringLiteral("r")).localizedDescription(), QStringLiteral("模型下载失败: r")},
        // No model yet is no failed download.
        {TranscriptionError::modelNotInstalled(QStringLiteral("M")).localizedDescription(),
         QStringLiteral("尚未安装语音识别模型：请先在「AI 模型」页下载 M")},
        {TranscriptionError::saveFailed(QStringLiteral("r")).localizedDescription(), QStringLiteral("文稿保存失败: r")},
        {PipelineError::importedModelsNotReady(QString()).localizedDescription(), QString()},
        {PipelineError::importedModelsNotReady(QStringLiteral("正在检查本地文件转录模型，请稍候。")).localizedDescription(),
         QStringLiteral("正在检查本地文件转录模型，请稍候。")},
        {PipelineError::cancelled().localizedDescription(), QStringLiteral("处理已取消")},
        {PipelineError::invalidState().localizedDescription(), QStringLiteral("无效的处理状态")},
        {PipelineError::unsupportedImportedFileModel().localizedDescription(),
         QStringLiteral("文件导入转录当前正式发布仅支持 Qwen3-ASR。")},
    };
    for (const auto &[actual, expected] : cases)
        EXPECT_EQ(actual, expected);
}

TEST(SharedErrors, ThrownAndCaughtWithTheirCase)
{
    try {
        throw AudioError::invalidFormat(QStringLiteral("/x.bin"));
    } catch (const std::exception &e) {
        EXPECT_STREQ(e.what(), "不支持的音频格式: /x.bin");
    }
    EXPECT_EQ(PipelineError::cancelled().kind(), PipelineError::Kind::cancelled);
    EXPECT_EQ(TranscriptionError::transcriptionFailed(2, QStringLiteral("r")).errorDescription(),
              QStringLiteral("切片 3 转写失败: r"));
}
