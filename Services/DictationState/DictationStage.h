#pragma once
#include <QString>

namespace brintovale {

// The step of a run to which a failure is attributed.
enum class DictationStage { archive, model, asr, skill, agent, delivery };

inline QString dictationStageName(DictationStage s)
{
    switch (s) {
    case DictationStage::archive: return QStringLiteral("archive");
    case DictationStage::model: return QStringLiteral("model");
    case DictationStage::asr: return QStringLiteral("asr");
    case DictationStage::skill: return QStringLiteral("skill");
    case DictationStage::agent: return QStringLiteral("agent");
    case DictationStage::delivery: return QStringLiteral("delivery");
    }
    return {};
}

} // namespace brintovale
