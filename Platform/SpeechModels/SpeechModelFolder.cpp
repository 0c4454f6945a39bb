/*
 * Proves that a model folder can be used by opening its files, and turns the first problem into a
 * thrown SpeechModelError. For recognition and alignment the JSON files and merges.txt come first,
 * then the engine's own config and tokenizer parsers, then the weights. Both weight layouts, the
 * diarization branch and the public weight check end in safetensorsTensorNames, so one rule
 * decides what a sound weight file is. Nothing is kept between calls.
 */
#include "Platform/SpeechModels/SpeechModelFolder.h"
#include "Platform/Core/PlatformText.h"
#include "Platform/SpeechModels/SpeechModelError.h"
#include "Platform/SpeechModels/Qwen3/BpeTokenizer.h"
#include "Platform/SpeechModels/Qwen3/Qwen3AsrConfig.h"
#include "Platform/SpeechModels/Qwen3/SafetensorsFile.h"
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

namespace brintovale {

namespace {

[[noreturn]] void fail(const PlatformText &text) { throw SpeechModelError(text); }

// Joins name to the folder and hands back the path only if a file is there; a folder of that name
// counts as missing.
QString requireFile(const QDir &dir, const QString &name)
{
    const QString path = dir.filePath(name);
    if (!QFileInfo(path).isFile())
        fail(PlatformText(QStringLiteral("模型文件缺失: {0}（{1}）"), {name, dir.absolutePath()}));
    return path;
}

QJsonObject parseJsonObject(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        fail(PlatformText(QStringLiteral("无法读取模型文件: {0}"), {QFileInfo(path).fileName()}));
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
    // A valid document whose root is an array gives no parser error, so isObject() is tested too
    // and the message then carries its own reason.
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        fail(PlatformText(QStringLiteral("模型文件格式错误: {0}（{1}）"), {QFileInfo(path).fileName(), error.error != QJsonParseError::NoError ? error.errorString()
                                                              : QStringLiteral("not a JSON object")}));
    return doc.object();
}

void requireNonEmptyText(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        fail(PlatformText(QStringLiteral("无法读取模型文件: {0}"), {QFileInfo(path).fileName()}));
    // The first 64 KiB decide: a file with only white space there is refused like one of zero
    // bytes.
    const QByteArray data = file.read(64 * 1024);
    if (data.trimmed().isEmpty())
        fail(PlatformText(QStringLiteral("模型文件为空: {0}"), {QFileInfo(path).fileName()}));
}

void validateWeightFiles(const QDir &dir)
{
    const QString single = dir.filePath(QStringLiteral("model.safetensors"));
    const QString index = dir.filePath(QStringLiteral("model.safetensors.index.json"));
    // The single file wins: when it exists the index is not looked at, even if shards lie beside
    // it.
    if (QFileInfo(single).isFile()) {
        SpeechModelFolder::safetensorsTensorNames(single);
        return;
    }
    // Neither layout is present, and single was just found not to be a file, so this call is made
    // for its throw: the error names model.safetensors, not the index.
    if (!QFileInfo(index).isFile())
        requireFile(dir, QStringLiteral("model.safetensors"));
    // Sharded weights: every shard the index names must be present and well
    // formed. The index is read by the loader's own parser, so the two agree.
    QStringList shards;
    QString why;
    if (!qwen3::SafetensorsFile::shardNames(index, &shards, &why))
        fail(PlatformText(QStringLiteral("模型文件格式错误: model.safetensors.index.json（{0}）"), {why}));
    for (const QString &shard : shards)
        SpeechModelFolder::safetensorsTensorNames(requireFile(dir, shard));
}

} // namespace

void SpeechModelFolder::validate(const QString &directory, Kind kind)
{
    const QDir dir(directory);
    // An empty path would make QDir point at the current directory, which exists, so it is refused
    // by itself.
    if (directory.isEmpty() || !dir.exists())
        fail(PlatformText(QStringLiteral("模型文件夹不存在: {0}"), {directory}));

    if (kind == Kind::diarization) {
        // Diarization pipelines come in more than one layout: check whatever the folder
        // holds, and insist on weights somewhere in it.
        bool anyWeights = false;
        for (const QFileInfo &entry : dir.entryInfoList(QDir::Files)) {
            // suffix() is the part after the last dot, so model.safetensors.index.json is parsed
            // here as JSON and does not count as weights.
            if (entry.suffix() == QLatin1String("json"))
                parseJsonObject(entry.filePath());
            if (entry.suffix() == QLatin1String("safetensors")) {
                safetensorsTensorNames(entry.filePath());
                anyWeights = true;
            }
        }
        // Subfolders are searched one level down, and only for weights; JSON files in them are not
        // parsed.
        for (const QFileInfo &sub : dir.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            for (const QFileInfo &entry : QDir(sub.filePath()).entryInfoList({QStringLiteral("*.safetensors")}, QDir::Files)) {
                safetensorsTensorNames(entry.filePath());
                anyWeights = true;
            }
        }
        // With no weights found, model.safetensors cannot be there either, so this throws the
        // usual missing-file error.
        if (!anyWeights)
            requireFile(dir, QStringLiteral("model.safetensors"));
        return;
    }
    const QString configPath = requireFile(dir, QStringLiteral("config.json"));
    const QJsonObject config = parseJsonObject(configPath);
    parseJsonObject(requireFile(dir, QStringLiteral("vocab.json")));
    requireNonEmptyText(requireFile(dir, QStringLiteral("merges.txt")));
    const QString tokenizerConfig = dir.filePath(QStringLiteral("tokenizer_config.json"));
    if (QFileInfo(tokenizerConfig).isFile())
        parseJsonObject(tokenizerConfig);
    // Only a config with a thinker_config object gets the deeper check; any other has passed by
    // being a JSON object.
    if (config.value(QLatin1String("thinker_config")).isObject()) {
        // A Qwen3-ASR folder: its settings and tokenizer are read by the
        // engine's own parsers, so what passes here the loader accepts too.
        qwen3::Qwen3AsrConfig parsed;
        QString why;
        if (!qwen3::Qwen3AsrConfig::load(configPath, &parsed, &why))
            fail(PlatformText(QStringLiteral("模型文件格式错误: config.json（{0}）"), {why}));
        qwen3::BpeTokenizer tokenizer;
        if (!tokenizer.load(directory, &why))
            fail(PlatformText(QStringLiteral("模型文件格式错误: {0}"), {why}));
    }
    validateWeightFiles(dir);
}

void SpeechModelFolder::validateWeights(const QString &directory) { validateWeightFiles(QDir(directory)); }

QStringList SpeechModelFolder::safetensorsTensorNames(const QString &path)
{
    // The loader's parser: what passes here is what the loader can open.
    const QString name = QFileInfo(path).fileName();
    if (!QFileInfo(path).isReadable())
        fail(PlatformText(QStringLiteral("无法读取模型文件: {0}"), {name}));
    qwen3::SafetensorsFile file;
    if (!file.open(path, nullptr))
        fail(PlatformText(QStringLiteral("模型权重文件已损坏: {0}（{1}）"), {name, file.failure()}));
    QStringList names;
    for (const auto &entry : file.tensors())
        names.append(QString::fromStdString(entry.first));
    // A header can parse and still list nothing; a caller never gets an empty list.
    if (names.isEmpty())
        fail(PlatformText(QStringLiteral("模型权重文件已损坏: {0}（no tensors）"), {name}));
    return names;
}

} // namespace brintovale
