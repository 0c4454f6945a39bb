#include "Platform/AudioFile/AudioFileReader.h"
#include "Services/FileJobs/TranscriptionJobManager.h"
#include "Services/NoteTaker/Runtime/NoteTakerRuntime.h"
#include "Services/NoteTaker/Vault/NoteTakerVault.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPromise>
#include <QUrl>
#include <cmath>
#include <gtest/gtest.h>
#include <sndfile.h>

using namespace brintovale;
using namespace brintovale::test;

namespace {

// Speech from espeak-ng as 16 kHz mono samples.
std::vector<float> speak(const QString &voice, const QString &text, const QString &dir)
{
    const QString wav = dir + u'/' + voice + QStringLiteral(".wav");
    if (runProgram(QStringLiteral("espeak-ng"), {QStringLiteral("-v"), voice, QStringLiteral("-w"), wav, text}) != 0)
        return {};
    return AudioFileReader::readMono(wav, 16000);
}

// Writes samples as fragments of at most 8 s ("<n>.caf" and its timing sidecar)
// starting at a session second.
void writeFragments(const QString &folder, const QString &source, const std::vector<float> &samples, double sessionStart)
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

// The recogniser stand-in: energy decides where speech is (pauses split it), as the
// speech library's diarization does today; every stretch becomes one utterance.
QFuture<QString> standInRunner(const QString &audio, const ImportedTranscriptionRequest &request, const QString &outDir)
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

} // namespace

TEST(MeetingDraftEndToEnd, TwoSpeakersFromSavedAudioToAPublishedDraft)
{
    BRINTOVALE_REQUIRE_SERVICE("espeak-ng", runProgram(QStringLiteral("espeak-ng"), {QStringLiteral("--version")}) == 0);
    const QString work = makeTempDir(QStringLiteral("e2e"));
    const QString root = work + QStringLiteral("/vault");
    QDir().mkpath(root);
    NoteTakerVault vault(QUrl::fromLocalFile(root));
    const auto meeting = vault.createMeeting(QStringLiteral("Design review"), QDateTime(QDate(2026, 12, 15), QTime(9, 0)),
                                             QStringLiteral("recorded"));
    const auto alice = speak(QStringLiteral("en-us"), QStringLiteral("Good morning. Let us review the design."), work);
    const auto bob = speak(QStringLiteral("en-gb"), QStringLiteral("Thanks. The build is green and ready."), work);
    ASSERT_FALSE(alice.empty());
    ASSERT_FALSE(bob.empty());
    // The microphone hears Alice first; the system audio carries Bob after a pause.
    writeFragments(meeting.folderURL + QStringLiteral("/audio/microphone"), QStringLiteral("microphone"), alice, 0.0);
    writeFragments(meeting.folderURL + QStringLiteral("/audio/system"), QStringLiteral("system"), bob,
                   double(alice.size()) / 16000 + 1.0);
    QFile transcript(meeting.transcriptURL);
    if (!transcript.exists()) {
        transcript.open(QIODevice::WriteOnly);
        transcript.close();
    }

    TranscriptionJobManager::Configuration config;
    config.spoolDirectory = work + QStringLiteral("/spool");
    const QString outDir = work + QStringLiteral("/out");
    QDir().mkpath(outDir);
    config.runner = [outDir](const QString &audio, const ImportedTranscriptionRequest &request,
                             TranscriptionJobManager::EventCallback) { return standInRunner(audio, request, outDir); };
    TranscriptionJobManager jobs(config);

    NoteTakerRuntime runtime(root, &jobs, {});
    runtime.reload();
    runtime.select(meeting.relativePath);
    ASSERT_TRUE(runtime.transcription()) << runtime.message().toStdString();
    runtime.startTranscription(false);
    ASSERT_TRUE(waitUntil([&] { return !runtime.transcriptionBusy(); }, 180000));
    const auto &record = runtime.transcription()->record();
    ASSERT_EQ(record.phase, NoteTakerPostMeetingCoordinator::Phase::correcting)
        << record.error.value_or(runtime.message()).toStdString();
    EXPECT_EQ(jobs.jobs().size(), 2);

    // The draft: one line per utterance, both sources, on the meeting timeline.
    QFile published(meeting.transcriptURL);
    ASSERT_TRUE(published.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(published.readAll());
    EXPECT_TRUE(text.contains(QStringLiteral("microphone [spk_0]: microphone speaks")) ||
                text.contains(QStringLiteral("microphone [microphone:spk_0]: microphone speaks")))
        << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("system [system:spk_0]: system speaks"))) << text.toStdString();
    EXPECT_LT(text.indexOf(QStringLiteral("microphone")), text.indexOf(QStringLiteral("system")));
    EXPECT_EQ(record.draftPublication->draftDigest, noteTakerFingerprint(text.toUtf8()));
    EXPECT_EQ(runtime.transcriptText(), text);

    // A second run finds the draft in place and writes nothing.
    const QByteArray before = text.toUtf8();
    runtime.select(meeting.relativePath);
    runtime.startTranscription(false);
    ASSERT_TRUE(waitUntil([&] { return !runtime.transcriptionBusy(); }, 60000));
    QFile again(meeting.transcriptURL);
    again.open(QIODevice::ReadOnly);
    EXPECT_EQ(again.readAll(), before);
    EXPECT_EQ(jobs.jobs().size(), 2);
}
