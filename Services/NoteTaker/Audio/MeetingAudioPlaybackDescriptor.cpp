/*
 * Builds the text id of a playback fragment and its hash, both from the fragment's own fields.
 */
#include "Services/NoteTaker/Audio/MeetingAudioPlaybackDescriptor.h"

#include <QDir>
#include <QHashFunctions>
#include <cstring>

namespace brintovale {

namespace {

QString bits(double value)
{
    // The bits are copied rather than the number printed, so two times that differ in their last
    // bit still give different ids; +0 and -0 differ here too.
    quint64 pattern = 0;
    std::memcpy(&pattern, &value, sizeof pattern);
    return QString::number(pattern);
}

} // namespace

QString MeetingAudioPlaybackDescriptor::id() const
{
    return audioSourceRawValue(source) + QLatin1Char('-') + QDir::cleanPath(url) + QLatin1Char('-') + bits(sessionStart)
           + QLatin1Char('-') + bits(duration) + QLatin1Char('-') + bits(sourceOffset);
}

size_t qHash(const MeetingAudioPlaybackDescriptor &d, size_t seed)
{
    // +0 and -0 compare equal, so they must hash alike.
    const auto h = [](double v) { return v == 0 ? 0.0 : v; };
    seed = qHashMulti(seed, d.url, audioSourceRawValue(d.source), h(d.sessionStart), h(d.duration), h(d.sourceOffset));
    // The two tag words keep a missing identity apart from a present one.
    if (!d.identity)
        return qHash(QStringLiteral("absent"), seed);
    return qHash(*d.identity, qHash(QStringLiteral("present"), seed));
}

} // namespace brintovale
