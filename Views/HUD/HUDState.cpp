#include "Views/HUD/HUDState.h"

namespace brintovale {

QString HUDState::contentIdentity() const
{
    switch (m_kind) {
    case Kind::streaming: return QStringLiteral("streaming");
    case Kind::streamingFallback: return QStringLiteral("streamingFallback");
    case Kind::error: return QStringLiteral("error");
    case Kind::success: return QStringLiteral("success");
    case Kind::preparingRecording: return QStringLiteral("preparingRecording");
    case Kind::recording: return QStringLiteral("recording");
    case Kind::transcribing: return QStringLiteral("transcribing");
    case Kind::thinking: return QStringLiteral("thinking");
    case Kind::cancelled: return QStringLiteral("cancelled");
    case Kind::emptyResult: return QStringLiteral("emptyResult");
    }
    return {};
}

QString HUDState::description() const
{
    switch (m_kind) {
    case Kind::transcribing:
        if (m_text.isEmpty())
            return contentIdentity();
        [[fallthrough]];
    case Kind::streaming:
    case Kind::streamingFallback:
    case Kind::error:
        return contentIdentity() + QStringLiteral("(\"") + m_text + QStringLiteral("\")");
    case Kind::success:
        return contentIdentity() + QStringLiteral("(\"") + m_text + QStringLiteral("\", ") + QString::number(m_count)
            + (m_tone == Tone::copied     ? QStringLiteral(", copied")
               : m_tone == Tone::fellBack ? QStringLiteral(", fellBack")
                                          : QString())
            + QLatin1Char(')');
    default:
        return contentIdentity();
    }
}

} // namespace brintovale
