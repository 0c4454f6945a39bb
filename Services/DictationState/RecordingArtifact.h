#pragma once
#include "Services/DictationState/ContinuousClock.h"

#include <QString>
#include <QUuid>
#include <optional>

namespace brintovale {

// A finished recording handed to a dictation run. Paths are local file paths.
struct RecordingArtifact {
    // The archive folder the recording was written into directly.
    struct DirectArchive {
        QUuid id;
        QString folderURL;
        friend bool operator==(const DirectArchive &, const DirectArchive &) = default;
    };

    QString url;
    std::optional<DirectArchive> directArchive;
    QUuid sourceEventID;
    std::optional<ContinuousInstant> stopInstant;

    friend bool operator==(const RecordingArtifact &, const RecordingArtifact &) = default;
};

} // namespace brintovale
