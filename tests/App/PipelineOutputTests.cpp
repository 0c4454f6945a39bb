// A file import's presentations as the status area shows them.
#include "App/AppState.h"
#include "App/AppStatePipelineOutput.h"
#include "App/FileJobsWiring.h"
#include "Platform/Core/UserDefaults.h"
#include "Services/FileJobs/Pipeline.h"
#include "tests/Support/TestSupport.h"

#include <QThread>
#include <QTimer>
#include <gtest/gtest.h>

using namespace brintovale;

namespace {
using PipelineOutputK = ImportedPipelinePresentation::Kind;

ImportedPipelinePresentation text(PipelineOutputK kind, const QString &t)
{
    auto p = ImportedPipelinePresentation::make(kind);
    p.text = t;
    return p;
}
ImportedPipelinePresentation number(PipelineOutputK kind, qint64 n, double progress = 0)
{
    auto p = ImportedPipelinePresentation::make(kind);
    p.number = n;
    p.progress = progress;
    return p;
}
// clearsError travels in the shared flag field. A cancelled presentation uses the same field for
// something else: whether the cancel followed a stall.
ImportedPipelinePresentation status(PipelineStatus s, std::optional<QString> t, bool clearsError)
{
    auto p = ImportedPipelinePresentation::make(PipelineOutputK::status);
    p.status = s;
    p.text = std::move(t);
    p.flag = clearsError;
    return p;
}

// GoogleTest builds a new fixture for each test, so no state carries over. state is declared
// before output because output is built on it, and it is destroyed after it. The 50 given here has
// to stay below the 100 ms timer in the completed-run test, which counts on firing after the
// reset.
struct PipelineOutput : ::testing::Test {
    AppState state{std::make_shared<InMemoryUserDefaults>()};
    AppStatePipelineOutput output{state, 50};
};
} // namespace

TEST_F(PipelineOutput, PhasesSlicesAndSavingWriteTheirFields)
{
    state.setErrorMessage(QStringLiteral("earlier"));
    state.setCurrentTaskDescription(QStringLiteral("task"));
    output.present(status(PipelineStatus::slicing, std::nullopt, false));
    EXPECT_EQ(state.currentTaskDescription(), QStringLiteral("task")); // no text: unchanged
    EXPECT_EQ(state.errorMessage(), QStringLiteral("earlier"));       // not cleared
    output.present(status(PipelineStatus::copying, QStringLiteral("正在准备导入文件"), true));
    EXPECT_FALSE(state.errorMessage());

    output.present(number(PipelineOutputK::slicesPlanned, 3));
    auto started = number(PipelineOutputK::sliceStarted, 2);
    started.sliceName = QStringLiteral("s2.wav");
    started.sourceName = QStringLiteral("talk.m4a");
    output.present(started);
    // Each event carries number 0 and a progress of 1/3, 2/3 and then 1. The completed count must
    // still reach 3, so it cannot be taken from number.
    for (int i = 1; i <= 3; ++i)
        output.present(number(PipelineOutputK::sliceCompleted, 0, i / 3.0));
    EXPECT_EQ(state.totalSlices(), 3);
    EXPECT_EQ(state.currentCompletedSlices(), 3);
    EXPECT_EQ(state.currentSliceNumber(), 2); // kept until saving
    EXPECT_EQ(state.lastProcessedFile(), QStringLiteral("talk.m4a"));
    output.present(text(PipelineOutputK::saving, QStringLiteral("正在保存 Markdown 文稿...")));
    EXPECT_EQ(state.currentStatus(), PipelineStatus::saving);
    EXPECT_FALSE(state.currentSliceNumber());
    EXPECT_FALSE(state.currentSliceFile());

    // Job events never touch the status.
    output.emitEvent(ImportedTranscriptionEvent{});
    EXPECT_EQ(state.currentStatus(), PipelineStatus::saving);
}

TEST_F(PipelineOutput, AStallStaysVisibleThroughItsCancelAndClearsOnAHeartbeat)
{
    const QString stall = QStringLiteral("文件转录长时间无进展，请重试或改用更快模型。");
    output.present(number(PipelineOutputK::sliceStarted, 1));
    output.present(text(PipelineOutputK::stallTimedOut, stall));
    EXPECT_TRUE(output.wasStalled());
    auto cancelled = ImportedPipelinePresentation::make(PipelineOutputK::cancelled);
    // With the flag set, the cancel ends as an error and the stall text stays up. The plain cancel
    // at the end of this test leaves it unset and ends as idle.
    cancelled.flag = output.wasStalled();
    output.present(cancelled);
    EXPECT_EQ(state.currentStatus(), PipelineStatus::error);
    EXPECT_EQ(state.currentTaskDescription(), QStringLiteral("文件转录无进展，已超时"));
    EXPECT_EQ(state.errorMessage(), stall);
    EXPECT_FALSE(state.currentSliceNumber());

    // A heartbeat drops both marks of the stall: the one the output keeps and the message in the
    // state.
    output.present(ImportedPipelinePresentation::make(PipelineOutputK::heartbeat));
    EXPECT_FALSE(output.wasStalled());
    EXPECT_FALSE(state.pipelineStallMessage());
    output.present(ImportedPipelinePresentation::make(PipelineOutputK::cancelled));
    EXPECT_EQ(state.currentStatus(), PipelineStatus::idle);
    EXPECT_EQ(state.currentTaskDescription(), QStringLiteral("处理已取消"));
}

TEST_F(PipelineOutput, ACompletedRunReturnsToIdleUnlessANewerRunMovedOn)
{
    output.present(text(PipelineOutputK::completed, QStringLiteral("talk.md")));
    EXPECT_EQ(state.currentStatus(), PipelineStatus::complete);
    EXPECT_EQ(state.progress(), 1.0);
    // The return to idle is delayed, so complete is visible first and the reset has to be waited
    // for.
    ASSERT_TRUE(test::waitUntil([&] { return state.currentStatus() == PipelineStatus::idle; }));
    EXPECT_EQ(state.currentTaskDescription(), QStringLiteral("等待设备连接..."));

    output.present(text(PipelineOutputK::completed, QStringLiteral("b.md")));
    // This arrives before the reset of the second completion is due. The reset must notice that
    // the status is no longer complete and leave the newer run's status and text alone.
    output.present(status(PipelineStatus::copying, QStringLiteral("next"), true));
    // A later timer fires after the reset's own: by then the reset has looked and held back.
    bool later = false;
    QTimer::singleShot(100, [&] { later = true; });
    ASSERT_TRUE(test::waitUntil([&] { return later; }));
    EXPECT_EQ(state.currentStatus(), PipelineStatus::copying);
    EXPECT_EQ(state.currentTaskDescription(), QStringLiteral("next"));
}

TEST_F(PipelineOutput, PresentationsFromAWorkerArriveInOrder)
{
    // present is called off the main thread here, while the state is read on the main thread. The
    // failure is sent last, so once the error shows, the two presentations before it must have
    // been applied too; the count of 1 below depends on that.
    QThread *worker = QThread::create([this] {
        output.present(number(PipelineOutputK::slicesPlanned, 2));
        output.present(number(PipelineOutputK::sliceCompleted, 0, 0.5));
        output.present(text(PipelineOutputK::failed, QStringLiteral("bad audio")));
    });
    worker->start();
    ASSERT_TRUE(test::waitUntil([&] { return state.currentStatus() == PipelineStatus::error; }));
    // Qt aborts the program when a running QThread is deleted, so the thread is joined first.
    worker->wait();
    delete worker;
    EXPECT_EQ(state.currentCompletedSlices(), 1);
    EXPECT_EQ(state.errorMessage(), QStringLiteral("bad audio"));
}

// The file jobs' pipeline as the application builds it: a cancel is reported in the
// application's status, not dropped.
TEST(FileJobsWiring, ThePipelinesCancelReportReachesTheApplicationStatus)
{
    // Declared before the pipeline so that it outlives it; the pipeline's dependencies are built
    // on this state.
    AppState state{std::make_shared<InMemoryUserDefaults>()};
    Pipeline pipeline(fileJobPipelineDependencies(state, nullptr, {}));
    // No job was started, yet the cancel is still reported. The report may arrive later than this
    // call returns, hence the wait.
    pipeline.cancel();
    EXPECT_TRUE(test::waitUntil([&] { return state.currentTaskDescription() == QStringLiteral("正在取消当前处理..."); }))
        << state.currentTaskDescription().toStdString();
}
