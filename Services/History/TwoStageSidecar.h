#pragma once
#include <QByteArray>
#include <QString>
#include <QUuid>
#include <QtGlobal>
#include <optional>
#include <stdexcept>
#include <vector>

namespace brintovale {

// The durable record a two-stage run keeps beside its archived recording,
// "recording.wav.two-stage.json". Written compact with sorted keys and without
// absent optionals; read back by recovery and by the history clean-up.
struct TwoStageSidecar {
    struct Samples {
        qint64 start = 0;
        qint64 end = 0;
        friend bool operator==(const Samples &, const Samples &) = default;
    };
    struct Draft {
        int sentenceSequence = 0;
        int revision = 0;
        QString text;
        Samples samples;
        friend bool operator==(const Draft &, const Draft &) = default;
    };
    struct Sentence {
        int sequence = 0;
        std::optional<int> processorSequence;
        std::optional<int> attempt;
        Samples samples;
        QString draft;
        std::optional<QString> candidate;
        QString state;
        std::optional<QString> error;
        QString processorID;
        friend bool operator==(const Sentence &, const Sentence &) = default;
    };

    static inline const QString fileExtension = QStringLiteral("two-stage.json");
    static inline const QString recordingFileName = QStringLiteral("recording.wav.two-stage.json");

    int schema = 1;
    QUuid sessionID;
    QUuid sourceEventID;
    QString archiveURL; // absolute local path (written as a file URL)
    int revision = 0;
    int generation = 0;
    QString phase;
    QString processorChoice;
    bool automaticallyAdoptsNonemptyCandidates = true;
    qint64 sourceSampleCount = 0;
    std::optional<qint64> endedWatermark;
    std::vector<Samples> verifiedZeroRanges;
    std::vector<Samples> unresolvedRanges;
    std::vector<Draft> pendingDrafts;
    std::vector<Sentence> sentences;
    std::optional<QString> error;

    friend bool operator==(const TwoStageSidecar &, const TwoStageSidecar &) = default;

    // Where the sidecar of a recording lies: the recording's path plus ".two-stage.json".
    static QString urlFor(const QString &recordingPath) { return recordingPath + QLatin1Char('.') + fileExtension; }

    QByteArray encode() const;
    // Throws DecodeError when a required key is missing or of the wrong type, or a
    // UUID or URL does not parse; unknown keys are ignored, values are not checked.
    static TwoStageSidecar decode(const QByteArray &bytes);

    class DecodeError : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };
};

// A local path from a stored URL text ("file:///…" or an absolute path); none
// for anything else.
std::optional<QString> localPathFromURLText(const QString &text);
// The sidecar's own form of a local path: its file URL.
QString fileURLText(const QString &path);

} // namespace brintovale
