/*
 * Holds the value types that describe one sentence's way through refinement: a task names the
 * sentence, its audio span, its draft and its processor, and a record pairs that task with a state
 * and a separate delivery flag. The state is a variant, so a result text or a failure message
 * exists only in the states that have one. The types compare by value, member by member.
 */
#pragma once
#include <QString>
#include <QUuid>
#include <QtGlobal>
#include <optional>
#include <variant>

namespace brintovale {

// A half-open range of absolute sample indices.
struct SampleRange {
    // The upper bound is exclusive: lower 16000 and upper 48000 give a count() of 32000, and two
    // ranges that share a border do not overlap.
    qint64 lower = 0;
    qint64 upper = 0;
    qint64 count() const { return upper - lower; }
    friend bool operator==(const SampleRange &, const SampleRange &) = default;
};

struct SentenceRefinementTaskID {
    QUuid sessionID;
    int sequence = 0;
    int attemptID = 0;
    friend bool operator==(const SentenceRefinementTaskID &, const SentenceRefinementTaskID &) = default;
    // Orders by session, then sequence, then attempt, in agreement with ==, so the ID can key an
    // ordered map. Within a session, attempt 2 of sequence 5 sorts before attempt 0 of sequence 6.
    friend bool operator<(const SentenceRefinementTaskID &a, const SentenceRefinementTaskID &b)
    {
        if (a.sessionID != b.sessionID)
            return a.sessionID < b.sessionID;
        if (a.sequence != b.sequence)
            return a.sequence < b.sequence;
        return a.attemptID < b.attemptID;
    }
};

// Where a sentence's audio lies in the archived recording.
struct SentenceAudioReference {
    QString archiveURL;
    SampleRange sampleRange;
    int sampleRate = 16000;
    friend bool operator==(const SentenceAudioReference &, const SentenceAudioReference &) = default;
};

struct SentenceProcessorID {
    enum class Kind { localAudio, remoteAudio, textAgent };
    Kind kind = Kind::localAudio;
    QString configurationID;
    friend bool operator==(const SentenceProcessorID &, const SentenceProcessorID &) = default;
};

struct SentenceRefinementTask {
    using ID = SentenceRefinementTaskID;
    ID id;
    SentenceAudioReference audio;
    QString draft;
    SentenceProcessorID processor;
    friend bool operator==(const SentenceRefinementTask &, const SentenceRefinementTask &) = default;
};

// One sentence's refinement and where it stands.
struct SentenceRefinementRecord {
    // Each alternative needs its own ==, even the empty ones, because comparing two variants
    // compares the held values once their types agree.
    struct Candidate { QString text; friend bool operator==(const Candidate &, const Candidate &) = default; };
    struct Failed { QString message; friend bool operator==(const Failed &, const Failed &) = default; };
    struct PreservedOriginal {
        QString reason;
        friend bool operator==(const PreservedOriginal &, const PreservedOriginal &) = default;
    };
    struct Queued { friend bool operator==(const Queued &, const Queued &) = default; };
    struct Refining { friend bool operator==(const Refining &, const Refining &) = default; };
    struct Cancelled { friend bool operator==(const Cancelled &, const Cancelled &) = default; };
    struct EmptyOutput { friend bool operator==(const EmptyOutput &, const EmptyOutput &) = default; };
    using State = std::variant<Candidate, Failed, PreservedOriginal, Queued, Refining, Cancelled, EmptyOutput>;

    enum class Delivery { eligible, revoked, released };

    SentenceRefinementTask task;
    // Set explicitly because a default variant would hold its first alternative, a Candidate with
    // no text.
    State state = Queued{};
    Delivery delivery = Delivery::eligible;

    // The text this sentence contributes to a final result: a candidate as it is,
    // a kept draft unless it is blank; nothing for every other state.
    std::optional<QString> adoptableText() const;
    // "candidate", "failed", … as the sidecar names the state.
    QString stateName() const;
    template <typename S> bool is() const { return std::holds_alternative<S>(state); }
    // Null when another state is held; otherwise it points into this record and is valid only
    // until the state changes.
    template <typename S> const S *as() const { return std::get_if<S>(&state); }

    friend bool operator==(const SentenceRefinementRecord &, const SentenceRefinementRecord &) = default;
};

} // namespace brintovale
