#include "Services/NoteTaker/Runtime/NoteTakerPlaybackInventory.h"

#include "Services/NoteTaker/Vault/MeetingAudioFileIdentity.h"
#include "Services/NoteTaker/Vault/NoteTakerLegacyEvidencePackage.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <cmath>
#include <sndfile.h>

namespace brintovale {

std::vector<MeetingAudioPlaybackDescriptor> NoteTakerPlaybackInventory::read(const QString &meetingFolder,
                                                                            const QString &vaultRoot)
{
    std::vector<MeetingAudioPlaybackDescriptor> out;
    for (const NoteTakerAudioSource source : kNoteTakerAudioSources) {
        const QString folder = meetingFolder + QStringLiteral("/audio/") + audioSourceRawValue(source);
        QDir dir(folder);
        if (!dir.exists())
            continue;
        const QStringList entries = dir.entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                                                  QDir::Name);
        for (const QString &name : entries) {
            const QString entry = folder + u'/' + name;
            if (!name.toLower().endsWith(QStringLiteral(".caf"))) {
                if (name.endsWith(QStringLiteral(".timing.json"))) {
                    const QString fragment = folder + u'/' + name.chopped(12) + QStringLiteral(".caf");
                    if (NoteTakerLegacyEvidencePackage::present(fragment))
                        continue;
                    throw Invalid(QStringLiteral("%1 has no fragment").arg(entry));
                }
                throw Invalid(QStringLiteral("%1 does not belong in a fragment folder").arg(entry));
            }
            const QString sidecar = folder + u'/' + name.left(name.lastIndexOf(u'.')) + QStringLiteral(".timing.json");
            const QJsonObject timing =
                QJsonDocument::fromJson(NoteTakerLegacyEvidencePackage::bytes(sidecar, vaultRoot, 1'048'576)).object();
            const double frames = timing.value(QStringLiteral("frameCount")).toDouble(-1);
            const double rate = timing.value(QStringLiteral("sampleRate")).toDouble(-1);
            const double start = timing.value(QStringLiteral("estimatedSessionStart")).toDouble(-1);
            const double end = timing.value(QStringLiteral("estimatedSessionEnd")).toDouble(-1);
            const double span = end - start;
            if (timing.value(QStringLiteral("source")).toString() != audioSourceRawValue(source) || frames < 1
                || frames != std::floor(frames) || !std::isfinite(rate) || rate <= 0 || !std::isfinite(start) || start < 0
                || !std::isfinite(span) || span <= 0 || span > 10.0 || end > 86'400
                || std::fabs(span - frames / rate) >= 0.001)
                throw Invalid(QStringLiteral("%1 does not place its fragment").arg(sidecar));
            const auto before = MeetingAudioFileIdentity::capture(entry, vaultRoot, false);
            SF_INFO info{};
            SNDFILE *file = sf_open(QFile::encodeName(entry).constData(), SFM_READ, &info);
            if (!file)
                throw Invalid(QStringLiteral("%1 cannot be read as audio").arg(entry));
            sf_close(file);
            if (double(info.frames) != frames || double(info.samplerate) != rate)
                throw Invalid(QStringLiteral("%1 disagrees with its sidecar").arg(entry));
            if (!(MeetingAudioFileIdentity::capture(entry, vaultRoot, false) == before))
                throw Invalid(QStringLiteral("%1 changed while it was checked").arg(entry));
            MeetingAudioPlaybackDescriptor d;
            d.url = entry;
            d.source = source;
            d.sessionStart = start;
            d.duration = span;
            d.sourceOffset = 0;
            d.identity = before;
            out.push_back(d);
        }
    }
    return out;
}

MeetingPreparedAudio NoteTakerPlaybackInventory::prepared(const NoteTakerContinuousAudio::Result &result)
{
    MeetingPreparedAudio p;
    p.manifestURL = result.manifestURL;
    for (const auto &t : result.tracks) {
        MeetingPreparedAudio::Track track;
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
