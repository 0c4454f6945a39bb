/*
 * Builds a main window that tests can drive and inspect without touching the user's settings or
 * folders. The constructor joins the view model, window and pages through ports whose closures
 * count calls or return fixed values, and makeSettings builds a settings page's model when its
 * page is needed. A test adjusts the public fields, calls show, then uses select, find and click,
 * and reads the counters and warnings. The closures keep a pointer to the harness, so it has to
 * stay where it was built.
 */
#pragma once
// A main window over in-memory settings, a fake permission probe and a real
// storage clean-up coordinator working in a temporary application folder.
#include "Models/AudioPreferences.h"
#include "Models/InterfacePreferences.h"
#include "Platform/Permissions/PermissionProbe.h"
#include "Services/History/AudioStorageService.h"
#include "Services/History/Runtime/AudioStorageCleanupCoordinator.h"
#include "Views/AgentConnection/AgentConnectionController.h"
#include "Views/MainWindow/DictationControl.h"
#include "Views/MainWindow/MainWindow.h"
#include "Views/MainWindow/MainWindowViewModel.h"
#include "Views/Settings/GeneralPreferencesViewModel.h"
#include "tests/Support/InMemorySettings.h"
#include "tests/Support/TestSupport.h"
#include "tests/Support/TimeScale.h"

#include <QDir>
#include <QElapsedTimer>
#include <QQmlEngine>
#include <QQuickItem>
#include <QtQuickTest/quicktest.h>
#include <QQuickView>
#include <QTemporaryDir>
#include <QTest>

namespace brintovale::test {

struct WindowHarness {
    // Installed before the other members are built, so whatever they read from the shared settings
    // is already the in-memory set.
    Settings &settings = installInMemorySettings();
    QTemporaryDir root;
    std::shared_ptr<FakePermissionProbe> probe = std::make_shared<FakePermissionProbe>();
    // Members are destroyed in reverse order, so the window goes before the dictation control and
    // the coordinator, to which its pages hold plain pointers.
    std::unique_ptr<AudioStorageCleanupCoordinator> coordinator;
    std::unique_ptr<DictationControl> dictation;
    std::unique_ptr<MainWindow> window;
    // Handed to the window in the constructor; the harness itself does not delete it.
    MainWindowViewModel *vm = nullptr;
    QStringList warnings;
    QStringList opened;
    int toggles = 0;
    // Raised by the window's update port and by those of the settings pages alike.
    int updateChecks = 0;
    // Read each time the coordinator asks whether it may clean up, so a test can close the gate at
    // any moment.
    bool gateClosed = false;
    // Read when the window's port is called; after changing it, a test calls refreshUpdateStatus
    // on vm.
    QVariantMap updateStatus{{QStringLiteral("kind"), QStringLiteral("idle")}};

    WindowHarness()
    {
        settings.interface->setAppLanguage(QStringLiteral("zh"));
        AudioStorageCleanupCoordinator::Dependencies d;
        d.canRunCleanup = [this] { return !gateClosed; };
        const QString app = root.path();
        // Both closures copy the path, so the clean-up does not reach back into the harness for
        // it.
        d.backend.removeImportedHistoryAudio = [app] {
            return offMainThread([app] { return AudioStorageService::removeAudioFiles(app + QStringLiteral("/ImportedAudio")); });
        };
        d.storeRetentionPeriod = [this](AudioRetentionPeriod p) { settings.audio->setAudioRetentionPeriod(p); };
        coordinator = std::make_unique<AudioStorageCleanupCoordinator>(std::move(d));
        dictation = std::make_unique<DictationControl>([this] { ++toggles; });
        dictation->update(false, false, QStringLiteral("就绪"), QString());

        MainWindowViewModel::Ports ports;
        ports.version = QStringLiteral("1.4.0");
        ports.checkForUpdates = [this] { ++updateChecks; };
        ports.updateStatus = [this] { return updateStatus; };
        vm = new MainWindowViewModel(std::move(ports));
        // The three pages share one QML file and differ in the name given to makeSettings. The
        // first entry spells out std::pair, and the others take its type.
        for (auto [item, page] : {std::pair{SidebarItem::general, "general"}, {SidebarItem::storage, "storage"},
                                  {SidebarItem::dictateTranslate, "recording"}})
            vm->setPage(item, {QUrl(QStringLiteral("qrc:/Brintovale/Settings/SettingsPage.qml")),
                               [this, p = QString::fromLatin1(page)](QObject *parent) { return makeSettings(p, parent); }});
        // The AI Agent page over a controller whose service runs.
        AgentConnectionController::Ports agent;
        agent.isServerRunning = [] { return true; };
        agent.jobs = []() -> const JobMap * { return nullptr; };
        agent.language = [] { return Settings::shared().interface->appLanguage(); };
        // The ports are captured by copy, because the factory can run long after this constructor
        // has returned.
        vm->setPage(SidebarItem::aiMCP, {AgentConnectionController::pageSource(), [agent](QObject *parent) {
                                             return new AgentConnectionController(agent, parent);
                                         }});
        window = std::make_unique<MainWindow>(vm);
        // The content's engine, and each new one after a release.
        listen(window->engine());
        // This catches engines created from now on; the one the window already has is connected
        // directly above.
        QObject::connect(window.get(), &MainWindow::engineCreated, [this](QQmlEngine *engine) { listen(engine); });
    }

    void listen(QQmlEngine *engine)
    {
        QObject::connect(engine, &QQmlEngine::warnings, [this](const QList<QQmlError> &errors) {
            for (const QQmlError &e : errors)
                warnings << e.toString();
        });
    }

    // The work runs on the thread that runs the coroutine; nothing here switches threads. It is
    // taken by value so that the coroutine keeps its own copy.
    static QCoro::Task<AudioStorageCleanupResult> offMainThread(std::function<AudioStorageCleanupResult()> work)
    {
        co_return work(); // small fixture folders: the work is quick
    }

    QObject *makeSettings(const QString &page, QObject *parent)
    {
        GeneralPreferencesViewModel::Ports p;
        p.checkForUpdates = [this] { ++updateChecks; };
        // A settings page is given a fixed idle status; the harness's updateStatus field reaches
        // the window's footer only.
        p.updateStatus = [] { return QVariantMap{{QStringLiteral("kind"), QStringLiteral("idle")}}; };
        p.permissions = probe;
        p.inputDevices = [] {
            return QList<GeneralPreferencesViewModel::Device>{{QStringLiteral("usb-1"), QStringLiteral("USB 麦克风")}};
        };
        p.defaultInputDeviceName = [] { return QStringLiteral("内置麦克风"); };
        p.cleanupCoordinator = coordinator.get();
        p.scan = [](const QString &app) { return AudioStorageService::scan(app); };
        p.historyHasRecords = [] { return false; };
        p.applicationSupportPath = root.path();
        p.openFolder = [this](const QString &dir) { opened << dir; };
        p.allowPolling = false;
        // The recording page alone gets the dictation control; other pages get null.
        p.dictation = page == QLatin1String("recording") ? dictation.get() : nullptr;
        return new GeneralPreferencesViewModel(page, std::move(p), parent);
    }

    QQuickWindow *view() const { return window->view(); }
    // The visible item of that name in the item tree (Repeater rows and popups included),
    // else any item of that name.
    static void collect(QQuickItem *item, const QString &name, QList<QQuickItem *> &out)
    {
        // Goes by childItems, the visual tree, and adds a parent before its children, so matches
        // come out in tree order.
        if (item->objectName() == name)
            out.append(item);
        for (QQuickItem *child : item->childItems())
            collect(child, name, out);
    }
    QQuickItem *find(const QString &name) const
    {
        QList<QQuickItem *> all;
        collect(view()->contentItem(), name, all);
        for (QQuickItem *i : all)
            if (i->isVisible())
                return i;
        // Returns null when nothing has the name, so callers check the result before using it.
        return all.isEmpty() ? nullptr : all.first();
    }
    void show()
    {
        window->present();
        // Grabs and mouse events need a window that is really on screen, which comes some time
        // after present.
        waitUntil([this] { return view()->isExposed(); });
        drainEvents();
    }
    void select(SidebarItem item)
    {
        vm->select(item);
        drainEvents();
        // Laid out before anything is looked at or clicked where it is drawn.
        QQuickTest::qWaitForPolish(view(), scaledMs(10000));
    }
    void click(QQuickItem *item)
    {
        // A null item fails the test and leaves click, before it would be dereferenced.
        ASSERT_TRUE(item);
        // Aims at the item's centre in window coordinates: an item of 40 by 20 at (100, 50) is
        // clicked at (120, 60). The event goes through the window's normal delivery, so an item
        // covering this one would get it instead.
        const QPointF c = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QTest::mouseClick(view(), Qt::LeftButton, {}, c.toPoint());
        drainEvents();
    }
};

} // namespace brintovale::test
