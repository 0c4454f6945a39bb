#pragma once
#include "Services/NoteTaker/PostMeeting/NoteTakerPostMeetingCoordinator.h"
#include "tests/Support/TestSupport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTimer>
#include <qcoro/qcorotimer.h>
#include <sndfile.h>

namespace brintovale::test {

using Coordinator = NoteTakerPostMeetingCoordinator;

// Catches the task's exception so it can be reported after the coroutine ends. The error is stored
// before done is set, so whoever sees done may read the error. Both pointers must stay valid until
// then.
inline QCoro::Task<> awaitInto(QCoro::Task<> task, bool *done, std::exception_ptr *error)
{
    try {
        co_await std::move(task);
    } catch (...) {
        *error = std::current_exception();
    }
    *done = true;
}

// A coroutine started now and finished on the event loop later.
class Running {
public:
    // The returned Task is dropped: a QCoro coroutine starts at once and continues without its
    // Task object. It holds the addresses of m_done and m_error, so this object must stay in place
    // until the task is done.
    explicit Running(QCoro::Task<> task) { awaitInto(std::move(task), &m_done, &m_error); }
    // Processes events until pred holds (or two minutes pass).
    static bool until(const std::function<bool()> &pred)
    {
        QDeadlineTimer deadline(120000);
        // The predicate is tested before any event is processed, so a task that finished while it
        // was being started returns at once.
        while (!pred() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // Asks once more, so a condition that came true in the last round before the deadline
        // counts as success. The predicate is called repeatedly and should have no side effects.
        return pred();
    }
    void finish()
    {
        if (!until([this] { return m_done; }))
            throw std::runtime_error("the run did not finish within two minutes");
        // Rethrown on the caller's stack, where gtest can catch it or EXPECT_THROW can match it.
        if (m_error)
            std::rethrow_exception(m_error);
    }

private:
    // Initialised before the constructor body runs, so a task that completes inside the
    // constructor does not have its result overwritten.
    bool m_done = false;
    std::exception_ptr m_error;
};

// The temporary lives until the end of the full expression, which keeps the coroutine's pointers
// valid throughout finish().
inline void runToEnd(QCoro::Task<> task) { Running(std::move(task)).finish(); }

inline void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    // Truncation matters when a shorter text replaces a longer one. The QFile destructor closes
    // the file, so the bytes can be read back as soon as this function returns.
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(bytes);
}

// A file that cannot be opened reads as empty, just like an empty file. The resume test relies on
// this to record that no artifact existed yet.
inline QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline void writeWav(const QString &path, qint64 frames, int rate)
{
    QDir().mkpath(QFileInfo(path).path());
    SF_INFO info{};
    info.channels = 1;
    info.samplerate = rate;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16; // no PEAK chunk: equal audio, equal bytes
    SNDFILE *f = sf_open(QFile::encodeName(path).constData(), SFM_WRITE, &info);
    // Every sample has the same value, so the audio depends only on the frame count and rate. Two
    // fixtures therefore get equal digests. With one channel, frames and samples are the same
    // number.
    std::vector<float> samples(size_t(frames), 0.01f);
    sf_writef_float(f, samples.data(), frames);
    sf_close(f);
}

// Job manager stand-in: jobs by identifier, looked up by key as the real manager does.
struct FakeJobs {
    JobMap jobs;
    int submissions = 0;
    int retries = 0;
    // What a new job's result will be, by source name; a job completes at once when set.
    QMap<QString, RecognitionResult> results;
    bool completeAtOnce = true;

    // Adds a new job on every call, even when the key is already in use. The submissions counter
    // thus shows whether the coordinator looked for an existing job first.
    Coordinator::Submission submit(const ImportedTranscriptionRequest &request)
    {
        ++submissions;
        JobSnapshot job;
        job.operationID = QUuid::createUuid();
        job.sourceFilePath = request.sourceURL;
        job.idempotencyKey = request.idempotencyKey;
        job.sourceMetadata = request.sourceMetadata;
        // The offset grows by 1 ms per submission, so two jobs made within the same millisecond
        // still have different times and find() can tell which is newer.
        job.createdAt = QDateTime::currentDateTimeUtc().addMSecs(submissions);
        const QString source = request.sourceMetadata.value(QStringLiteral("source"));
        // Otherwise the job keeps JobSnapshot's default status and result until a test edits the
        // map, which is how a run is held in its polling loop.
        if (completeAtOnce && results.contains(source)) {
            job.status = ImportedTranscriptionJobStatus::completed;
            job.result = results.value(source);
        }
        jobs.insert(job.operationID, job);
        return {job.operationID, job.status, false};
    }
    // Returns a copy of the newest job under the key, or nullopt when there is none. Later changes
    // to the map do not show in the copy.
    std::optional<JobSnapshot> find(const QString &key) const
    {
        std::optional<JobSnapshot> latest;
        for (const auto &job : jobs)
            if (job.idempotencyKey == key && (!latest || job.createdAt > latest->createdAt))
                latest = job;
        return latest;
    }
};

inline RecognitionUtterance utterance(const char *label, double start, double end, const char *text)
{
    RecognitionUtterance u;
    // A null label leaves the field at its default, which is different from assigning an empty
    // label.
    if (label)
        u.diarizationLabel = QString::fromUtf8(label);
    u.startTime = start;
    u.endTime = end;
    u.text = QString::fromUtf8(text);
    return u;
}

// A meeting folder with two continuous tracks at 16 kHz, 2 s each: the microphone
// captured its first second and was zero-filled for the second; the system source
// captured both seconds.
struct MeetingFixture {
    QString folder;
    QString manifestURL;
    // Returned by the prepare dependency and read by writeManifest(), so after changing it call
    // writeManifest() again to keep the disk in step.
    MeetingPreparedAudio prepared;
    FakeJobs jobs;
    int applyCalls = 0;
    // Read afresh on each isCurrent call, so a change made in the middle of a run takes effect.
    bool current = true;
    std::function<void()> duringApply;
    // Passed on when a coordinator is built, so set hooks such as afterWrite before calling
    // coordinator() or authorized().
    PostMeetingFiles files = PostMeetingFiles::posix();

    static constexpr int rate = 16000;

    // The order is fixed: the WAV files must exist before they are digested, and the tracks must
    // be complete before the manifest is written from them.
    MeetingFixture()
    {
        folder = makeTempDir(QStringLiteral("meeting"));
        const QString generation = folder + QStringLiteral("/.brintovale/continuous-audio/g1");
        manifestURL = generation + QStringLiteral("/manifest.json");
        writeWav(generation + QStringLiteral("/microphone.wav"), 2 * rate, rate);
        writeWav(generation + QStringLiteral("/system.wav"), 2 * rate, rate);
        const auto digest = [&](const QString &name) {
            return files.digest(generation + u'/' + name, generation, {});
        };
        // Frames 0 to 15999 were captured and cover 0 to 1 s; frames 16000 to 31999 are fill and
        // cover 1 to 2 s. The signal range covers the first second only.
        MeetingPreparedAudio::Track mic{MeetingAudioSource::microphone, generation + QStringLiteral("/microphone.wav"), double(rate), 2.0,
                                        {{0, 0, 1.0}}, digest(QStringLiteral("microphone.wav")),
                                        {{MeetingTimelineRange::Kind::capturedPCM, 0, rate, 0, 1.0},
                                         {MeetingTimelineRange::Kind::insertedZeroFill, rate, rate, 1.0, 2.0}}};
        MeetingPreparedAudio::Track sys{MeetingAudioSource::system, generation + QStringLiteral("/system.wav"), double(rate), 2.0,
                                        {{0, 0, 2.0}}, digest(QStringLiteral("system.wav")),
                                        {{MeetingTimelineRange::Kind::capturedPCM, 0, 2 * rate, 0, 2.0}}};
        prepared = {manifestURL, {mic, sys}};
        writeManifest(3);
        // Both sources use the label spk_0, so a run that mixed up speakers across sources would
        // be noticed. The times lie within captured audio: 0.1 to 0.9 s here, and up to 1.9 s on
        // the system track.
        jobs.results.insert(QStringLiteral("microphone"),
                            RecognitionResult{{utterance("spk_0", 0.1, 0.9, "Hello there")}, QStringLiteral("en")});
        jobs.results.insert(QStringLiteral("system"), RecognitionResult{{utterance("spk_0", 0.5, 1.5, "Hi"),
                                                                          utterance("spk_1", 1.6, 1.9, "Bye")},
                                                                         std::nullopt});
    }

    // Replaces the manifest using the current tracks. The schema argument changes only the version
    // number, not the layout, so the ranges are written for schema 2 as well.
    void writeManifest(int schema)
    {
        CanonicalJson::Array tracks;
        for (const auto &t : prepared.tracks) {
            CanonicalJson::Array ranges;
            for (const auto &r : t.timelineRanges)
                ranges.push_back(r.toJson());
            CanonicalJson::Array signalRanges;
            for (const auto &s : t.signalRanges)
                signalRanges.emplace_back(CanonicalJson::Object{{QStringLiteral("sessionStart"), s.sessionStart},
                                                                {QStringLiteral("outputStart"), s.outputStart},
                                                                {QStringLiteral("duration"), s.duration},
                                                                {QStringLiteral("frameCount"), qint64(s.duration * rate)}});
            tracks.emplace_back(CanonicalJson::Object{{QStringLiteral("source"), meetingAudioSourceName(t.source)},
                                                      {QStringLiteral("relativePath"), QFileInfo(t.url).fileName()},
                                                      {QStringLiteral("sampleRate"), t.sampleRate},
                                                      {QStringLiteral("frameCount"), qint64(2 * rate)},
                                                      {QStringLiteral("outputDigest"), t.outputDigest},
                                                      {QStringLiteral("timelineRanges"), ranges},
                                                      {QStringLiteral("signalRanges"), signalRanges}});
        }
        writeFile(manifestURL, CanonicalJson(CanonicalJson::Object{{QStringLiteral("schemaVersion"), schema},
                                                                    {QStringLiteral("tracks"), tracks}})
                                   .encoded());
    }

    // Each call returns fresh lambdas over the same fixture state, so two coordinators on one
    // fixture see the same jobs. Apart from sleep, the coroutines here finish without suspending.
    Coordinator::Dependencies dependencies()
    {
        Coordinator::Dependencies d;
        d.prepare = [this]() -> QCoro::Task<MeetingPreparedAudio> { co_return prepared; };
        d.submit = [this](ImportedTranscriptionRequest r) -> QCoro::Task<Coordinator::Submission> {
            co_return jobs.submit(r);
        };
        d.snapshot = [this](QUuid id) -> std::optional<JobSnapshot> {
            const auto it = jobs.jobs.constFind(id);
            return it == jobs.jobs.cend() ? std::nullopt : std::optional<JobSnapshot>(*it);
        };
        d.find = [this](QString key) { return jobs.find(key); };
        // Completes the same job under its old identifier and key, whatever completeAtOnce says.
        // Only retries goes up, so tests can tell a retry from a new submission.
        d.retry = [this](QUuid id) -> QCoro::Task<Coordinator::Submission> {
            ++jobs.retries;
            auto &job = jobs.jobs[id];
            job.status = ImportedTranscriptionJobStatus::completed;
            job.result = jobs.results.value(job.sourceMetadata.value(QStringLiteral("source")));
            co_return Coordinator::Submission{id, job.status, false};
        };
        d.cancel = [this](QUuid id) { jobs.jobs[id].status = ImportedTranscriptionJobStatus::cancelled; };
        // Needs a record that already has an artifact, since its digest is bound to a placeholder
        // draft digest. The duringApply hook runs after that binding and before the coordinator
        // regains control.
        d.apply = [this](QString, Coordinator *owner) -> QCoro::Task<> {
            ++applyCalls;
            // What the publisher does first: the record names the draft.
            owner->bindDraft(owner->record().artifact->digest, QString(64, u'f'));
            if (duringApply)
                duringApply();
            co_return;
        };
        // The same value that authorized() passes to authorizeDraft(), so the two agree.
        d.capturePreimage = [] { return std::optional<QString>(QString(64, u'e')); };
        d.cancelCorrection = [] {};
        d.isCurrent = [this] { return current; };
        // Waits 1 ms to keep polling quick while still returning to the event loop. The token is
        // checked after the wait, so a cancel during the sleep is thrown on waking.
        d.sleep = [](CancellationToken token) -> QCoro::Task<> {
            QTimer timer;
            timer.setSingleShot(true);
            timer.start(1);
            co_await timer;
            token.throwIfCancelled();
        };
        return d;
    }

    std::unique_ptr<Coordinator> coordinator()
    {
        return std::make_unique<Coordinator>(folder, dependencies(), files);
    }
    // A run needs this authorization first; one started from a plain coordinator() on a fresh
    // folder ends with Kind::unavailable.
    std::unique_ptr<Coordinator> authorized()
    {
        auto c = coordinator();
        c->authorizeDraft(QString(64, u'e'), {});
        return c;
    }
    QString recordPath() const { return folder + u'/' + Coordinator::recordFileName; }
};

} // namespace brintovale::test
