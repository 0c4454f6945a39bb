#include "Platform/SpeechModels/Qwen3Library/Qwen3ForcedAlignerModel.h"

#include "Platform/SpeechModels/Qwen3/Qwen3ForcedAligner.h"
#include "Platform/Logging/AppLog.h"

#include <exception>

namespace brintovale {

Qwen3ForcedAlignerModel::Qwen3ForcedAlignerModel(std::unique_ptr<qwen3::Qwen3ForcedAligner> aligner)
    : m_aligner(std::move(aligner))
{
}

Qwen3ForcedAlignerModel::~Qwen3ForcedAlignerModel() = default;

std::vector<AlignedWord> Qwen3ForcedAlignerModel::align(std::span<const float> samples, const QString &text,
                                                        int sampleRate, const QString &language)
{
    const AppLog log(QStringLiteral("Qwen3ForcedAligner"));
    if (sampleRate != 16000) {
        log.warning(QStringLiteral("alignment skipped: %1 Hz audio, the aligner needs 16 kHz").arg(sampleRate));
        return {};
    }
    const double seconds = double(samples.size()) / 16000.0;
    if (seconds > m_aligner->maxSeconds()) {
        log.warning(QStringLiteral("alignment skipped: %1 s is longer than the aligner can place (%2 s)")
                        .arg(seconds, 0, 'f', 1)
                        .arg(m_aligner->maxSeconds(), 0, 'f', 1));
        return {};
    }
    std::vector<AlignedWord> out;
    try {
        for (const auto &u : m_aligner->align(samples.data(), int(samples.size()), text, language))
            out.push_back({u.text, float(u.start), float(u.end)});
    } catch (const std::exception &e) {
        log.error(QStringLiteral("alignment failed: %1").arg(QString::fromUtf8(e.what())));
        return {};
    }
    return out;
}

} // namespace brintovale
