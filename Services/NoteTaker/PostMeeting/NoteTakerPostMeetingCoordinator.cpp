/*
 * Keeps one folder's post-meeting record in memory and on disk. The constructor loads it through
 * Record::decode, which checks shapes, and validatedNativeRecord, which checks rules between
 * fields, or starts a fresh record when there is no file. authorizeDraft has to succeed before
 * bindDraft; both edit m_record, call persist, restore the old state if it throws and emit changed
 * on success. persist first compares the file with m_sidecarPreimage, the bytes last read or
 * written, so that it does not overwrite someone else's change. Dependencies::manager supplies
 * callbacks that forward job work to a TranscriptionJobManager.
 */
#include "Services/NoteTaker/PostMeeting/NoteTakerPostMeetingCoordinator.h"
#include "Platform/Core/JsonInteger.h"

#include "Models/L10n.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotimer.h>

#include <cerrno>
#include <cstring>
#include <cmath>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace brintovale {

using Coordinator = NoteTakerPostMeetingCoordinator;
using Kind = Coordinator::FailureKind;

// The names are stored in the record's tracks and read back by meetingAudioSourceFromName, so
// changing one makes existing records fail to decode.
QString meetingAudioSourceName(MeetingAudioSource source)
{
    return source == MeetingAudioSource::microphone ? QStringLiteral("microphone") : QStringLiteral("system");
}

std::optional<MeetingAudioSource> meetingAudioSourceFromName(const QString &name)
{
    if (name == QLatin1String("microphone"))
        return MeetingAudioSource::microphone;
    if (name == QLatin1String("system"))
        return MeetingAudioSource::system;
    return std::nullopt;
}

namespace {

// Being noreturn, it lets the helpers below dereference an optional right after the check without
// another return path.
[[noreturn]] void decodeError(const QString &what)
{
    throw std::runtime_error(QString(QStringLiteral("post-meeting record: ") + what).toStdString());
}

// Upper case without braces is the one spelling used for ids in the record and in the speaker
// transcript's file name. The file name is rebuilt from the id, so a change here would make it
// look for another file.
QString uuidText(const QUuid &id) { return id.toString(QUuid::WithoutBraces).toUpper(); }

// Rejects a missing key only. An explicit JSON null gets through and is caught by the type check
// of the caller.
QJsonValue need(const QJsonObject &o, const char *key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isUndefined())
        decodeError(QLatin1String(key));
    return v;
}

QString needString(const QJsonObject &o, const char *key)
{
    const QJsonValue v = need(o, key);
    if (!v.isString())
        decodeError(QLatin1String(key));
    return v.toString();
}

// Absent means nullopt, but a key that is present with another type, null included, is an error.
// Damage is therefore not mistaken for an unset field.
std::optional<QString> maybeString(const QJsonObject &o, const char *key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isUndefined())
        return std::nullopt;
    if (!v.isString())
        decodeError(QLatin1String(key));
    return v.toString();
}

double needNumber(const QJsonObject &o, const char *key)
{
    const QJsonValue v = need(o, key);
    if (!v.isDouble())
        decodeError(QLatin1String(key));
    return v.toDouble();
}

// key serves only to name the field in the error; the value has already been looked up by the
// caller.
qint64 integerOf(const QJsonValue &v, const char *key)
{
    // Within ±2^53, where every whole double is exact.
    constexpr qint64 exact = qint64(1) << 53;
    const auto n = jsonInteger(v, -exact, exact);
    if (!n)
        decodeError(QLatin1String(key));
    return *n;
}

bool needBool(const QJsonObject &o, const char *key)
{
    const QJsonValue v = need(o, key);
    if (!v.isBool())
        decodeError(QLatin1String(key));
    return v.toBool();
}

QJsonObject objectOf(const QJsonValue &v, const char *key)
{
    if (!v.isObject())
        decodeError(QLatin1String(key));
    return v.toObject();
}

// A wrong outer value is reported under key, a missing inner field under its own name.
Coordinator::Artifact artifactOf(const QJsonValue &v, const char *key)
{
    const QJsonObject o = objectOf(v, key);
    return {needString(o, "relativePath"), needString(o, "digest")};
}

CanonicalJson artifactJson(const Coordinator::Artifact &a)
{
    return CanonicalJson::Object{{QStringLiteral("relativePath"), a.relativePath}, {QStringLiteral("digest"), a.digest}};
}

// A non-string and an unknown phase name end in the same error, so a record holding a phase this
// code does not know is refused rather than mapped to a default.
Coordinator::Phase phaseOf(const QJsonValue &v, const char *key)
{
    const auto phase = v.isString() ? Coordinator::phaseFromName(v.toString()) : std::nullopt;
    if (!phase)
        decodeError(QLatin1String(key));
    return *phase;
}

NoteTakerPublicationReceipt receiptOf(const QJsonValue &v, const char *key)
{
    const auto receipt = NoteTakerPublicationReceipt::fromJson(objectOf(v, key));
    if (!receipt)
        decodeError(QLatin1String(key));
    return *receipt;
}

} // namespace

// ---- Timeline ranges

CanonicalJson MeetingTimelineRange::toJson() const
{
    CanonicalJson::Object o{
        {QStringLiteral("kind"), kind == Kind::capturedPCM ? QStringLiteral("capturedPCM") : QStringLiteral("insertedZeroFill")},
        {QStringLiteral("outputStartFrame"), outputStartFrame},
        {QStringLiteral("frameCount"), frameCount},
        {QStringLiteral("sessionStart"), sessionStart}};
    // Left out rather than written as null, because fromJson accepts an absent clockEnd but
    // refuses a null one.
    if (clockEnd)
        o[QStringLiteral("clockEnd")] = *clockEnd;
    return o;
}

// Checks types and the kind name only. Negative positions, gaps or a missing clockEnd still parse;
// validTimeline is the place that rejects them.
std::optional<MeetingTimelineRange> MeetingTimelineRange::fromJson(const QJsonValue &value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject o = value.toObject();
    const QString kind = o.value(QStringLiteral("kind")).toString();
    if (kind != QLatin1String("capturedPCM") && kind != QLatin1String("insertedZeroFill"))
        return std::nullopt;
    const QJsonValue start = o.value(QStringLiteral("outputStartFrame")), count = o.value(QStringLiteral("frameCount")),
                     session = o.value(QStringLiteral("sessionStart")), clock = o.value(QStringLiteral("clockEnd"));
    if (!start.isDouble() || !count.isDouble() || !session.isDouble() || (!clock.isUndefined() && !clock.isDouble()))
        return std::nullopt;
    const auto startFrame = jsonInteger(start);
    const auto frameCount = jsonInteger(count);
    if (!startFrame || !frameCount)
        return std::nullopt;
    MeetingTimelineRange r;
    r.kind = kind == QLatin1String("capturedPCM") ? Kind::capturedPCM : Kind::insertedZeroFill;
    r.outputStartFrame = *startFrame;
    r.frameCount = *frameCount;
    r.sessionStart = session.toDouble();
    if (clock.isDouble())
        r.clockEnd = clock.toDouble();
    return r;
}

// Checks that the ranges cover exactly frameCount output frames without holes or overlap, and that
// their session times agree with their frame counts. At 48000 Hz, zero fill of 24000 frames over 0
// to 0.5 s, then captured audio of 48000 frames over 0.5 to 1.5 s, is valid for 72000 frames:
// cursor goes 0, 24000, 72000.
bool MeetingTimelineRange::validTimeline(const QList<MeetingTimelineRange> &ranges, qint64 frameCount, double rate)
{
    if (frameCount < 1 || !std::isfinite(rate) || rate <= 0 || ranges.isEmpty())
        return false;
    // f is the length of one frame in seconds. eps, a millionth of that, absorbs floating-point
    // error in comparisons that should otherwise be exact.
    const double f = 1.0 / rate;
    const double eps = f * 0.000001;
    qint64 cursor = 0;
    for (int i = 0; i < ranges.size(); ++i) {
        const auto &r = ranges.at(i);
        // Comparing with the frames left, instead of adding first, keeps cursor from overflowing
        // on a huge frameCount and from passing the total.
        if (r.outputStartFrame != cursor || r.frameCount < 1 || r.frameCount > frameCount - cursor)
            return false;
        cursor += r.frameCount;
        // clockEnd is optional in the type but required here, and this check must come before the
        // dereferences below, including the one through previous in the next round. The upper
        // bound is 24 hours in seconds.
        if (!std::isfinite(r.sessionStart) || r.sessionStart < 0 || !r.clockEnd || !std::isfinite(*r.clockEnd)
            || *r.clockEnd > 86'400 || *r.clockEnd < r.sessionStart)
            return false;
        // A clock span rarely falls on a whole number of frames, so it may differ from the frame
        // count by half a frame, the most that rounding to the nearest frame can cause.
        if (std::fabs((*r.clockEnd - r.sessionStart) - double(r.frameCount) / rate) > f * 0.5 + eps)
            return false;
        const bool zero = r.kind == Kind::insertedZeroFill;
        if (i == 0) {
            // The timeline has to begin at session time zero. Leading zero fill must start there
            // exactly, while captured audio may start up to half a frame late, too little to need
            // a fill frame.
            if (zero ? r.sessionStart != 0 : r.sessionStart > f * 0.5 + eps)
                return false;
            continue;
        }
        const auto &previous = ranges.at(i - 1);
        const bool previousZero = previous.kind == Kind::insertedZeroFill;
        const double gap = std::fabs(r.sessionStart - *previous.clockEnd);
        // Neighbouring fills have to be merged into one range, which leaves a single way to
        // describe a stretch of silence.
        if (zero && previousZero)
            return false;
        // Two captured ranges may be up to one frame apart, or overlap by as much, since gap is an
        // absolute value. Next to zero fill the times have to meet, because the fill is there to
        // close the gap.
        if (!zero && !previousZero ? gap > f + eps : gap > eps)
            return false;
    }
    // Catches ranges that are valid one by one but end before the track does.
    return cursor == frameCount;
}

// ---- Phases and failures

QString Coordinator::phaseName(Phase phase)
{
    switch (phase) {
    case Phase::awaitingTranscription: return QStringLiteral("awaitingTranscription");
    case Phase::preparing: return QStringLiteral("preparing");
    case Phase::transcribing: return QStringLiteral("transcribing");
    case Phase::applying: return QStringLiteral("applying");
    case Phase::correcting: return QStringLiteral("correcting");
    case Phase::completed: return QStringLiteral("completed");
    case Phase::failed: return QStringLiteral("failed");
    case Phase::cancelled: return QStringLiteral("cancelled");
    }
    return {};
}

std::optional<Coordinator::Phase> Coordinator::phaseFromName(const QString &name)
{
    // Searches through phaseName, so each spelling exists once. A new phase has to be added to
    // this list as well as to the switch; otherwise it could be written but not read back.
    for (const Phase p : {Phase::awaitingTranscription, Phase::preparing, Phase::transcribing, Phase::applying,
                          Phase::correcting, Phase::completed, Phase::failed, Phase::cancelled})
        if (phaseName(p) == name)
            return p;
    return std::nullopt;
}

// The first form takes the standard message for the kind; the second lets the caller give its own
// text while keeping the kind.
Coordinator::Failure::Failure(FailureKind kind) : DescribedError(kind, message(kind)) {}
Coordinator::Failure::Failure(FailureKind kind, QString text) : DescribedError(kind, std::move(text)) {}

QString Coordinator::Failure::message(FailureKind kind)
{
    const char *text = "";
    switch (kind) {
    case Kind::jobFailed: text = "转录失败；音频保留。"; break;
    case Kind::takeoverRequired: text = "草稿需要经过语义发布接管后才能校对；已有材料保留。"; break;
    case Kind::corrupt: text = "会后转录恢复记录无效；原有内容保留。"; break;
    case Kind::unavailable: text = "会后转录目标不可用；原有内容保留。"; break;
    case Kind::sourceChanged: text = "已保存音频或文稿的身份发生变化；原有内容保留。"; break;
    case Kind::structuredResultMissing: text = "结构化转录结果缺失；已保存音频保留。"; break;
    case Kind::unknownTimeMapping: text = "音源时间映射缺失或无效；已完成的 ASR 结果和音频原件保留。"; break;
    case Kind::unverifiedPadding: text = "ASR 文本完全位于生成的静音区间；录音覆盖未获验证，结果与音频原件保留。"; break;
    }
    return L10n::render(QString::fromUtf8(text), {});
}

// ---- Record coding

QByteArray Coordinator::Record::encoded() const
{
    CanonicalJson::Array trackList;
    for (const Track &t : tracks) {
        CanonicalJson::Array rangeList;
        for (const Range &r : t.ranges)
            rangeList.emplace_back(CanonicalJson::Object{{QStringLiteral("sessionStart"), r.sessionStart},
                                                         {QStringLiteral("outputStart"), r.outputStart},
                                                         {QStringLiteral("duration"), r.duration}});
        CanonicalJson::Object o{{QStringLiteral("source"), meetingAudioSourceName(t.source)},
                                {QStringLiteral("relativePath"), t.relativePath},
                                {QStringLiteral("digest"), t.digest},
                                {QStringLiteral("ranges"), rangeList},
                                {QStringLiteral("idempotencyKey"), t.idempotencyKey}};
        if (t.attemptID)
            o[QStringLiteral("attemptID")] = uuidText(*t.attemptID);
        if (t.mappingVersion)
            o[QStringLiteral("mappingVersion")] = *t.mappingVersion;
        if (t.sampleRate)
            o[QStringLiteral("sampleRate")] = *t.sampleRate;
        if (t.frameCount)
            o[QStringLiteral("frameCount")] = *t.frameCount;
        // An empty list is still written when the optional is set, so "no timeline" and "a
        // timeline without ranges" stay distinct after a reload.
        if (t.timelineRanges) {
            CanonicalJson::Array list;
            for (const auto &r : *t.timelineRanges)
                list.push_back(r.toJson());
            o[QStringLiteral("timelineRanges")] = list;
        }
        trackList.emplace_back(o);
    }
    CanonicalJson::Object o{
        {QStringLiteral("schema"), schema},
        {QStringLiteral("intentID"), uuidText(intentID)},
        {QStringLiteral("phase"), phaseName(phase)},
        {QStringLiteral("tracks"), trackList},
        {QStringLiteral("options"), CanonicalJson::Object{{QStringLiteral("includeTimestamps"), includeTimestamps},
                                                          {QStringLiteral("identifySpeakers"), identifySpeakers}}},
        {QStringLiteral("applied"), applied}};
    // Nested as its own object because its presence carries meaning: validatedNativeRecord applies
    // a different set of rules depending on whether it is there.
    if (draftPublication) {
        const auto &d = *draftPublication;
        CanonicalJson::Object p{{QStringLiteral("version"), d.version}, {QStringLiteral("kind"), d.kind}};
        if (d.artifactDigest)
            p[QStringLiteral("artifactDigest")] = *d.artifactDigest;
        if (d.draftDigest)
            p[QStringLiteral("draftDigest")] = *d.draftDigest;
        if (d.semanticTakeover)
            p[QStringLiteral("semanticTakeover")] = d.semanticTakeover->toJson();
        if (d.semanticReceipt)
            p[QStringLiteral("semanticReceipt")] = d.semanticReceipt->toJson();
        o[QStringLiteral("draftPublication")] = p;
    }
    if (manifest)
        o[QStringLiteral("manifest")] = artifactJson(*manifest);
    if (artifact)
        o[QStringLiteral("artifact")] = artifactJson(*artifact);
    if (transcriptPreimageDigest)
        o[QStringLiteral("transcriptPreimageDigest")] = *transcriptPreimageDigest;
    if (failureStage)
        o[QStringLiteral("failureStage")] = phaseName(*failureStage);
    if (error)
        o[QStringLiteral("error")] = *error;
    if (warnings) {
        CanonicalJson::Array list;
        for (const QString &w : *warnings)
            list.emplace_back(w);
        o[QStringLiteral("warnings")] = list;
    }
    return CanonicalJson(o).encoded();
}

// Any missing required key or wrong type throws std::runtime_error, and no partly filled record
// gets out. Whether the fields fit together is left to validatedNativeRecord. Unknown keys are
// ignored and would be lost at the next encoded().
Coordinator::Record Coordinator::Record::decode(const QByteArray &bytes)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        decodeError(QStringLiteral("not a JSON object"));
    const QJsonObject o = doc.object();
    Record r;
    r.schema = int(integerOf(need(o, "schema"), "schema"));
    r.intentID = QUuid::fromString(needString(o, "intentID"));
    // QUuid::fromString reports bad text as a null id rather than an error, hence the check here
    // and for attemptID below.
    if (r.intentID.isNull())
        decodeError(QStringLiteral("intentID"));
    r.phase = phaseOf(need(o, "phase"), "phase");
    if (o.contains(QStringLiteral("manifest")))
        r.manifest = artifactOf(o.value(QStringLiteral("manifest")), "manifest");
    const QJsonValue tracks = need(o, "tracks");
    if (!tracks.isArray())
        decodeError(QStringLiteral("tracks"));
    for (const QJsonValue &tv : tracks.toArray()) {
        const QJsonObject t = objectOf(tv, "tracks");
        Track track;
        const auto source = meetingAudioSourceFromName(needString(t, "source"));
        if (!source)
            decodeError(QStringLiteral("source"));
        track.source = *source;
        track.relativePath = needString(t, "relativePath");
        track.digest = needString(t, "digest");
        const QJsonValue ranges = need(t, "ranges");
        if (!ranges.isArray())
            decodeError(QStringLiteral("ranges"));
        for (const QJsonValue &rv : ranges.toArray()) {
            const QJsonObject ro = objectOf(rv, "ranges");
            track.ranges << Range{needNumber(ro, "sessionStart"), needNumber(ro, "outputStart"), needNumber(ro, "duration")};
        }
        track.idempotencyKey = needString(t, "idempotencyKey");
        if (const auto attempt = maybeString(t, "attemptID")) {
            track.attemptID = QUuid::fromString(*attempt);
            if (track.attemptID->isNull())
                decodeError(QStringLiteral("attemptID"));
        }
        if (t.contains(QStringLiteral("mappingVersion")))
            track.mappingVersion = int(integerOf(t.value(QStringLiteral("mappingVersion")), "mappingVersion"));
        if (t.contains(QStringLiteral("sampleRate")))
            track.sampleRate = needNumber(t, "sampleRate");
        if (t.contains(QStringLiteral("frameCount")))
            track.frameCount = integerOf(t.value(QStringLiteral("frameCount")), "frameCount");
        // The ranges are only parsed here; decode does not run validTimeline on them.
        if (t.contains(QStringLiteral("timelineRanges"))) {
            const QJsonValue list = t.value(QStringLiteral("timelineRanges"));
            if (!list.isArray())
                decodeError(QStringLiteral("timelineRanges"));
            QList<MeetingTimelineRange> timeline;
            for (const QJsonValue &v : list.toArray()) {
                const auto range = MeetingTimelineRange::fromJson(v);
                if (!range)
                    decodeError(QStringLiteral("timelineRanges"));
                timeline << *range;
            }
            track.timelineRanges = timeline;
        }
        r.tracks << track;
    }
    const QJsonObject options = objectOf(need(o, "options"), "options");
    r.includeTimestamps = needBool(options, "includeTimestamps");
    r.identifySpeakers = needBool(options, "identifySpeakers");
    if (o.contains(QStringLiteral("artifact")))
        r.artifact = artifactOf(o.value(QStringLiteral("artifact")), "artifact");
    r.transcriptPreimageDigest = maybeString(o, "transcriptPreimageDigest");
    r.applied = needBool(o, "applied");
    if (o.contains(QStringLiteral("failureStage")))
        r.failureStage = phaseOf(o.value(QStringLiteral("failureStage")), "failureStage");
    r.error = maybeString(o, "error");
    if (o.contains(QStringLiteral("warnings"))) {
        const QJsonValue list = o.value(QStringLiteral("warnings"));
        if (!list.isArray())
            decodeError(QStringLiteral("warnings"));
        QStringList warnings;
        for (const QJsonValue &v : list.toArray()) {
            if (!v.isString())
                decodeError(QStringLiteral("warnings"));
            warnings << v.toString();
        }
        r.warnings = warnings;
    }
    if (o.contains(QStringLiteral("draftPublication"))) {
        const QJsonObject p = objectOf(o.value(QStringLiteral("draftPublication")), "draftPublication");
        DraftPublication d;
        d.version = int(integerOf(need(p, "version"), "version"));
        d.kind = needString(p, "kind");
        d.artifactDigest = maybeString(p, "artifactDigest");
        d.draftDigest = maybeString(p, "draftDigest");
        if (p.contains(QStringLiteral("semanticTakeover")))
            d.semanticTakeover = receiptOf(p.value(QStringLiteral("semanticTakeover")), "semanticTakeover");
        if (p.contains(QStringLiteral("semanticReceipt")))
            d.semanticReceipt = receiptOf(p.value(QStringLiteral("semanticReceipt")), "semanticReceipt");
        r.draftPublication = d;
    }
    return r;
}

// Accepts two shapes of record: an untouched one with no draft publication, and one that owns an
// ASR draft. Undecodable bytes leave as std::runtime_error from decode, broken rules as Failure.
Coordinator::Record Coordinator::validatedNativeRecord(const QByteArray &bytes)
{
    const Record r = Record::decode(bytes);
    if (r.schema != 2 || !r.includeTimestamps || !r.identifySpeakers)
        throw Failure(Kind::corrupt);
    // At most one track per source; a second microphone track, for example, makes the record
    // corrupt.
    QSet<int> sources;
    for (const Track &t : r.tracks) {
        if (sources.contains(int(t.source)))
            throw Failure(Kind::corrupt);
        sources.insert(int(t.source));
    }
    // Without a draft publication only the initial state is accepted, so a record that is, say,
    // cancelled or already has tracks is unavailable rather than corrupt. Warnings are not part of
    // the test.
    if (!r.draftPublication) {
        if (r.phase != Phase::awaitingTranscription || !r.tracks.isEmpty() || r.manifest || r.artifact
            || r.transcriptPreimageDigest || r.applied || r.failureStage || r.error)
            throw Failure(Kind::unavailable);
        return r;
    }
    const auto &d = *r.draftPublication;
    if (d.version != 1 || d.kind != QLatin1String("asr-draft") || !r.transcriptPreimageDigest
        || r.phase == Phase::completed)
        throw Failure(Kind::corrupt);
    // The draft must be bound to the very artifact the record names, and both digests must be
    // present. This is demanded only once applied is set, since before that the draft may not be
    // bound yet.
    const bool draftConsistent = r.artifact && d.artifactDigest && *d.artifactDigest == r.artifact->digest && d.draftDigest;
    if (r.applied && !draftConsistent)
        throw Failure(Kind::corrupt);
    // A receipt confirms a takeover, so one without the other is a contradiction.
    if (!d.semanticTakeover) {
        if (d.semanticReceipt)
            throw Failure(Kind::corrupt);
        return r;
    }
    // A takeover is valid only on top of an applied, consistent draft. The size check covers
    // length alone, 64 characters for each digest, not their content.
    const auto &takeover = *d.semanticTakeover;
    if (!r.applied || !draftConsistent || takeover.contentVersion != 1 || takeover.finalDigest.size() != 64
        || takeover.transcriptDigest.size() != 64)
        throw Failure(Kind::corrupt);
    // A receipt may be missing while the takeover is pending, but once there it has to equal the
    // takeover it confirms.
    if (d.semanticReceipt && !(*d.semanticReceipt == takeover))
        throw Failure(Kind::corrupt);
    return r;
}

// ---- Life cycle

Coordinator::NoteTakerPostMeetingCoordinator(QString folder, Dependencies dependencies, PostMeetingFiles files,
                                             std::function<void()> checkParents, QObject *parent)
    : QObject(parent), m_folder(std::move(folder)), m_dependencies(std::move(dependencies)), m_files(std::move(files)),
      m_checkParents(std::move(checkParents))
{
    // With no file the new id lives in memory only until the first persist. m_sidecarPreimage
    // stays unset, which later tells persist to create the file instead of replacing it.
    const QString path = m_folder + u'/' + recordFileName;
    if (!QFileInfo::exists(path)) {
        m_record.intentID = QUuid::createUuid();
        return;
    }
    const QByteArray bytes = m_files.read(path, m_folder, maximumRecordBytes);
    m_record = validatedNativeRecord(bytes);
    // The raw bytes are kept, not a re-encoding, because persist compares them with the file byte
    // for byte. They are stored only after validation; a bad record makes construction throw.
    m_sidecarPreimage = bytes;
}

// Derived from intentID, which is saved in the record, so the same name comes back after a restart
// once the record has been persisted.
QString Coordinator::speakerTranscriptFileName() const
{
    return QStringLiteral("speaker-transcript-") + uuidText(m_record.intentID) + QStringLiteral(".json");
}

void Coordinator::synchronize(const QString &path)
{
    // The file is flushed first, then its directory. Without the second fsync a power loss could
    // drop the new or renamed directory entry even though the data had reached the disk.
    // O_NOFOLLOW refuses a symbolic link as the last path component.
    for (const QString &p : {path, QFileInfo(path).path()}) {
        const int fd = ::open(QFile::encodeName(p).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            throw Failure(Kind::unavailable);
        const bool ok = ::fsync(fd) == 0;
        ::close(fd);
        if (!ok)
            throw Failure(Kind::unavailable);
    }
}

// Writes m_record to disk, or throws. It does not restore m_record on failure; callers that
// changed it keep a copy and put it back themselves.
void Coordinator::persist()
{
    if (m_checkParents) {
        // A Failure keeps its own kind; anything else the check throws is reported as
        // sourceChanged, so callers see one kind for an unusable folder.
        try {
            m_checkParents();
        } catch (const Failure &) {
            throw;
        } catch (...) {
            throw Failure(Kind::sourceChanged);
        }
    }
    const QString path = m_folder + u'/' + recordFileName;
    std::optional<QByteArray> current;
    // exists() follows links and is false for a dangling one. The isSymLink test keeps such a link
    // from passing as an absent file.
    if (QFileInfo(path).exists() || QFileInfo(path).isSymLink())
        current = m_files.read(path, m_folder, maximumRecordBytes);
    // Both sides are optional, so this also catches a file that appeared or vanished: no preimage
    // but a file on disk is a mismatch, as is the reverse.
    if (current != m_sidecarPreimage)
        throw Failure(Kind::sourceChanged);
    const QByteArray bytes = m_record.encoded();
    const QByteArray target = QFile::encodeName(path);
    if (m_sidecarPreimage) {
        // Staged in the same folder because rename is atomic only within one file system. Readers
        // see the old record or the new one, not a half-written one.
        const QByteArray temporary = QFile::encodeName(m_folder + QStringLiteral("/.post-meeting-") +
                                                       QUuid::createUuid().toString(QUuid::WithoutBraces) +
                                                       QStringLiteral(".tmp"));
        const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0)
            throw std::runtime_error("cannot stage the post-meeting record: " + std::string(std::strerror(errno)));
        // The data is flushed before the rename, so the record's name cannot end up on contents
        // that never reached the disk. A short write counts as a failure, and the temporary file
        // is then removed.
        const bool written = ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size() && ::fsync(fd) == 0;
        ::close(fd);
        if (!written || ::rename(temporary.constData(), target.constData()) != 0) {
            ::unlink(temporary.constData());
            throw std::runtime_error("cannot write the post-meeting record");
        }
    } else {
        // O_EXCL makes creation fail if another process made the file after the comparison above,
        // so its record is not overwritten.
        const int fd = ::open(target.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0)
            throw std::runtime_error("cannot create the post-meeting record: " + std::string(std::strerror(errno)));
        const bool written = ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
        ::close(fd);
        if (!written)
            throw std::runtime_error("cannot write the post-meeting record");
    }
    // Becomes the expected content for the next call; without it a second persist would take our
    // own write for a foreign change.
    m_sidecarPreimage = bytes;
    synchronize(path);
    // Runs after the flush, so the hook sees a record that is already durable.
    if (m_files.afterWrite)
        m_files.afterWrite(path);
}

QString Coordinator::phaseDescription() const
{
    const auto text = [](const char *t) { return L10n::render(QString::fromUtf8(t), {}); };
    switch (m_record.phase) {
    case Phase::awaitingTranscription: return text("等待转录");
    case Phase::preparing: return text("正在准备音频");
    case Phase::transcribing: return text("正在转录已保存音频");
    case Phase::applying: return text("正在保存文稿...");
    case Phase::correcting:
        // The order matters. An error hides the draft's progress, and the receipt is tested before
        // the takeover because a valid record with a receipt also has a takeover, so the reverse
        // order would never show the saved state.
        if (m_record.error)
            return *m_record.error;
        if (m_record.draftPublication && m_record.draftPublication->semanticReceipt)
            return text("语义工作稿已保存 · 等待校对");
        if (m_record.draftPublication && m_record.draftPublication->semanticTakeover)
            return text("语义工作稿待恢复 · 请显式重试");
        return text("ASR 草稿已保存 · 可准备校对");
    case Phase::completed: return text("转录已完成");
    // A stored error is shown as it stands; only the fixed fallback text goes through
    // L10n::render.
    case Phase::failed: return m_record.error ? *m_record.error : text("转录失败");
    case Phase::cancelled: return text("转录已暂停 · 音频保留");
    }
    return {};
}

// Raises the flag first, then passes the request on to the correction step and to each track that
// has an attempt id. It neither changes the phase nor saves the record.
void Coordinator::cancel()
{
    m_cancellation = true;
    if (m_dependencies.cancelCorrection)
        m_dependencies.cancelCorrection();
    for (const Track &t : std::as_const(m_record.tracks))
        if (t.attemptID && m_dependencies.cancel)
            m_dependencies.cancel(*t.attemptID);
    Q_EMIT changed();
}

// Opens the way for a draft by storing the transcript's digest before anything is written. It
// works once: afterwards draftPublication is set, so a second call throws unavailable. The phase
// stays awaitingTranscription.
void Coordinator::authorizeDraft(const QString &preimage, const QStringList &warnings)
{
    if (m_record.draftPublication || m_record.phase != Phase::awaitingTranscription || !m_record.tracks.isEmpty()
        || m_record.artifact || m_record.applied)
        throw Failure(Kind::unavailable);
    // The whole record is copied since three fields change. If persist throws, memory goes back to
    // the earlier state, and changed is not emitted.
    const Record before = m_record;
    m_record.transcriptPreimageDigest = preimage;
    m_record.draftPublication = DraftPublication{};
    m_record.warnings = warnings;
    try {
        persist();
    } catch (...) {
        m_record = before;
        throw;
    }
    Q_EMIT changed();
}

// Ties the authorized draft to one artifact and one rendered text. The artifact must already be in
// the record with the same digest; this method does not set it.
void Coordinator::bindDraft(const QString &artifactDigest, const QString &draftDigest)
{
    if (!m_record.draftPublication)
        throw Failure(Kind::unavailable);
    auto &d = *m_record.draftPublication;
    if (!m_record.artifact || m_record.artifact->digest != artifactDigest)
        throw Failure(Kind::sourceChanged);
    // Repeating the call with the same pair is harmless and writes nothing, which suits a retry.
    // Any other pair, or a half-set one, is refused, so a bound draft cannot be switched to
    // different content.
    if (d.artifactDigest || d.draftDigest) {
        if (d.artifactDigest == artifactDigest && d.draftDigest == draftDigest)
            return;
        throw Failure(Kind::sourceChanged);
    }
    const DraftPublication before = d;
    d.artifactDigest = artifactDigest;
    d.draftDigest = draftDigest;
    try {
        persist();
    } catch (...) {
        m_record.draftPublication = before;
        throw;
    }
    Q_EMIT changed();
}

// The callbacks capture the manager as a raw pointer, so it has to outlive the returned
// Dependencies and any task started from them.
Coordinator::Dependencies Coordinator::Dependencies::manager(
    TranscriptionJobManager *manager, std::function<QCoro::Task<MeetingPreparedAudio>()> prepare,
    std::function<QCoro::Task<>(QString, NoteTakerPostMeetingCoordinator *)> apply, std::function<bool()> isCurrent,
    std::function<std::optional<QString>()> capturePreimage)
{
    Dependencies d;
    d.prepare = std::move(prepare);
    d.apply = std::move(apply);
    d.isCurrent = std::move(isCurrent);
    d.capturePreimage = std::move(capturePreimage);
    d.submit = [manager](ImportedTranscriptionRequest request) -> QCoro::Task<Submission> {
        auto future = manager->submit(request);
        const Submission submission = co_await future;
        co_return submission;
    };
    d.snapshot = [manager](QUuid id) { return manager->job(id); };
    // Several jobs can share a key, so the newest by createdAt wins; on equal times the first one
    // met is kept. No match gives nullopt.
    d.find = [manager](QString key) -> std::optional<JobSnapshot> {
        std::optional<JobSnapshot> latest;
        for (const JobSnapshot &job : manager->jobs())
            if (job.idempotencyKey == key && (!latest || job.createdAt > latest->createdAt))
                latest = job;
        return latest;
    };
    d.retry = [manager](QUuid id) -> QCoro::Task<Submission> { co_return manager->retry(id); };
    d.cancel = [manager](QUuid id) { manager->cancel(id); };
    d.cancelCorrection = [] {};
    // Waits 100 ms without blocking the event loop and checks for cancellation only afterwards, so
    // a cancel during the wait takes effect when the timer fires. The token is taken by value so
    // the suspended coroutine owns its copy.
    d.sleep = [](CancellationToken token) -> QCoro::Task<> {
        QTimer timer;
        timer.setSingleShot(true);
        timer.start(100);
        co_await timer;
        token.throwIfCancelled();
    };
    return d;
}

} // namespace brintovale
