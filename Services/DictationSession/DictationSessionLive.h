#pragma once
#include "Services/DictationSession/DictationAgentRouting.h"
#include "Services/DictationSession/DictationDeliveryBindings.h"
#include "Services/DictationSession/DictationRecognitionBindings.h"
#include "Services/DictationSession/DictationSessionBindings.h"
#include "Services/DictationSession/DictationSessionDependencies.h"

#include <optional>

namespace brintovale {

class AudioArchive;
class AudioRecorder;
class TextPostProcessor;
class TranscriptionHistory;
class UnifiedTranscriptionEngine;
struct VocabularyPromptSnapshot;

// What the application hands the live wiring of a session's ports.
struct DictationSessionLiveOptions {
    // The shell's own bindings. Of these members, each one that is set replaces
    // the standard binding: selectedText, appName, deliver, deliverReporting,
    // deliverPrepared, deliverWithContext, deliverWithContextReporting,
    // deliverContinuous, saveUndeliveredText, updateUndeliveredDisposition,
    // ackUndeliveredText, updateRecordDisposition, consumeBackgroundASR,
    // cancelBackgroundASR, transcribeTail, preprocessAskAnything, removeRecovery,
    // incrementRetryCount.
    DictationSessionDependencies overrides;

    // The services the standard bindings reach; the shared ones when absent.
    AudioArchive *archive = nullptr;
    // The recorder whose background recognition a run takes over; none: no
    // background snapshot.
    AudioRecorder *recorder = nullptr;
    UnifiedTranscriptionEngine *engine = nullptr;
    const TextPostProcessor *postProcessor = nullptr;
    std::function<DictationSessionSettings()> settings; // DictationSessionSettings::live
    std::function<VocabularyPromptSnapshot()> vocabulary;
    std::optional<DictationSessionBindings::Config> records;
    DictationRecognitionBindings::Slicer slicer;
    DictationDeliveryBindings::Ladder deliveryLadder;
    std::function<Pasteboard &()> pasteboard;
    std::function<std::optional<RunningApplication>()> frontmostApplication;
    DictationAgentRouting::Router agentRouter;
};

} // namespace brintovale
