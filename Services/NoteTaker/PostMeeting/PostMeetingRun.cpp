/*
 * Takes a meeting from prepared audio through one transcription job per track to a merged speaker
 * transcript that is handed on for the draft. run() drives the steps and keeps their results in
 * m_record, so a later run skips what the record already holds. Once the jobs are done,
 * sourceArtifact() collects their results, and requireMappingBinding() supplies the timeline that
 * turns file times into session times. Files named in the record go through checked(), which
 * compares their digest again before use. Failures are thrown as exceptions and turned into a
 * phase and an error text at the end of run().
 */
#include "Services/NoteTaker/PostMeeting/NoteTakerPostMeetingCoordinator.h"
#include "Platform/Core/BlockingWork.h"
#include "Platform/Core/JsonInteger.h"

#include "Models/L10n.h"
#include "Platform/Core/UnicodeText.h"
#include "Services/FileJobs/TranscriptionJobError.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace brintovale {

using Coordinator = NoteTakerPostMeetingCoordinator;
using Kind = Coordinator::FailureKind;
using Phase = Coordinator::Phase;
using RangeKind = MeetingTimelineRange::Kind;

namespace {

QString runUuidText(const QUuid &id) { return id.toString(QUuid::WithoutBraces).toUpper(); }

// Halves away from zero, as the frame counts of the manifest are formed; a product no
// frame count holds (a rate or time from a damaged manifest) is an unknown mapping.
qint64 roundedFrames(double value)
{
    const auto frames = roundedInteger(value);
    if (!frames)
        throw Coordinator::Failure(Kind::unknownTimeMapping);
    return *frames;
}

// Text for m_record.error. The three known types bring or get a text meant for the user; another
// exception falls back to its bare what().
QString errorText(const std::exception &error)
{
    if (const auto *failure = dynamic_cast<const Coordinator::Failure *>(&error))
        return failure->localizedDescription();
    if (dynamic_cast<const CancellationError *>(&error))
        return L10n::render(QStringLiteral("转录已取消。"), {});
    if (const auto *job = dynamic_cast<const TranscriptionJobError *>(&error))
        return job->localizedDescription();
    return QString::fromUtf8(error.what());
}

// The manifest as the pipeline reads it: only the keys it binds a track to.
struct MappingEntry {
    MeetingAudioSource source;
    QString relativePath;
    double sampleRate;
    qint64 frameCount;
    QString outputDigest;
    // Empty optional means the key is absent, which differs from an empty list. Schema 3 needs
    // this field and schema 2 needs signalRanges; decodeManifest leaves that choice to
    // requireMappingBinding.
    std::optional<QList<MeetingTimelineRange>> timelineRanges;
    struct Signal {
        double sessionStart, outputStart, duration;
        qint64 frameCount;
    };
    std::optional<QList<Signal>> signalRanges;
};

// Checks form only: the schema number is returned unjudged, and two tracks with the same source
// still decode. requireMappingBinding turns both cases down later, so a manifest that decodes is
// not yet one that can be used.
std::optional<std::pair<qint64, QList<MappingEntry>>> decodeManifest(const QByteArray &bytes)
{
    const QJsonDocument doc = QJsonDocument::fromJson(bytes);
    if (!doc.isObject())
        return std::nullopt;
    const QJsonObject o = doc.object();
    const QJsonValue schema = o.value(QStringLiteral("schemaVersion"));
    const QJsonValue tracks = o.value(QStringLiteral("tracks"));
    const auto schemaNumber = jsonInteger(schema);
    if (!schemaNumber || !tracks.isArray())
        return std::nullopt;
    QList<MappingEntry> entries;
    for (const QJsonValue &tv : tracks.toArray()) {
        const QJsonObject t = tv.toObject();
        const auto source = meetingAudioSourceFromName(t.value(QStringLiteral("source")).toString());
        const QJsonValue path = t.value(QStringLiteral("relativePath")), rate = t.value(QStringLiteral("sampleRate")),
                         frames = t.value(QStringLiteral("frameCount")), digest = t.value(QStringLiteral("outputDigest"));
        const auto frameCount = jsonInteger(frames);
        // A rate is a whole number of frames a second (the audio file's own is one), and
        // bounded, so every time the manifest states converts to frames within range.
        const auto sampleRate = jsonInteger(rate, 1, Coordinator::maximumSampleRate);
        // One malformed track rejects the whole manifest, even if the caller wants another track.
        // Reading the fields before the isObject() test does no harm, since toObject() gives an
        // empty object for other values.
        if (!tv.isObject() || !source || !path.isString() || !sampleRate || !frameCount || !digest.isString())
            return std::nullopt;
        MappingEntry e{*source, path.toString(), double(*sampleRate), *frameCount, digest.toString(), {}, {}};
        if (t.contains(QStringLiteral("timelineRanges"))) {
            const QJsonValue list = t.value(QStringLiteral("timelineRanges"));
            if (!list.isArray())
                return std::nullopt;
            QList<MeetingTimelineRange> ranges;
            for (const QJsonValue &v : list.toArray()) {
                const auto r = MeetingTimelineRange::fromJson(v);
                if (!r)
                    return std::nullopt;
                ranges << *r;
            }
            e.timelineRanges = ranges;
        }
        if (t.contains(QStringLiteral("signalRanges"))) {
            const QJsonValue list = t.value(QStringLiteral("signalRanges"));
            if (!list.isArray())
                return std::nullopt;
            QList<MappingEntry::Signal> signalList;
            for (const QJsonValue &v : list.toArray()) {
                const QJsonObject s = v.toObject();
                const QJsonValue a = s.value(QStringLiteral("sessionStart")), b = s.value(QStringLiteral("outputStart")),
                                 c = s.value(QStringLiteral("duration")), d = s.value(QStringLiteral("frameCount"));
                const auto signalFrames = jsonInteger(d);
                if (!a.isDouble() || !b.isDouble() || !c.isDouble() || !signalFrames)
                    return std::nullopt;
                // The times stay exactly as parsed, without rounding, because
                // requireMappingBinding compares them with the record by plain equality.
                signalList << MappingEntry::Signal{a.toDouble(), b.toDouble(), c.toDouble(), *signalFrames};
            }
            e.signalRanges = signalList;
        }
        entries << e;
    }
    return std::make_pair(*schemaNumber, entries);
}

CanonicalJson utteranceJson(const RecognitionUtterance &u)
{
    CanonicalJson::Object o{{QStringLiteral("confidence"), u.confidence},
                            {QStringLiteral("endTime"), u.endTime},
                            {QStringLiteral("sequenceIndex"), u.sequenceIndex},
                            {QStringLiteral("startTime"), u.startTime},
                            {QStringLiteral("text"), u.text}};
    // The key is left out when there is no label, not written as null.
    if (u.diarizationLabel)
        o[QStringLiteral("diarizationLabel")] = *u.diarizationLabel;
    return o;
}

// The text of a draft dropped because it lies wholly in inserted silence.
QString droppedPaddingWarning()
{
    return L10n::render(QStringLiteral("完全位于生成静音区间的识别文本已从草稿略去；结果与音频原件保留。"), {});
}

} // namespace

// run() compares these bytes with a transcript already on disk, so the same artifact must encode
// to the same bytes. A changed key, or an empty warnings list in place of none, makes an existing
// file count as changed.
QByteArray Coordinator::SourceArtifact::encoded() const
{
    CanonicalJson::Array utterances, sourceList;
    for (const auto &u : result.utterances)
        utterances.push_back(utteranceJson(u));
    // Runs parallel to utterances: the source at index i belongs to the utterance at index i.
    for (const auto s : sources)
        sourceList.emplace_back(meetingAudioSourceName(s));
    CanonicalJson::Object o{{QStringLiteral("schema"), 1},
                            {QStringLiteral("result"), CanonicalJson::Object{{QStringLiteral("utterances"), utterances}}},
                            {QStringLiteral("sources"), sourceList}};
    if (warnings) {
        CanonicalJson::Array list;
        for (const QString &w : *warnings)
            list.emplace_back(w);
        o[QStringLiteral("warnings")] = list;
    }
    return CanonicalJson(o).encoded();
}

// ---- Paths and digests

QString Coordinator::relative(const QString &url) const
{
    // The path must lie below m_folder twice: as cleaned text, and again with symbolic links
    // resolved. The result is cut from the cleaned text, so with folder /n/m the path
    // /n/m/a/../x.wav gives x.wav.
    const QString base = QDir::cleanPath(m_folder) + u'/';
    const QString path = QDir::cleanPath(url);
    if (path.startsWith(base)) {
        const QString resolvedFolder = QFileInfo(m_folder).canonicalFilePath();
        QString resolved = QFileInfo(path).canonicalFilePath();
        if (resolved.isEmpty()) // not there yet: its folder decides
            resolved = QFileInfo(QFileInfo(path).path()).canonicalFilePath() + u'/' + QFileInfo(path).fileName();
        // An unresolvable m_folder gives an empty string, which would turn the prefix into a lone
        // slash and let in any absolute path; hence the isEmpty() test.
        if (!resolvedFolder.isEmpty() && resolved.startsWith(resolvedFolder + u'/'))
            return path.mid(base.size());
    }
    throw Failure(Kind::sourceChanged);
}

QCoro::Task<QString> Coordinator::fileDigest(QString url)
{
    const PostMeetingFiles files = m_files;
    // The root is the file's own folder, so this only vouches for the file name. Whether the file
    // belongs to the meeting is for relative() to decide, which callers run first.
    const QString root = QFileInfo(url).path();
    // The worker gets copies and no this, so it touches no coordinator state while the coroutine
    // is suspended. The empty function means the hash is not cancelled halfway.
    auto future = QtConcurrent::run(&blockingWorkPool(), [files, url, root] { return files.digest(url, root, {}); });
    const QString digest = co_await future;
    co_return digest;
}

// Turns a recorded artifact into a full path once the file still matches its digest. Kind::corrupt
// says the recorded path itself is unacceptable, Kind::sourceChanged that the file is elsewhere or
// differs. The artifact is taken by value because the coroutine suspends while hashing.
QCoro::Task<QString> Coordinator::checked(Artifact artifact)
{
    if (artifact.relativePath.startsWith(u'/'))
        throw Failure(Kind::corrupt);
    for (const QString &piece : artifact.relativePath.split(u'/', Qt::SkipEmptyParts))
        if (piece == QLatin1String(".."))
            throw Failure(Kind::corrupt);
    const QString url = m_folder + u'/' + artifact.relativePath;
    // Called for its throw alone; the returned path is not needed.
    relative(url);
    const QString digest = co_await fileDigest(url);
    if (digest != artifact.digest)
        throw Failure(Kind::sourceChanged);
    co_return url;
}

// ---- Time mapping

bool Coordinator::mappingManifestDecodes(const QByteArray &bytes) { return decodeManifest(bytes).has_value(); }

// Shows that manifest, track record and audio file agree on one track before any time is
// converted, and returns rate, frame count and timeline. Numbers are compared for exact equality,
// so a value that is merely close fails with unknownTimeMapping.
QCoro::Task<Coordinator::Binding> Coordinator::requireMappingBinding(Track track)
{
    if (!m_record.manifest)
        throw Failure(Kind::unknownTimeMapping);
    const Artifact manifestArtifact = *m_record.manifest;
    const QString manifestURL = co_await checked(manifestArtifact);
    const QString manifestFolder = QFileInfo(manifestURL).path();
    std::optional<std::pair<qint64, QList<MappingEntry>>> manifest;
    // Whatever goes wrong while reading or parsing becomes unknownTimeMapping. A digest mismatch
    // was already thrown by checked() outside this block and stays sourceChanged.
    try {
        manifest = decodeManifest(m_files.read(manifestURL, manifestFolder, maximumRecordBytes));
    } catch (...) {
        manifest.reset();
    }
    if (!manifest)
        throw Failure(Kind::unknownTimeMapping);
    const MappingEntry *entry = nullptr;
    for (const auto &e : manifest->second) {
        if (e.source != track.source)
            continue;
        // A second entry for the same source leaves no way to tell which one describes the track,
        // so neither is taken.
        if (entry)
            throw Failure(Kind::unknownTimeMapping);
        entry = &e;
    }
    // The manifest names files relative to its own folder, the record relative to m_folder. With
    // the manifest in audio/, the entry a.wav has to equal the recorded audio/a.wav.
    if (!entry || relative(manifestFolder + u'/' + entry->relativePath) != track.relativePath
        || entry->outputDigest != track.digest)
        throw Failure(Kind::unknownTimeMapping);

    QList<MeetingTimelineRange> timeline;
    const double r = entry->sampleRate;
    const qint64 n = entry->frameCount;
    if (manifest->first == 3) {
        // Schema 3 states the timeline itself, so it only has to equal what run() stored with the
        // track. A track without a mapping version fails too, as an empty optional differs from 3.
        // The shape of the timeline is checked later in sourceArtifact().
        if (track.mappingVersion != 3 || track.sampleRate != r || track.frameCount != n || !entry->timelineRanges
            || track.timelineRanges != entry->timelineRanges)
            throw Failure(Kind::unknownTimeMapping);
        timeline = *entry->timelineRanges;
    } else if (manifest->first == 2) {
        // Schema 2 lists captured ranges only, so the timeline is rebuilt from them below. A track
        // that carries no mapping version is accepted here.
        if ((track.mappingVersion && *track.mappingVersion != 2) || !std::isfinite(r) || r <= 0 || n < 1
            || !entry->signalRanges || entry->signalRanges->isEmpty()
            || entry->signalRanges->size() != track.ranges.size())
            throw Failure(Kind::unknownTimeMapping);
        const double d = double(n) / r;
        qint64 cursor = 0;
        for (int i = 0; i < entry->signalRanges->size(); ++i) {
            const auto &s = entry->signalRanges->at(i);
            const Range &g = track.ranges.at(i);
            if (s.sessionStart != g.sessionStart || s.outputStart != g.outputStart || s.duration != g.duration
                || s.frameCount < 1 || s.duration != double(s.frameCount) / r || !std::isfinite(s.outputStart)
                || s.outputStart < 0 || s.outputStart > d)
                throw Failure(Kind::unknownTimeMapping);
            // The start must fall on a whole frame. At 48000 frames a second 0.5 gives frame
            // 24000, which converts back to 0.5; 0.50001 also rounds to 24000 but does not convert
            // back, and is refused.
            const qint64 o = roundedFrames(s.outputStart * r);
            if (double(o) / r != s.outputStart)
                throw Failure(Kind::unknownTimeMapping);
            // Only the first range may leave a gap before it, and only if its session time falls
            // on the same frame. With both starts at 0.5 and a rate of 48000, frames 0 to 24000
            // become inserted silence covering session time 0 to 0.5.
            if (i == 0 && o >= 1) {
                if (!std::isfinite(s.sessionStart) || s.sessionStart < 0 || s.sessionStart > 86'400
                    || roundedFrames(s.sessionStart * r) != o)
                    throw Failure(Kind::unknownTimeMapping);
                timeline << MeetingTimelineRange{RangeKind::insertedZeroFill, 0, o, 0, s.sessionStart};
                cursor = o;
            } else if (o != cursor) {
                throw Failure(Kind::unknownTimeMapping);
            }
            // Compared by subtraction because cursor + frameCount could overflow with a huge count
            // from the manifest.
            if (n - cursor < s.frameCount)
                throw Failure(Kind::unknownTimeMapping);
            timeline << MeetingTimelineRange{RangeKind::capturedPCM, o, s.frameCount, s.sessionStart,
                                             s.sessionStart + s.duration};
            cursor += s.frameCount;
        }
        if (!MeetingTimelineRange::validTimeline(timeline, n, r))
            throw Failure(Kind::unknownTimeMapping);
    } else {
        throw Failure(Kind::unknownTimeMapping);
    }

    const Artifact audio{track.relativePath, track.digest};
    const QString audioURL = co_await checked(audio);
    const std::pair<qint64, double> info = m_files.audioInfo(audioURL);
    // The digest ties the bytes to the record, not the stated numbers to the audio.
    // sourceArtifact() divides by r and measures against n, so both have to match what the audio
    // file reports.
    if (info.first != n || info.second != r)
        throw Failure(Kind::unknownTimeMapping);
    co_return Binding{r, n, timeline};
}

// Adds a text once however often it is raised; sourceArtifact() may raise the same one for many
// utterances. Nothing is saved here, so the warning reaches the stored record with the caller's
// next persist().
void Coordinator::addWarning(const QString &warning)
{
    QStringList list = m_record.warnings.value_or(QStringList{});
    if (list.contains(warning))
        return;
    list << warning;
    m_record.warnings = list;
    Q_EMIT changed();
}

// Merges the finished jobs of the tracks into one list of utterances in session time, sorted by
// start, with a parallel list of sources. It throws if a track's mapping or result cannot be
// relied on, and adds warnings to m_record on the way.
QCoro::Task<Coordinator::SourceArtifact> Coordinator::sourceArtifact()
{
    struct Entry {
        RecognitionUtterance utterance;
        MeetingAudioSource source;
        qint64 index;
    };
    QList<Entry> entries;
    // A copy, because the loop suspends in requireMappingBinding() and must not hold references
    // into m_record meanwhile.
    const QList<Track> tracks = m_record.tracks;
    for (const Track &track : tracks) {
        const Binding binding = co_await requireMappingBinding(track);
        const double r = binding.sampleRate;
        const qint64 n = binding.frameCount;
        const auto &timeline = binding.timeline;

        const auto snapshot = track.attemptID && m_dependencies.snapshot ? m_dependencies.snapshot(*track.attemptID)
                                                                         : std::nullopt;
        if (!snapshot || snapshot->status != ImportedTranscriptionJobStatus::completed)
            throw Failure(Kind::structuredResultMissing);
        RecognitionResult result;
        // The result held in the snapshot is preferred; the job's JSON file is read only when
        // there is none.
        if (snapshot->result) {
            result = *snapshot->result;
        } else {
            if (!snapshot->outputJSONPath)
                throw Failure(Kind::structuredResultMissing);
            const QString path = *snapshot->outputJSONPath;
            const QByteArray bytes = m_files.read(path, QFileInfo(path).path(), maximumRecordBytes);
            const QJsonDocument doc = QJsonDocument::fromJson(bytes);
            const auto decoded = doc.isObject() ? RecognitionResult::fromJson(doc.object()) : std::nullopt;
            if (!decoded)
                throw std::runtime_error("the job's result file is not a recognition result");
            result = *decoded;
        }
        if (!MeetingTimelineRange::validTimeline(timeline, n, r))
            throw Failure(Kind::unknownTimeMapping);
        // Pointers into binding.timeline, good only for this pass of the loop and only while that
        // list stays unchanged.
        QList<const MeetingTimelineRange *> captured;
        for (const auto &range : timeline)
            if (range.kind == RangeKind::capturedPCM)
                captured << &range;
        // Captured ranges and track.ranges are matched by position, so both need the same number
        // in the same order before the loop compares them.
        if (captured.size() != track.ranges.size())
            throw Failure(Kind::unknownTimeMapping);
        for (int i = 0; i < captured.size(); ++i) {
            const auto &c = *captured.at(i);
            const Range &g = track.ranges.at(i);
            if (c.sessionStart != g.sessionStart || double(c.outputStartFrame) / r != g.outputStart
                || double(c.frameCount) / r != g.duration)
                throw Failure(Kind::unknownTimeMapping);
        }
        // The timeline holds something other than captured audio, so the reader is told that part
        // of the file was filled in.
        if (captured.size() != timeline.size())
            addWarning(L10n::render(QStringLiteral("音频包含生成的补零区间；该区间没有已捕获音频的完整性证明。"), {}));

        const double end = double(n) / r;
        // Maps a position in the audio file, in seconds, to session time through the range that
        // contains it. A time outside the file, not finite or in no range throws rather than being
        // clamped.
        const auto sessionTime = [&](double t) {
            if (!std::isfinite(t) || t < 0 || t > end)
                throw Failure(Kind::unknownTimeMapping);
            if (t == 0)
                t = 0; // -0 counts as 0
            const MeetingTimelineRange *use = nullptr;
            // Ranges include their start but not their stop, so a time on a border belongs to the
            // later range. The very end of the file would then belong to none, and the last range
            // takes it.
            if (t == end) {
                use = &timeline.last();
            } else {
                for (const auto &range : timeline) {
                    const double start = double(range.outputStartFrame) / r;
                    const double stop = double(range.outputStartFrame + range.frameCount) / r;
                    if (start <= t && t < stop) {
                        use = &range;
                        break;
                    }
                }
            }
            if (!use)
                throw Failure(Kind::unknownTimeMapping);
            // A range that starts at frame 24000 with a rate of 48000 and session start 10 begins
            // at 0.5 in the file, so t = 0.75 gives 0.75 + 10 - 0.5 = 10.25.
            return (t + use->sessionStart) - double(use->outputStartFrame) / r;
        };
        // Takes file times, not session times. Merely touching is no overlap: with audio captured
        // from 0.5 to 2, an utterance from 0 to 0.5 is not covered, one from 0.4 to 0.6 is. An
        // utterance of no length is covered at 0.5 but not at 2.
        const auto covered = [&](double s, double e) {
            for (const auto *range : captured) {
                const double start = double(range->outputStartFrame) / r;
                const double stop = double(range->outputStartFrame + range->frameCount) / r;
                if (s != e ? (start < e && s < stop) : (start <= s && s < stop))
                    return true;
            }
            return false;
        };
        for (qint64 i = 0; i < result.utterances.size(); ++i) {
            const RecognitionUtterance &u = result.utterances.at(i);
            // Written as a negated comparison so that a NaN time is refused as well.
            if (!(u.startTime <= u.endTime))
                throw Failure(Kind::structuredResultMissing);
            const double s = sessionTime(u.startTime);
            const double e = sessionTime(u.endTime);
            // Start and end can fall in different ranges, so their order is checked again after
            // the mapping.
            if (!(s <= e))
                throw Failure(Kind::structuredResultMissing);
            // Blank text is kept even in silence, since leaving it out would warn about text that
            // was never there.
            if (!covered(u.startTime, u.endTime) && !UnicodeText::isBlank(u.text)) {
                // Recognisers often hear words in silence; such text has no audio behind
                // it, so the draft leaves it out and says so rather than failing for good.
                addWarning(droppedPaddingWarning());
                continue;
            }
            RecognitionUtterance mapped = u;
            mapped.startTime = s;
            mapped.endTime = e;
            // Each track was recognised by its own job, so equal labels in two tracks need not
            // mean the same person. The source name in front keeps them apart and makes them count
            // as two speakers below.
            if (u.diarizationLabel)
                mapped.diarizationLabel = meetingAudioSourceName(track.source) + u':' + *u.diarizationLabel;
            // The position in the job's own result. It starts again at 0 for each track and skips
            // the numbers of dropped utterances, so it is no index into the merged list.
            mapped.sequenceIndex = i;
            entries << Entry{mapped, track.source, i};
        }
    }
    // Sorted through indices: the entries themselves stay where they are.
    std::vector<qsizetype> order(size_t(entries.size()));
    for (qsizetype i = 0; i < entries.size(); ++i)
        order[size_t(i)] = i;
    // Equal start times are ordered by source name, then by position within the track. A fixed
    // order matters because run() compares the encoded transcript byte for byte with a file from
    // an earlier run.
    std::stable_sort(order.begin(), order.end(), [&entries](qsizetype x, qsizetype y) {
        const Entry &a = entries.at(x);
        const Entry &b = entries.at(y);
        if (a.utterance.startTime != b.utterance.startTime)
            return a.utterance.startTime < b.utterance.startTime;
        const QString sa = meetingAudioSourceName(a.source), sb = meetingAudioSourceName(b.source);
        if (sa != sb)
            return sa < sb;
        return a.index < b.index;
    });
    // Fewer than two speakers is news of its own, not a failure: the page says so.
    QSet<QString> speakers;
    bool anyText = false;
    for (const Entry &e : std::as_const(entries)) {
        anyText = anyText || !UnicodeText::isBlank(e.utterance.text);
        if (e.utterance.diarizationLabel && !e.utterance.diarizationLabel->isEmpty())
            speakers.insert(*e.utterance.diarizationLabel);
    }
    if (m_record.identifySpeakers && anyText && speakers.size() < 2)
        addWarning(speakers.isEmpty()
                       ? L10n::render(QStringLiteral("未能区分说话人：文稿中的发言没有说话人标签。"), {})
                       : L10n::render(QStringLiteral("只找到一位说话人。"), {}));
    SourceArtifact artifact;
    for (const qsizetype i : order) {
        artifact.result.utterances << entries.at(i).utterance;
        artifact.sources << entries.at(i).source;
    }
    // Taken last, so that the warnings added above are included, along with those the record
    // already had.
    artifact.warnings = m_record.warnings;
    co_return artifact;
}

// ---- The run

void Coordinator::setPhase(Phase phase)
{
    // The error of an earlier attempt goes with the phase change, so a resumed run does not show
    // it. Listeners hear of the new phase before it is saved, and a failing persist() throws to
    // the caller.
    m_record.phase = phase;
    m_record.error.reset();
    Q_EMIT changed();
    persist();
}

// Stops the run at points where it may have been overtaken. The token and m_cancellation both end
// as CancellationError, which run() records as cancelled; a run that is no longer current ends as
// a failure instead.
void Coordinator::checkpoint(const CancellationToken &task)
{
    task.throwIfCancelled();
    if (m_cancellation)
        throw CancellationError();
    if (m_dependencies.isCurrent && !m_dependencies.isCurrent())
        throw Failure(Kind::unavailable);
}

// Starts or resumes the pipeline. Without retryFailed, a failed or cancelled record is left
// untouched; other phases carry on from what the record holds. Standard exceptions from the steps
// end in m_record rather than reaching the caller.
QCoro::Task<> Coordinator::run(bool retryFailed, CancellationToken task)
{
    // There is no co_await between this test and setting m_busy, so a second call cannot slip in
    // between while the first is suspended.
    if (m_busy)
        co_return;
    if (m_record.draftPublication && m_record.draftPublication->semanticTakeover)
        co_return;
    const bool retrying = m_record.phase == Phase::failed || m_record.phase == Phase::cancelled;
    if (retrying && !retryFailed)
        co_return;
    // An explicit retry of a run that failed after its jobs had finished sends the
    // audio again: reusing the finished jobs would only fail the same way. When a job
    // itself failed (a crash cuts it off, say), only that job is retried and the
    // finished ones are kept.
    const auto everyJobFinished = [this] {
        for (const Track &track : std::as_const(m_record.tracks)) {
            std::optional<JobSnapshot> job = m_dependencies.find ? m_dependencies.find(track.idempotencyKey) : std::nullopt;
            if (!job && track.attemptID && m_dependencies.snapshot)
                job = m_dependencies.snapshot(*track.attemptID);
            if (!job || job->status != ImportedTranscriptionJobStatus::completed)
                return false;
        }
        // Without tracks the loop finds nothing unfinished; that must not count as finished jobs.
        return !m_record.tracks.isEmpty();
    };
    // Worked out before the steps below, because setPhase() overwrites the phase it depends on and
    // submitting changes the jobs it looks at.
    const bool resubmitFinished = retrying && m_record.phase == Phase::failed
                                  && m_record.failureStage == Phase::transcribing && !m_record.artifact
                                  && everyJobFinished();
    m_busy = true;
    m_cancellation = false;
    Q_EMIT changed();
    try {
        checkpoint(task);
        if (!m_record.draftPublication)
            throw Failure(Kind::unavailable);
        if (m_dependencies.correct)
            throw Failure(Kind::takeoverRequired);
        // Taken only while the record is still blank, so a resumed run keeps the digest from the
        // first start.
        if (m_record.tracks.isEmpty() && !m_record.artifact && !m_record.transcriptPreimageDigest
            && m_dependencies.capturePreimage)
            m_record.transcriptPreimageDigest = m_dependencies.capturePreimage();
        persist();

        if (m_record.tracks.isEmpty() && !m_record.artifact) {
            setPhase(Phase::preparing);
            const MeetingPreparedAudio prepared = co_await m_dependencies.prepare();
            checkpoint(task);
            if (prepared.tracks.isEmpty())
                throw Failure(Kind::structuredResultMissing);
            const QString manifestPath = relative(prepared.manifestURL);
            // This digest becomes the reference: each later checked() of the manifest compares the
            // file with it.
            const QString manifestDigest = co_await fileDigest(prepared.manifestURL);
            m_record.manifest = Artifact{manifestPath, manifestDigest};
            QList<Track> tracks;
            for (const auto &p : prepared.tracks) {
                Track t;
                t.source = p.source;
                t.relativePath = relative(p.url);
                t.digest = p.outputDigest;
                for (const auto &s : p.signalRanges)
                    t.ranges << Range{s.sessionStart, s.outputStart, s.duration};
                // Built from the intent and the source alone, so it comes out the same each time.
                // If the run stops after submitting but before the attempt ID is saved, find() can
                // still look the job up by this key.
                t.idempotencyKey = QStringLiteral("meeting:") + runUuidText(m_record.intentID) + u':'
                                   + meetingAudioSourceName(p.source);
                // Ties the track to a schema 3 manifest; requireMappingBinding refuses this
                // version with schema 2.
                t.mappingVersion = 3;
                t.sampleRate = p.sampleRate;
                // Rounded because the product of two doubles can miss the whole number by a hair:
                // 48000 times 1.5 should be 72000, and the manifest's count is compared for
                // equality.
                t.frameCount = roundedFrames(p.sampleRate * p.duration);
                t.timelineRanges = p.timelineRanges;
                tracks << t;
            }
            // Set in one go after the loop. A track that throws leaves the list empty, and the
            // next run prepares the audio again.
            m_record.tracks = tracks;
            persist();
        }
        // A changed manifest is noticed here, before jobs are started. requireMappingBinding()
        // checks it again, as the file can change while they run.
        if (m_record.manifest) {
            const Artifact manifest = *m_record.manifest;
            co_await checked(manifest);
        }
        if (!m_record.artifact) {
            setPhase(Phase::transcribing);
            for (int i = 0; i < m_record.tracks.size(); ++i) {
                checkpoint(task);
                const Track track = m_record.tracks.at(i);
                const Artifact audio{track.relativePath, track.digest};
                const QString audioURL = co_await checked(audio);
                std::optional<JobSnapshot> existing = m_dependencies.find(track.idempotencyKey);
                if (!existing && track.attemptID)
                    existing = m_dependencies.snapshot(*track.attemptID);
                if (existing && resubmitFinished && existing->status == ImportedTranscriptionJobStatus::completed) {
                    // A fresh key, so the job manager admits the audio again instead of
                    // answering with the finished job.
                    int generation = 1;
                    const QString base = QStringLiteral("meeting:") + runUuidText(m_record.intentID) + u':'
                                         + meetingAudioSourceName(track.source);
                    // Six is the length of ":retry", so what follows it is the last number: a key
                    // ending in :retry1 gives generation 2, a plain key gives 1.
                    if (track.idempotencyKey.startsWith(base + QStringLiteral(":retry")))
                        generation = track.idempotencyKey.mid(base.size() + 6).toInt() + 1;
                    m_record.tracks[i].idempotencyKey = base + QStringLiteral(":retry") + QString::number(generation);
                    m_record.tracks[i].attemptID.reset();
                    // Saved before the job is submitted, so that after an interruption the record
                    // already has the new key to search by.
                    persist();
                    existing.reset();
                }
                // Read again because the key and attempt ID may just have been replaced.
                const Track current = m_record.tracks.at(i);
                if (!existing) {
                    ImportedTranscriptionRequest request;
                    request.sourceURL = audioURL;
                    request.sourceKind = ImportedTranscriptionSourceKind::meeting;
                    request.stableSourceKey = current.digest;
                    request.sourceMetadata = {{QStringLiteral("source"), meetingAudioSourceName(current.source)},
                                              {QStringLiteral("intent"), runUuidText(m_record.intentID)}};
                    request.options.includeTimestamps = m_record.includeTimestamps;
                    request.options.identifySpeakers = m_record.identifySpeakers;
                    request.idempotencyKey = current.idempotencyKey;
                    const Submission submission = co_await m_dependencies.submit(request);
                    m_record.tracks[i].attemptID = submission.operationID;
                } else if (existing->status == ImportedTranscriptionJobStatus::failed
                           || existing->status == ImportedTranscriptionJobStatus::cancelled) {
                    // A failed or cancelled job is sent again only on an explicit retry; a plain
                    // resume reports its error.
                    if (!retryFailed)
                        throw Failure(Kind::jobFailed,
                                      existing->error.value_or(L10n::render(QStringLiteral("请显式重试转录。"), {})));
                    const Submission submission = co_await m_dependencies.retry(existing->operationID);
                    m_record.tracks[i].attemptID = submission.operationID;
                } else {
                    // A job still under way, or finished and not to be repeated, is adopted as it
                    // is.
                    m_record.tracks[i].attemptID = existing->operationID;
                }
                try {
                    checkpoint(task);
                } catch (...) {
                    // The run may have been cancelled while the submission was pending. The job is
                    // then cancelled too, and its ID saved, before the exception goes on.
                    if (const auto attempt = m_record.tracks.at(i).attemptID; attempt && m_dependencies.cancel)
                        m_dependencies.cancel(*attempt);
                    persist();
                    throw;
                }
                persist();
            }
            // Polls until the jobs of all tracks are completed. The first one found failed or
            // cancelled ends the wait without regard to the others.
            for (;;) {
                checkpoint(task);
                bool allDone = true;
                for (const Track &t : std::as_const(m_record.tracks)) {
                    if (!t.attemptID)
                        throw Failure(Kind::unavailable);
                    const auto job = m_dependencies.snapshot(*t.attemptID);
                    if (!job)
                        throw Failure(Kind::unavailable);
                    if (job->status == ImportedTranscriptionJobStatus::failed
                        || job->status == ImportedTranscriptionJobStatus::cancelled)
                        throw Failure(Kind::jobFailed,
                                      job->error.value_or(L10n::render(QStringLiteral("转录失败；音频保留。"), {})));
                    allDone = allDone && job->status == ImportedTranscriptionJobStatus::completed;
                }
                if (allDone)
                    break;
                co_await m_dependencies.sleep(task);
            }
            const QString url = m_folder + u'/' + speakerTranscriptFileName();
            const SourceArtifact artifact = co_await sourceArtifact();
            const QByteArray bytes = artifact.encoded();
            const QByteArray path = QFile::encodeName(url);
            // exists() follows links and is false for a dangling one, so isSymLink() is asked as
            // well. A file already here may come from a run that stopped before recording it: the
            // same bytes are adopted, different ones are never overwritten.
            if (QFileInfo(url).exists() || QFileInfo(url).isSymLink()) {
                if (m_files.read(url, m_folder, maximumRecordBytes) != bytes)
                    throw Failure(Kind::sourceChanged);
            } else {
                // O_EXCL makes the open fail if a file has appeared since the test above, instead
                // of writing into it. Mode 0600 leaves access to the owner only.
                const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
                if (fd < 0)
                    throw std::runtime_error("cannot create the speaker transcript: " + std::string(std::strerror(errno)));
                const bool written = ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
                ::close(fd);
                if (!written)
                    throw std::runtime_error("cannot write the speaker transcript");
            }
            // Synchronised before the record names it: a stop in between leaves an unrecorded
            // file, which the next run can compare and adopt.
            synchronize(url);
            if (m_files.afterWrite)
                m_files.afterWrite(url);
            // checked() compares this with files.digest, so fingerprint() has to produce the same
            // form of digest text.
            m_record.artifact = Artifact{speakerTranscriptFileName(), fingerprint(bytes)};
            persist();
        }
        const Artifact artifact = *m_record.artifact;
        const QString artifactURL = co_await checked(artifact);
        // The transcript was handed over by an earlier run, so apply is not called again. This
        // return bypasses the end of the function and must clear m_busy itself.
        if (m_record.applied) {
            setPhase(Phase::correcting);
            m_busy = false;
            Q_EMIT changed();
            co_return;
        }
        setPhase(Phase::applying);
        co_await m_dependencies.apply(artifactURL, this);
        // A cancellation that came during apply is noticed before applied is set, so a later run
        // calls apply again with the same transcript.
        checkpoint(task);
        m_record.applied = true;
        persist();
        setPhase(Phase::correcting);
    } catch (const std::exception &error) {
        // Kept before phase is overwritten; the next retry reads it to decide whether finished
        // jobs are sent again.
        m_record.failureStage = m_record.phase;
        // Once cancellation was asked for, any error counts as cancelled, since stopping can
        // surface as another exception.
        const bool cancelled = m_cancellation || dynamic_cast<const CancellationError *>(&error);
        m_record.phase = cancelled ? Phase::cancelled : Phase::failed;
        m_record.error = errorText(error);
        // The record may be the very thing that cannot be saved. Catching that here keeps the run
        // from throwing, and the message then lives in memory only.
        try {
            persist();
        } catch (const std::exception &writeError) {
            m_record.error = L10n::render(QStringLiteral("恢复记录无法保存；原有材料保留。"), {}) + u' '
                             + errorText(writeError);
        }
    }
    // Cleared before the signal, so a listener that looks at the state or starts a new run finds
    // the coordinator idle.
    m_busy = false;
    Q_EMIT changed();
}

} // namespace brintovale
