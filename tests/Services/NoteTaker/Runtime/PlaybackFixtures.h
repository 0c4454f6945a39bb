/*
 * Creates small audio fragments, each a CAF file with a JSON timing sidecar, and reduces the
 * outcome of a call to a short string. writeFragment() derives both files from the same values so
 * that they agree; a test can then overwrite either one to create a mismatch. outcome() and
 * vaultKind() must build the "vault:" text in the same way, because table tests compare their
 * strings.
 */
#pragma once
#include "Services/NoteTaker/Audio/MeetingAudioPlayback.h"
#include "Services/NoteTaker/Vault/NoteTakerJson.h"
#include "Services/NoteTaker/Vault/NoteTakerVaultFailure.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <string>
#include <vector>

namespace brintovale::test {

// Resolves symbolic links in the temporary path. canonicalFilePath() returns an empty string for a
// path that does not exist, so the directory has to be created first.
inline QString physicalFolder(const QString &name)
{
    return QFileInfo(makeTempDir(name)).canonicalFilePath();
}

inline void writeBytes(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    // A failed ASSERT returns from this helper only, and the calling test carries on. It also
    // requires the function to return void.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(bytes);
}

// A quiet tone of `frames` frames as a mono float CAF file.
inline void writeCaf(const QString &path, int rate, qint64 frames)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_CAF | SF_FORMAT_FLOAT;
    SNDFILE *f = sf_open(QFile::encodeName(path).constData(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    std::vector<float> samples(static_cast<size_t>(frames));
    // A square wave that changes sign every 20 frames, so one period is 40 frames: 200 Hz at a
    // rate of 8000.
    for (qint64 i = 0; i < frames; ++i)
        samples[size_t(i)] = 0.05f * float((i / 20) % 2 ? 1 : -1);
    sf_writef_float(f, samples.data(), frames);
    sf_close(f);
}

inline QJsonObject timing(const QString &source, qint64 frames, double rate, double start, double end)
{
    return {{QStringLiteral("source"), source},
            {QStringLiteral("frameCount"), frames},
            {QStringLiteral("sampleRate"), rate},
            {QStringLiteral("estimatedSessionStart"), start},
            {QStringLiteral("estimatedSessionEnd"), end}};
}

// A fragment "<stem>.caf" with its sidecar, in agreement unless the sidecar is given.
inline void writeFragment(const QString &folder, const QString &stem, const QString &source, double start,
                          double seconds, int rate = 8000)
{
    // Adding 0.5 rounds to the nearest frame; plain truncation would lose one when the product
    // lands just below a whole number. For example, 1.5 s at 8000 gives 12000.
    const qint64 frames = qint64(seconds * rate + 0.5);
    writeCaf(folder + u'/' + stem + QStringLiteral(".caf"), rate, frames);
    writeBytes(folder + u'/' + stem + QStringLiteral(".timing.json"),
               QJsonDocument(timing(source, frames, rate, start, start + seconds)).toJson());
}

// How an inventory ended, as a short word a table can name.
template <typename F> std::string outcome(F &&f)
{
    // The specific types are caught before std::exception, which would otherwise take those
    // derived from it and report them as "other:".
    try {
        f();
        return "ok";
    } catch (const MeetingAudioPlayback::Failure &e) {
        return std::string(e.what());
    } catch (const NoteTakerDecodingError &) {
        return "decoding";
    } catch (const NoteTakerVaultFailure &e) {
        return "vault:" + std::to_string(int(e.kind()));
    } catch (const std::exception &e) {
        return std::string("other:") + e.what();
    }
}

inline std::string vaultKind(NoteTakerVaultFailure::Kind kind) { return "vault:" + std::to_string(int(kind)); }

} // namespace brintovale::test
