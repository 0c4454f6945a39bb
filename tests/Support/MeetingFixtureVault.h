#pragma once
// A fixture vault with one two-speaker meeting spoken by espeak-ng, and the recogniser
// stand-in the note-taker's end-to-end tests run the file-transcription jobs with.
// Header only: the tests and their child programs each include what they use.
#include "Platform/AudioFile/AudioFileReader.h"
#include "Services/FileJobs/TranscriptionJobManager.h"
#include "Services/NoteTaker/Vault/NoteTakerVault.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QPromise>
#include <QUrl>
#include <QUuid>
#include <cmath>
#include <sndfile.h>

namespace brintovale::test {

inline bool espeakAvailable()
{
    return QProcess::execute(QStringLiteral("espeak-ng"), {QStringLiteral("--version")}) == 0;
}

// Speech from espeak-ng as 16 kHz mono samples (none when it cannot run).
inline std::vector<float> speak(const QString &voice, const QString &text, const QString &dir)
{
    const QString wav = dir + u'/' + voice + QStringLiteral(".wav");
    if (QProcess::execute(QStringLiteral("espeak-ng"), {QStringLiteral("-v"), voice, QStringLiteral("-w"), wav, text}) != 0)
        return {};
    return AudioFileReader::readMono(wav, 16000);
}

// Writes samples as fragments of at most 8 s ("<n>.caf" and its timing sidecar)
// starting at a session second.
inline void writeFragments(const QString &folder, const QString &source, const std::vector<float> &samples,
                           double sessionStart)
{
    QDir().mkpath(folder);
    const int rate = 16000;
    const qint64 step = 8 * rate;
    for (qint64 offset = 0, n = 0; offset < qint64(samples.size()); offset += step, ++n) {
        const qint64 frames = std::min<qint64>(step, qint64(samples.size()) - offset);
        const QString name = QStringLiteral("%1/%2").arg(folder).arg(n, 4, 10, QLatin1Char('0'));
        SF_INFO info{};
        info.channels = 1;
        info.samplerate = rate;
        info.format = SF_FORMAT_CAF | SF_FORMAT_PCM_16;
        SNDFILE *f = sf_open(QFile::encodeName(name + QStringLiteral(".caf")).constData(), SFM_WRITE, &info);
        sf_writef_float(f, samples.data() + offset, frames);
        sf_close(f);
        const double start = sessionStart + double(offset) / rate;
        QFile sidecar(name + QStringLiteral(".timing.json"));
        sidecar.open(QIODevice::WriteOnly);
        sidecar.write(QJsonDocument(QJsonObject{{QStringLiteral("source"), source},
                                                {QStringLiteral("frameCount"), frames},
                                                {QStringLiteral("sampleRate"), rate},
                                                {QStringLiteral("estimatedSessionStart"), start},
                                                {QStringLiteral("estimatedSessionEnd"), start + double(frames) / rate}})
                          .toJson());
    }
}

// The recorded meeting "Design review" (stopped) in a new vault at root: the microphone hears Alice
// first, the system audio carries Bob after a pause; the transcript file exists and
// is empty. Returns the meeting, or none when espeak-ng gave no speech.
inline std::optional<NoteTakerMeeting> makeTwoSpeakerMeeting(const QString &root, const QString &scratch)
{
    QDir().mkpath(root);
    NoteTakerVault vault(QUrl::fromLocalFile(root));
    const auto meeting = vault.createMeeting(QStringLiteral("Design review"), QDateTime(QDate(2026, 12, 15), QTime(9, 0)),
                                             QStringLiteral("stopped"));
    const auto alice = speak(QStringLiteral("en-us"), QStringLiteral("Good morning. Let us review the design."), scratch);
    const auto bob = speak(QStringLiteral("en-gb"), QStringLiteral("Thanks. The build is green and ready."), scratch);
    if (alice.empty() || bob.empty())
        return std::nullopt;
    writeFragments(meeting.folderURL + QStringLiteral("/audio/microphone"), QStringLiteral("microphone"), alice, 0.0);
    writeFragments(meeting.folderURL + QStringLiteral("/audio/system"), QStringLiteral("system"), bob,
                   double(alice.size()) / 16000 + 1.0);
    QFile transcript(meeting.transcriptURL);
    if (!transcript.exists()) {
        transcript.open(QIODevice::WriteOnly);
        transcript.close();
    }
    return meeting;
}

// The recogniser stand-in: energy decides where speech is (pauses split it) and every
// stretch becomes one utterance of one speaker ("spk_0"); the speech library's own
// speaker separation is exercised where a test runs the real pipeline.
inline QFuture<QString> standInRunner(const QString &audio, const ImportedTranscriptionRequest &request,
                                      const QString &outDir)
{
    QPromise<QString> promise;
    promise.start();
    const auto samples = AudioFileReader::readMono(audio, 16000);
    const int frame = 320; // 20 ms
    RecognitionResult result;
    qint64 start = -1, lastVoiced = -1;
    const auto close = [&](qint64 end) {
        RecognitionUtterance u;
        u.diarizationLabel = QStringLiteral("spk_0");
        u.startTime = double(start) / 16000;
        u.endTime = double(end) / 16000;
        u.text = request.sourceMetadata.value(QStringLiteral("source")) + QStringLiteral(" speaks");
        u.sequenceIndex = result.utterances.size();
        result.utterances << u;
        start = -1;
    };
    for (qint64 i = 0; i + frame <= qint64(samples.size()); i += frame) {
        double energy = 0;
        for (int k = 0; k < frame; ++k)
            energy += samples[size_t(i + k)] * samples[size_t(i + k)];
        const bool voiced = std::sqrt(energy / frame) > 0.01;
        if (voiced) {
            if (start < 0)
                start = i;
            lastVoiced = i + frame;
        } else if (start >= 0 && i - lastVoiced > 16000 / 2) {
            close(lastVoiced);
        }
    }
    if (start >= 0)
        close(lastVoiced);
    const QString base = outDir + u'/' + QUuid::createUuid().toString(QUuid::WithoutBraces);
    QFile md(base + QStringLiteral(".md"));
    md.open(QIODevice::WriteOnly);
    md.write(result.fullText().toUtf8());
    md.close();
    QFile json(base + QStringLiteral(".json"));
    json.open(QIODevice::WriteOnly);
    json.write(QJsonDocument(result.toJson()).toJson(QJsonDocument::Compact));
    json.close();
    promise.addResult(base + QStringLiteral(".md"));
    promise.finish();
    return promise.future();
}

} // namespace brintovale::test
