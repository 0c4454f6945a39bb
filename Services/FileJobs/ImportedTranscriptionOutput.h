#pragma once
#include "Services/DictationState/PipelineStatus.h"
#include "Services/FileJobs/ImportedTranscriptionEvent.h"
#include <functional>
#include <optional>

namespace brintovale {

// A status presentation of the import pipeline for the application's status area.
struct ImportedPipelinePresentation {
    enum class Kind {
        status, progress, idle, message, slicesPlanned, sliceStarted, sliceCompleted, saving, completed, heartbeat,
        stallTimedOut, stalled, cancelled, failed, stallCleared
    };
    Kind kind = Kind::stallCleared;
    PipelineStatus status = PipelineStatus::idle; // status
    std::optional<QString> text;                  // status (optional), idle, message, saving, heartbeat, stallTimedOut, stalled, failed; completed: file name
    double progress = 0;                          // status, progress, sliceCompleted
    bool flag = false;                            // status: clearsError; cancelled: afterStall
    qint64 number = 0;                            // slicesPlanned: count; sliceStarted: 1-based number
    QString sourceName;                           // sliceStarted
    QString sliceName;                            // sliceStarted

    static ImportedPipelinePresentation make(Kind kind)
    {
        ImportedPipelinePresentation p;
        p.kind = kind;
        return p;
    }
};

// The seam through which the pipeline reports: job events for the job manager,
// presentations for the application's status area.
class ImportedTranscriptionOutput {
public:
    virtual ~ImportedTranscriptionOutput() = default;
    // Any thread.
    virtual void emitEvent(const ImportedTranscriptionEvent &event) = 0;
    // Any thread; an implementation that touches interface state hops to the main thread.
    virtual void present(const ImportedPipelinePresentation &presentation) = 0;
    virtual bool wasStalled() = 0;
};

// The output of a job run: events go to the callback at once on the calling thread;
// presentations are dropped; it never shows a stall.
class CallbackPipelineOutput : public ImportedTranscriptionOutput {
public:
    explicit CallbackPipelineOutput(std::function<void(const ImportedTranscriptionEvent &)> onEvent)
        : m_onEvent(std::move(onEvent)) {}
    void emitEvent(const ImportedTranscriptionEvent &event) override
    {
        if (m_onEvent)
            m_onEvent(event);
    }
    void present(const ImportedPipelinePresentation &) override {}
    bool wasStalled() override { return false; }

private:
    std::function<void(const ImportedTranscriptionEvent &)> m_onEvent;
};

// The silent output the pipeline uses until the application supplies its status output.
class SilentPipelineOutput : public ImportedTranscriptionOutput {
public:
    void emitEvent(const ImportedTranscriptionEvent &) override {}
    void present(const ImportedPipelinePresentation &) override {}
    bool wasStalled() override { return false; }
};

} // namespace brintovale
