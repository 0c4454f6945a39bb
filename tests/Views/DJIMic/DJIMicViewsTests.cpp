// The binding wizard's steps and rules, the device page over a real coordinator on a
// fixture volume, and both drawn offscreen and driven by clicks (screenshots on request).
#include "Models/AudioPreferences.h"
#include "Models/InterfacePreferences.h"
#include "Models/L10n.h"
#include "Models/OutputPreferences.h"
#include "Platform/Core/UtcZone.h"
#include "Services/DJIMic/DJIMicAutoTranscriptionCoordinator.h"
#include "Services/FileJobs/Queue/FileTranscriptionQueue.h"
#include "Services/DJIMic/TranscriptionManifestStore.h"
#include "Views/Common/WindowEnvironment.h"
#include "Views/DJIMic/DJIMicDetailModel.h"
#include "Views/DJIMic/DJIMicViewResources.h"
#include "tests/Services/DJIMic/DJIMicFixtures.h"
#include "tests/Support/InMemorySettings.h"
#include "tests/Support/ShownTexts.h"

#include <QQuickItem>
#include <QSignalSpy>
#include <QQuickView>
#include <QTest>
#include <qcoro/qcorotask.h>

using namespace brintovale;
using namespace brintovale::test;
using Mode = DJIMicAutoTranscriptionMode;

namespace {

MountedVolume volume(const QString &path, const QString &label, const QString &uuid = {}, bool removable = true)
{
    return MountedVolume{path, label, uuid, removable, false};
}

struct Wizard {
    std::optional<QList<MountedVolume>> mounted = QList<MountedVolume>{
        volume("/media/u/NO NAME", "NO NAME", "1A2B-3C4D"), volume("/", "", "root-uuid", false),
        volume("/media/u/no name", "no name", "5E6F"), volume("/media/u/DJI Mic Tx 2", "DJI Mic Tx 2", "7788")};
    std::optional<QString> picked;
    QString startedIn;
    QList<DeviceBinding> bindings;
    int closes = 0;
    int scans = 0;
    DeviceBindingWizardModel model{{[this] {
                                        ++scans;
                                        return mounted;
                                    },
                                    [this](const QString &start) {
                                        startedIn = start;
                                        return picked;
                                    },
                                    [this](const DeviceBinding &b) { bindings << b; }, [this] { ++closes; },
                                    [] { return QDateTime(QDate(2026, 12, 15), QTime(12, 0), utcZone()); }}};
    QStringList names() const
    {
        QStringList out;
        for (const QVariant &row : model.volumeRows())
            out << row.toMap().value(QStringLiteral("name")).toString();
        return out;
    }
};

} // namespace

TEST(BindingWizard, walksTheFourStepsAndBuildsTheBinding)
{
    Wizard w;
    EXPECT_EQ(w.model.step(), 1);
    EXPECT_FALSE(w.model.canGoBack());
    w.model.next();
    // Scanned on leaving the welcome: only the names the transmitter uses, case-sensitive, in order.
    EXPECT_EQ(w.scans, 1);
    EXPECT_EQ(w.names(), (QStringList{"NO NAME", "DJI Mic Tx 2"}));
    EXPECT_FALSE(w.model.canAdvance());
    w.model.next(); // nothing chosen: stays
    EXPECT_EQ(w.model.step(), 2);
    w.model.selectVolume(0);
    w.model.next();
    EXPECT_EQ(w.model.step(), 3);
    EXPECT_FALSE(w.model.canAdvance());

    w.model.browse(); // the panel cancelled: nothing changes
    EXPECT_EQ(w.startedIn, QStringLiteral("/media/u/NO NAME"));
    EXPECT_TRUE(w.model.selectedAudioDir().isEmpty());
    w.picked = QStringLiteral("/media/u/NO NAME/TX_MIC001/");
    w.model.browse();
    w.picked.reset();
    w.model.browse();
    EXPECT_EQ(w.model.selectedAudioDir(), QStringLiteral("/media/u/NO NAME/TX_MIC001"));
    w.model.next();
    EXPECT_EQ(w.model.step(), 4);
    EXPECT_FALSE(w.model.canGoBack());
    EXPECT_EQ(w.model.relativePathText(), QStringLiteral("TX_MIC001"));
    EXPECT_TRUE(w.bindings.isEmpty());

    w.model.next();
    ASSERT_EQ(w.bindings.size(), 1);
    EXPECT_EQ(w.bindings[0], (DeviceBinding{QStringLiteral("1A2B-3C4D"), QStringLiteral("TX_MIC001"),
                                            QStringLiteral("NO NAME"),
                                            QDateTime(QDate(2026, 12, 15), QTime(12, 0), utcZone())}));
    EXPECT_EQ(w.closes, 1);
    w.model.cancel(); // closed already: nothing more
    EXPECT_EQ(w.closes, 1);
}

TEST(BindingWizard, goingBackKeepsChoicesAndScansAgainOnlyFromTheWelcome)
{
    Wizard w;
    w.model.next();
    w.model.selectVolume(1);
    w.picked = QStringLiteral("/media/u/DJI Mic Tx 2");
    w.model.next();
    w.model.browse();
    w.model.back();
    w.model.back();
    EXPECT_EQ(w.model.step(), 1);
    // The device went away meanwhile: the new list lacks it, the choice stays and counts.
    w.mounted = QList<MountedVolume>{volume("/media/u/NO NAME", "NO NAME")};
    w.model.next();
    EXPECT_EQ(w.scans, 2);
    EXPECT_EQ(w.names(), QStringList{"NO NAME"});
    EXPECT_EQ(w.model.selectedVolumeRow(), -1);
    EXPECT_TRUE(w.model.canAdvance());
    EXPECT_EQ(w.model.selectedVolumeName(), QStringLiteral("DJI Mic Tx 2"));
    // No list at all from the platform: the last one stays.
    w.model.back();
    w.mounted.reset();
    w.model.next();
    EXPECT_EQ(w.names(), QStringList{"NO NAME"});
    w.model.next();
    w.model.next();
    EXPECT_EQ(w.model.relativePathText(), QStringLiteral("(根目录)"));
    w.model.next();
    ASSERT_EQ(w.bindings.size(), 1);
    EXPECT_EQ(w.bindings[0].audioRelativePath, QString());
    EXPECT_EQ(w.bindings[0].volumeUUID, QStringLiteral("7788"));
}

TEST(BindingWizard, aFolderOffTheVolumeIsRefusedWithItsReasonAndCancelStoresNothing)
{
    Wizard w;
    w.model.next();
    w.model.selectVolume(0);
    w.model.next();
    // "/media/u/NO NAME2" shares the volume's text but not its folder.
    w.picked = QStringLiteral("/media/u/NO NAME2/TX_MIC001");
    w.model.browse();
    EXPECT_FALSE(w.model.folderRefusal().isEmpty());
    w.model.next();
    EXPECT_EQ(w.model.step(), 4);
    EXPECT_FALSE(w.model.canAdvance());
    EXPECT_TRUE(w.model.relativePathText().isEmpty());
    w.model.finish();
    EXPECT_TRUE(w.bindings.isEmpty());
    EXPECT_EQ(w.closes, 0);
    w.model.cancel();
    EXPECT_EQ(w.closes, 1);
    EXPECT_TRUE(w.bindings.isEmpty());

    // A volume without a UUID binds as "Unknown".
    Wizard unknown;
    unknown.mounted = QList<MountedVolume>{volume("/media/u/NO NAME", "NO NAME")};
    unknown.model.next();
    unknown.model.selectVolume(0);
    unknown.picked = QStringLiteral("/media/u/NO NAME/A/B");
    unknown.model.next();
    unknown.model.browse();
    unknown.model.next();
    unknown.model.next();
    ASSERT_EQ(unknown.bindings.size(), 1);
    EXPECT_EQ(unknown.bindings[0].volumeUUID, QStringLiteral("Unknown"));
    EXPECT_EQ(unknown.bindings[0].audioRelativePath, QStringLiteral("A/B"));
}

namespace {

// A coordinator over a transmitter volume laid out like the device.
struct PageFixture {
    Settings &settings = installInMemorySettings();
    QString volume = QDir(makeTempDir(QStringLiteral("media"))).filePath(QStringLiteral("NO NAME"));
    QString output = QDir(makeTempDir(QStringLiteral("out"))).filePath(QStringLiteral("Transcripts/nested"));
    ManagerFixture jobs;
    std::unique_ptr<TranscriptionJobManager> manager = jobs.make();
    TranscriptionManifestStore manifest{
        QDir(makeTempDir(QStringLiteral("m"))).filePath(TranscriptionManifestStore::fileName)};
    FileTranscriptionQueue queue{{&manifest, manager.get(), {}, {}, {}}};
    DJIMicAutoTranscriptionCoordinator coordinator{
        {&manifest, &queue, nullptr, DJIMic3SourceProvider([](const QString &) -> std::optional<QString> {
             return QStringLiteral("1A2B-3C4D");
         })}};
    bool transcribing = false;
    QStringList openedFolders;
    QStringList openedFiles;
    std::optional<QString> picked;
    DJIMicDetailModel model{makePorts()};

    PageFixture()
    {
        writeRecording(volume, QStringLiteral("TX_MIC001/TX01_MIC001_20260428_120000_orig.WAV"), 64, 1777000000);
        settings.output->setOutputDirectoryURL(QUrl::fromLocalFile(output));
        settings.interface->setAppLanguage(QStringLiteral("zh"));
    }
    DJIMicDetailModel::Ports makePorts()
    {
        DJIMicDetailModel::Ports p;
        p.coordinator = &coordinator;
        p.openFolder = [this](const QString &f) { openedFolders << f; };
        p.openFile = [this](const QString &f) { openedFiles << f; };
        p.mountedVolumes = [this] { return std::optional(QList<MountedVolume>{MountedVolume{volume, "NO NAME", "1A2B-3C4D", true, false}}); };
        p.chooseFolder = [this](const QString &) { return picked; };
        return p;
    }
    void bind(const QString &relative = QStringLiteral("TX_MIC001"))
    {
        AudioPreferences::shared().setDeviceBinding(binding(QStringLiteral("1A2B-3C4D"), QStringLiteral("NO NAME"), relative));
    }
    void connect()
    {
        AudioPreferences::shared().setDjiMicAutoTranscriptionMode(Mode::disabled);
        QCoro::waitFor(coordinator.scan(volume, DJIMicAutoTranscriptionCoordinator::ScanTrigger::deviceAttached, false));
    }
};

} // namespace

TEST(DJIMicPage, followsTheBindingTheConnectionAndTheMode)
{
    PageFixture f;
    EXPECT_FALSE(f.model.bound());
    f.bind(QString());
    EXPECT_TRUE(f.model.bound());
    EXPECT_EQ(f.model.deviceName(), QStringLiteral("NO NAME"));
    EXPECT_EQ(f.model.audioPathText(), QStringLiteral("(根目录)"));
    EXPECT_EQ(f.model.connectionStatusText(), QStringLiteral("未连接"));
    EXPECT_FALSE(f.model.canScan());
    EXPECT_FALSE(f.model.hasLastOutput());
    EXPECT_FALSE(f.model.hasLastError());

    f.bind();
    f.connect();
    EXPECT_EQ(f.model.connectionStatusText(), QStringLiteral("已连接"));
    EXPECT_TRUE(f.model.canScan()); // the activity query unset counts as idle
    f.coordinator.hasActiveDJITranscription = [&f] { return f.transcribing; };
    f.transcribing = true;
    EXPECT_EQ(f.model.connectionStatusText(), QStringLiteral("正在转录"));
    EXPECT_FALSE(f.model.canScan());
    f.transcribing = false;

    QSignalSpy changes(&f.model, &DJIMicDetailModel::changed);
    f.model.setMode(QStringLiteral("autoStart"));
    EXPECT_EQ(AudioPreferences::shared().djiMicAutoTranscriptionMode(), Mode::autoStart);
    EXPECT_EQ(f.model.modeDescription(), QStringLiteral("插入设备后会自动复制新录音到本机缓存并开始转录。源文件不会被删除。"));
    f.model.setMode(QStringLiteral("bogus"));
    EXPECT_EQ(f.model.mode(), QStringLiteral("autoStart"));
    AudioPreferences::shared().setDjiMicAutoTranscriptionMode(Mode::disabled); // changed elsewhere
    EXPECT_EQ(f.model.mode(), QStringLiteral("disabled"));
    EXPECT_GE(changes.size(), 2);

    // Unbinding touches nothing but the preference.
    const auto itemsBefore = f.queue.items().size();
    f.model.unbind();
    EXPECT_FALSE(f.model.bound());
    EXPECT_FALSE(AudioPreferences::shared().deviceBinding());
    EXPECT_EQ(f.queue.items().size(), itemsBefore);
    EXPECT_EQ(f.coordinator.connectedVolumeURL(), std::optional<QString>(f.volume));
}

TEST(DJIMicPage, opensTheOutputFolderMakingItFirstAndBindsThroughTheWizard)
{
    PageFixture f;
    ASSERT_FALSE(QFileInfo::exists(f.output));
    f.model.openOutputFolder();
    EXPECT_TRUE(QFileInfo(f.output).isDir());
    EXPECT_EQ(f.openedFolders, QStringList{f.output});
    f.model.openLastOutput(); // none yet
    EXPECT_TRUE(f.openedFiles.isEmpty());
    f.coordinator.recordQueueCompleted(QStringLiteral("/tmp/out/TX01.md"));
    EXPECT_EQ(f.model.lastOutputName(), QStringLiteral("TX01.md"));
    f.model.openLastOutput();
    EXPECT_EQ(f.openedFiles, QStringList{QStringLiteral("/tmp/out/TX01.md")});

    f.model.startBinding();
    ASSERT_TRUE(f.model.wizard());
    QPointer<DeviceBindingWizardModel> wizard = f.model.wizard();
    wizard->next();
    wizard->selectVolume(0);
    wizard->next();
    f.picked = f.volume + QStringLiteral("/TX_MIC001");
    wizard->browse();
    wizard->next();
    wizard->next();
    EXPECT_FALSE(f.model.wizard());
    EXPECT_EQ(f.model.audioPathText(), QStringLiteral("TX_MIC001"));
    // Binding starts no scan.
    EXPECT_FALSE(f.coordinator.connectedVolumeURL());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(wizard);
}

namespace {

QQuickItem *findItem(QQuickItem *root, const QString &name)
{
    if (!root)
        return nullptr;
    if (root->objectName() == name)
        return root;
    for (QQuickItem *child : root->childItems())
        if (QQuickItem *found = findItem(child, name))
            return found;
    return nullptr;
}

bool shows(QQuickView &view, const char *name)
{
    QQuickItem *item = findItem(view.contentItem(), QString::fromLatin1(name));
    return item && item->isVisible();
}

void click(QQuickView &view, const char *name)
{
    QQuickItem *item = findItem(view.contentItem(), QString::fromLatin1(name));
    ASSERT_TRUE(item) << name;
    ASSERT_TRUE(item->isVisible() && item->isEnabled()) << name;
    // A row that has just appeared is laid out at the next frame's polish; the
    // grab runs it now, so the click lands where the user would see the item.
    (void)view.grabWindow();
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(&view, Qt::LeftButton, {}, centre.toPoint());
    drainEvents();
}

QString textOf(QQuickView &view, const char *name)
{
    QQuickItem *item = findItem(view.contentItem(), QString::fromLatin1(name));
    return item ? item->property("text").toString() : QString();
}

void saveScreenshot(QQuickView &view, const char *name)
{
    const QString dir = qEnvironmentVariable("BRINTOVALE_SCREENSHOT_DIR");
    if (!dir.isEmpty())
        view.grabWindow().save(dir + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".png"));
}

} // namespace

namespace {

// The page drawn over the fixture's model, its QML warnings collected.
void showPage(QQuickView &view, PageFixture &f, QStringList &warnings)
{
    initDJIMicViewResources();
    WindowEnvironment::install(*view.engine());
    QObject::connect(view.engine(), &QQmlEngine::warnings, [&warnings](const QList<QQmlError> &errors) {
        for (const QQmlError &e : errors)
            warnings << e.toString();
    });
    view.setInitialProperties({{QStringLiteral("vm"), QVariant::fromValue<QObject *>(&f.model)}});
    view.setSource(QUrl(QStringLiteral("qrc:/Brintovale/DJIMic/DJIMicDetailView.qml")));
    ASSERT_EQ(view.status(), QQuickView::Ready) << view.errors().value(0).toString().toStdString();
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.resize(820, 980);
    view.show();
    drainEvents();
}

} // namespace

namespace {

// The page and its binding sheet in one interface language; in English every
// state must read English.
void drawBothLayoutsAndBindByClicks(const QString &language)
{
    SCOPED_TRACE(language.toStdString());
    const bool english = language == QLatin1String("en");
    PageFixture f;
    f.settings.interface->setAppLanguage(language);
    L10n::setLanguage(language);
    const auto look = [&](QQuickView &view, const char *name) {
        if (english) {
            EXPECT_EQ(chineseShown(&view), QStringList()) << name;
        }
        saveScreenshot(view, QByteArray(name).append(english ? "-en" : "").constData());
    };
    QQuickView view;
    QStringList warnings;
    showPage(view, f, warnings);

    EXPECT_TRUE(shows(view, "startBindingButton"));
    EXPECT_FALSE(shows(view, "connectionRow"));
    EXPECT_FALSE(shows(view, "modeList"));
    look(view, "dji-mic-unbound");

    click(view, "startBindingButton");
    ASSERT_TRUE(f.model.wizard());
    EXPECT_TRUE(shows(view, "wizardNext"));
    EXPECT_FALSE(shows(view, "wizardBack"));
    look(view, "dji-mic-wizard-welcome");
    click(view, "wizardNext");
    ASSERT_TRUE(waitUntil([&] { return findItem(view.contentItem(), QStringLiteral("volumeList")) != nullptr; }));
    QQuickItem *list = findItem(view.contentItem(), QStringLiteral("volumeList"));
    ASSERT_TRUE(waitUntil([&] { return list->property("count").toInt() == 1; }));
    const QPointF row = list->mapToScene(QPointF(40, 16));
    QTest::mouseClick(&view, Qt::LeftButton, {}, row.toPoint());
    drainEvents();
    EXPECT_EQ(f.model.wizard()->selectedVolumeRow(), 0);
    look(view, "dji-mic-wizard-volume");
    click(view, "wizardNext");
    f.picked = f.volume + QStringLiteral("/TX_MIC001");
    click(view, "browseButton");
    EXPECT_EQ(textOf(view, "folderPath"), *f.picked);
    look(view, "dji-mic-wizard-folder");
    click(view, "wizardNext");
    EXPECT_EQ(textOf(view, "confirmValue2"), QStringLiteral("TX_MIC001"));
    look(view, "dji-mic-wizard-confirm");
    click(view, "wizardNext");
    EXPECT_FALSE(f.model.wizard());
    ASSERT_TRUE(f.model.bound());

    // The bound layout, connected, with a last transcript, a skipped count and an error.
    f.connect();
    f.coordinator.recordQueueCompleted(QStringLiteral("/tmp/out/TX01_MIC001_20260428_120000_orig.md"));
    f.coordinator.recordQueueFailed(english ? QStringLiteral("read failed") : QStringLiteral("读取失败"));
    drainEvents();
    EXPECT_FALSE(shows(view, "startBindingButton"));
    EXPECT_TRUE(shows(view, "connectionRow"));
    EXPECT_TRUE(shows(view, "lastOutputGroup"));
    EXPECT_TRUE(shows(view, "errorLine"));
    EXPECT_TRUE(findItem(view.contentItem(), QStringLiteral("scanButton"))->isEnabled());
    click(view, "mode_autoStart");
    EXPECT_EQ(AudioPreferences::shared().djiMicAutoTranscriptionMode(), Mode::autoStart);
    EXPECT_EQ(textOf(view, "modeDescription"), L10n::translated(f.model.modeDescription()));
    look(view, "dji-mic-bound");
    if (!english) { // and switched to English while it shows
        f.settings.interface->setAppLanguage(QStringLiteral("en"));
        drainEvents();
        EXPECT_EQ(textOf(view, "mode_disabled"), QStringLiteral("Off"));
        f.settings.interface->setAppLanguage(QStringLiteral("zh"));
    }

    click(view, "unbindButton");
    EXPECT_TRUE(shows(view, "startBindingButton"));
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
}

} // namespace

TEST(DJIMicPageView, drawsBothLayoutsAndBindsThroughTheSheetByClicks)
{
    const QString saved = L10n::language();
    for (const char *language : {"zh", "en"})
        drawBothLayoutsAndBindByClicks(QString::fromLatin1(language));
    L10n::setLanguage(saved);
}

// A volume with the bound name but another UUID (a reformatted transmitter) is not
// scanned; the page says why and its button opens the binding sheet.
TEST(DJIMicPageView, aVolumeWithTheBoundNameAndAnotherUUIDOffersARebind)
{
    PageFixture f;
    QQuickView view;
    QStringList warnings;
    showPage(view, f, warnings);
    AudioPreferences::shared().setDeviceBinding(binding(QStringLiteral("0000-9999"), QStringLiteral("NO NAME"),
                                                        QStringLiteral("TX_MIC001")));
    drainEvents();
    EXPECT_FALSE(shows(view, "mismatchNotice"));

    f.connect();
    drainEvents();
    EXPECT_FALSE(f.coordinator.connectedVolumeURL());
    ASSERT_TRUE(shows(view, "mismatchNotice"));
    EXPECT_TRUE(f.model.bindingMismatchNotice().contains(QStringLiteral("NO NAME")));
    QQuickItem *notice = findItem(view.contentItem(), QStringLiteral("mismatchNotice"));
    bool textShown = false;
    for (QQuickItem *child : notice->childItems())
        textShown = textShown || (child->isVisible() && child->property("text").toString() == f.model.bindingMismatchNotice());
    EXPECT_TRUE(textShown);
    saveScreenshot(view, "dji-mic-binding-mismatch");

    click(view, "mismatchRebindButton");
    ASSERT_TRUE(f.model.wizard());
    EXPECT_TRUE(shows(view, "wizardNext"));
    f.coordinator.handleVolumeDetached(f.volume);
    drainEvents();
    EXPECT_TRUE(f.model.bindingMismatchNotice().isEmpty()) << "gone with the volume";
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
}
