#include "Platform/SpeechModels/SpeechModelFolder.h"
#include "Platform/SpeechModels/SpeechModelError.h"
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtEndian>

namespace brintovale {

namespace {

// A header larger than this is not a real model header; refusing it keeps a hostile file
// from making us allocate gigabytes.
constexpr qint64 kMaxHeaderBytes = 100LL * 1024 * 1024;

[[noreturn]] void fail(const QString &text) { throw SpeechModelError(text); }

QString requireFile(const QDir &dir, const QString &name)
{
    const QString path = dir.filePath(name);
    if (!QFileInfo(path).isFile())
        fail(QStringLiteral("模型文件缺失: %1（%2）").arg(name, dir.absolutePath()));
    return path;
}

QJsonObject parseJsonObject(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        fail(QStringLiteral("无法读取模型文件: %1").arg(QFileInfo(path).fileName()));
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        fail(QStringLiteral("模型文件格式错误: %1（%2）")
                 .arg(QFileInfo(path).fileName(),
                      error.error != QJsonParseError::NoError ? error.errorString()
                                                              : QStringLiteral("not a JSON object")));
    return doc.object();
}

void requireNonEmptyText(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        fail(QStringLiteral("无法读取模型文件: %1").arg(QFileInfo(path).fileName()));
    const QByteArray data = file.read(64 * 1024);
    if (data.trimmed().isEmpty())
        fail(QStringLiteral("模型文件为空: %1").arg(QFileInfo(path).fileName()));
}

void validateWeights(const QDir &dir)
{
    const QString single = dir.filePath(QStringLiteral("model.safetensors"));
    const QString index = dir.filePath(QStringLiteral("model.safetensors.index.json"));
    if (QFileInfo(single).isFile()) {
        SpeechModelFolder::safetensorsTensorNames(single);
        return;
    }
    if (!QFileInfo(index).isFile())
        requireFile(dir, QStringLiteral("model.safetensors"));
    // Sharded weights: every shard the index names must be present and well formed.
    const QJsonObject map = parseJsonObject(index).value(QStringLiteral("weight_map")).toObject();
    if (map.isEmpty())
        fail(QStringLiteral("模型文件格式错误: model.safetensors.index.json（no weight_map）"));
    QStringList shards;
    for (auto it = map.begin(); it != map.end(); ++it) {
        const QString shard = it.value().toString();
        if (shard.isEmpty() || shard.contains(QLatin1Char('/')) || shard.contains(QLatin1Char('\\')))
            fail(QStringLiteral("模型文件格式错误: model.safetensors.index.json（bad shard name）"));
        if (!shards.contains(shard))
            shards.append(shard);
    }
    for (const QString &shard : shards)
        SpeechModelFolder::safetensorsTensorNames(requireFile(dir, shard));
}

} // namespace

void SpeechModelFolder::validate(const QString &directory, Kind kind)
{
    const QDir dir(directory);
    if (directory.isEmpty() || !dir.exists())
        fail(QStringLiteral("模型文件夹不存在: %1").arg(directory));

    if (kind == Kind::diarization) {
        // Diarization pipelines come in more than one layout: check whatever the folder
        // holds, and insist on weights somewhere in it.
        bool anyWeights = false;
        for (const QFileInfo &entry : dir.entryInfoList(QDir::Files)) {
            if (entry.suffix() == QLatin1String("json"))
                parseJsonObject(entry.filePath());
            if (entry.suffix() == QLatin1String("safetensors")) {
                safetensorsTensorNames(entry.filePath());
                anyWeights = true;
            }
        }
        for (const QFileInfo &sub : dir.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            for (const QFileInfo &entry : QDir(sub.filePath()).entryInfoList({QStringLiteral("*.safetensors")}, QDir::Files)) {
                safetensorsTensorNames(entry.filePath());
                anyWeights = true;
            }
        }
        if (!anyWeights)
            requireFile(dir, QStringLiteral("model.safetensors"));
        return;
    }
    parseJsonObject(requireFile(dir, QStringLiteral("config.json")));
    {
        parseJsonObject(requireFile(dir, QStringLiteral("vocab.json")));
        requireNonEmptyText(requireFile(dir, QStringLiteral("merges.txt")));
        const QString tokenizerConfig = dir.filePath(QStringLiteral("tokenizer_config.json"));
        if (QFileInfo(tokenizerConfig).isFile())
            parseJsonObject(tokenizerConfig);
    }
    validateWeights(dir);
}

QStringList SpeechModelFolder::safetensorsTensorNames(const QString &path)
{
    const QString name = QFileInfo(path).fileName();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        fail(QStringLiteral("无法读取模型文件: %1").arg(name));
    const qint64 size = file.size();
    uchar lengthBytes[8];
    if (size < 8 || file.read(reinterpret_cast<char *>(lengthBytes), 8) != 8)
        fail(QStringLiteral("模型权重文件已损坏: %1（too short）").arg(name));
    const quint64 headerLength = qFromLittleEndian<quint64>(lengthBytes);
    if (headerLength == 0 || headerLength > quint64(kMaxHeaderBytes) || headerLength > quint64(size - 8))
        fail(QStringLiteral("模型权重文件已损坏: %1（bad header length）").arg(name));
    const QByteArray header = file.read(qint64(headerLength));
    if (header.size() != qint64(headerLength))
        fail(QStringLiteral("模型权重文件已损坏: %1（truncated header）").arg(name));
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(header, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        fail(QStringLiteral("模型权重文件已损坏: %1（header is not JSON）").arg(name));

    const qint64 dataBytes = size - 8 - qint64(headerLength);
    QStringList names;
    const QJsonObject object = doc.object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (it.key() == QLatin1String("__metadata__"))
            continue;
        const QJsonObject tensor = it.value().toObject();
        const QJsonArray offsets = tensor.value(QStringLiteral("data_offsets")).toArray();
        const bool wellFormed = tensor.value(QStringLiteral("dtype")).isString()
                                && tensor.value(QStringLiteral("shape")).isArray() && offsets.size() == 2
                                && offsets.at(0).isDouble() && offsets.at(1).isDouble();
        if (!wellFormed)
            fail(QStringLiteral("模型权重文件已损坏: %1（tensor %2）").arg(name, it.key()));
        const double begin = offsets.at(0).toDouble();
        const double end = offsets.at(1).toDouble();
        if (begin < 0 || end < begin || end > double(dataBytes))
            fail(QStringLiteral("模型权重文件已损坏: %1（tensor %2 lies outside the file）").arg(name, it.key()));
        names.append(it.key());
    }
    if (names.isEmpty())
        fail(QStringLiteral("模型权重文件已损坏: %1（no tensors）").arg(name));
    return names;
}

} // namespace brintovale
