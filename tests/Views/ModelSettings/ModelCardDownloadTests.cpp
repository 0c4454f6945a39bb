#include "Models/Settings.h"
#include "Platform/Core/LaunchEnvironment.h"
#include "Platform/Core/UserDefaults.h"
#include "Platform/SpeechModels/Qwen3Fixtures/SyntheticCheckpoint.h"
#include "Platform/SpeechModels/Qwen3Library/Qwen3SpeechModelLibrary.h"
#include "Services/ModelDownload/HuggingFaceDownloader.h"
#include "Services/ModelStore/ModelManager.h"
#include "Views/Common/WindowEnvironment.h"
#include "Views/ModelSettings/ModelSettingsViewModel.h"
#include "tests/Support/FakeModelHub.h"
#include "tests/Support/InMemorySettings.h"
#include "tests/Support/TestSupport.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>
#include <gtest/gtest.h>

using namespace brintovale;
using namespace brintovale::test;

namespace {

const QString kRepo = QStringLiteral("mlx-community/Qwen3-ASR-0.6B-4bit");


// Items made by repeaters and loaders are found through the visual tree.
void collectItems(QQuickItem *item, const QString &name, QList<QQuickItem *> &out)
{
    if (!item)
        return;
    if (item->objectName() == name)
        out.append(item);
    for (QQuickItem *child : item->childItems())
        collectItems(child, name, out);
}
QQuickItem *findItem(QQuickItem *root, const char *name)
{
    QList<QQuickItem *> out;
    collectItems(root, QString::fromLatin1(name), out);
    return out.isEmpty() ? nullptr : out.first();
}

QQuickItem *find(QQuickView &view, const char *name) { return findItem(view.rootObject(), name); }

// References for the docs when asked for; always under the test's own folder.
void keepShot(const QImage &image, const QString &name)
{
    const QString dir = qEnvironmentVariable("BRINTOVALE_SCREENSHOT_DIR", makeTempDir("shots"));
    QDir().mkpath(dir);
    image.save(dir + QLatin1Char('/') + name);
}

} // namespace

// The model card on the real store: a synthetic checkpoint served by the fake hub
// (throttled, so the transfer takes a while) moves the card's progress bar, then the
// verified copy shows the checkmark of the selected, ready model.
TEST(ModelCardDownload, progressBarMovesThenTheCardShowsReady)
{
    installInMemorySettings();
    FakeModelHub hub;
    const QString served = makeTempDir("served");
    qwen3::SyntheticSpec shape;
    shape.keepWeights = false;
    qwen3::SyntheticCheckpoint checkpoint;
    QString error;
    ASSERT_TRUE(checkpoint.write(served, shape, &error)) << error.toStdString();
    QFile tokenizer(served + "/tokenizer_config.json");
    ASSERT_TRUE(tokenizer.open(QIODevice::WriteOnly));
    tokenizer.write("{}");
    tokenizer.close();
    hub.addRepository(kRepo, served);
    const qint64 weightBytes = QFileInfo(served + "/model.safetensors").size();
    FakeModelHub::FileFault slow;
    slow.bytesPerSecond = int(qMax<qint64>(weightBytes / 8, 4096)); // about eight seconds
    hub.setFault(kRepo, "model.safetensors", slow);

    auto config = HuggingFaceDownloader::defaultConfiguration();
    config.mirrorEndpoint = hub.endpoint();
    config.officialEndpoint = QStringLiteral("http://127.0.0.1:9");
    config.defaults = std::make_shared<InMemoryUserDefaults>();
    config.watchdogIntervalMs = 200;
    config.processPollIntervalMs = 20;
    HuggingFaceDownloader::setConfiguration(config);
    for (const char *v : {"HF_ENDPOINT", "HF_ENDPOINTS", "HF_TOKEN"})
        LaunchEnvironment::setOverride(QString::fromLatin1(v), QString());
    auto library = std::make_shared<Qwen3SpeechModelLibrary>();
    SpeechModelLibrary::setShared(library);

    ModelManager::Options o;
    o.roots.configuredCurrentRoot = makeTempDir("models");
    o.registerNotifications = false;
    o.autoRefresh = false;
    o.preflight = [](TranscriptionModel, bool) { return std::vector<ModelDependencyIssue>{}; };
    auto store = std::make_shared<ModelManager>(o);
    store->refreshNow();

    ModelSettingsViewModel::Ports ports;
    ports.models = store;
    ports.machine = [](const QString &) { return ModelDependencyChecker::Machine{}; };
    ModelSettingsViewModel vm(ports);

    QQuickView view;
    WindowEnvironment::install(*view.engine());
    view.setInitialProperties({{"vm", QVariant::fromValue<QObject *>(&vm)}});
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.resize(820, 860);
    view.setSource(QUrl("qrc:/Brintovale/ModelSettings/ModelSettingsPage.qml"));
    ASSERT_TRUE(view.errors().isEmpty()) << view.errors().first().toString().toStdString();
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));

    QQuickItem *button = find(view, "downloadButton");
    ASSERT_TRUE(button && button->isVisible());
    const QPointF centre = button->mapToScene(QPointF(button->width() / 2, button->height() / 2));
    QTest::mouseClick(&view, Qt::LeftButton, {}, centre.toPoint());

    QList<double> seen;
    bool shotTaken = false;
    QQuickItem *bar = nullptr;
    QDeadlineTimer deadline(240000);
    while (!deadline.hasExpired() && !find(view, "readyCheckmark")->isVisible()) {
        QTest::qWait(100);
        bar = find(view, "downloadProgressBar");
        if (bar && bar->isVisible()) {
            const double value = bar->property("value").toDouble();
            if (seen.isEmpty() || value != seen.last())
                seen.append(value);
            if (!shotTaken && value > 0.05 && value < 0.95) {
                keepShot(view.grabWindow(), "model-card-downloading.png");
                shotTaken = true;
            }
        }
    }
    ASSERT_TRUE(find(view, "readyCheckmark")->isVisible()) << "the card did not reach ready";
    ASSERT_GE(seen.size(), 2) << "the bar showed more than one value";
    EXPECT_GT(seen.last(), seen.first()) << "the bar moved";
    for (qsizetype i = 1; i < seen.size(); ++i)
        EXPECT_GE(seen[i], seen[i - 1]) << "the bar only moves forward";
    EXPECT_TRUE(shotTaken);
    EXPECT_TRUE(store->isDownloaded(TranscriptionModel::qwen3ASR06B4Bit));
    EXPECT_FALSE(find(view, "downloadButton")->isVisible());
    keepShot(view.grabWindow(), "model-card-ready.png");

    SpeechModelLibrary::setShared(nullptr);
    HuggingFaceDownloader::setConfiguration(HuggingFaceDownloader::defaultConfiguration());
}
