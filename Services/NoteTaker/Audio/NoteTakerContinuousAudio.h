#pragma once
#include "Services/NoteTaker/Audio/MeetingAudioPlaybackDescriptor.h"

#include "Platform/Core/CancellationToken.h"

#include <QFuture>
#include <QJsonObject>
#include <QString>
#include <exception>
#include <optional>
#include <vector>

namespace brintovale {

// Turns a meeting's recorded fragments into one continuous track per source on the
// session clock plus a mixed "meeting.wav", published as one generation under
// ".brintovale/continuous-audio" with "manifest.json". A namespace, no instances.
class NoteTakerContinuousAudio {
public:
    using AudioSource = NoteTakerAudioSource;

    struct TimelineRange {
        enum class Kind { capturedPCM, insertedZeroFill };
        Kind kind = Kind::capturedPCM;
        qint64 outputStartFrame = 0;
        qint64 frameCount = 0;
        double sessionStart = 0;
        std::optional<double> clockEnd;

        bool operator==(const TimelineRange &) const = default;
        QJsonObject toJson() const;
        static TimelineRange fromJson(const QJsonObject &o); // throws NoteTakerDecodingError
    };

    struct SignalRange {
        double sessionStart = 0;
        double outputStart = 0;
        double duration = 0;
        QString sourceRelativePath;
        double sourceOffset = 0;
        qint64 frameCount = 0;

        bool operator==(const SignalRange &) const = default;
        QJsonObject toJson() const;
        static SignalRange fromJson(const QJsonObject &o);
    };

    struct Track {
        AudioSource source = AudioSource::microphone;
        QString url;
        double sampleRate = 0;
        quint32 channelCount = 0;
        double duration = 0;
        std::vector<SignalRange> signalRanges;
        QString outputDigest;
        std::vector<TimelineRange> timelineRanges;
        bool operator==(const Track &) const = default;
    };

    struct FinalAudio {
        QString url;
        double sampleRate = 48000;
        quint32 channelCount = 1;
        double duration = 0;
        QString outputDigest;
        bool operator==(const FinalAudio &) const = default;
    };

    struct Result {
        QString manifestURL;
        std::vector<Track> tracks;
        bool reused = false;
        QString inputDigest;
        std::optional<FinalAudio> finalAudio;
        bool operator==(const Result &) const = default;
    };

    class Failure : public std::exception {
    public:
        enum class Kind {
            unsafePath,
            unsupportedAudio,
            sourceFormatChanged,
            sourceOverlap,
            sourceTruncated,
            empty,
            tooManyDescriptors,
            invalidMeetingRoot,
            invalidDescriptor,
            meetingTooLong,
            sourceChangedDuringPreparation,
            publicationFailed,
        };
        Failure(Kind kind, QString url = {}, std::optional<AudioSource> source = std::nullopt)
            : m_kind(kind), m_url(std::move(url)), m_source(source)
        {
        }
        Kind kind() const { return m_kind; }
        const QString &url() const { return m_url; }
        std::optional<AudioSource> source() const { return m_source; }
        const char *what() const noexcept override;
        bool operator==(const Failure &o) const
        {
            return m_kind == o.m_kind && m_url == o.m_url && m_source == o.m_source;
        }

    private:
        Kind m_kind;
        QString m_url;
        std::optional<AudioSource> m_source;
    };

    static constexpr qint64 maximumDescriptors = 100000;
    static constexpr double maximumSessionSeconds = 86400;
    static constexpr int schemaVersion = 3;

    static bool validTimeline(const std::vector<TimelineRange> &ranges, qint64 frameCount, double sampleRate);
    // Paths read back from a manifest: not empty, not absolute, no NUL, no ".." piece.
    static bool validRelativePath(const QString &path);

    // Validates and snapshots the descriptors on the calling thread (an invalid input
    // throws at once), then runs the blocking pipeline on a background thread.
    static QFuture<Result> prepare(const QString &meetingRootURL,
                                   const std::vector<MeetingAudioPlaybackDescriptor> &descriptors,
                                   CancellationToken cancel = {});
    // The whole preparation on the calling thread.
    static Result prepareNow(const QString &meetingRootURL,
                             const std::vector<MeetingAudioPlaybackDescriptor> &descriptors,
                             const CancellationToken &cancel = {});

    // Frame position of a time: halves away from zero; invalidDescriptor when not
    // finite, negative or 2^63 or more.
    static qint64 roundedFramePosition(double time, double sampleRate);

    static QString derivedRootName() { return QStringLiteral(".brintovale/continuous-audio"); }
};

} // namespace brintovale
