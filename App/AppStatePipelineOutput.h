#pragma once
#include "Services/FileJobs/ImportedTranscriptionOutput.h"

#include <QPointer>

namespace brintovale {

class AppState;

// Shows a file import's course on the application status: every presentation
// becomes writes to AppState on the main thread, in the order they were sent.
// Job events are not its concern. A completed run returns to idle after a
// while unless something newer has moved the status on.
class AppStatePipelineOutput final : public ImportedTranscriptionOutput {
public:
    static constexpr int completedResetDelayMs = 5000;

    explicit AppStatePipelineOutput(AppState &appState, int resetDelayMs = completedResetDelayMs);

    void emitEvent(const ImportedTranscriptionEvent &) override {}
    void present(const ImportedPipelinePresentation &presentation) override;
    bool wasStalled() override;

    // Applies one presentation; main thread.
    static void apply(AppState &state, const ImportedPipelinePresentation &presentation, int resetDelayMs);

private:
    QPointer<AppState> m_appState;
    int m_resetDelayMs;
};

} // namespace brintovale
