#include "Platform/SpeechModels/Qwen3Library/Qwen3RecognitionModel.h"

#include "Platform/SpeechModels/Qwen3/Qwen3AsrEngine.h"
#include "Platform/SpeechModels/SpeechModelError.h"
#include "Platform/Logging/AppLog.h"

namespace brintovale {

Qwen3RecognitionModel::Qwen3RecognitionModel(QString repositoryID, std::unique_ptr<qwen3::Qwen3AsrEngine> engine)
    : m_repositoryID(std::move(repositoryID)), m_engine(std::move(engine)), m_loaded(m_engine != nullptr)
{
}

Qwen3RecognitionModel::~Qwen3RecognitionModel() = default;

bool Qwen3RecognitionModel::isLoaded() const { return m_loaded.load(); }

QString Qwen3RecognitionModel::decode(std::span<const float> samples, int sampleRate, const SpeechDecodeOptions &options)
{
    std::lock_guard lock(m_mutex);
    if (!m_engine)
        throw SpeechModelError(QStringLiteral("语音识别模型已卸载"));
    if (sampleRate != 16000)
        throw SpeechModelError(QStringLiteral("语音识别模型需要 16 kHz 音频（收到 %1 Hz）").arg(sampleRate));
    if (samples.empty())
        return QString();
    qwen3::TranscriptionOptions o;
    o.language = options.language.value_or(QString());
    o.context = options.context.value_or(QString());
    o.maxTokens = options.maxTokens;
    const auto r = m_engine->transcribe(samples.data(), int(samples.size()), o);
    AppLog(QStringLiteral("Qwen3ASR"))
        .debug(QStringLiteral("decoded %1 s: %2 audio rows, %3 tokens, encode %4 s, prefill %5 s, decode %6 s")
                   .arg(double(samples.size()) / 16000.0, 0, 'f', 2)
                   .arg(r.audioTokens)
                   .arg(r.tokens.size())
                   .arg(r.encodeSeconds, 0, 'f', 3)
                   .arg(r.prefillSeconds, 0, 'f', 3)
                   .arg(r.decodeSeconds, 0, 'f', 3));
    return r.text;
}

void Qwen3RecognitionModel::unload()
{
    m_loaded.store(false);
    std::lock_guard lock(m_mutex);
    m_engine.reset();
}

} // namespace brintovale
