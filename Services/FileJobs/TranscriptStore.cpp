/*
 * Turns the recognition results of a file job's slices into a Markdown transcript and a JSON file
 * of the same base name. saveImportedTranscript derives the name and title from the generation
 * time and hands over to saveTranscript, which finds a free path, orders the slices, renders and
 * writes the Markdown, then flattens the utterances into the JSON. The Markdown goes first, so a
 * failure in the JSON step leaves it on disk. The folder and the model name come from the ports,
 * which the constructor fills in when the caller leaves them empty.
 */
#include "Services/FileJobs/TranscriptStore.h"
#include "Errors/TranscriptionError.h"
#include "Models/OutputPreferences.h"
#include "Models/TranscriptionModel.h"
#include "Models/TranscriptionPreferences.h"
#include "Platform/Core/MainThread.h"
#include "Platform/Logging/AppLog.h"
#include "Services/FileJobs/AtomicFile.h"
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace brintovale {

namespace {

const AppLog &transcriptStoreLog()
{
    static const AppLog instance(QStringLiteral("TranscriptStore"));
    return instance;
}

// A label alone counts as timing, even with both times at zero. An utterance from 0 to 1.5 counts
// through its end time, since a start of 0 says nothing.
bool hasTiming(const RecognitionUtterance &u)
{
    return u.startTime > 0 || u.endTime > 0 || u.diarizationLabel.has_value();
}

QString nonEmpty(const QString &text)
{
    const QString trimmed = text.trimmed();
    return trimmed.isEmpty() ? QStringLiteral("[Empty transcript]") : trimmed;
}

} // namespace

TranscriptStore::TranscriptStore(std::optional<QString> outputDirectoryURL, Ports ports)
    : m_outputDirectoryOverride(std::move(outputDirectoryURL)), m_ports(std::move(ports))
{
    // The preferences are read on the main thread at each save, so a changed folder or model
    // applies to the next transcript. The lambda may capture the local by reference because the
    // call blocks until it has been filled.
    if (!m_ports.outputDirectory)
        m_ports.outputDirectory = [] {
            QString path;
            runOnMainBlocking([&] { path = OutputPreferences::shared().outputDirectoryURL().toLocalFile(); });
            return path;
        };
    if (!m_ports.modelDisplayName)
        m_ports.modelDisplayName = [] {
            QString name;
            runOnMainBlocking([&] { name = displayName(TranscriptionPreferences::shared().selectedModel()); });
            return name;
        };
}

QString TranscriptStore::importedTranscriptBaseName(const QDateTime &date)
{
    // The C locale keeps the digits and layout the same in every interface language. Names resolve
    // to whole seconds, so two jobs generated in the same second get the same base and rely on
    // uniqueOutputURL to part them.
    return QLocale::c().toString(date.toLocalTime(), QStringLiteral("yyyy-MM-dd_HH-mm-ss"));
}

QString TranscriptStore::timestamp(double seconds)
{
    // NaN, infinite and negative values become 0 before the cast, which would be undefined for
    // them. Fractions are cut off, not rounded: 75.9 gives "1:15" and 3725 gives "1:02:05".
    const qint64 s = std::isfinite(seconds) && seconds > 0 ? qint64(seconds) : 0;
    if (s < 3600)
        return QString::asprintf("%lld:%02lld", s / 60, s % 60);
    return QString::asprintf("%lld:%02lld:%02lld", s / 3600, (s % 3600) / 60, s % 60);
}

QString TranscriptStore::uniqueOutputURL(const QString &fileName, const QString &folder)
{
    const QFileInfo info(fileName);
    const QString suffix = info.suffix();
    // The extra 1 is the dot: a 22-character name ending in ".md" keeps a stem of 19. A taken
    // "a.md" is then followed by "a-2.md" and "a-3.md".
    const QString stem = suffix.isEmpty() ? fileName : fileName.left(fileName.size() - suffix.size() - 1);
    QString candidate = QDir(folder).filePath(fileName);
    // exists() follows links and returns false for a dangling one, so the link test is needed to
    // treat that name as taken too.
    for (int n = 2; QFileInfo::exists(candidate) || QFileInfo(candidate).isSymLink(); ++n)
        candidate = QDir(folder).filePath(stem + QLatin1Char('-') + QString::number(n)
                                          + (suffix.isEmpty() ? QString() : QLatin1Char('.') + suffix));
    return candidate;
}

// Renders the slices in the order given; the caller must have sorted them by index.
QString TranscriptStore::renderMarkdown(const QList<SliceResult> &sorted, const QString &title,
                                        const QStringList &sourceFiles, bool renderTimestamps,
                                        const QDateTime &writtenAt, const QString &modelName)
{
    QString md = QStringLiteral("# ") + title + QStringLiteral("\n\n");
    md += QStringLiteral("- Generated At: ") + writtenAt.toUTC().toString(Qt::ISODate) + QLatin1Char('\n');
    md += QStringLiteral("- Model: ") + modelName + QLatin1Char('\n');
    if (!sourceFiles.isEmpty()) {
        md += QStringLiteral("- Source Files:\n");
        for (const QString &file : sourceFiles)
            md += QStringLiteral("  - ") + QFileInfo(file).fileName() + QLatin1Char('\n');
    }
    md += QStringLiteral("\n---\n\n");
    for (const SliceResult &pair : sorted) {
        const RecognitionResult &r = pair.second;
        if (r.language)
            md += QStringLiteral("- Language: ") + *r.language + QStringLiteral("\n\n");
        // Several utterances are stamped even if none carries a time, each then showing "0:00". A
        // single one is stamped only when hasTiming holds, and a result without utterances falls
        // back to its full text.
        const bool timed = renderTimestamps
            && (r.utterances.size() > 1 || (r.utterances.size() == 1 && hasTiming(r.utterances.first())));
        if (!timed) {
            md += nonEmpty(r.fullText()) + QStringLiteral("\n\n");
            continue;
        }
        for (const RecognitionUtterance &u : r.utterances) {
            const QString stamp = timestamp(u.startTime);
            // An empty label is treated like a missing one, which avoids a stray colon after the
            // stamp.
            if (u.diarizationLabel && !u.diarizationLabel->isEmpty())
                md += QStringLiteral("**[") + stamp + QStringLiteral("] ") + *u.diarizationLabel + QStringLiteral(":** ");
            else
                md += QStringLiteral("**[") + stamp + QStringLiteral("]** ");
            md += nonEmpty(u.text) + QStringLiteral("\n\n");
        }
    }
    return md;
}

QString TranscriptStore::saveImportedTranscript(const QList<SliceResult> &results, const QStringList &sourceFiles,
                                                bool renderTimestamps, const QDateTime &generatedAt,
                                                const CancellationToken &token)
{
    const QString base = importedTranscriptBaseName(generatedAt);
    QStringList sorted = sourceFiles;
    // Ordered by bare file name, which is all the Markdown shows, so the folders have no
    // influence.
    std::sort(sorted.begin(), sorted.end(),
              [](const QString &a, const QString &b) { return QFileInfo(a).fileName() < QFileInfo(b).fileName(); });
    return saveTranscript(results, base + QStringLiteral(".md"), base, sorted, renderTimestamps, true, token);
}

QString TranscriptStore::saveTranscript(const QList<SliceResult> &results, const QString &fileName,
                                        const QString &title, const QStringList &sourceFiles, bool renderTimestamps,
                                        bool requiresASRSidecar, const CancellationToken &token)
{
    // The only cancellation check, made before the folder or a file is touched. Past this point
    // the save runs to its end or throws.
    token.throwIfCancelled();
    const QString folder = m_outputDirectoryOverride ? *m_outputDirectoryOverride : m_ports.outputDirectory();
    if (!QFileInfo::exists(folder) && !QDir().mkpath(folder))
        throw std::runtime_error("cannot create " + folder.toStdString());
    const QString target = uniqueOutputURL(fileName, folder);
    QList<SliceResult> sorted = results;
    // The sort is stable, so slices sharing an index keep the order they arrived in.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const SliceResult &a, const SliceResult &b) { return a.first.index < b.first.index; });
    // The "Generated At" line gets the time of writing in UTC, while the title and file name hold
    // the caller's generation time in local form.
    const QString md = renderMarkdown(sorted, title, sourceFiles, renderTimestamps, QDateTime::currentDateTimeUtc(),
                                      m_ports.modelDisplayName());
    try {
        AtomicFile::write(target, md.toUtf8(), 0644);
    } catch (const std::exception &e) {
        const QString reason = QString::fromUtf8(e.what());
        transcriptStoreLog().error(QStringLiteral("Failed to save transcript: ") + reason);
        throw TranscriptionError::saveFailed(reason);
    }
    transcriptStoreLog().info(QStringLiteral("Saved daily transcript to: ") + target);

    RecognitionResult combined;
    for (const SliceResult &pair : sorted)
        for (RecognitionUtterance u : pair.second.utterances) {
            // Renumbers through the whole transcript: slices of 3 and 2 utterances yield 0 to 4.
            // The loop works on copies, so the caller's results stay unchanged, and start and end
            // times are carried over without adding a slice offset.
            u.sequenceIndex = combined.utterances.size();
            combined.utterances.append(u);
        }
    // The JSON has room for one language and takes that of the lowest-indexed slice, even when it
    // is unset. The Markdown lists the language of each slice that has one.
    if (!sorted.isEmpty())
        combined.language = sorted.first().second.language;
    // Counted over the whole transcript, as its reader sees the labels.
    if (std::any_of(sorted.cbegin(), sorted.cend(), [](const SliceResult &r) { return r.second.speakerCount.has_value(); }))
        combined.speakerCount = RecognitionResult::countSpeakers(combined.utterances);
    const bool anyTiming = std::any_of(combined.utterances.cbegin(), combined.utterances.cend(), hasTiming);
    if (anyTiming || requiresASRSidecar) {
        const QFileInfo info(target);
        // completeBaseName drops only the last suffix, so a Markdown file numbered "-2" gets a
        // JSON file with the same "-2".
        const QString json = QDir(info.absolutePath()).filePath(info.completeBaseName() + QStringLiteral(".json"));
        try {
            AtomicFile::write(json, QJsonDocument(combined.toJson()).toJson(QJsonDocument::Compact), 0644);
            transcriptStoreLog().info(QStringLiteral("Saved structured transcript JSON to: ") + json);
        } catch (const std::exception &e) {
            const QString reason = QString::fromUtf8(e.what());
            // A required JSON file that cannot be written fails the whole save, though the
            // Markdown already exists. An optional one costs only a warning and the path is still
            // returned.
            if (requiresASRSidecar)
                throw TranscriptionError::saveFailed(reason);
            transcriptStoreLog().warning(QStringLiteral("Failed to save optional transcript JSON: ") + reason);
        }
    }
    return target;
}

} // namespace brintovale
