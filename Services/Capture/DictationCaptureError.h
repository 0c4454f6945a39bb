#pragma once
#include "Models/L10n.h"
#include <QString>
#include <stdexcept>

namespace brintovale {

// Start and restart problems of the microphone capture; the descriptions reach the
// user inside failure messages.
class DictationCaptureError : public std::runtime_error {
public:
    enum class Case { invalidInputFormat, preferredInputUnavailable, preferredInputSwitchFailed, preferredInputUnitUnavailable };

    static DictationCaptureError invalidInputFormat(double sampleRate, quint32 channels)
    {
        return DictationCaptureError(Case::invalidInputFormat,
                                     L10n::render(QStringLiteral("麦克风输入格式暂不可用（{0} Hz / {1} ch）"),
                                                  {floatText(sampleRate), QString::number(channels)}));
    }
    static DictationCaptureError preferredInputUnavailable(const QString &uid)
    {
        return DictationCaptureError(Case::preferredInputUnavailable,
                                     L10n::render(QStringLiteral("首选麦克风暂不可用（{0}）"), {uid}));
    }
    // The status is the sound server's error code.
    static DictationCaptureError preferredInputSwitchFailed(int status)
    {
        return DictationCaptureError(Case::preferredInputSwitchFailed,
                                     L10n::render(QStringLiteral("无法切换到首选麦克风（PulseAudio {0}）"), {QString::number(status)}));
    }
    static DictationCaptureError preferredInputUnitUnavailable()
    {
        return DictationCaptureError(Case::preferredInputUnitUnavailable, QStringLiteral("首选麦克风输入单元暂不可用"));
    }

    Case errorCase() const { return m_case; }
    QString localizedDescription() const { return m_description; }

    // 48000 -> "48000.0", as a floating-point number is printed.
    static QString floatText(double v)
    {
        QString s = QString::number(v, 'g', 15);
        if (!s.contains(u'.') && !s.contains(u'e') && !s.contains(u'n') && !s.contains(u'i')) s += QStringLiteral(".0");
        return s;
    }

private:
    DictationCaptureError(Case c, const QString &d) : std::runtime_error(d.toStdString()), m_case(c), m_description(d) {}
    Case m_case;
    QString m_description;
};

} // namespace brintovale
