/*
 * Carries one progress report as a single value type, with a kind that tells the receiver which of
 * the other fields to read. The static makers fill just the fields of their kind and leave the
 * rest at their defaults. A scoped event wraps another event together with an operation id, so a
 * receiver unwraps inner to reach the actual report.
 */
#pragma once
#include "Services/FileJobs/ImportedTranscriptionTypes.h"
#include <QUuid>
#include <memory>

namespace brintovale {

// One progress report of the import pipeline about the job it runs.
struct ImportedTranscriptionEvent {
    enum class Kind { phase, progress, heartbeat, update, scoped };
    Kind kind = Kind::heartbeat;
    ImportedTranscriptionPhase phase = ImportedTranscriptionPhase::queued; // phase, update
    std::optional<double> fraction;                                        // progress (required), update
    std::optional<QString> progressDescription;                            // heartbeat, update
    std::optional<qint64> totalSlices;                                     // update
    std::optional<qint64> completedSlices;                                 // update
    std::optional<QDateTime> heartbeatAt;                                  // update
    QUuid operationID;                                                     // scoped
    // A pointer because a struct cannot contain itself by value; const because copies of a scoped
    // event share the same inner event. Null for the other makers' events.
    std::shared_ptr<const ImportedTranscriptionEvent> inner;               // scoped

    static ImportedTranscriptionEvent phaseEvent(ImportedTranscriptionPhase p)
    {
        ImportedTranscriptionEvent e;
        e.kind = Kind::phase;
        e.phase = p;
        return e;
    }
    static ImportedTranscriptionEvent progressEvent(double f)
    {
        ImportedTranscriptionEvent e;
        e.kind = Kind::progress;
        e.fraction = f;
        return e;
    }
    // Does not set heartbeatAt; only update() carries a time, so a receiver that needs one for a
    // plain heartbeat must take its own.
    static ImportedTranscriptionEvent heartbeat(std::optional<QString> text = std::nullopt)
    {
        ImportedTranscriptionEvent e;
        e.kind = Kind::heartbeat;
        e.progressDescription = std::move(text);
        return e;
    }
    // Arguments left out stay empty, which is distinct from zero: update(slicing) says nothing
    // about the fraction, while update(slicing, 0.0) reports 0.
    static ImportedTranscriptionEvent update(ImportedTranscriptionPhase p, std::optional<double> fraction = {},
                                             std::optional<QString> text = {}, std::optional<qint64> total = {},
                                             std::optional<qint64> completed = {},
                                             std::optional<QDateTime> at = {})
    {
        ImportedTranscriptionEvent e;
        e.kind = Kind::update;
        e.phase = p;
        e.fraction = fraction;
        e.progressDescription = std::move(text);
        e.totalSlices = total;
        e.completedSlices = completed;
        e.heartbeatAt = std::move(at);
        return e;
    }
    static ImportedTranscriptionEvent scoped(const QUuid &id, ImportedTranscriptionEvent event)
    {
        ImportedTranscriptionEvent e;
        e.kind = Kind::scoped;
        e.operationID = id;
        e.inner = std::make_shared<const ImportedTranscriptionEvent>(std::move(event));
        return e;
    }

    bool operator==(const ImportedTranscriptionEvent &o) const
    {
        if (kind != o.kind || phase != o.phase || fraction != o.fraction
            || progressDescription != o.progressDescription || totalSlices != o.totalSlices
            || completedSlices != o.completedSlices || heartbeatAt != o.heartbeatAt || operationID != o.operationID)
            return false;
        // Reached when the plain fields match. Two missing inner events are equal and one missing
        // is unequal; otherwise the events are compared by content, not by pointer, recursing
        // through nested scopes.
        if (!inner || !o.inner)
            return !inner && !o.inner;
        return *inner == *o.inner;
    }
};

} // namespace brintovale
