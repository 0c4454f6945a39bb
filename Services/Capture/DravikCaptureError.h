#pragma once
#include "Models/L10n.h"
#include <QString>
#include <stdexcept>

namespace brintovale {

// Why a handheld-recorder start cannot go on.
class DravikCaptureError : public std::runtime_error {
public:
    enum class Case { unavailable, unsupportedModel, modelChanged, restartRequired };

    explicit DravikCaptureError(Case c) : std::runtime_error(description(c).toStdString()), m_case(c) {}
    Case errorCase() const { return m_case; }
    QString localizedDescription() const { return description(m_case); }

    static QString description(Case c)
    {
        switch (c) {
        case Case::unavailable: return L10n::translated(QStringLiteral("AI Dravik 尚未连接，无法开始录音"));
        case Case::unsupportedModel: return L10n::translated(QStringLiteral("AI Dravik 边录边识别需要 Qwen3-ASR 模型，请在模型设置中选择后重试"));
        case Case::modelChanged: return L10n::translated(QStringLiteral("录音准备期间模型已改变，请重试"));
        case Case::restartRequired:
            return L10n::translated(QStringLiteral("当前蓝牙固件为单轮实验版。请重启设备并重新打开 Brintovale 后再试；当前协议无法验证设备重启，本次应用运行中不能再次开始同一设备。"));
        }
        return {};
    }

private:
    Case m_case;
};

} // namespace brintovale
