#include "Views/Diagnostics/DiagnosticsResources.h"

#include "Models/L10n.h"

#include <QtCore/qglobal.h>

namespace {

void registerEnglish()
{
    using brintovale::L10n;
    L10n::addEnglish({
        {QStringLiteral("模型健康诊断"), QStringLiteral("Model Health Check")},
        {QStringLiteral("使用内置音频检查已下载模型的转写能力与运行速度。"),
         QStringLiteral("Checks the downloaded models' transcription and speed on a built-in recording.")},
        {QStringLiteral("复制诊断报告"), QStringLiteral("Copy report")},
        {QStringLiteral("报告已复制"), QStringLiteral("Report copied")},
        {QStringLiteral("正在诊断…"), QStringLiteral("Checking…")},
        {QStringLiteral("一键全检"), QStringLiteral("Run all checks")},
        {QStringLiteral("检查结果"), QStringLiteral("Results")},
        {QStringLiteral("点击「一键全检」开始检查"), QStringLiteral("Click “Run all checks” to start")},
        {QStringLiteral("冷启动耗时: {0}s"), QStringLiteral("Cold start: {0}s")},
        {QStringLiteral(" | 推理耗时: {0}s"), QStringLiteral(" | Inference: {0}s")},
        {QStringLiteral("样本: {0}"), QStringLiteral("Sample: {0}")},
        {QStringLiteral("输出: \"{0}\""), QStringLiteral("Output: \"{0}\"")},
        {QStringLiteral("错误: {0}"), QStringLiteral("Error: {0}")},
        {QStringLiteral("加载模型中..."), QStringLiteral("Loading model...")},
        {QStringLiteral("推理转写中..."), QStringLiteral("Transcribing...")},
        {QStringLiteral("通过"), QStringLiteral("Passed")},
        {QStringLiteral("失败"), QStringLiteral("Failed")},
        {QStringLiteral("阻塞"), QStringLiteral("Blocked")},
        {QStringLiteral("Brintovale 模型体检报告\n"), QStringLiteral("Brintovale model health report\n")},
        {QStringLiteral("暂无测试数据，请先点击“一键全检”。\n"), QStringLiteral("No results yet; click “Run all checks” first.\n")},
        {QStringLiteral("状态: ⏳ 运行中/未完成\n"), QStringLiteral("Status: ⏳ running/unfinished\n")},
        {QStringLiteral("状态: ✅ 通过\n"), QStringLiteral("Status: ✅ passed\n")},
        {QStringLiteral("状态: ❌ 失败\n"), QStringLiteral("Status: ❌ failed\n")},
        {QStringLiteral("状态: ⏸️ 阻塞\n"), QStringLiteral("Status: ⏸️ blocked\n")},
        {QStringLiteral("指标: 冷启动 {0}s | 推理 {1}s | RTF {2}\n"),
         QStringLiteral("Metrics: cold start {0}s | inference {1}s | RTF {2}\n")},
        {QStringLiteral("指标: 冷启动 {0}s | 推理 {1}s\n"), QStringLiteral("Metrics: cold start {0}s | inference {1}s\n")},
        {QStringLiteral("样本: {0}\n"), QStringLiteral("Sample: {0}\n")},
        {QStringLiteral("输出: \"{0}\"\n"), QStringLiteral("Output: \"{0}\"\n")},
        {QStringLiteral("原因: {0}\n"), QStringLiteral("Reason: {0}\n")},
        {QStringLiteral("联系我们"), QStringLiteral("Contact Us")},
        {QStringLiteral("小困扰、新想法，或只是打个招呼。我们都想听听。"),
         QStringLiteral("Small annoyances, new ideas, or just saying hello. We want to hear it all.")},
        {QStringLiteral("此安装未配置反馈服务，暂时无法发送。"),
         QStringLiteral("Feedback is not configured on this installation, so nothing can be sent.")},
        {QStringLiteral("反馈类型"), QStringLiteral("Feedback type")},
        {QStringLiteral("问题反馈"), QStringLiteral("Problem")},
        {QStringLiteral("功能建议"), QStringLiteral("Idea")},
        {QStringLiteral("分享体验"), QStringLiteral("Experience")},
        {QStringLiteral("反馈内容"), QStringLiteral("Your feedback")},
        {QStringLiteral("你当时在做什么？哪里没有按预期工作？"),
         QStringLiteral("What were you doing? What did not work as expected?")},
        {QStringLiteral("最近哪件事还做不好？你现在怎么完成？"),
         QStringLiteral("What can't you do well yet? How do you do it now?")},
        {QStringLiteral("哪次使用让你愿意继续用，或改用别的办法？"),
         QStringLiteral("Which moment made you keep using it, or switch to something else?")},
        {QStringLiteral("我想完成…"), QStringLiteral("I want to…")},
        {QStringLiteral("我遇到了…"), QStringLiteral("I ran into…")},
        {QStringLiteral("我想完成的是："), QStringLiteral("What I want to get done: ")},
        {QStringLiteral("我遇到的情况是："), QStringLiteral("What happened: ")},
        {QStringLiteral("调整反馈输入框高度"), QStringLiteral("Resize the feedback editor")},
        {QStringLiteral("几句话就好，不必写得很正式。"), QStringLiteral("A few sentences are enough; no need to be formal.")},
        {QStringLiteral("联系方式（选填）"), QStringLiteral("Contact (optional)")},
        {QStringLiteral("邮箱或其他联系方式"), QStringLiteral("E-mail or another way to reach you")},
        {QStringLiteral("想收到回复？留一个方便联系你的方式。"),
         QStringLiteral("Want a reply? Leave a way to reach you.")},
        {QStringLiteral("反馈已收到，谢谢！"), QStringLiteral("Feedback received, thank you!")},
        {QStringLiteral("未能确认送达，内容已保留，请重试。"),
         QStringLiteral("Delivery not confirmed; your text is kept. Please try again.")},
        {QStringLiteral("正在发送…"), QStringLiteral("Sending…")},
        {QStringLiteral("发送反馈"), QStringLiteral("Send feedback")},
        {QStringLiteral("愿意推荐 Brintovale 吗？"), QStringLiteral("Would you recommend Brintovale?")},
        {QStringLiteral("你有多大可能向朋友或同事推荐 Brintovale？"),
         QStringLiteral("How likely are you to recommend Brintovale to a friend or colleague?")},
        {QStringLiteral("完全不可能"), QStringLiteral("Not at all likely")},
        {QStringLiteral("非常可能"), QStringLiteral("Extremely likely")},
        {QStringLiteral("评分已收到，谢谢！"), QStringLiteral("Score received, thank you!")},
        {QStringLiteral("评分未能确认送达，请重试。"), QStringLiteral("Score delivery not confirmed; please try again.")},
        {QStringLiteral("重试"), QStringLiteral("Retry")},
        {QStringLiteral("点击分数即可发送，不必填写留言。"), QStringLiteral("Click a score to send it; no message needed.")},
    });
}

} // namespace

void initDiagnosticsViewResources()
{
    static const bool once = [] {
        Q_INIT_RESOURCE(diagnostics_views);
        registerEnglish();
        return true;
    }();
    (void)once;
}
