#include <gtest/gtest.h>

#include "Models/InterfacePreferences.h"
#include "Platform/Permissions/PermissionProbe.h"
#include "Views/Settings/GeneralPreferencesViewModel.h"
#include "tests/Support/InMemorySettings.h"

using namespace brintovale;
using Roads = WaylandBindingGuide::Roads;

namespace {

QVariantMap rowOf(const GeneralPreferencesViewModel &vm, const QString &id)
{
    for (const QVariant &row : vm.permissionRows())
        if (row.toMap().value(QStringLiteral("id")).toString() == id)
            return row.toMap();
    return {};
}

struct Rig {
    Settings &settings = test::installInMemorySettings();
    std::shared_ptr<FakePermissionProbe> probe = std::make_shared<FakePermissionProbe>();
    Roads roads;
    int consentRequests = 0;
    std::function<void()> answer;
    std::unique_ptr<GeneralPreferencesViewModel> vm;

    explicit Rig(const QString &language = QStringLiteral("en"))
    {
        settings.interface->setAppLanguage(language);
        probe->inputMonitoring = false; // no client sees global keys on Wayland
        GeneralPreferencesViewModel::Ports p;
        p.permissions = probe;
        p.allowPolling = false;
        p.waylandRoads = [this] { return roads; };
        p.requestPasteConsent = [this](std::function<void()> done) {
            ++consentRequests;
            answer = std::move(done);
        };
        vm = std::make_unique<GeneralPreferencesViewModel>(QStringLiteral("recording"), std::move(p));
    }
};

} // namespace

// Each road as the permission rows and the shortcut page tell it.
TEST(WaylandRoads, ThePagesNameTheRoadThatServesAndWhatToDoWhereOneIsMissing)
{
    struct Case {
        const char *name;
        Roads roads;
        bool keysGranted;
        QString keysSays;    // in the keys row and on the shortcut page
        QString pasteSays;
        bool offersAllow;    // the paste row's button
    };
    Roads portal;
    portal.portal = true;
    portal.portalKey = QStringLiteral("Right Ctrl");
    portal.paste = Roads::Paste::remoteDesktop;
    portal.pasteConsent = true;
    Roads refused;
    refused.portalRefused = true;
    refused.paste = Roads::Paste::remoteDesktop;
    Roads wlroots;
    wlroots.paste = Roads::Paste::virtualKeyboard;
    const Case cases[] = {
        {"portal bound, paste allowed", portal, true, QStringLiteral("(Right Ctrl): hold it to talk"),
         QStringLiteral("briefly shows that it is being controlled"), false},
        {"portal refused, paste not yet allowed", refused, false, QStringLiteral("bound no key for Brintovale"),
         QStringLiteral("click \"Allow\" in Settings → General → Permissions"), true},
        {"wlroots compositor", wlroots, false, QStringLiteral("bindsym --release"),
         QStringLiteral("compositor's virtual keyboard"), false},
        {"neither road for paste", Roads(), false, QString(), QStringLiteral("stays on the clipboard"), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        qputenv("XDG_CURRENT_DESKTOP", c.roads.paste == Roads::Paste::virtualKeyboard ? "sway" : "GNOME");
        Rig rig;
        rig.roads = c.roads;
        rig.probe->eventPosting = c.roads.pasteConsent || c.roads.paste == Roads::Paste::virtualKeyboard;
        const QVariantMap keys = rowOf(*rig.vm, QStringLiteral("inputMonitoring"));
        const QVariantMap paste = rowOf(*rig.vm, QStringLiteral("eventPosting"));
        EXPECT_EQ(keys.value(QStringLiteral("granted")).toBool(), c.keysGranted);
        EXPECT_TRUE(keys.value(QStringLiteral("guidance")).toString().contains(c.keysSays))
            << keys.value(QStringLiteral("guidance")).toString().toStdString();
        EXPECT_EQ(rig.vm->triggerRoad(), keys.value(QStringLiteral("guidance")).toString());
        EXPECT_TRUE(paste.value(QStringLiteral("guidance")).toString().contains(c.pasteSays))
            << paste.value(QStringLiteral("guidance")).toString().toStdString();
        EXPECT_EQ(paste.value(QStringLiteral("action")).toString().isEmpty(), !c.offersAllow);
        // Where the desktop's own shortcuts fire on the press only, the page says how to get hold-to-talk.
        const bool holdHint = rig.vm->triggerRoad().contains(QStringLiteral("To hold a key to talk"));
        EXPECT_EQ(holdHint, !c.roads.portal && c.roads.paste != Roads::Paste::virtualKeyboard);
    }
    qunsetenv("XDG_CURRENT_DESKTOP");
}

TEST(WaylandRoads, AllowAsksTheDesktopOnceAndTheRowsFollowItsAnswer)
{
    Rig rig;
    rig.roads.paste = Roads::Paste::remoteDesktop;
    int refreshes = 0;
    QObject::connect(rig.vm.get(), &GeneralPreferencesViewModel::permissionsChanged, [&] { ++refreshes; });
    rig.vm->requestPermission(QStringLiteral("eventPosting"));
    EXPECT_EQ(rig.consentRequests, 1);
    const int before = refreshes;
    rig.roads.pasteConsent = true;
    ASSERT_TRUE(rig.answer);
    rig.answer();
    EXPECT_GT(refreshes, before);
    EXPECT_TRUE(rowOf(*rig.vm, QStringLiteral("eventPosting")).value(QStringLiteral("action")).toString().isEmpty());
    // Other rows' buttons ask nothing of the desktop's portal.
    rig.vm->requestPermission(QStringLiteral("accessibility"));
    EXPECT_EQ(rig.consentRequests, 1);
}

TEST(WaylandRoads, OutsideWaylandThePagesSayNothingOfIt)
{
    Settings &settings = test::installInMemorySettings();
    settings.interface->setAppLanguage(QStringLiteral("en"));
    GeneralPreferencesViewModel::Ports p;
    p.permissions = std::make_shared<FakePermissionProbe>();
    p.allowPolling = false;
    GeneralPreferencesViewModel vm(QStringLiteral("recording"), std::move(p));
    EXPECT_TRUE(vm.triggerRoad().isEmpty());
    EXPECT_TRUE(rowOf(vm, QStringLiteral("eventPosting")).value(QStringLiteral("action")).toString().isEmpty());
    EXPECT_TRUE(rowOf(vm, QStringLiteral("inputMonitoring")).value(QStringLiteral("granted")).toBool());
}
