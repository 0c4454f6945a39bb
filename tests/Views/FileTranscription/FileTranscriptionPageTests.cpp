/*
 * Exercises the file transcription page on several levels: text and retry tables called as static
 * functions, a view model fed through lambda ports, and the page itself loaded in a QML engine.
 * Most ports are lambdas over locals, so changing a folder, a refusal or a job count between two
 * calls steers the view model. Listings and job events arrive asynchronously, which is why tests
 * wait with waitUntil or drainEvents before reading rows. Transcripts and model copies are real
 * files in test folders, and the expected texts are Chinese except where one test switches the
 * language.
 */
#include "Services/FileJobs/TranscriptionJobManager.h"
#include "Views/FileTranscription/FileTranscriptionQueueRow.h"
#include "Views/FileTranscription/FileTranscriptionViewModel.h"
#include "Views/FileTranscription/TranscriptFilesProjection.h"
#include "Services/ModelStore/FileTranscriptionModelManager.h"
#include "Services/ModelStore/ModelManager.h"
#include "Models/InterfacePreferences.h"
#include "Models/L10n.h"
#include "Models/OutputPreferences.h"
#include "Views/Common/WindowEnvironment.h"
#include "tests/Support/InMemorySettings.h"
#include "tests/Support/MainThreadWatch.h"
#include "tests/Support/StallingMount.h"
#include "tests/Support/TestSupport.h"
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QPromise>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QTest>
#include <QThread>
#include <gtest/gtest.h>

using namespace brintovale;
using namespace brintovale::test;
using St = FileTranscriptionQueueItemStatus;

namespace {

// Writes a one-byte source file at path and submits it, waiting until the queue took it.
void submitFile(TranscriptionJobManager &manager, const QString &path, ImportedTranscriptionSourceKind kind)
{
    // QFile buffers the write, so the close below is what puts the byte on disk before the manager
    // is handed the path.
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("x");
    f.close();
    ImportedTranscriptionRequest r;
    r.sourceURL = path;
    r.sourceKind = kind;
    // Finished means the submission ended, not that the job ran: a test further down submits three
    // files while its runner keeps the first job open. The assertions here return from this helper
    // alone, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well.
    auto s = manager.submit(r);
    ASSERT_TRUE(waitUntil([&] { return s.isFinished(); }));
}

// Writes the files a companion model's copy needs (as empty JSON) where the manager looks.
void writeCompanionCopy(const FileTranscriptionModelManager &companions, FileTranscriptionSpecializedModel model)
{
    // Both the file list and the folder come from the manager under test, so the copy follows its
    // layout without repeating any path here.
    for (const auto &a : companions.artifacts(model))
        for (const QString &f : a.requiredFiles) {
            QFile file(companions.canonicalURL(a.repoID) + "/" + f);
            // Opening a file for writing does not create its folders, and a required file may sit
            // in a subfolder, so the path of the file itself is made, not just the repository's.
            QDir().mkpath(QFileInfo(file).path());
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write("{}");
        }
}

} // namespace

// The arguments of statusText are the status, the error message, the path of the kept audio and
// the failure code. The checks go from no detail at all to a code that replaces the message.
TEST(FileTranscriptionPage, statusLineTable)
{
    // A cancelled row drops the message: "boom" must not appear.
    EXPECT_EQ(FileTranscriptionQueueRow::statusText(St::cancelled, QStringLiteral("boom"), std::nullopt), "转录已取消");
    EXPECT_EQ(FileTranscriptionQueueRow::statusText(St::failed, std::nullopt, std::nullopt), "失败");
    EXPECT_EQ(FileTranscriptionQueueRow::statusText(St::failed, QStringLiteral("坏了"), std::nullopt), "失败：坏了");
    // The kept audio's path is internal: only whether a retry can help is said.
    EXPECT_EQ(FileTranscriptionQueueRow::statusText(St::failed, QStringLiteral("坏了"), QStringLiteral("/a.wav")),
              "失败：坏了 · 可重试");
    // A known code swaps the English message for a fixed sentence. For this code the retry hint is
    // also left out although a kept path is passed, because reading the same bytes again would
    // fail the same way.
    const auto unreadable = std::optional<QString>(QStringLiteral("unsupported_media"));
    EXPECT_EQ(FileTranscriptionQueueRow::statusText(St::failed, QStringLiteral("File does not contain a readable "
                                                                               "audio track: a.mp4"),
                                                    QStringLiteral("/spool/X.mp4"), unreadable),
              "失败：这个文件里没有可读取的音频");
    // The counterpart of the case above: here the code and the kept path together do add the retry
    // hint.
    EXPECT_EQ(FileTranscriptionQueueRow::statusText(St::failed, QStringLiteral("Brintovale stopped before this job "
                                                                               "finished."),
                                                    QStringLiteral("/spool/X.mp4"), QStringLiteral("interrupted")),
              "失败：Brintovale 在转录完成前退出了 · 可重试");
    // Refusals at admission read in the interface language, without the agents' English.
    EXPECT_EQ(FileTranscriptionQueueRow::statusText(St::failed, QStringLiteral("Brintovale transcription queue is full."),
                                                    std::nullopt, QStringLiteral("queue_full")),
              "失败：转录队列已满，请等当前任务完成后重试");
    // The path inside the message must not leak into the text either; the sentence comes from the
    // code alone.
    EXPECT_EQ(FileTranscriptionQueueRow::statusText(St::failed, QStringLiteral("File not found: /home/u/a.wav"),
                                                    std::nullopt, QStringLiteral("file_not_found")),
              "失败：找不到这个文件，或它不是普通文件");

    // Retry only where a second attempt can succeed.
    struct Case {
        St status;
        std::optional<QString> code;
        std::optional<QString> kept; // the job's recovery file
        // False for a file that never became a job, such as one refused at admission or cancelled
        // before it was sent.
        bool hasJob;
        bool retry;
    };
    const std::optional<QString> none;
    const QString kept = QStringLiteral("/spool/X.wav");
    // Neither the code nor the kept file decides alone. Without kept audio, queue_full may be
    // retried and pipeline_failed may not; with kept audio, a cancelled job may be retried and one
    // still processing may not.
    const Case cases[] = {
        {St::failed, unreadable, none, true, false},                            // same bytes, same failure
        {St::failed, unreadable, none, false, false},                           // refused at admission as such
        {St::failed, QStringLiteral("file_not_found"), none, false, false},     // a folder, a moved file
        {St::failed, QStringLiteral("recovery_unavailable"), none, true, false},
        {St::failed, QStringLiteral("queue_full"), none, false, true},          // room comes back
        {St::failed, QStringLiteral("archive_failed"), none, false, true},      // disk space comes back
        {St::failed, QStringLiteral("interrupted"), kept, true, true},
        {St::failed, QStringLiteral("pipeline_failed"), none, true, false},     // its audio was cleaned up
        {St::cancelled, QStringLiteral("cancelled"), kept, true, true},
        {St::cancelled, none, none, false, true},                               // cancelled before it was sent
        {St::waiting, none, none, false, false},
        {St::processing, none, kept, true, false},
    };
    // All rows share one assertion, so the code and the job flag are printed to tell which row
    // failed; "-" stands for a row without a code.
    for (const Case &c : cases)
        EXPECT_EQ(FileTranscriptionQueueRow::canRetry(c.status, c.code, c.kept, c.hasJob), c.retry)
            << c.code.value_or(QStringLiteral("-")).toStdString() << " job=" << c.hasJob;
    // A waiting row ignores a message passed along with it, as a cancelled one does.
    EXPECT_EQ(FileTranscriptionQueueRow::statusText(St::waiting, QStringLiteral("x"), std::nullopt), "等待中");
    EXPECT_EQ(FileTranscriptionQueueRow::sourceBadge(FileTranscriptionQueueSource::djiMic3), "DJI Mic 3");
}

// Covers both sides of the limit on the collapsed list, then which dropped URLs reach the import
// port.
TEST(FileTranscriptionPage, recentListAndDropIntake)
{
    // The loop puts "0" to "9" in the first list and "10" alone in the second; the line after it
    // prepends the first, giving eleven entries.
    QStringList ten, eleven;
    for (int i = 0; i < 11; ++i)
        (i < 10 ? ten : eleven).append(QString::number(i));
    eleven = ten + eleven;
    // Ten entries fit exactly, eleven are cut to ten, and the expanded flag lifts the cut.
    EXPECT_EQ(FileTranscriptionViewModel::visibleRecentFiles(ten, false).size(), 10);
    EXPECT_EQ(FileTranscriptionViewModel::visibleRecentFiles(eleven, false).size(), 10);
    EXPECT_EQ(FileTranscriptionViewModel::visibleRecentFiles(eleven, true).size(), 11);

    // One inner list per call of the port, so the outer size counts calls and the inner one the
    // files handed on in that call.
    QList<QList<QUrl>> handed;
    FileTranscriptionViewModel::Ports ports;
    ports.importDroppedFiles = [&](const QList<QUrl> &urls) { handed.append(urls); };
    FileTranscriptionViewModel vm(nullptr, ports);
    const QUrl a = QUrl::fromLocalFile("/tmp/a.wav");
    // Of three URLs the web address is filtered out and the two local ones stay in order, without
    // removing the duplicate.
    EXPECT_TRUE(vm.handleDrop({a, QUrl("https://example.com/x.mp3"), a}));
    ASSERT_EQ(handed.size(), 1);
    EXPECT_EQ(handed.first(), (QList<QUrl>{a, a})) << "the same file twice is handed on twice";
    // The drop is still reported as handled when nothing in it is a local file, so the return
    // value does not tell whether an import began.
    EXPECT_TRUE(vm.handleDrop({QUrl("https://example.com/x.mp3")}));
    EXPECT_EQ(handed.size(), 1) << "a drop without files calls nothing";
}

// "选择文件…" and a drop while a companion model is missing: nothing opens and the page
// says what is missing; once it is there, the chooser opens and the line goes.
TEST(FileTranscriptionPage, aRefusedImportIsSaidOnThePage)
{
    // The port captures this by reference and is asked on each attempt, so the reset further down
    // lifts the refusal without building a new view model.
    std::optional<QString> refusal = QStringLiteral("需要先下载强制对齐模型");
    int choosers = 0, drops = 0;
    FileTranscriptionViewModel::Ports ports;
    ports.importFiles = [&] { ++choosers; };
    ports.importDroppedFiles = [&](const QList<QUrl> &) { ++drops; };
    ports.importRefusal = [&] { return refusal; };
    FileTranscriptionViewModel vm(nullptr, ports);
    vm.chooseFiles();
    // A refused drop also returns true; the refusal is told through the error line, not through
    // the result.
    EXPECT_TRUE(vm.handleDrop({QUrl::fromLocalFile("/tmp/a.wav")}));
    EXPECT_EQ(choosers + drops, 0);
    EXPECT_TRUE(vm.showsLastError());
    EXPECT_EQ(vm.lastErrorMessage(), *refusal);
    refusal.reset();
    // The same call as before, now let through: it must both reach the chooser and clear the error
    // left by the refused attempts.
    vm.chooseFiles();
    EXPECT_EQ(choosers, 1);
    EXPECT_FALSE(vm.showsLastError());
}

// Transcripts are named by time: the page shows the source files their header lists.
TEST(FileTranscriptionPage, recentTranscriptsShowTheirSourceFiles)
{
    const QString out = freshTestRoot() + "/out";
    QDir().mkpath(out);
    // The first file lists its sources above the "---" line. The second has the same kind of list
    // below it, where it belongs to the transcript's text, so it must yield no names.
    const std::pair<const char *, const char *> files[] = {
        {"2026-12-16_04-56-51.md", "# t\n\n- Generated At: x\n- Model: m\n- Source Files:\n  - talk one.m4a\n  - b.wav\n\n---\n\nhello\n"},
        {"2026-12-16_04-56-52.md", "# t\n\n- Model: m\n\n---\n\n- Source Files:\n  - not a header.wav\n"},
    };
    for (const auto &[name, text] : files) {
        QFile f(out + "/" + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    }
    EXPECT_EQ(FileTranscriptionViewModel::transcriptSourceNames(out + "/2026-12-16_04-56-51.md"),
              (QStringList{"talk one.m4a", "b.wav"}));
    EXPECT_TRUE(FileTranscriptionViewModel::transcriptSourceNames(out + "/2026-12-16_04-56-52.md").isEmpty());
    // A file that cannot be opened gives an empty list, the same answer as a header without
    // sources.
    EXPECT_TRUE(FileTranscriptionViewModel::transcriptSourceNames(out + "/missing.md").isEmpty());
    FileTranscriptionViewModel::Ports ports;
    ports.outputDirectory = [out] { return out; };
    FileTranscriptionViewModel vm(nullptr, ports);
    // The constructor starts the listing but does not wait for it, so the rows have to be awaited
    // before they are read.
    ASSERT_TRUE(waitUntil([&] { return vm.recentFilesForView().size() == 2; }));
    QStringList sources;
    for (const QVariant &entry : vm.recentFilesForView())
        sources << entry.toMap().value("source").toString();
    // Sorting makes the check independent of row order. The empty string is the row of the second
    // file, and several names in one row are joined with a comma and a space.
    sources.sort();
    EXPECT_EQ(sources, (QStringList{"", "talk one.m4a, b.wav"}));
}

// A transcript whose JSON companion says fewer than two speakers were found says so on
// its row, in the interface language; two or more, no count (an older transcript, or
// speakers not asked for) or a count that cannot be trusted say nothing.
TEST(FileTranscriptionPage, recentTranscriptsSayWhenFewerThanTwoSpeakersWereFound)
{
    // The language is static state shared with other tests, so it is remembered here and put back
    // at the end.
    const QString saved = L10n::language();
    const QString out = freshTestRoot() + "/speakers";
    QDir().mkpath(out);
    auto writeFile = [](const QString &path, const QByteArray &bytes) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
        f.write(bytes);
    };
    const QString one = QStringLiteral("只找到一位说话人。");
    const QString none = QStringLiteral("未能区分说话人：文稿中的发言没有说话人标签。");
    // An absent companion means that no .json is written at all, and an empty note means that the
    // row stays silent. The count has to be a whole JSON number: a quoted "1" is not converted,
    // and 0.5 must not be cut down to 0, which would show the note for no speakers.
    const struct {
        const char *name;
        std::optional<QByteArray> companion;
        QString note;
    } cases[] = {
        {"one", QByteArray(R"({"speakerCount":1,"utterances":[]})"), one},
        {"none", QByteArray(R"({"speakerCount":0,"utterances":[]})"), none},
        {"two", QByteArray(R"({"speakerCount":2,"utterances":[]})"), {}},
        {"older", QByteArray(R"({"utterances":[]})"), {}},
        {"no companion", std::nullopt, {}},
        {"not a count", QByteArray(R"({"speakerCount":"1","utterances":[]})"), {}},
        {"not whole", QByteArray(R"({"speakerCount":0.5,"utterances":[]})"), {}},
        {"not JSON", QByteArray("{\"speakerCount\":1"), {}},
    };
    for (const auto &c : cases) {
        writeFile(out + "/" + c.name + ".md", "# t\n");
        if (c.companion)
            writeFile(out + "/" + c.name + ".json", *c.companion);
    }
    // A long transcript's companion says it too (only its head is read); one whose head
    // is not the store's does not.
    writeFile(out + "/long.md", "# t\n");
    // The count stands before 1,048,576 spaces of padding, so the closing brackets lie far behind
    // it. The note must come from the front of the file without needing its end.
    writeFile(out + "/long.json", R"({"language":"zh","speakerCount":1,"utterances":[)" + QByteArray(1 << 20, ' ') + "]}");
    writeFile(out + "/long garbage.md", "# t\n");
    // The count is at the front here too, but a run of opening brackets follows where a key should
    // be. Finding the number is therefore not enough; what comes after it in the head must fit as
    // well.
    writeFile(out + "/long garbage.json", R"({"speakerCount":1,)" + QByteArray(1 << 20, '[') + R"("utterances":[]})");
    // A directory takes the place of the companion, so a path that exists but cannot be read as a
    // file must leave the row without a note.
    QDir().mkpath(out + "/folder.json");
    writeFile(out + "/folder.md", "# t\n");

    L10n::setLanguage(QStringLiteral("zh"));
    FileTranscriptionViewModel::Ports ports;
    ports.outputDirectory = [out] { return out; };
    FileTranscriptionViewModel vm(nullptr, ports);
    // Eight cases and three extra files make eleven rows, one more than the collapsed list shows.
    // Without expanding it, the wait below would never see them all.
    vm.setRecentExpanded(true);
    ASSERT_TRUE(waitUntil([&] { return vm.recentFilesForView().size() == std::size(cases) + 3; }));
    // Rows are looked up by name because their order depends on file times, and these files are
    // written almost at once.
    auto notes = [&] {
        QMap<QString, QString> byName;
        for (const QVariant &entry : vm.recentFilesForView())
            byName.insert(entry.toMap().value("name").toString(), entry.toMap().value("speakerNote").toString());
        return byName;
    };
    QMap<QString, QString> shown = notes();
    for (const auto &c : cases)
        EXPECT_EQ(shown.value(c.name), c.note) << c.name;
    EXPECT_EQ(shown.value("long"), one);
    EXPECT_EQ(shown.value("long garbage"), QString());
    EXPECT_EQ(shown.value("folder"), QString());
    L10n::setLanguage(QStringLiteral("en"));
    // The rows are read straight after this call without waiting, so the notes must change
    // language from what is already known, not from a new listing.
    vm.refreshTexts();
    shown = notes();
    EXPECT_EQ(shown.value("one"), "One speaker found.");
    EXPECT_EQ(shown.value("none"), "Speakers could not be told apart: the transcript's turns carry no speaker labels.");
    L10n::setLanguage(saved);
}

// The output folder on a share that answers slowly, then on one that does not answer:
// the page is built and its list asked again without the main thread waiting for either,
// the slow share's transcripts show once read, and a folder chosen after the dead one
// is listed while the dead one's listing is still stuck.
TEST(FileTranscriptionPage, recentTranscriptsOnASlowOrDeadShareNeverHoldTheMainThread)
{
    // Each file on this mount carries a delay of 600 ms; on the second mount the delay is empty
    // and the last flag makes the file hold its reader.
    StallingMount slow;
    // Two of each: the newest-first order asks every file's time.
    slow.addFile("2026-12-16_04-56-51.md",
                 {"# t\n\n- Source Files:\n  - talk.m4a\n\n---\n\nhello\n", std::chrono::milliseconds(600)});
    slow.addFile("2026-12-16_04-56-50.md", {"# t\n", std::chrono::milliseconds(600)});
    BRINTOVALE_START_STALLING_MOUNT(slow, makeTempDir("slow-share"));
    StallingMount dead;
    dead.addFile("2026-12-16_05-00-00.md", {"# t\n", {}, true});
    dead.addFile("2026-12-16_05-00-01.md", {"# t\n", {}, true});
    BRINTOVALE_START_STALLING_MOUNT(dead, makeTempDir("dead-share"));
    const QString local = makeTempDir("local");
    QFile written(local + "/2026-12-17_10-00-00.md");
    ASSERT_TRUE(written.open(QIODevice::WriteOnly));
    written.write("# t\n");
    written.close();

    // Captured by reference in the port below, so assigning it and calling reloadRecent is how the
    // test moves from share to share.
    QString folder = slow.root();
    FileTranscriptionViewModel::Ports ports;
    ports.outputDirectory = [&folder] { return folder; };
    // Two files at 600 ms each add up to 1200 ms, so a constructor that waited for both in turn
    // would exceed the 1000 ms allowed.
    QElapsedTimer built;
    built.start();
    FileTranscriptionViewModel vm(nullptr, ports);
    EXPECT_LT(built.elapsed(), 1000) << "the page waited for the share";
    // Started after construction, which the timer above has covered; from here on it records the
    // longest pause, through both reloads, until it is read at the end.
    MainThreadWatch watch;
    ASSERT_TRUE(waitUntil([&] { return vm.recentFilesForView().size() == 2; }, 20000));
    QStringList sources;
    for (const QVariant &entry : vm.recentFilesForView())
        sources << entry.toMap().value("source").toString();
    sources.sort();
    EXPECT_EQ(sources, (QStringList{"", "talk.m4a"}));

    folder = dead.root();
    vm.reloadRecent();
    // The folder may change only after the dead share holds a reader. Switching earlier could let
    // the local listing run first, and nothing would show that it gets past a stuck one.
    ASSERT_TRUE(waitUntil([&] { return dead.held() > 0; }, 10000)) << "the listing never reached the dead share";
    folder = local;
    vm.reloadRecent();
    // The local file can appear only if its listing does not queue behind the one still blocked.
    // The name is compared so that a single row from elsewhere would not pass.
    ASSERT_TRUE(waitUntil([&] {
        const QVariantList shown = vm.recentFilesForView();
        return shown.size() == 1 && shown.first().toMap().value("name").toString() == "2026-12-17_10-00-00";
    }));
    EXPECT_GT(dead.held(), 0) << "the dead share answered meanwhile: the test proves nothing";
    EXPECT_LT(watch.longest, test::MainThreadWatch::kPauseBoundMs) << "the main thread paused";
}

// Loads the real page over a manager with one job held open and two behind it, so a progress bar,
// waiting rows and a cut recent list are all present at once.
TEST(FileTranscriptionPage, pageLoadsWithoutWarningsAndDrawsTheRunningJobsProgress)
{
    const QString root = freshTestRoot();
    const QString out = root + "/out";
    QDir().mkpath(out);
    for (int i = 0; i < 12; ++i) {
        // Pads the number to two digits, so 3 becomes 08-03-00 and the twelve names stay distinct
        // and equally long.
        QFile f(out + QStringLiteral("/2025-01-31_08-%1-00.md").arg(i, 2, 10, QLatin1Char('0')));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("# t\n");
    }
    // Held outside the runner to keep the job running: a QPromise destroyed before it finishes
    // cancels its future, which would end the job before the page is drawn.
    std::shared_ptr<QPromise<QString>> running;
    TranscriptionJobManager::EventCallback events;
    TranscriptionJobManager::Configuration config;
    config.spoolDirectory = root + "/AgentJobs/Audio";
    config.runner = [&](const QString &, const ImportedTranscriptionRequest &, TranscriptionJobManager::EventCallback cb) {
        running = std::make_shared<QPromise<QString>>();
        running->start();
        events = cb;
        return running->future();
    };
    TranscriptionJobManager manager(config);
    for (const char *name : {"周会录音-2025-01-31.m4a", "interview.mp4", "lecture.wav"})
        ASSERT_NO_FATAL_FAILURE(submitFile(manager, root + "/" + name, ImportedTranscriptionSourceKind::manual));
    // The callback is set when the manager calls the runner, which need not have happened by the
    // time the submissions finish.
    ASSERT_TRUE(waitUntil([&] { return bool(events); }));
    // Reports 0.62 as the runner would. Draining the events afterwards lets the manager take it in
    // before the view model is built on top.
    events(ImportedTranscriptionEvent::update(ImportedTranscriptionPhase::transcribing, 0.62,
                                              QStringLiteral("正在转写第 2/3 段..."), 3, 1));
    drainEvents();

    FileTranscriptionViewModel::Ports ports;
    ports.outputDirectory = [out] { return out; };
    FileTranscriptionViewModel vm(&manager, ports);
    EXPECT_EQ(vm.queue()->rowCount(), 3);
    // Twelve transcripts against ten shown leave two hidden.
    EXPECT_TRUE(waitUntil([&] { return vm.hiddenRecentCount() == 2; }));

    QQmlEngine engine;
    QList<QQmlError> warnings;
    // Connected before anything is loaded, so warnings raised while the page is compiled and
    // created are collected too.
    QObject::connect(&engine, &QQmlEngine::warnings, [&](const QList<QQmlError> &w) { warnings += w; });
    WindowEnvironment::install(engine);
    // The host text below refers to viewModel by name, so the property has to exist before the
    // component is created.
    engine.rootContext()->setContextProperty("viewModel", &vm);
    QQmlComponent component(&engine);
    component.setData("import QtQuick\nimport QtQuick.Window\nimport \"qrc:/Brintovale/FileTranscription\"\n"
                      "Window { width: 720; height: 760; visible: true\n"
                      "  FileTranscriptionPage { anchors.fill: parent; model: viewModel } }\n",
                      QUrl("qrc:/test/Host.qml"));
    // Declared after the engine and the view model, so the window is destroyed before both of
    // them.
    std::unique_ptr<QObject> window(component.create());
    ASSERT_TRUE(window) << component.errorString().toStdString();
    drainEvents();
    auto *quick = qobject_cast<QQuickWindow *>(window.get());
    ASSERT_TRUE(quick);
    QList<QQuickItem *> bars;
    // A std::function rather than a plain lambda type, since the walk has to call itself. For a
    // QQuickItem, isVisible also takes hidden parents into account, so a bar inside a hidden row
    // is not counted.
    std::function<void(QQuickItem *)> walk = [&](QQuickItem *item) {
        if (item->objectName() == "jobProgress" && item->isVisible())
            bars.append(item);
        for (QQuickItem *child : item->childItems())
            walk(child);
    };
    walk(quick->contentItem());
    // Three jobs are queued but one is running, so exactly one bar may be visible, and its value
    // must be the 0.62 sent above.
    ASSERT_EQ(bars.size(), 1);
    EXPECT_DOUBLE_EQ(bars.first()->property("value").toDouble(), 0.62);
    // A picture is saved only when the variable names a folder; an ordinary run writes none.
    const QString shots = qEnvironmentVariable("BRINTOVALE_SCREENSHOT_DIR");
    if (!shots.isEmpty())
        quick->grabWindow().save(shots + "/file-transcription-page.png");
    // Checked after layout and drawing, so that warnings from bindings evaluated late are reported
    // as well, each as its own failure.
    for (const QQmlError &w : warnings)
        ADD_FAILURE() << w.toString().toStdString();
    // Ends the held job while the locals that the runner captured by reference still exist.
    running->addResult(QString());
    running->finish();
    drainEvents();
}

// Pins which condition wins when several hold: for the title, then the summary of the whole set,
// then the caption of one row.
TEST(FileTranscriptionPage, attentionTextsFollowTheModelSet)
{
    using P = TranscriptFilesProjection;
    using R = ImportedTranscriptionReadiness;
    using C = FileTranscriptionSpecializedModel;
    const auto qwen = TranscriptionModel::qwen3ASR06B4Bit;
    EXPECT_EQ(P::attentionTitle(qwen, {R::Kind::checking, {}}, false), "正在检查模型");
    // The model that cannot transcribe files outranks the download flag, which is true here.
    EXPECT_EQ(P::attentionTitle(TranscriptionModel::tiny, {R::Kind::blocked, "x"}, true), "当前模型不支持文件转录");
    // A running download shows even when the readiness says ready.
    EXPECT_EQ(P::attentionTitle(qwen, {R::Kind::ready, {}}, true), "正在下载转录模型");
    EXPECT_EQ(P::attentionTitle(qwen, {R::Kind::blocked, "x"}, false), "缺少转录模型");
    // The numbers are the items done and the total, followed by whether a download runs, whether
    // the recognition model is there, and the missing companions.
    EXPECT_EQ(P::modelSetSummary({R::Kind::ready, {}}, 1, 3, true, true, {}), "正在准备 1/3 项。");
    // Blocked with no missing companion to name, so the text falls back to a general line.
    EXPECT_EQ(P::modelSetSummary({R::Kind::blocked, "x"}, 1, 3, false, true, {}), "模型尚未就绪，请在模型设置中检查或下载。");
    // Blocked for want of a companion: the card names it, and (the recognition model being
    // there) says that only speaker separation waits for it.
    EXPECT_EQ(P::modelSetSummary({R::Kind::blocked, "x"}, 2, 3, false, true, {C::qwen3ForcedAligner}),
              "未安装：时间对齐（区分说话人时需要）。其他文件现在即可转录。");
    EXPECT_EQ(P::modelSetSummary({R::Kind::ready, {}}, 3, 3, false, true, {}), "3 项文件转录能力已准备好。");
    // Without the recognition model its name comes first and the ending changes: nothing can be
    // transcribed yet, whereas the case with one missing companion only holds back speaker
    // separation.
    EXPECT_EQ(P::modelSetSummary({R::Kind::ready, {}}, 1, 3, false, false, {C::pyannoteDiarization, C::qwen3ForcedAligner}),
              "未安装：语音识别、说话人区分、时间对齐。下载后即可开始转录。");
    // Speaker files that are there but refused by their check are not "not installed".
    EXPECT_EQ(P::modelSetSummary({R::Kind::blocked, "x"}, 1, 3, false, true, {C::pyannoteDiarization, C::qwen3ForcedAligner},
                                 {C::pyannoteDiarization}),
              "未安装：时间对齐（区分说话人时需要）。其他文件现在即可转录。 说话人区分 的文件无法使用，请重新下载。");

    // A row's caption: the error first, then what the copies say.
    ManagedModelReadiness duplicates{ManagedModelReadinessKind::ready};
    duplicates.duplicateCount = 2;
    EXPECT_EQ(P::companionRow(false, 0, {}, duplicates, true, std::nullopt).caption, "另有 2 个副本（已保留）");
    EXPECT_EQ(P::companionRow(false, 0, {}, duplicates, true, QStringLiteral("删除失败：x")).caption, "删除失败：x");
    // A half-finished copy gets its own phase and caption, so the row offers to fetch it again
    // instead of looking as if nothing were there.
    const auto incomplete = P::companionRow(false, 0, {}, ManagedModelReadiness{ManagedModelReadinessKind::incomplete},
                                            false, std::nullopt);
    EXPECT_EQ(incomplete.phase, FileModelRowDisplay::Phase::reinstall);
    EXPECT_EQ(incomplete.caption, "下载未完成，重新下载");
    // A refused copy's caption says what its check found wrong.
    ManagedModelReadiness refused{ManagedModelReadinessKind::incompatible};
    refused.failureReason = QStringLiteral("模型文件试图运行代码，已拒绝加载，请重新下载。");
    EXPECT_EQ(P::companionRow(false, 0, {}, refused, false, std::nullopt).caption, *refused.failureReason);
    // No readiness is known in this call; the download flag is enough to decide the phase.
    EXPECT_EQ(P::companionRow(true, 0.3, "下载对齐模型...", std::nullopt, false, std::nullopt).phase,
              FileModelRowDisplay::Phase::downloading);
}

// The notice over a real recognition-model store, through the check's three ends: while
// it runs the notice says so and offers no download; a copy that fails it is named as
// refused, with its reason and a new download as the remedy; a missing one as missing.
TEST(FileTranscriptionPage, attentionNoticeFollowsTheRecognitionModelsCheck)
{
    const QString models = makeTempDir("models");
    const QString copy = models + "/qwen3-speech/models/mlx-community/Qwen3-ASR-0.6B-4bit";
    // The four files make the copy look complete, so it gets as far as the load check instead of
    // counting as incomplete.
    for (const char *f : {"config.json", "vocab.json", "merges.txt", "model.safetensors"}) {
        QDir().mkpath(copy);
        QFile file(copy + "/" + f);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("{}");
    }
    ModelManager::Options so;
    so.roots.configuredCurrentRoot = models;
    so.roots.configuredLegacyRoots = QStringList();
    // With notifications and automatic refresh off, the store changes only through refreshNow.
    // That is what keeps the first case below in the checking state.
    so.registerNotifications = false;
    so.autoRefresh = false;
    // Reports no dependency issues, leaving verifyCopy as the step that decides; it throws, so any
    // copy handed to it is refused.
    so.preflight = [](TranscriptionModel, bool) { return std::vector<ModelDependencyIssue>{}; };
    so.verifyCopy = [](const QString &) { throw std::runtime_error("weights do not load"); };
    auto store = std::make_shared<ModelManager>(so);

    FileTranscriptionModelManager::Options o;
    o.roots.configuredCurrentRoot = models;
    o.roots.configuredLegacyRoots = QStringList();
    o.registerNotifications = false;
    o.autoRefresh = false;
    // Passes on what the store knows at the moment of asking. A model without an entry becomes
    // nullopt, not a made-up readiness.
    o.mainReadiness = [store](TranscriptionModel m) {
        const auto all = store->modelReadiness();
        const auto it = all.find(m);
        return it == all.end() ? std::nullopt : std::optional(it->second);
    };
    auto companions = std::make_shared<FileTranscriptionModelManager>(o);
    // Both companions are put in place so that the notice can be about the recognition model and
    // nothing else.
    for (auto c : {FileTranscriptionSpecializedModel::pyannoteDiarization, FileTranscriptionSpecializedModel::qwen3ForcedAligner})
        writeCompanionCopy(*companions, c);
    // Refreshes the companions alone. The store has not been refreshed yet, which the first case
    // depends on.
    companions->refreshNow();
    FileTranscriptionViewModel::Ports ports;
    ports.companions = companions;
    ports.store = store;
    FileTranscriptionViewModel vm(nullptr, ports);

    struct Case {
        const char *state, *title, *summary;
        bool canDownload;
        // Null where no download is offered; the button text is then not compared.
        const char *downloadTitle;
    };
    // The order matters, since each case starts from what the one before left behind: not yet
    // checked, then checked and refused, then deleted and checked again.
    const Case cases[] = {
        {"checking", "正在检查模型", "正在检查文件转录模型...", false, nullptr},
        {"refused", "模型未通过检查", "语音识别模型未通过检查（模型文件不完整或不兼容），请重新下载。", true, "重新下载"},
        {"missing", "缺少转录模型", "未安装：语音识别。下载后即可开始转录。", true, "下载"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.state);
        if (QByteArray(c.state) == "refused")
            store->refreshNow(); // the only copy does not load
        if (QByteArray(c.state) == "missing") {
            ASSERT_TRUE(QDir(copy).removeRecursively());
            store->refreshNow();
        }
        // Read again in each round right after the refresh, with no event loop in between, so the
        // notice has to follow the store's current state.
        const QVariantMap a = vm.attention();
        EXPECT_TRUE(a.value("needsAttention").toBool());
        EXPECT_EQ(a.value("title").toString(), c.title);
        EXPECT_EQ(a.value("summary").toString(), c.summary);
        EXPECT_EQ(a.value("canDownload").toBool(), c.canDownload);
        if (c.downloadTitle) {
            EXPECT_EQ(a.value("downloadTitle").toString(), c.downloadTitle);
        }
    }
}

// The settings view over a real companion-model manager: the missing aligner shows in the
// banner and its row, "查看模型" opens the models tab, deleting is refused while a job runs.
TEST(FileTranscriptionPage, settingsViewShowsTheCompanionModels)
{
    const QString models = makeTempDir("models");
    FileTranscriptionModelManager::Options o;
    o.roots.configuredCurrentRoot = models;
    o.roots.configuredLegacyRoots = QStringList();
    o.registerNotifications = false;
    o.autoRefresh = false;
    // The recognition model is reported ready throughout, so the missing aligner alone must
    // trigger the notice.
    o.mainReadiness = [](TranscriptionModel) { return std::optional(ManagedModelReadiness{ManagedModelReadinessKind::ready}); };
    auto companions = std::make_shared<FileTranscriptionModelManager>(o);
    writeCompanionCopy(*companions, FileTranscriptionSpecializedModel::pyannoteDiarization);
    companions->refreshNow();
    // Starts with one job and is captured by reference, so the manager sees the later change to 0.
    int activeJobs = 1;
    companions->setImportedJobCount([&] { return activeJobs; });

    FileTranscriptionViewModel::Ports ports;
    ports.companions = companions;
    FileTranscriptionViewModel vm(nullptr, ports);
    const QVariantMap attention = vm.attention();
    EXPECT_TRUE(attention.value("needsAttention").toBool());
    EXPECT_EQ(attention.value("title").toString(), "缺少转录模型");
    // The order is fixed: the speaker model first, which is on disk, then the aligner, which is
    // not.
    const QVariantList rows = vm.companionRows();
    ASSERT_EQ(rows.size(), 2);
    EXPECT_TRUE(rows[0].toMap().value("installed").toBool());
    EXPECT_FALSE(rows[0].toMap().value("canDelete").toBool()) << "a job is running";
    EXPECT_FALSE(rows[1].toMap().value("installed").toBool());
    EXPECT_TRUE(rows[1].toMap().value("canDownload").toBool());
    EXPECT_EQ(rows[1].toMap().value("name").toString(), "Qwen3 Forced Aligner");

    // Starts on the other tab, so that finding tab 0 afterwards proves the call switched it and
    // did not merely open the settings.
    vm.setSettingsTab(1);
    vm.showModelSettings();
    EXPECT_TRUE(vm.showingSettings());
    EXPECT_EQ(vm.settingsTab(), 0);
    // The refusal is not returned but stored as an error under the model's key, the place where
    // the check below looks for it.
    vm.deleteCompanion("pyannoteDiarization");
    EXPECT_EQ(companions->downloadErrors().value("pyannoteDiarization"), "转录任务结束后可删除模型。");
    // With the count at 0 the same row offers deletion at once, without a refresh of the
    // companions.
    activeJobs = 0;
    EXPECT_TRUE(vm.companionRows()[0].toMap().value("canDelete").toBool());
}

// The note-taker's post-meeting track jobs write into the same output folder; their
// transcripts belong to the note and stay out of the recent documents.
TEST(FileTranscriptionPage, meetingTrackTranscriptsAreNotRecentDocuments)
{
    const QString root = makeTempDir();
    const QString out = root + "/out";
    QDir().mkpath(out);
    // Numbers the transcripts in the order the runner is called: the two meeting tracks get 00 and
    // 01, the manual import gets 02.
    int written = 0;
    TranscriptionJobManager::Configuration config;
    config.spoolDirectory = root + "/AgentJobs/Audio";
    config.runner = [&](const QString &, const ImportedTranscriptionRequest &, TranscriptionJobManager::EventCallback) {
        const QString md = out + QStringLiteral("/2026-12-15_09-00-%1.md").arg(written++, 2, 10, QLatin1Char('0'));
        QFile f(md);
        f.open(QIODevice::WriteOnly);
        f.write("# t\n");
        f.close();
        // Hands back a future that is already finished. The local promise may go away because the
        // future shares its result.
        QPromise<QString> done;
        done.start();
        done.addResult(md);
        done.finish();
        return done.future();
    };
    TranscriptionJobManager manager(config);
    // The manual file is submitted last, which is why the path expected at the end carries 02.
    for (const auto &[name, kind] : {std::pair{"system.caf", ImportedTranscriptionSourceKind::meeting},
                                     std::pair{"microphone.caf", ImportedTranscriptionSourceKind::meeting},
                                     std::pair{"interview.wav", ImportedTranscriptionSourceKind::manual}})
        ASSERT_NO_FATAL_FAILURE(submitFile(manager, root + "/" + name, kind));
    // All three transcripts must be written and tied to their jobs before the view model lists the
    // folder; otherwise a short list could simply mean that a job was late.
    ASSERT_TRUE(waitUntil([&] {
        return std::all_of(manager.jobs().begin(), manager.jobs().end(),
                           [](const JobSnapshot &j) { return j.status == ImportedTranscriptionJobStatus::completed; });
    }));
    FileTranscriptionViewModel::Ports ports;
    ports.outputDirectory = [out] { return out; };
    FileTranscriptionViewModel vm(&manager, ports);
    // Waits for the listing itself rather than for one row, so that the size check below can also
    // catch too many rows.
    bool listed = false;
    QObject::connect(&vm, &FileTranscriptionViewModel::recentChanged, [&] { listed = true; });
    ASSERT_TRUE(waitUntil([&] { return listed; }));
    const QVariantList recent = vm.recentFilesForView();
    ASSERT_EQ(recent.size(), 1) << "the manual import only";
    // The path shows which of the three files was kept; a count of one would also fit a lone
    // meeting track.
    EXPECT_EQ(recent.first().toMap().value("path").toString(), out + "/2026-12-15_09-00-02.md");
}
