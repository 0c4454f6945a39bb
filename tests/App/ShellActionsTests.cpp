// The shell's own actions that need no running services: the request a retry
// of a recovery row runs, and the two folder actions.
#include "App/AppDelegate.h"
#include "App/AppState.h"
#include "App/WindowWiring.h"
#include "App/WireSettingsPages.h"
#include "Services/ModelHealth/DiagnosticService.h"
#include "Models/OutputPreferences.h"
#include "Platform/Core/AppPaths.h"
#include "Services/DictationState/CanonicalPath.h"
#include "Services/DictationState/RecoveryRecording.h"
#include "Services/History/TranscriptionHistory.h"
#include "Views/MainWindow/MenuBarViewModel.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace brintovale;

namespace {
class OpenedFolders : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
    OpenedFolders() { QDesktopServices::setUrlHandler(QStringLiteral("file"), this, "open"); }
    ~OpenedFolders() override { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); }
public Q_SLOTS:
    void open(const QUrl &url) { urls << url; }
};
} // namespace

TEST(ShellActions, ARetryTakesItsModeFromTheRowAndAStableIdFromTheFile)
{
    QTemporaryDir dir;
    TranscriptionHistory::Folders folders;
    folders.applicationSupport = dir.filePath(QStringLiteral("support"));
    folders.temporary = dir.filePath(QStringLiteral("tmp"));
    const TranscriptionHistory history(folders);

    for (const auto &[label, mode] : std::vector<std::pair<const char *, DictationMode>>{
             {"translate", DictationMode::translate}, {"ask", DictationMode::askAnything},
             {"askAnything", DictationMode::askAnything}, {"dictate", DictationMode::dictate},
             {"something else", DictationMode::dictate}}) {
        RecoveryRecording row;
        row.url = dir.filePath(QStringLiteral("a.wav"));
        row.mode = QString::fromLatin1(label);
        EXPECT_EQ(AppDelegate::retryRequest(row, history).mode, mode) << label;
    }

    // No id on the row: the same file gets the same id on every retry; a row's own id wins.
    RecoveryRecording row;
    row.url = dir.filePath(QStringLiteral("b.wav"));
    const DictationRequest first = AppDelegate::retryRequest(row, history);
    EXPECT_FALSE(first.artifact.sourceEventID.isNull());
    EXPECT_EQ(AppDelegate::retryRequest(row, history).artifact.sourceEventID, first.artifact.sourceEventID);
    row.sourceEventID = QUuid::createUuid();
    EXPECT_EQ(AppDelegate::retryRequest(row, history).artifact.sourceEventID, *row.sourceEventID);

    // A recording moved or renamed keeps its identity, so learning counts it as one source.
    RecoveryRecording kept;
    kept.url = dir.filePath(QStringLiteral("moved-recovery-a.wav"));
    {
        QFile f(kept.url);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("the same recorded bytes");
    }
    const QUuid before = AppDelegate::retryRequest(kept, history).artifact.sourceEventID;
    RecoveryRecording moved = kept;
    moved.url = dir.filePath(QStringLiteral("elsewhere-b.wav"));
    ASSERT_TRUE(QFile::rename(kept.url, moved.url));
    EXPECT_EQ(AppDelegate::retryRequest(moved, history).artifact.sourceEventID, before);

    // Without a history record the run goes ahead bare: no archive, no record in its origin.
    EXPECT_FALSE(first.artifact.directArchive);
    EXPECT_EQ(first.origin.kind, DictationRequest::Origin::Kind::retry);
    EXPECT_FALSE(first.origin.recordID);
    EXPECT_EQ(first.execution, DictationRequest::Execution::interactive);
}

TEST(ShellActions, TheFolderActionsCreateAMissingFolderBeforeOpeningIt)
{
    OpenedFolders opened;
    AppDelegate app(AppDelegate::LaunchOptions{true, false});
    QTemporaryDir dir;
    const QString output = dir.filePath(QStringLiteral("not yet/transcripts"));
    OutputPreferences::shared().setOutputDirectoryURL(QUrl::fromLocalFile(output));
    app.openOutputFolder();
    EXPECT_TRUE(QDir(output).exists());
    ASSERT_EQ(opened.urls.size(), 1);
    EXPECT_EQ(opened.urls.first().toLocalFile(), output);

    app.openAudioHistoryFolder();
    ASSERT_EQ(opened.urls.size(), 2);
    EXPECT_EQ(opened.urls.last().toLocalFile(), AppPaths::applicationSupportURL() + QStringLiteral("/AudioHistory"));
    EXPECT_TRUE(QDir(opened.urls.last().toLocalFile()).exists());
}

// The popover's cancel goes to the shell's cancel; before the services are built (a
// window raised by a second launch in the first moments) it finds nothing to stop and
// leaves the status alone instead of reaching for a recorder that is not there.
TEST(ShellActions, ThePopoversCancelBeforeTheServicesExistChangesNothing)
{
    AppDelegate app(AppDelegate::LaunchOptions{true, false});
    WindowWiring windows(app);
    app.appState().setCurrentTaskDescription(QStringLiteral("正在准备录音..."));
    windows.menuBarModel().cancelProcessing();
    app.cancelProcessing();
    EXPECT_EQ(app.appState().currentTaskDescription(), QStringLiteral("正在准备录音..."));
}

// The task line after an import counts what the queue took, not the files chosen.
TEST(ShellActions, TheImportLineCountsTheAdmittedFiles)
{
    struct Case {
        int admitted, refused;
        const char *line;
    };
    for (const Case &c : {Case{20, 5, "已加入 20 个文件到转录队列，5 个未能加入"}, Case{3, 0, "已加入 3 个文件到转录队列"},
                          Case{0, 2, "所选文件未能加入转录队列"}, Case{0, 0, "所选文件已在转录队列中"}})
        EXPECT_EQ(AppDelegate::importSummary(c.admitted, c.refused), QString::fromUtf8(c.line)) << c.line;
}

#include "ShellActionsTests.moc"

TEST(ShellActions, TheCloudRecognitionTestUsesTheSampleTheHealthCheckShips)
{
    // One sample, looked for where it is installed (or in the source tree of a build).
    const std::optional<QString> sample = cloudRecognitionSample();
    ASSERT_TRUE(sample) << "the cloud recognition card would find no sample";
    EXPECT_TRUE(QFileInfo(*sample).isFile());
    EXPECT_EQ(QFileInfo(*sample).fileName(), QStringLiteral("test_sample.m4a"));
    EXPECT_EQ(sample, DiagnosticService::diagnosticFixtureURL(QStringLiteral("test_sample"), QStringLiteral("m4a")));
}
