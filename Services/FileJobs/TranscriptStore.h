#pragma once
#include "Models/AudioSlice.h"
#include "Platform/Core/CancellationToken.h"
#include "Services/Recognition/RecognitionResult.h"
#include <QDateTime>
#include <QList>
#include <QStringList>
#include <functional>
#include <optional>
#include <utility>

namespace brintovale {

using SliceResult = std::pair<AudioSlice, RecognitionResult>;

// The saving step of a file job's pipeline.
class TranscriptStoring {
public:
    virtual ~TranscriptStoring() = default;
    // Returns the Markdown file's path. Throws TranscriptionError, CancellationError or the
    // folder creation's error.
    virtual QString saveImportedTranscript(const QList<SliceResult> &results, const QStringList &sourceFiles,
                                           bool renderTimestamps, const QDateTime &generatedAt,
                                           const CancellationToken &token) = 0;
};

// Writes a job's Markdown transcript and its JSON companion into the output folder,
// under a free "yyyy-MM-dd_HH-mm-ss" name.
class TranscriptStore : public TranscriptStoring {
public:
    struct Ports {
        std::function<QString()> outputDirectory; // default: the output preference
        std::function<QString()> modelDisplayName; // default: the selected model's name
    };

    explicit TranscriptStore(std::optional<QString> outputDirectoryURL = std::nullopt, Ports ports = {});

    QString saveImportedTranscript(const QList<SliceResult> &results, const QStringList &sourceFiles,
                                   bool renderTimestamps, const QDateTime &generatedAt,
                                   const CancellationToken &token) override;

    static QString importedTranscriptBaseName(const QDateTime &date);
    static QString timestamp(double seconds);
    static QString uniqueOutputURL(const QString &fileName, const QString &folder);
    static QString renderMarkdown(const QList<SliceResult> &sorted, const QString &title, const QStringList &sourceFiles,
                                  bool renderTimestamps, const QDateTime &writtenAt, const QString &modelName);

private:
    QString saveTranscript(const QList<SliceResult> &results, const QString &fileName, const QString &title,
                           const QStringList &sourceFiles, bool renderTimestamps, bool requiresASRSidecar,
                           const CancellationToken &token);
    std::optional<QString> m_outputDirectoryOverride;
    Ports m_ports;
};

} // namespace brintovale
