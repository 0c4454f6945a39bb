#include "Services/FileJobs/TranscriptionJobManager.h"
#include "Views/FileTranscription/FileTranscriptionQueueRow.h"
#include "Views/FileTranscription/FileTranscriptionViewModel.h"
#include "tests/Support/TestSupport.h"
#include <QDir>
#include <QFile>
#include <QPromise>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QThread>
#include <gtest/gtest.h>

using namespace brintovale;
using namespace brintovale::test;
using St = FileTranscriptionQueueItemStatus;

TEST(FileTranscriptionPage, statusLineTable)
{
    EXPECT_EQ(FileTranscriptionQueueRow::statusText(St::cancelled, QStringLiteral("boom"), std::nullopt), "转录已取消");
    EXPECT_EQ(FileTranscriptionQueueRow::statusText(St::failed, std::nullopt, std::nullopt), "失败");
    EXPECT_EQ(FileTranscriptionQueueRow::statusText(St::failed, QStringLiteral("坏了"), std::nullopt), "失败：坏了");
    EXPECT_EQ(FileTranscriptionQueueRow::statusText(St::failed, QStringLiteral("坏了"), QStringLiteral("/a.wav")),
              "失败：坏了 · 可重试：/a.wav");
    EXPECT_EQ(FileTranscriptionQueueRow::statusText(St::waiting, QStringLiteral("x"), std::nullopt), "等待中");
    EXPECT_EQ(FileTranscriptionQueueRow::sourceBadge(FileTranscriptionQueueSource::djiMic3), "DJI Mic 3");
}

TEST(FileTranscriptionPage, recentListAndDropIntake)
{
    QStringList ten, eleven;
    for (int i = 0; i < 11; ++i)
        (i < 10 ? ten : eleven).append(QString::number(i));
    eleven = ten + eleven;
    EXPECT_EQ(FileTranscriptionViewModel::visibleRecentFiles(ten, false).size(), 10);
    EXPECT_EQ(FileTranscriptionViewModel::visibleRecentFiles(eleven, false).size(), 10);
    EXPECT_EQ(FileTranscriptionViewModel::visibleRecentFiles(eleven, true).size(), 11);

    QList<QList<QUrl>> handed;
    FileTranscriptionViewModel::Ports ports;
    ports.importDroppedFiles = [&](const QList<QUrl> &urls) { handed.append(urls); };
    FileTranscriptionViewModel vm(nullptr, ports);
    const QUrl a = QUrl::fromLocalFile("/tmp/a.wav");
    EXPECT_TRUE(vm.handleDrop({a, QUrl("https://example.com/x.mp3"), a}));
    ASSERT_EQ(handed.size(), 1);
    EXPECT_EQ(handed.first(), (QList<QUrl>{a, a})) << "the same file twice is handed on twice";
    EXPECT_TRUE(vm.handleDrop({QUrl("https://example.com/x.mp3")}));
    EXPECT_EQ(handed.size(), 1) << "a drop without files calls nothing";
}

TEST(FileTranscriptionPage, pageLoadsWithoutWarningsAndDrawsTheRunningJobsProgress)
{
    const QString root = freshTestRoot();
    const QString out = root + "/out";
    QDir().mkpath(out);
    for (int i = 0; i < 12; ++i) {
        QFile f(out + QStringLiteral("/2025-01-31_08-%1-00.md").arg(i, 2, 10, QLatin1Char('0')));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("# t\n");
    }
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
    for (const char *name : {"周会录音-2025-01-31.m4a", "interview.mp4", "lecture.wav"}) {
        QFile f(root + "/" + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("x");
        f.close();
        ImportedTranscriptionRequest r;
        r.sourceURL = root + "/" + name;
        r.sourceKind = ImportedTranscriptionSourceKind::manual;
        auto s = manager.submit(r);
        ASSERT_TRUE(waitUntil([&] { return s.isFinished(); }));
    }
    ASSERT_TRUE(waitUntil([&] { return bool(events); }));
    events(ImportedTranscriptionEvent::update(ImportedTranscriptionPhase::transcribing, 0.62,
                                              QStringLiteral("正在转写第 2/3 段..."), 3, 1));
    drainEvents();

    FileTranscriptionViewModel::Ports ports;
    ports.outputDirectory = [out] { return out; };
    FileTranscriptionViewModel vm(&manager, ports);
    EXPECT_EQ(vm.queue()->rowCount(), 3);
    EXPECT_EQ(vm.hiddenRecentCount(), 2);

    QQmlEngine engine;
    QList<QQmlError> warnings;
    QObject::connect(&engine, &QQmlEngine::warnings, [&](const QList<QQmlError> &w) { warnings += w; });
    engine.rootContext()->setContextProperty("viewModel", &vm);
    QQmlComponent component(&engine);
    component.setData("import QtQuick\nimport QtQuick.Window\nimport \"qrc:/Brintovale/FileTranscription\"\n"
                      "Window { width: 720; height: 760; visible: true\n"
                      "  FileTranscriptionPage { anchors.fill: parent; model: viewModel } }\n",
                      QUrl("qrc:/test/Host.qml"));
    std::unique_ptr<QObject> window(component.create());
    ASSERT_TRUE(window) << component.errorString().toStdString();
    drainEvents();
    auto *quick = qobject_cast<QQuickWindow *>(window.get());
    ASSERT_TRUE(quick);
    QList<QQuickItem *> bars;
    std::function<void(QQuickItem *)> walk = [&](QQuickItem *item) {
        if (item->objectName() == "jobProgress" && item->isVisible())
            bars.append(item);
        for (QQuickItem *child : item->childItems())
            walk(child);
    };
    walk(quick->contentItem());
    ASSERT_EQ(bars.size(), 1);
    EXPECT_DOUBLE_EQ(bars.first()->property("value").toDouble(), 0.62);
    const QString shots = qEnvironmentVariable("BRINTOVALE_SCREENSHOT_DIR");
    if (!shots.isEmpty())
        quick->grabWindow().save(shots + "/file-transcription-page.png");
    for (const QQmlError &w : warnings)
        ADD_FAILURE() << w.toString().toStdString();
    running->addResult(QString());
    running->finish();
    drainEvents();
}
