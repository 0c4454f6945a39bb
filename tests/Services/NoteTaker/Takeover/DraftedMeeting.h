/*
 * Sets up, by hand and on disk, a meeting whose draft transcript is ready to be replaced by one
 * with speaker names, and supplies helpers to run coroutines and sort their errors. Artifact,
 * draft and record are tied together by fingerprints, so changing one file alone makes the set
 * disagree, which is what tests use to provoke refusals. receipt() works out what a publication
 * will produce, and writePublication() leaves the files as that publication would. finish() drives
 * a coroutine on the event loop and returns its error, which kindOf() and describe() then
 * interpret.
 */
#pragma once
#include "Services/NoteTaker/PostMeeting/NoteTakerPostMeetingCoordinator.h"
#include "Services/NoteTaker/Transcripts/TranscriptRenderer.h"
#include "Services/NoteTaker/Vault/NoteTakerLegacyEvidencePackage.h"
#include "tests/Support/TestSupport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

namespace brintovale::test {

using Coordinator = NoteTakerPostMeetingCoordinator;
using Names = NoteTakerSpeakerNames;
using Store = NoteTakerDocumentStore;

// A file that cannot be opened reads as empty bytes, so a missing file and an empty one look the
// same to the caller.
inline QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Replaces the whole content. The file is closed when the function returns, so the next read sees
// all the bytes.
inline void writeAll(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(bytes);
}

// Copies the text into a std::string, because what() points into an exception that may be gone
// after the handler.
inline std::string describe(std::exception_ptr e)
{
    if (!e)
        return "none";
    try {
        std::rethrow_exception(e);
    } catch (const std::exception &x) {
        return x.what();
    } catch (...) {
        return "unknown";
    }
}

// Runs a coroutine to its end on the event loop; its error, if any, is returned.
template <typename T> std::exception_ptr finish(QCoro::Task<T> task, T *out = nullptr)
{
    bool done = false;
    std::exception_ptr error;
    // The wrapper takes everything as parameters, which are kept in the coroutine's frame.
    // Captures would live in the lambda object, a temporary that is destroyed while the coroutine
    // may still be suspended.
    [](QCoro::Task<T> t, T *o, bool *d, std::exception_ptr *e) -> QCoro::Task<> {
        try {
            T value = co_await std::move(t);
            if (o)
                *o = std::move(value);
        } catch (...) {
            *e = std::current_exception();
        }
        *d = true;
    }(std::move(task), out, &done, &error);
    QDeadlineTimer deadline(120000);
    // Each pass handles events for at most about 20 ms, so the deadline of 120000 ms is checked
    // regularly even under a steady stream of events.
    while (!done && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // Running out of time is returned like an error of the coroutine, so callers need no separate
    // check.
    if (!done)
        return std::make_exception_ptr(std::runtime_error("did not finish within two minutes"));
    return error;
}

// A task without a result needs its own overload, because the template stores the awaited value in
// a variable of type T.
inline std::exception_ptr finish(QCoro::Task<> task)
{
    bool done = false;
    std::exception_ptr error;
    [](QCoro::Task<> t, bool *d, std::exception_ptr *e) -> QCoro::Task<> {
        try {
            co_await std::move(t);
        } catch (...) {
            *e = std::current_exception();
        }
        *d = true;
    }(std::move(task), &done, &error);
    QDeadlineTimer deadline(120000);
    while (!done && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (!done)
        return std::make_exception_ptr(std::runtime_error("did not finish within two minutes"));
    return error;
}

// The kind of a failure of type F, or none when the error is of another type.
template <typename F> std::optional<typename F::Kind> kindOf(std::exception_ptr e)
{
    // Rethrowing is how the type behind an exception_ptr is found. No error and an error of
    // another type both give nullopt, so nullopt alone does not mean success.
    try {
        if (e)
            std::rethrow_exception(e);
    } catch (const F &f) {
        return f.kind();
    } catch (...) {
    }
    return std::nullopt;
}

inline NoteTakerBoundedRead vaultRead()
{
    return [](const QString &file, const QString &root, qint64 limit) {
        return NoteTakerLegacyEvidencePackage::bytes(file, root, limit);
    };
}

// A recorded meeting whose ASR draft the post-meeting run has published: its record
// is applied and bound to the speaker artifact and to the draft in "transcript.md".
struct DraftedMeeting {
    // The initialisers below build on one another (folder on root and path, names on
    // artifactName), so the order of declaration has to stay.
    QString root = makeTempDir(QStringLiteral("vault"));
    QString path = QStringLiteral("raw/meetings/m1");
    QString folder = root + u'/' + path;
    QString transcript = folder + QStringLiteral("/transcript.md");
    QUuid intent = QUuid::createUuid();
    QString artifactName = QStringLiteral("speaker-transcript-") + intent.toString(QUuid::WithoutBraces).toUpper()
                           + QStringLiteral(".json");
    QString artifact = folder + u'/' + artifactName;
    // chopped(5) removes ".json", so "speaker-transcript-X.json" gives
    // "speaker-transcript-X.names.json". Names::load is passed only the artifact's path, so this
    // name has to follow from it.
    QString names = folder + u'/' + artifactName.chopped(5) + QStringLiteral(".names.json");
    QString record = folder + u'/' + Coordinator::recordFileName;
    // Carries the two utterances of the artifact written below, under the same speaker labels.
    QByteArray draft = "microphone [microphone:spk_0]: Good morning.\nsystem [system:spk_0]: Thanks.\n";
    // Read through isCurrent at each call, so a test can turn it off while a coordinator exists.
    bool current = true;

    DraftedMeeting()
    {
        writeAll(artifact,
                 R"({"result":{"utterances":[{"confidence":0,"diarizationLabel":"microphone:spk_0","endTime":2,"sequenceIndex":0,"startTime":0,"text":"Good morning."},{"confidence":0,"diarizationLabel":"system:spk_0","endTime":5,"sequenceIndex":1,"startTime":3,"text":"Thanks."}]},"schema":1,"sources":["microphone","system"]})");
        writeAll(transcript, draft);
        // The record is written last because it holds the fingerprints of the artifact, read back
        // from disk, and of the draft.
        Coordinator::Record r;
        r.intentID = intent;
        r.phase = Coordinator::Phase::correcting;
        r.applied = true;
        r.transcriptPreimageDigest = noteTakerFingerprint(QByteArray());
        r.artifact = Coordinator::Artifact{artifactName, noteTakerFingerprint(readAll(artifact))};
        Coordinator::DraftPublication d;
        d.artifactDigest = r.artifact->digest;
        d.draftDigest = noteTakerFingerprint(draft);
        r.draftPublication = d;
        writeAll(record, r.encoded());
    }

    MeetingAudioFileIdentity identity() const { return MeetingAudioFileIdentity::capture(transcript, root, false); }

    Coordinator::Dependencies dependencies()
    {
        Coordinator::Dependencies d;
        // Captures the fixture by pointer, so the fixture must outlive its coordinators and stay
        // where it is.
        d.isCurrent = [this] { return current; };
        d.cancelCorrection = [] {};
        return d;
    }

    std::unique_ptr<Coordinator> coordinator()
    {
        // The identity of the transcript is captured here, so a test that wants an outside edit
        // makes it after this call.
        return std::make_unique<Coordinator>(folder, dependencies(), PostMeetingFiles::posix(),
                                             std::optional<MeetingAudioFileIdentity>(identity()));
    }

    // The names state of the artifact as a first takeover builds it, and the receipt
    // its publication over the draft will have.
    Names state() const
    {
        Names s = Names::load(artifact, std::nullopt, vaultRead());
        s.normalise();
        return s;
    }
    NoteTakerPublicationReceipt receipt() const
    {
        const Names s = state();
        const QString digest = s.computedSemanticDigest();
        // The semantic digest is an input of the rendering, so it is computed first and the
        // transcript's digest comes out last. The text rendered is the `draft` member, not the
        // file, so replacing the transcript on disk does not alter this input.
        const auto rendered = TranscriptRenderer::render(QString::fromUtf8(draft), path, s.publishedText(), 1, digest);
        return {path, 1, digest, rendered.transcriptDigest};
    }

    // The files as a finished publication of `receipt()` leaves them, written by hand:
    // the names file (with `journal`, a completed one by default) and, unless
    // `keepDraft`, the named transcript. Returns the state as loaded back.
    Names writePublication(std::optional<Names::Publication> journal = std::nullopt, bool keepDraft = false)
    {
        const NoteTakerPublicationReceipt r = receipt();
        Names s = state();
        s.semanticRevision = 1;
        s.semanticDigest = r.finalDigest;
        // The empty last field means that no write is pending, which is what makes the journal a
        // completed one.
        if (!journal)
            journal = Names::Publication{r.finalDigest, r.transcriptDigest, 1, std::nullopt};
        writeAll(names, s.record(journal).encoded());
        if (!keepDraft)
            writeAll(transcript, TranscriptRenderer::render(QString::fromUtf8(draft), path, s.publishedText(), 1,
                                                            r.finalDigest)
                                     .text.toUtf8());
        return Names::load(artifact, std::nullopt, vaultRead());
    }
};

} // namespace brintovale::test
