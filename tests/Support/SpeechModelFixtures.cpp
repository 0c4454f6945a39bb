#include "tests/Support/SpeechModelFixtures.h"
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QtEndian>
#include <cmath>
#include <stdexcept>

namespace brintovale::test {

void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw std::runtime_error("cannot write " + path.toStdString());
    file.write(bytes);
}

void writeSafetensors(const QString &path, const QStringList &tensorNames)
{
    QJsonObject header;
    qint64 offset = 0;
    for (const QString &name : tensorNames) {
        header.insert(name, QJsonObject{{QStringLiteral("dtype"), QStringLiteral("F32")},
                                        {QStringLiteral("shape"), QJsonArray{2}},
                                        {QStringLiteral("data_offsets"), QJsonArray{double(offset), double(offset + 8)}}});
        offset += 8;
    }
    const QByteArray json = QJsonDocument(header).toJson(QJsonDocument::Compact);
    QByteArray bytes(8, '\0');
    qToLittleEndian<quint64>(quint64(json.size()), reinterpret_cast<uchar *>(bytes.data()));
    bytes += json;
    bytes += QByteArray(int(offset), '\0');
    writeFile(path, bytes);
}

QString writeRecognitionModelFolder(const QString &directory)
{
    writeFile(directory + QStringLiteral("/config.json"), R"({"model_type":"qwen3_asr"})");
    writeFile(directory + QStringLiteral("/vocab.json"), R"({"a":0,"b":1})");
    writeFile(directory + QStringLiteral("/merges.txt"), "#version: 0.2\na b\n");
    writeFile(directory + QStringLiteral("/tokenizer_config.json"), "{}");
    writeSafetensors(directory + QStringLiteral("/model.safetensors"), {QStringLiteral("embed.weight")});
    return directory;
}

std::vector<float> silence(double seconds, int rate) { return std::vector<float>(size_t(seconds * rate), 0.0f); }

std::vector<float> tone(double seconds, double frequency, float amplitude, int rate)
{
    std::vector<float> out(size_t(seconds * rate));
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = amplitude * float(std::sin(2 * M_PI * frequency * double(i) / rate));
    return out;
}

std::vector<float> concat(std::initializer_list<std::vector<float>> parts)
{
    std::vector<float> out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

void writeFloatWav(const QString &path, const std::vector<float> &samples, int rate, int channels)
{
    const quint32 dataBytes = quint32(samples.size() * sizeof(float));
    QByteArray b;
    auto u32 = [&](quint32 v) { char c[4]; qToLittleEndian(v, c); b.append(c, 4); };
    auto u16 = [&](quint16 v) { char c[2]; qToLittleEndian(v, c); b.append(c, 2); };
    b += "RIFF"; u32(36 + dataBytes); b += "WAVE";
    b += "fmt "; u32(16); u16(3); u16(quint16(channels)); u32(quint32(rate));
    u32(quint32(rate * channels * 4)); u16(quint16(channels * 4)); u16(32);
    b += "data"; u32(dataBytes);
    b.append(reinterpret_cast<const char *>(samples.data()), qsizetype(dataBytes));
    writeFile(path, b);
}

} // namespace brintovale::test
