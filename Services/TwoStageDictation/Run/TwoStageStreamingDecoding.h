#pragma once
#include "Services/TwoStageDictation/SentenceRefinement.h"

#include <QString>
#include <QUuid>
#include <memory>
#include <qcoro/qcorotask.h>
#include <vector>

namespace brintovale {

// What the first pass reports: the open sentence's growing draft and the points
// where a sentence closes.
struct StreamingDecoderEvent {
    enum class Kind { draft, endpoint, inputFinished, untranscribedAudio };
    QUuid sessionID;
    int sentenceSequence = 0;
    int revision = 0;
    Kind kind = Kind::draft;
    QString text;
    SampleRange sampleRange;
    int syntheticPaddingSamples = 0;
    bool closesSentence() const { return kind != Kind::draft; }
    friend bool operator==(const StreamingDecoderEvent &, const StreamingDecoderEvent &) = default;
};

// The streaming recognizer a run's pipeline talks to: one session at a time.
class TwoStageStreamingDecoding {
public:
    virtual ~TwoStageStreamingDecoding() = default;
    virtual QCoro::Task<> start(QUuid sessionID, qint64 absoluteStartSample) = 0;
    virtual QCoro::Task<std::vector<StreamingDecoderEvent>> append(std::shared_ptr<const std::vector<float>> samples,
                                                                   qint64 startSample, QUuid sessionID) = 0;
    virtual QCoro::Task<std::vector<StreamingDecoderEvent>> finish(QUuid sessionID, int paddingSamples) = 0;
    virtual QCoro::Task<> cancel(QUuid sessionID) = 0;
};

} // namespace brintovale
