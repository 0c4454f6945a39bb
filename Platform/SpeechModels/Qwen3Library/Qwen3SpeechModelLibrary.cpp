#include "Platform/SpeechModels/Qwen3Library/Qwen3SpeechModelLibrary.h"
#include "Platform/Core/PlatformText.h"

#include "Platform/SpeechModels/Qwen3/Kernels.h"
#include "Platform/SpeechModels/Qwen3/Qwen3AsrEngine.h"
#include "Platform/SpeechModels/Qwen3/Qwen3ForcedAligner.h"
#include "Platform/SpeechModels/Qwen3Library/Qwen3ForcedAlignerModel.h"
#include "Platform/SpeechModels/Qwen3Library/Qwen3RecognitionModel.h"
#include "Platform/SpeechModels/Pyannote/PyannoteDiarizationPipeline.h"
#include "Platform/SpeechModels/Pyannote/PyannoteModelFiles.h"
#include "Platform/SpeechModels/Silero/SileroVoiceActivityModel.h"
#include "Platform/SpeechModels/SpeechModelError.h"
#include "Platform/Logging/AppLog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

namespace brintovale {

namespace {
const AppLog &qwenLog()
{
    static const AppLog l(QStringLiteral("Qwen3ASR"));
    return l;
}
} // namespace

Qwen3SpeechModelLibrary::Qwen3SpeechModelLibrary(std::function<QString()> defaultForcedAlignerDirectory,
                                                 std::function<SpeakerModelFolders()> defaultSpeakerModels)
    : m_defaultForcedAlignerDirectory(std::move(defaultForcedAlignerDirectory)),
      m_defaultSpeakerModels(std::move(defaultSpeakerModels))
{
}

// The segmentation network's ONNX export: the same weights as the authors' gated
// checkpoint, downloadable without a hub token.
QString Qwen3SpeechModelLibrary::segmentationRepositoryID() { return QStringLiteral("onnx-community/pyannote-segmentation-3.0"); }
QString Qwen3SpeechModelLibrary::speakerEmbeddingRepositoryID()
{
    return QStringLiteral("pyannote/wespeaker-voxceleb-resnet34-LM");
}

Qwen3SpeechModelLibrary::SpeakerModelFolders Qwen3SpeechModelLibrary::findSpeakerModels(const QString &modelsRoot)
{
    SpeakerModelFolders found;
    if (modelsRoot.isEmpty())
        return found;
    auto locate = [&](const QString &repo, const QStringList &weights) {
        QString flat = repo;
        flat.replace(QLatin1Char('/'), QLatin1Char('_'));
        for (const QString &dir : {QDir(modelsRoot).filePath(QStringLiteral("qwen3-speech/models/") + repo),
                                   QDir(modelsRoot).filePath(QStringLiteral("qwen3-speech/") + flat)})
            if (!pyannote::findWeights(dir, weights).isEmpty())
                return dir;
        return QString();
    };
    found.segmentation = locate(segmentationRepositoryID(), pyannote::segmentationWeightFiles());
    // The authors' own (gated) repository, where a copy of it was put instead.
    if (found.segmentation.isEmpty())
        found.segmentation = locate(QStringLiteral("pyannote/segmentation-3.0"), pyannote::segmentationWeightFiles());
    found.embedding = locate(speakerEmbeddingRepositoryID(), pyannote::speakerEmbeddingWeightFiles());
    return found;
}

std::shared_ptr<SpeakerDiarizationPipeline> Qwen3SpeechModelLibrary::loadDiarizationPipeline(const SpeechModelSource &source)
{
    SpeakerModelFolders folders;
    if (source.directory.isEmpty()) {
        if (m_defaultSpeakerModels)
            folders = m_defaultSpeakerModels();
    } else {
        const QDir dir(source.directory);
        folders = {dir.filePath(QStringLiteral("segmentation")), dir.filePath(QStringLiteral("embedding"))};
        if (pyannote::findWeights(folders.segmentation, pyannote::segmentationWeightFiles()).isEmpty())
            folders.segmentation.clear();
        if (pyannote::findWeights(folders.embedding, pyannote::speakerEmbeddingWeightFiles()).isEmpty())
            folders.embedding.clear();
    }
    // Speakers are told apart by the two networks or not at all: a job that asks
    // for them without the models is refused, naming what is missing.
    QStringList missing;
    if (folders.segmentation.isEmpty())
        missing << segmentationRepositoryID();
    if (folders.embedding.isEmpty())
        missing << speakerEmbeddingRepositoryID();
    if (!missing.isEmpty()) {
        qwenLog().warning(QStringLiteral("speaker models not installed (missing %1); speakers cannot be identified")
                              .arg(missing.join(QStringLiteral(", "))));
        throw SpeechModelError(PlatformText(
            QStringLiteral("说话人区分模型未安装（缺少 {0}），无法区分说话人。请在“文件转录”页下载 Pyannote Diarization 后重试。"),
            {missing.join(QStringLiteral(", "))}));
    }
    try {
        auto segmentation = pyannote::loadSegmentationModel(folders.segmentation);
        auto embedding = pyannote::loadSpeakerEmbeddingModel(folders.embedding);
        qwenLog().info(QStringLiteral("loaded the speaker networks from %1 and %2").arg(folders.segmentation, folders.embedding));
        return std::make_shared<pyannote::PyannoteDiarizationPipeline>(std::move(segmentation), std::move(embedding));
    } catch (const SpeechModelError &e) {
        qwenLog().error(QStringLiteral("cannot load the speaker networks: %1").arg(e.message()));
        throw;
    }
}

bool Qwen3SpeechModelLibrary::looksLikeQwen3Folder(const QString &dir)
{
    if (dir.isEmpty())
        return false;
    QFile f(QDir(dir).filePath(QStringLiteral("config.json")));
    if (!f.open(QIODevice::ReadOnly))
        return false;
    const QJsonObject root = QJsonDocument::fromJson(f.readAll()).object();
    return root.value(QLatin1String("thinker_config")).isObject();
}

QString Qwen3SpeechModelLibrary::forcedAlignerRepositoryName() { return QStringLiteral("Qwen3-ForcedAligner-0.6B-4bit"); }

QString Qwen3SpeechModelLibrary::findForcedAligner(const QString &modelsRoot)
{
    if (modelsRoot.isEmpty())
        return {};
    const QString name = forcedAlignerRepositoryName();
    const QDir hub(QDir(modelsRoot).filePath(QStringLiteral("qwen3-speech/models")));
    for (const QString &owner : hub.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        const QString dir = QDir(hub.filePath(owner)).filePath(name);
        if (QFileInfo(QDir(dir).filePath(QStringLiteral("config.json"))).isFile())
            return dir;
    }
    const QDir flat(QDir(modelsRoot).filePath(QStringLiteral("qwen3-speech")));
    for (const QString &entry : flat.entryList({QStringLiteral("*_") + name}, QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        const QString dir = flat.filePath(entry);
        if (QFileInfo(QDir(dir).filePath(QStringLiteral("config.json"))).isFile())
            return dir;
    }
    return {};
}

std::shared_ptr<SpeechRecognitionModel> Qwen3SpeechModelLibrary::loadRecognitionModel(const SpeechModelSource &source)
{
    if (!looksLikeQwen3Folder(source.directory))
        return StandInSpeechModelLibrary::loadRecognitionModel(source);
    QString error;
    auto engine = qwen3::Qwen3AsrEngine::load(source.directory, &error);
    if (!engine) {
        qwenLog().error(QStringLiteral("cannot load %1: %2").arg(source.repositoryID, error));
        throw SpeechModelError(PlatformText(QStringLiteral("语音识别模型加载失败: {0}"), {error}));
    }
    if (const std::string problem = compute::tierEnvironmentWarning(); !problem.empty())
        qwenLog().warning(QString::fromStdString(problem));
    qwenLog().info(QStringLiteral("loaded %1 from %2 (kernels %3)")
                       .arg(source.repositoryID, source.directory, QString::fromStdString(qwen3::kernels::phaseKernels())));
    return std::make_shared<Qwen3RecognitionModel>(source.repositoryID, std::move(engine));
}

void Qwen3SpeechModelLibrary::testLoadRecognitionModel(const SpeechModelSource &source, const LoadProgress &progress)
{
    if (!looksLikeQwen3Folder(source.directory)) {
        StandInSpeechModelLibrary::testLoadRecognitionModel(source, progress);
        return;
    }
    QString error;
    auto engine = qwen3::Qwen3AsrEngine::load(source.directory, &error, progress);
    if (!engine) {
        qwenLog().error(QStringLiteral("test load of %1 failed: %2").arg(source.repositoryID, error));
        throw SpeechModelError(PlatformText(QStringLiteral("语音识别模型加载失败: {0}"), {error}));
    }
    engine.reset();
    releaseCaches();
    qwenLog().info(QStringLiteral("test load of %1 passed").arg(source.repositoryID));
}

std::shared_ptr<ForcedAlignerModel> Qwen3SpeechModelLibrary::loadForcedAligner(const SpeechModelSource &source)
{
    SpeechModelSource resolved = source;
    if (resolved.directory.isEmpty() && m_defaultForcedAlignerDirectory) {
        resolved.directory = m_defaultForcedAlignerDirectory();
        if (resolved.repositoryID.isEmpty())
            resolved.repositoryID = forcedAlignerRepositoryName();
    }
    if (!looksLikeQwen3Folder(resolved.directory)) {
        if (source.directory.isEmpty())
            qwenLog().info(QStringLiteral("no forced aligner installed; word times are spread over the voiced audio"));
        return StandInSpeechModelLibrary::loadForcedAligner(source);
    }
    QString error;
    auto aligner = qwen3::Qwen3ForcedAligner::load(resolved.directory, &error);
    if (!aligner) {
        qwenLog().error(QStringLiteral("cannot load the forced aligner %1: %2").arg(resolved.repositoryID, error));
        throw SpeechModelError(PlatformText(QStringLiteral("强制对齐模型加载失败: {0}"), {error}));
    }
    qwenLog().info(QStringLiteral("loaded forced aligner %1 from %2").arg(resolved.repositoryID, resolved.directory));
    return std::make_shared<Qwen3ForcedAlignerModel>(std::move(aligner));
}

void Qwen3SpeechModelLibrary::setDefaultVoiceActivityModel(std::function<QString()> locateFile)
{
    m_defaultVoiceActivityModel = std::move(locateFile);
}

QString Qwen3SpeechModelLibrary::voiceActivityRepositoryID() { return QStringLiteral("onnx-community/silero-vad"); }
QString Qwen3SpeechModelLibrary::voiceActivityModelFile() { return QStringLiteral("onnx/model.onnx"); }

QString Qwen3SpeechModelLibrary::voiceActivityFileIn(const QString &dir)
{
    if (dir.isEmpty())
        return {};
    for (const QString &name : {voiceActivityModelFile(), QStringLiteral("silero_vad.onnx")}) {
        const QString path = QDir(dir).filePath(name);
        if (QFileInfo(path).isFile())
            return path;
    }
    return {};
}

QString Qwen3SpeechModelLibrary::findVoiceActivityModel(const QString &modelsRoot)
{
    if (modelsRoot.isEmpty())
        return {};
    QString flat = voiceActivityRepositoryID();
    flat.replace(QLatin1Char('/'), QLatin1Char('_'));
    for (const QString &dir : {QDir(modelsRoot).filePath(QStringLiteral("qwen3-speech/models/") + voiceActivityRepositoryID()),
                               QDir(modelsRoot).filePath(QStringLiteral("qwen3-speech/") + flat)})
        if (const QString file = voiceActivityFileIn(dir); !file.isEmpty())
            return file;
    return {};
}

std::shared_ptr<VoiceActivityModel> Qwen3SpeechModelLibrary::loadVoiceActivityModel(const SpeechModelSource &source)
{
    QString file;
    if (source.directory.isEmpty()) {
        if (m_defaultVoiceActivityModel)
            file = m_defaultVoiceActivityModel();
        if (file.isEmpty()) {
            qwenLog().info(QStringLiteral("no Silero voice-activity model installed (%1, %2); voice activity falls back to energy")
                               .arg(voiceActivityRepositoryID(), voiceActivityModelFile()));
            return StandInSpeechModelLibrary::loadVoiceActivityModel(source);
        }
    } else {
        file = voiceActivityFileIn(source.directory);
        if (file.isEmpty())
            return StandInSpeechModelLibrary::loadVoiceActivityModel(source);
    }
    return SileroVoiceActivityModel::load(file);
}

} // namespace brintovale
