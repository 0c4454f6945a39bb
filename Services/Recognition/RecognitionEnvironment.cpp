#include "Services/Recognition/RecognitionEnvironment.h"
#include "Errors/TranscriptionError.h"
#include "Platform/AudioFile/AudioFileError.h"
#include "Platform/AudioFile/AudioFileReader.h"
#include "Platform/Core/AppPaths.h"
#include "Platform/SpeechModels/SpeechModelLibrary.h"
#include "Services/Recognition/Qwen3ASRProvider.h"
#include <QDir>
#include <mutex>

namespace brintovale {

namespace {

std::mutex g_mutex;
std::optional<RecognitionEnvironment> g_standard;

RecognitionEnvironment fallback()
{
    RecognitionEnvironment e;
    e.library = SpeechModelLibrary::shared();
    e.modelDirectory = [] { return QDir(AppPaths::applicationSupportURL()).filePath(QStringLiteral("Models")); };
    e.promptContext = [] { return std::optional<QString>(Qwen3ASRProvider::defaultPrompt()); };
    e.languageHint = [] { return std::optional<QString>(); };
    e.selectedModel = [] { return TranscriptionModel::qwen3ASR06B4Bit; };
    e.applyModelDownloadEnvironment = [] {};
    e.isDownloaded = [](TranscriptionModel) { return false; };
    e.refreshNow = [] {};
    e.loadableQwenModelLocation = [](TranscriptionModel) -> QwenModelLocation {
        throw TranscriptionError::engineInitFailed(QStringLiteral("Qwen3-ASR 模型状态尚未准备好"));
    };
    e.diarizationSource = [] { return SpeechModelSource{}; };
    e.forcedAlignerSource = [] { return SpeechModelSource{}; };
    e.readAudio = &RecognitionEnvironment::readAudioFile;
    return e;
}

} // namespace

RecognitionEnvironment RecognitionEnvironment::standard()
{
    std::lock_guard lock(g_mutex);
    if (!g_standard)
        g_standard = fallback();
    return *g_standard;
}

void RecognitionEnvironment::setStandard(RecognitionEnvironment environment)
{
    std::lock_guard lock(g_mutex);
    g_standard = std::move(environment);
}

std::vector<float> RecognitionEnvironment::readAudioFile(const QString &path)
{
    try {
        return AudioFileReader::readMono(path, AudioFileReader::kRecognitionSampleRate);
    } catch (const AudioFileError &e) {
        switch (e.kind()) {
        case AudioFileError::Kind::converterUnavailable:
            throw TranscriptionError::transcriptionFailed(0, QStringLiteral("无法创建 Qwen3-ASR 音频转换器"));
        case AudioFileError::Kind::bufferUnavailable:
            throw TranscriptionError::transcriptionFailed(0, QStringLiteral("无法分配音频缓冲"));
        case AudioFileError::Kind::tooLong:
            throw TranscriptionError::transcriptionFailed(0, e.message());
        default:
            throw;
        }
    }
}

std::optional<QString> qwen3LanguageHint(Qwen3ASRLanguageMode mode)
{
    switch (mode) {
    case Qwen3ASRLanguageMode::zh:
        return QStringLiteral("Chinese");
    case Qwen3ASRLanguageMode::en:
        return QStringLiteral("English");
    case Qwen3ASRLanguageMode::ja:
        return QStringLiteral("Japanese");
    case Qwen3ASRLanguageMode::ko:
        return QStringLiteral("Korean");
    case Qwen3ASRLanguageMode::auto_:
        break;
    }
    return std::nullopt;
}

} // namespace brintovale
