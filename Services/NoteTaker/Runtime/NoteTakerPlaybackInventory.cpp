/*
 * Works out what to play for a meeting and returns it as a flat list of descriptors, each naming a
 * stretch of one audio file and its place in session time. Audio comes in two layouts: folders of
 * .caf fragments with a .timing.json sidecar each, read by fragments, and a continuous-audio
 * folder with a manifest, read by continuous. assemble picks between them, and between the
 * meeting's own folders and the record's evidence. Stated lengths and rates are checked against
 * the files' headers, and a failure inside a folder comes out with that folder's path.
 */
#include "Services/NoteTaker/Runtime/NoteTakerPlaybackInventory.h"

#include "Services/NoteTaker/Audio/MeetingAudioPlayback.h"
#include "Services/NoteTaker/Vault/MeetingAudioFileIdentity.h"
#include "Services/NoteTaker/Vault/NoteTakerJson.h"
#include "Services/NoteTaker/Vault/NoteTakerLegacyEvidencePackage.h"
#include "Services/NoteTaker/Vault/NoteTakerLegacyEvidenceReader.h"
#include "Services/NoteTaker/Vault/NoteTakerVault.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <cmath>
#include <map>
#include <sndfile.h>

namespace brintovale {

namespace {

using Descriptors = std::vector<MeetingAudioPlaybackDescriptor>;
namespace json = notetaker::json;

[[noreturn]] void invalid()
{
    throw MeetingAudioPlayback::Failure(MeetingAudioPlayback::Failure::Kind::invalidDescriptor);
}

QString joined(const QString &folder, const QString &name)
{
    return folder.endsWith(u'/') ? QString(folder + name) : QString(folder + u'/' + name);
}

// Works on the text alone and resolves no links. It makes the map keys in assemble agree, so
// "a//b" and "a/b" are one folder.
QString standardized(const QString &path) { return QDir::cleanPath(path); }

// The player's failures carry no text; the user sees the generic one, like any error
// without a description.
NoteTakerReadIssue issueOf(std::exception_ptr error)
{
    // An exception_ptr can only be looked into by throwing it again.
    try {
        std::rethrow_exception(error);
    } catch (const MeetingAudioPlayback::Failure &e) {
        return NoteTakerReadIssue::system(QStringLiteral("MeetingAudioPlayback.Failure"), qint64(e.kind()), std::nullopt);
    } catch (...) {
        return NoteTakerReadIssue::from(std::current_exception());
    }
}

template <typename F> Descriptors readingFolder(const QString &folder, F &&read)
{
    try {
        return read();
    } catch (...) {
        throw NoteTakerPlaybackReadFailure(folder, issueOf(std::current_exception()));
    }
}

std::optional<NoteTakerAudioSource> sourceNamed(const QString &raw)
{
    for (const NoteTakerAudioSource s : kNoteTakerAudioSources)
        if (audioSourceRawValue(s) == raw)
            return s;
    return std::nullopt;
}

struct AudioHeader {
    qint64 frames = 0;
    int sampleRate = 0;
};

// Opens the file only for its header: length and rate.
AudioHeader audioHeader(const QString &file)
{
    // libsndfile wants the format field zero when opening for reading, hence the braces.
    SF_INFO info{};
    SNDFILE *handle = sf_open(QFile::encodeName(file).constData(), SFM_READ, &info);
    // sf_strerror with a null handle tells why the last open failed, as there is no handle to ask.
    if (!handle)
        throw std::runtime_error(QString(QStringLiteral("The audio file could not be opened: ")
                                         + QString::fromUtf8(sf_strerror(nullptr)))
                                     .toStdString());
    sf_close(handle);
    return {qint64(info.frames), info.samplerate};
}

// Fingerprints the file, reads its header, and makes sure it was not replaced meanwhile.
MeetingAudioFileIdentity checkedAudio(const QString &file, const QString &root, qint64 frameCount, double sampleRate)
{
    const auto before = MeetingAudioFileIdentity::capture(file, root, false);
    const AudioHeader header = audioHeader(file);
    // Both figures must match exactly. No sample is decoded, so this compares against the header
    // only.
    if (header.frames != frameCount || double(header.sampleRate) != sampleRate)
        invalid();
    const auto after = MeetingAudioFileIdentity::capture(file, before.root, false);
    if (after.root != before.root || after.members != before.members)
        throw NoteTakerVaultFailure::externalChange();
    return before;
}

// Too many pieces are an error, not a shortened list: with a limit of 100 the 101st throws.
void append(Descriptors &out, MeetingAudioPlaybackDescriptor d, size_t limit)
{
    out.push_back(std::move(d));
    if (out.size() > limit)
        invalid();
}

} // namespace

const char *NoteTakerPlaybackReadFailure::what() const noexcept
{
    // Built on the first call and kept in m_what, because the returned pointer has to outlive the
    // call.
    if (m_what.isEmpty())
        m_what = QString(m_folder + QStringLiteral(": ") + m_issue.message()).toUtf8();
    return m_what.constData();
}

// A folder that does not exist gives an empty list, but one stray entry fails the whole folder:
// each must be a fragment or a fragment's sidecar. The result follows file names, not start times.
Descriptors NoteTakerPlaybackInventory::fragments(const QString &folder, NoteTakerAudioSource source, const QString &root,
                                                  size_t limit)
{
    if (!NoteTakerLegacyEvidenceReader::validateOptionalPath(folder, root, true))
        return {};
    QDir dir(folder);
    if (!dir.exists())
        throw NoteTakerVaultFailure::notFound();
    // Hidden and system entries are listed too, so that unexpected ones are refused below instead
    // of being passed over.
    const QStringList names =
        dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    // Fragments by name without extension: a sidecar belongs to "x.caf" in any letter
    // case (file names are case-sensitive here, unlike where fragments may come from).
    QSet<QString> fragmentStems;
    for (const QString &name : names)
        if (QFileInfo(name).suffix().toLower() == QLatin1String("caf"))
            fragmentStems.insert(name.left(name.lastIndexOf(u'.')));

    const QString timingSuffix = QStringLiteral(".timing.json");
    Descriptors out;
    for (const QString &name : names) {
        const QString entry = joined(folder, name);
        NoteTakerLegacyEvidenceReader::validatePath(entry, root, false);
        if (QFileInfo(name).suffix().toLower() != QLatin1String("caf")) {
            if (!name.endsWith(timingSuffix))
                invalid();
            // "0001.timing.json" gives the stem "0001", which is satisfied by "0001.caf" or,
            // through the set, "0001.CAF". The sidecar is then skipped here and read when its
            // fragment has its turn.
            const QString stem = name.chopped(timingSuffix.size());
            if (NoteTakerLegacyEvidencePackage::present(joined(folder, stem + QStringLiteral(".caf")))
                || fragmentStems.contains(stem))
                continue;
            invalid(); // a sidecar without its fragment
        }
        const QString sidecar = joined(folder, name.left(name.lastIndexOf(u'.')) + timingSuffix);
        const QJsonObject timing = json::parseObject(NoteTakerLegacyEvidencePackage::bytes(sidecar, root, sidecarLimit));
        const QString sidecarSource = json::requiredString(timing, QStringLiteral("source"));
        // An unknown source is a decoding error, while a known one that differs from this folder's
        // is an invalid descriptor further down.
        if (!sourceNamed(sidecarSource))
            throw NoteTakerDecodingError(QStringLiteral("source: unknown audio source"));
        const qint64 frameCount = json::requiredInteger(timing, QStringLiteral("frameCount"));
        const double sampleRate = json::requiredNumber(timing, QStringLiteral("sampleRate"));
        const double start = json::requiredNumber(timing, QStringLiteral("estimatedSessionStart"));
        const double end = json::requiredNumber(timing, QStringLiteral("estimatedSessionEnd"));
        const double span = end - start;
        // The stated times must agree with the audio to within a millisecond. 480000 frames at
        // 48000 Hz last 10 s, so start 5 and end 15 agree, but end 15.002 fails. The negated
        // comparison also refuses NaN.
        if (*sourceNamed(sidecarSource) != source || frameCount < 1 || !std::isfinite(sampleRate) || sampleRate <= 0
            || !std::isfinite(start) || start < 0 || !std::isfinite(span) || span <= 0 || span > pieceLimit
            || end > 86400 || !(std::fabs(span - double(frameCount) / sampleRate) < 0.001))
            invalid();
        MeetingAudioPlaybackDescriptor d;
        d.identity = checkedAudio(entry, root, frameCount, sampleRate);
        d.url = entry;
        d.source = source;
        d.sessionStart = start;
        d.duration = span;
        // A fragment is played from its first frame; only its place in the session varies.
        d.sourceOffset = 0;
        append(out, std::move(d), limit);
    }
    return out;
}

Descriptors NoteTakerPlaybackInventory::continuous(const QString &folder, const QString &root, size_t limit)
{
    const QJsonObject manifest =
        json::parseObject(NoteTakerLegacyEvidencePackage::bytes(joined(folder, QStringLiteral("manifest.json")), root,
                                                                sidecarLimit));
    const qint64 schema = json::requiredInteger(manifest, QStringLiteral("schemaVersion"));
    const QJsonArray tracks = json::requiredArray(manifest, QStringLiteral("tracks"));
    struct Track {
        QString source;
        QString relativePath;
        double sampleRate = 0;
        qint64 frameCount = 0;
        std::vector<NoteTakerContinuousAudio::TimelineRange> ranges;
    };
    // All tracks are decoded before any rule is applied, so a malformed entry is reported as such
    // even under a wrong schema number.
    std::vector<Track> decoded;
    for (const QJsonValue &value : tracks) {
        const QJsonObject o = json::objectElement(value, QStringLiteral("tracks"));
        Track t;
        t.source = json::requiredString(o, QStringLiteral("source"));
        t.relativePath = json::requiredString(o, QStringLiteral("relativePath"));
        t.sampleRate = json::requiredNumber(o, QStringLiteral("sampleRate"));
        t.frameCount = json::requiredInteger(o, QStringLiteral("frameCount"));
        for (const QJsonValue &range : json::requiredArray(o, QStringLiteral("timelineRanges")))
            t.ranges.push_back(
                NoteTakerContinuousAudio::TimelineRange::fromJson(json::objectElement(range, QStringLiteral("timelineRanges"))));
        decoded.push_back(std::move(t));
    }
    if (schema != 3 || decoded.empty() || decoded.size() > 2)
        invalid();
    if (decoded.size() == 2 && decoded[0].source == decoded[1].source)
        invalid();
    if (decoded.size() == 2 && decoded[0].relativePath == decoded[1].relativePath)
        invalid();

    Descriptors out;
    for (const Track &t : decoded) {
        const auto source = sourceNamed(t.source);
        // The suffix must be lower case here, unlike for fragments. 86400 seconds, one day, is the
        // longest track accepted.
        if (!source || !t.relativePath.endsWith(QLatin1String(".caf")) || !std::isfinite(t.sampleRate)
            || t.sampleRate <= 0 || t.frameCount < 1 || double(t.frameCount) / t.sampleRate > 86400
            || !NoteTakerContinuousAudio::validTimeline(t.ranges, t.frameCount, t.sampleRate))
            invalid();
        const QString url = NoteTakerLegacyEvidencePackage::path(t.relativePath, folder);
        // Checked once per track; its pieces share the resulting identity.
        const auto identity = checkedAudio(url, root, t.frameCount, t.sampleRate);
        // Captured and zero-filled stretches alike are parts of the track to play.
        for (const auto &range : t.ranges) {
            const double span = double(range.frameCount) / t.sampleRate;
            // An empty range has nothing to play and yields no descriptor.
            if (!(span > 0))
                continue;
            // A range has two clocks: its place in the session and its place in the file. Output
            // frame 96000 at 48000 Hz lies 2 s into the file, whatever sessionStart says.
            const double fileStart = double(range.outputStartFrame) / t.sampleRate;
            // Long ranges are cut into pieces of at most pieceLimit. Were that 30, a 70 s range
            // would give 30, 30 and 10 at offsets 0, 30 and 60, each offset being added to both
            // clocks.
            for (double offset = 0; offset < span;) {
                const double piece = std::min(span - offset, pieceLimit);
                MeetingAudioPlaybackDescriptor d;
                d.url = url;
                d.source = *source;
                d.sessionStart = range.sessionStart + offset;
                d.duration = piece;
                d.sourceOffset = fileStart + offset;
                d.identity = identity;
                append(out, std::move(d), limit);
                offset += piece;
            }
        }
    }
    return out;
}

Descriptors NoteTakerPlaybackInventory::assemble(const NoteTakerMeeting &meeting, const QString &vaultRoot,
                                                 const std::optional<NoteTakerWorkStoreRecord> &record,
                                                 const QString &workStoreRoot, size_t limit)
{
    struct Folder {
        QString url;
        NoteTakerAudioSource source;
        QString root;
    };
    // Evidence paths are checked against the record's own package root if it has one, else against
    // the work store.
    const QString evidenceRoot = record ? record->localPackageRoot.value_or(workStoreRoot) : QString();
    std::vector<Folder> folders{
        {joined(meeting.folderURL, QStringLiteral("audio/microphone")), NoteTakerAudioSource::microphone, vaultRoot},
        {joined(meeting.folderURL, QStringLiteral("audio/system")), NoteTakerAudioSource::system, vaultRoot},
    };
    if (record) {
        folders.push_back({joined(record->evidenceURL, QStringLiteral("audio/microphone")),
                           NoteTakerAudioSource::microphone, evidenceRoot});
        folders.push_back(
            {joined(record->evidenceURL, QStringLiteral("audio/system")), NoteTakerAudioSource::system, evidenceRoot});
    }
    // Every folder is checked, even one whose fragments end up unused: a meeting with
    // unreadable material is reported rather than half played.
    std::map<QString, Descriptors> found;
    for (const Folder &f : folders)
        found[standardized(f.url)] = readingFolder(f.url, [&] { return fragments(f.url, f.source, f.root, limit); });

    if (record) {
        const QString continuousFolder = joined(record->evidenceURL, QStringLiteral("continuous-audio"));
        // Continuous audio, when its folder is there, replaces the fragments altogether; the two
        // are not mixed.
        if (NoteTakerLegacyEvidenceReader::validateOptionalPath(continuousFolder, evidenceRoot, true))
            return readingFolder(continuousFolder, [&] { return continuous(continuousFolder, evidenceRoot, limit); });
    }

    Descriptors out;
    const std::pair<NoteTakerAudioSource, QString> own[] = {
        {NoteTakerAudioSource::microphone, meeting.microphoneDirectoryURL},
        {NoteTakerAudioSource::system, meeting.systemDirectoryURL},
    };
    for (const auto &[source, ownFolder] : own) {
        // operator[] adds an empty list for a folder that was not read above, which then counts as
        // having no fragments. std::map keeps references valid on insertion, so native survives
        // the second lookup.
        const Descriptors &native = found[standardized(ownFolder)];
        if (!native.empty()) {
            out.insert(out.end(), native.begin(), native.end());
        } else if (record && !record->localPackageRoot) {
            // The fallback is decided per source, so the microphone may come from the meeting and
            // the system sound from the evidence. A record with a localPackageRoot offers no such
            // fallback.
            const Descriptors &evidence =
                found[standardized(joined(record->evidenceURL, QString(QStringLiteral("audio/") + audioSourceRawValue(source))))];
            out.insert(out.end(), evidence.begin(), evidence.end());
        }
    }
    // Each folder was held to the limit alone; two folders of 60 pass a limit of 100, but their
    // 120 together do not.
    if (out.size() > limit)
        invalid();
    return out;
}

Descriptors NoteTakerPlaybackInventory::meeting(const NoteTakerVault &vault, const QString &relativePath)
{
    // One snapshot serves the opening, the record lookup and the work store's root, so all three
    // rest on the same reading.
    const NoteTakerLegacyEvidenceSnapshot snapshot = vault.readSnapshot(std::nullopt);
    const NoteTakerMeeting meeting = vault.open(relativePath, false, snapshot, false);
    const auto record = snapshot.record(meeting.folderURL, relativePath);
    return assemble(meeting, vault.root(), record, snapshot.workStoreRoot);
}

// Plain variant for a folder alone: it looks at no work store record and no continuous audio. A
// failure in either source discards both, and the limit applies per source.
Descriptors NoteTakerPlaybackInventory::read(const QString &meetingFolder, const QString &vaultRoot)
{
    Descriptors out;
    for (const NoteTakerAudioSource source : kNoteTakerAudioSources) {
        const QString folder = joined(meetingFolder, QString(QStringLiteral("audio/") + audioSourceRawValue(source)));
        const Descriptors found = readingFolder(folder, [&] { return fragments(folder, source, vaultRoot); });
        out.insert(out.end(), found.begin(), found.end());
    }
    return out;
}

// Translates the result into the playback types without touching a file.
MeetingPreparedAudio NoteTakerPlaybackInventory::prepared(const NoteTakerContinuousAudio::Result &result)
{
    MeetingPreparedAudio p;
    p.manifestURL = result.manifestURL;
    for (const auto &t : result.tracks) {
        MeetingPreparedAudio::Track track;
        // Whatever is not the microphone becomes system, and below whatever is not captured
        // becomes zero fill, so a new enum value needs a case of its own here.
        track.source = t.source == NoteTakerAudioSource::microphone ? MeetingAudioSource::microphone : MeetingAudioSource::system;
        track.url = t.url;
        track.sampleRate = t.sampleRate;
        track.duration = t.duration;
        track.outputDigest = t.outputDigest;
        for (const auto &s : t.signalRanges)
            track.signalRanges << MeetingPreparedAudio::SignalRange{s.sessionStart, s.outputStart, s.duration};
        for (const auto &r : t.timelineRanges)
            track.timelineRanges << MeetingTimelineRange{r.kind == NoteTakerContinuousAudio::TimelineRange::Kind::capturedPCM
                                                             ? MeetingTimelineRange::Kind::capturedPCM
                                                             : MeetingTimelineRange::Kind::insertedZeroFill,
                                                         r.outputStartFrame, r.frameCount, r.sessionStart, r.clockEnd};
        p.tracks << track;
    }
    return p;
}

} // namespace brintovale
