// The readers of stored and received records, compiled with UndefinedBehaviorSanitizer
// (a float-to-integer cast out of range aborts the run): each integer field fed numbers
// no integer holds is refused, the same way on every compiler, and a sane value passes.
#include "MCP/MCPBridge.h"
#include "Platform/Core/JsonInteger.h"
#include "Platform/Core/UtcZone.h"
#include "Services/Agents/AgentStreamParsing.h"
#include "Services/DJIMic/TranscriptionManifestStore.h"
#include "Services/FileJobs/JobSnapshot.h"
#include "Services/ModelDownload/DownloadAttemptTracker.h"
#include "Services/ModelDownload/HuggingFaceDownloader.h"
#include "Services/ModelStore/IntegrityManifestRules.h"
#include "Services/NoteTaker/PostMeeting/NoteTakerPostMeetingCoordinator.h"
#include "Services/Vocabulary/VocabularyEntry.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cmath>
#include <functional>
#include <gtest/gtest.h>

using namespace brintovale;

namespace {

// Numbers no integer field can hold, each as it stands in a JSON text; "1e999" is
// beyond any double, and a string stands for the NaN that JSON cannot spell.
const char *const kHostileNumbers[] = {"1e300", "-1e300", "9223372036854775808", "-9223372036854775809",
                                       "1.5", "-0.5", "1e999", "\"NaN\""};

struct RangeReader {
    const char *name;
    // Whether the reader accepts a document whose field holds this JSON number text.
    std::function<bool(const QByteArray &number)> accepts;
};

QByteArray replaced(QByteArray text, const QByteArray &from, const QByteArray &to)
{
    EXPECT_TRUE(text.contains(from)) << from.toStdString() << " in " << text.toStdString();
    return text.replace(from, to);
}

QByteArray aJobList()
{
    JobSnapshot job;
    job.operationID = QUuid::fromString(QStringLiteral("{11111111-2222-3333-4444-555555555555}"));
    job.sourceFilePath = QStringLiteral("/a.wav");
    job.preservedAudioPath = QStringLiteral("/spool/a.wav");
    job.requestFingerprint.resolvedPath = QStringLiteral("/a.wav");
    job.createdAt = QDateTime(QDate(2026, 1, 1), QTime(0, 0), utcZone());
    job.totalSlices = 4242;
    JobMap jobs;
    jobs.insert(job.operationID, job);
    return JobListCodec::encodeList(jobs);
}

QByteArray aDeviceManifest()
{
    TranscriptionManifestEntry e;
    e.key = QStringLiteral("k");
    e.sourceIdentity = {QStringLiteral("p"), QStringLiteral("removableVolume"), QStringLiteral("s"), QStringLiteral("d")};
    e.relativePath = QStringLiteral("a.wav");
    e.fileSize = 4242;
    e.updatedAt = QDateTime(QDate(2026, 1, 1), QTime(0, 0), utcZone());
    return TranscriptionManifestStore::encode({e});
}

QByteArray aVocabulary()
{
    VocabularyEntry v;
    v.id = QUuid::fromString(QStringLiteral("{11111111-2222-3333-4444-555555555555}"));
    v.term = QStringLiteral("Brintovale");
    v.createdAt = v.lastSeenAt = QDateTime(QDate(2026, 1, 1), QTime(0, 0), utcZone());
    v.evidenceSummary = CorrectionEvidenceSummary{4242, {}, false, std::nullopt};
    // Compact, so the field can be found and replaced as one run of text.
    return QJsonDocument::fromJson(VocabularyFileCodec::encode({v})).toJson(QJsonDocument::Compact);
}

bool mcpAcceptsOffset(const QByteArray &number)
{
    brintovale_mcp::LocalAPIClient client(QDir(test::makeTempDir(QStringLiteral("mcp"))).filePath("none.json"));
    brintovale_mcp::MCPBridge bridge(client);
    const QJsonDocument line = QJsonDocument::fromJson("{\"jobId\":\"11111111-2222-3333-4444-555555555555\","
                                                       "\"offset\":" + number + "}");
    if (!line.isObject())
        return false; // a line that does not parse never reaches the bridge
    const QJsonObject arguments = line.object();
    std::optional<QJsonObject> result;
    bridge.call(QStringLiteral("brintovale_get_result"), arguments, [&](QJsonObject r) { result = r; });
    test::waitUntil([&] { return result.has_value(); });
    const QString code = result->value("structuredContent").toObject().value("code").toString();
    return code != QLatin1String("invalid_arguments");
}

std::vector<RangeReader> rangeReaders()
{
    const QString folder = test::makeTempDir(QStringLiteral("state"));
    return {
        {"hub listing size",
         [](const QByteArray &n) {
             try {
                 HuggingFaceDownloader::decodeRepoTree("[{\"type\":\"file\",\"path\":\"a.bin\",\"size\":" + n + "}]",
                                                       QStringLiteral("m"));
                 return true;
             } catch (...) {
                 return false;
             }
         }},
        {"download state size",
         [folder](const QByteArray &n) {
             QFile f(QDir(folder).filePath(DownloadState::fileName()));
             f.open(QIODevice::WriteOnly | QIODevice::Truncate);
             f.write("{\"version\":1,\"files\":{\"a\":{\"endpoint\":\"e\",\"expectedSize\":" + n
                     + ",\"partialRelativePath\":\"p\"}}}");
             f.close();
             return !DownloadState::load(folder).files.empty();
         }},
        {"download state version",
         [folder](const QByteArray &n) {
             QFile f(QDir(folder).filePath(DownloadState::fileName()));
             f.open(QIODevice::WriteOnly | QIODevice::Truncate);
             f.write("{\"version\":" + n + ",\"files\":{\"a\":{\"endpoint\":\"e\",\"expectedSize\":1,"
                     "\"partialRelativePath\":\"p\"}}}");
             f.close();
             return !DownloadState::load(folder).files.empty();
         }},
        {"integrity manifest size",
         [](const QByteArray &n) {
             return ModelIntegrityManifest::decode("{\"schemaVersion\":1,\"modelRawValue\":\"m\",\"repoID\":\"r\","
                                                   "\"createdAt\":\"2026-01-01T00:00:00Z\",\"files\":[{\"relativePath\":"
                                                   "\"a\",\"size\":" + n + ",\"sha256\":\"00\"}]}")
                 .has_value();
         }},
        {"integrity manifest schema",
         [](const QByteArray &n) {
             return ModelIntegrityManifest::decode("{\"schemaVersion\":" + n + ",\"modelRawValue\":\"m\",\"repoID\":"
                                                   "\"r\",\"createdAt\":\"2026-01-01T00:00:00Z\",\"files\":[]}")
                 .has_value();
         }},
        {"job list slice count",
         [](const QByteArray &n) {
             return JobListCodec::decodeListAnyDates(replaced(aJobList(), "\"totalSlices\":4242", "\"totalSlices\":" + n))
                 .has_value();
         }},
        {"device manifest file size",
         [](const QByteArray &n) {
             try {
                 TranscriptionManifestStore::decode(replaced(aDeviceManifest(), "\"fileSize\":4242", "\"fileSize\":" + n));
                 return true;
             } catch (...) {
                 return false;
             }
         }},
        {"vocabulary source count",
         [](const QByteArray &n) {
             return VocabularyFileCodec::decode(
                        replaced(aVocabulary(), "\"distinctSourceCount\":4242", "\"distinctSourceCount\":" + n))
                 .has_value();
         }},
        {"meeting timeline start frame",
         [](const QByteArray &n) {
             return MeetingTimelineRange::fromJson(
                        QJsonDocument::fromJson("{\"kind\":\"capturedPCM\",\"outputStartFrame\":" + n
                                                + ",\"frameCount\":1,\"sessionStart\":0}")
                            .object())
                 .has_value();
         }},
        {"meeting timeline frame count",
         [](const QByteArray &n) {
             return MeetingTimelineRange::fromJson(
                        QJsonDocument::fromJson("{\"kind\":\"insertedZeroFill\",\"outputStartFrame\":0,\"frameCount\":"
                                                + n + ",\"sessionStart\":0}")
                            .object())
                 .has_value();
         }},
        {"meeting audio manifest sample rate",
         [](const QByteArray &n) {
             return NoteTakerPostMeetingCoordinator::mappingManifestDecodes(
                 "{\"schemaVersion\":2,\"tracks\":[{\"source\":\"microphone\",\"relativePath\":\"m.wav\","
                 "\"sampleRate\":" + n + ",\"frameCount\":2,\"outputDigest\":\"d\"}]}");
         }},
        {"meeting audio manifest signal frame count",
         [](const QByteArray &n) {
             return NoteTakerPostMeetingCoordinator::mappingManifestDecodes(
                 "{\"schemaVersion\":2,\"tracks\":[{\"source\":\"microphone\",\"relativePath\":\"m.wav\","
                 "\"sampleRate\":16000,\"frameCount\":2,\"outputDigest\":\"d\",\"signalRanges\":[{"
                 "\"sessionStart\":0,\"outputStart\":0,\"duration\":1,\"frameCount\":" + n + "}]}]}");
         }},
        {"companion result offset", mcpAcceptsOffset},
    };
}

} // namespace

TEST(NumberRange, everyReaderRefusesNumbersNoIntegerHolds)
{
    for (const RangeReader &reader : rangeReaders()) {
        EXPECT_TRUE(reader.accepts("42")) << reader.name << ": a sane value";
        for (const char *number : kHostileNumbers)
            EXPECT_FALSE(reader.accepts(number)) << reader.name << ": " << number;
    }
}

TEST(NumberRange, theDownloadStateDropsAProgressFigureNoIntegerHolds)
{
    const QString folder = test::makeTempDir(QStringLiteral("progress"));
    for (const char *number : kHostileNumbers) {
        QFile f(QDir(folder).filePath(DownloadState::fileName()));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QByteArray("{\"version\":1,\"files\":{},\"completedBytes\":") + number + ",\"totalBytes\":7}");
        f.close();
        const DownloadState state = DownloadState::load(folder);
        EXPECT_EQ(state.completedBytes, std::nullopt) << number;
    }
}

// An agent's stdout is shown, not counted: a number no integer holds is shown as the
// number it is, never as a wrapped integer.
TEST(NumberRange, agentToolInputsShowTheNumberAsWritten)
{
    const struct {
        const char *json;
        const char *shown;
    } cases[] = {{"42", "42"}, {"1e300", "1e+300"}, {"-1e300", "-1e+300"}, {"9223372036854775808", "9.22337e+18"},
                 {"1.5", "1.5"}};
    for (const auto &c : cases) {
        const QJsonObject item =
            QJsonDocument::fromJson(QByteArray("{\"type\":\"command_execution\",\"command\":") + c.json + "}").object();
        const auto presented = CodexStreamParseState::toolPresentation(item);
        ASSERT_TRUE(presented && presented->second) << c.json;
        EXPECT_EQ(presented->second->value(QStringLiteral("cmd")), QString::fromLatin1(c.shown)) << c.json;
    }
}

TEST(NumberRange, theCheckedReadersThemselves)
{
    for (const char *number : kHostileNumbers) {
        const QJsonValue v = QJsonDocument::fromJson(QByteArray("[") + number + "]").array().at(0);
        EXPECT_EQ(jsonInteger(v), std::nullopt) << number;
    }
    for (const double d : {1e300, -1e300, 9.3e18, -9.3e18, std::nan(""), HUGE_VAL})
        EXPECT_EQ(roundedInteger(d * 1000.0), std::nullopt) << d;
    EXPECT_EQ(roundedInteger(1.5), 2);
}
