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
    int toggles = 0;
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
        p.toggleInputDevices = [this] { ++toggles; };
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
    // GNOME 43: the portal's version 1 keeps no consent.
    Roads gnome43;
    gnome43.paste = Roads::Paste::remoteDesktop;
    gnome43.pasteConsentPerRun = true;
    Roads gnome43Allowed = gnome43;
    gnome43Allowed.pasteConsent = true;
    // The consent kept from before, revoked or forgotten by the desktop.
    Roads forgotten = refused;
    forgotten.pasteConsentLost = true;
    // The desktop's dialog is up (a paste brought it): nothing more to ask for.
    Roads asking = forgotten;
    asking.pasteConsentAsking = true;
    const Case cases[] = {
        {"portal bound, paste allowed", portal, true, QStringLiteral("(Right Ctrl): hold it to talk"),
         QStringLiteral("briefly shows that it is being controlled"), false},
        {"portal refused, paste not yet allowed", refused, false, QStringLiteral("bound no key for Brintovale"),
         QStringLiteral("click \"Allow\" in Settings → General → Permissions"), true},
        {"wlroots compositor", wlroots, false, QStringLiteral("bindsym --release"),
         QStringLiteral("compositor's virtual keyboard"), false},
        {"neither road for paste", Roads(), false, QString(), QStringLiteral("stays on the clipboard"), false},
        {"portal version 1, not yet allowed", gnome43, false, QString(),
         QStringLiteral("(version 1) cannot remember a consent: agree once after each start"), true},
        {"portal version 1, allowed for this run", gnome43Allowed, false, QString(),
         QStringLiteral("the session you allowed stays open while Brintovale runs"), false},
        {"consent revoked or forgotten", forgotten, false, QString(),
         QStringLiteral("no longer honours the consent you gave paste keys before"), true},
        {"the desktop's dialog asking", asking, false, QString(), QStringLiteral("is asking in its dialog"), false},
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

// GNOME 48's dialog asks which keys to bind: the keys row, the text under it and the
// main window's hint say the desktop is asking, not that no keys reach us, and
// offer no custom-shortcut command meanwhile.
TEST(WaylandRoads, WhileTheDesktopAsksForTheKeysEveryLineSaysItWaits)
{
    qputenv("XDG_CURRENT_DESKTOP", "GNOME");
    Rig rig;
    rig.roads.portalOffered = true;
    rig.roads.portalAsking = true;
    rig.roads.portalKeys = {QString(), QString(), QString(), QString()};
    const QString waiting = QStringLiteral("Waiting for the desktop to bind the keys: its dialog is asking");
    const QVariantMap keys = rowOf(*rig.vm, QStringLiteral("inputMonitoring"));
    EXPECT_FALSE(keys.value(QStringLiteral("granted")).toBool());
    for (const QString &said : {keys.value(QStringLiteral("guidance")).toString(), keys.value(QStringLiteral("description")).toString(),
                                rig.vm->triggerRoadUnderRow()}) {
        EXPECT_TRUE(said.startsWith(waiting)) << said.toStdString();
        EXPECT_FALSE(said.contains(QStringLiteral("toggle")) || said.contains(QStringLiteral("global keys")))
            << said.toStdString();
    }
    EXPECT_TRUE(rig.vm->triggerRoadUnderRow().contains(QStringLiteral("The shortcut above does nothing here")))
        << rig.vm->triggerRoadUnderRow().toStdString();
    EXPECT_TRUE(WaylandBindingGuide::shortHint(rig.roads, QStringLiteral("en")).startsWith(QStringLiteral("Waiting for the desktop")));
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

// The keyboard devices as a trigger road: offered where the user is in the input
// group, named with what it sees (every keystroke) wherever it is offered or used.
TEST(WaylandRoads, TheKeyboardDeviceRoadSaysItSeesEveryKeyAndOffersTheSwitch)
{
    using Devices = Roads::InputDevices;
    struct Case {
        const char *name;
        Devices devices;
        bool chosen;
        bool portal;
        bool keysGranted;
        QString keysSays;
        QString action; // the keys row's button
    };
    const QString everyKey = QStringLiteral("sees every key you press");
    const Case cases[] = {
        {"devices serve, no portal", Devices::active, false, false, true, QStringLiteral("read straight from the keyboard devices"), QString()},
        {"devices chosen over the portal", Devices::active, true, true, true, everyKey, QStringLiteral("Use the desktop's shortcut")},
        {"portal serves, devices readable", Devices::available, false, true, true, everyKey, QStringLiteral("Use keyboard devices")},
        {"devices there, not in the group", Devices::noAccess, false, false, false, QStringLiteral("sudo usermod -aG input $USER"), QString()},
        {"no devices at all", Devices::none, false, false, false, QStringLiteral("bindsym"), QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        qputenv("XDG_CURRENT_DESKTOP", "sway");
        Rig rig;
        rig.roads.inputDevices = c.devices;
        rig.roads.inputDevicesChosen = c.chosen;
        rig.roads.portal = c.portal;
        rig.roads.portalKey = QStringLiteral("F9");
        const QVariantMap keys = rowOf(*rig.vm, QStringLiteral("inputMonitoring"));
        EXPECT_EQ(keys.value(QStringLiteral("granted")).toBool(), c.keysGranted);
        // What the row shows: its guidance, and once granted its description names the road too.
        const QString shown = keys.value(c.keysGranted ? QStringLiteral("description") : QStringLiteral("guidance")).toString();
        EXPECT_TRUE(shown.contains(c.keysSays)) << shown.toStdString();
        EXPECT_EQ(shown.contains(everyKey), c.devices != Devices::none) << shown.toStdString();
        EXPECT_EQ(keys.value(QStringLiteral("action")).toString(), c.action);
        if (!c.action.isEmpty()) {
            EXPECT_TRUE(keys.value(QStringLiteral("actionWhenGranted")).toBool());
            rig.vm->requestPermission(QStringLiteral("inputMonitoring"));
            EXPECT_EQ(rig.toggles, 1);
        }
        const QString hint = WaylandBindingGuide::shortHint(rig.roads, QStringLiteral("en"));
        EXPECT_EQ(hint.contains(QStringLiteral("read from the keyboard devices")), c.devices == Devices::active);
    }
    qunsetenv("XDG_CURRENT_DESKTOP");
}

// /dev/uinput as the paste road, and the one step that mends it where it does not serve.
TEST(WaylandRoads, ThePasteRowSaysWhatKeepsUinputFromTypingAndHowToMendIt)
{
    using Uinput = Roads::Uinput;
    struct Case {
        const char *name;
        Roads::Paste paste;
        Uinput uinput;
        QString says;
        QString notSays;
    };
    const Case cases[] = {
        {"our keyboard serves", Roads::Paste::uinput, Uinput::ready, QStringLiteral("own virtual keyboard on /dev/uinput"), QStringLiteral("udevadm")},
        {"rule not installed", Roads::Paste::none, Uinput::notInstalled, QStringLiteral("install Brintovale's udev rule"), QString()},
        {"rule installed, no access yet", Roads::Paste::remoteDesktop, Uinput::denied, QStringLiteral("udevadm trigger --name-match=uinput"), QString()},
        {"no uinput in the kernel", Roads::Paste::none, Uinput::missing, QStringLiteral("sudo modprobe uinput"), QString()},
        {"the kernel refused the device", Roads::Paste::none, Uinput::failed, QStringLiteral("did not accept"), QString()},
        {"the compositor's own keyboard", Roads::Paste::virtualKeyboard, Uinput::missing, QStringLiteral("compositor's virtual keyboard"), QStringLiteral("uinput")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.roads.paste = c.paste;
        rig.roads.uinput = c.uinput;
        // A road that serves is named in the row's own line too.
        rig.probe->eventPosting = c.paste == Roads::Paste::uinput || c.paste == Roads::Paste::virtualKeyboard;
        const QVariantMap row = rowOf(*rig.vm, QStringLiteral("eventPosting"));
        const QString says = row.value(QStringLiteral("guidance")).toString();
        if (rig.probe->eventPosting) {
            EXPECT_EQ(row.value(QStringLiteral("description")).toString(), says);
        }
        EXPECT_TRUE(says.contains(c.says)) << says.toStdString();
        if (!c.notSays.isEmpty()) {
            EXPECT_FALSE(says.contains(c.notSays)) << says.toStdString();
        }
    }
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

// Each mode's binding runs the command with its mode, on a key of its own; the
// cancel binding is a chord, never plain Escape (a binding takes its key from
// every program).
TEST(WaylandRoads, EveryModeHasItsOwnBindingAndCancelIsAChord)
{
    using D = WaylandBindingGuide::Desktop;
    using M = DictationMode;
    const QString cmd = QStringLiteral("'/opt/b/brintovale-dictation'");
    struct Case {
        D desktop;
        M mode;
        QString expected;
    };
    const Case cases[] = {
        {D::sway, M::dictate,
         "bindsym --no-repeat Control_R exec " + cmd + " press\nbindsym --release Control_R exec " + cmd + " release"},
        {D::sway, M::translate,
         "bindsym --no-repeat Shift+Control_R exec " + cmd + " press --mode translate\n"
         "bindsym --release Shift+Control_R exec " + cmd + " release --mode translate"},
        {D::hyprland, M::askAnything,
         "bind = ALT, Control_R, exec, " + cmd + " press --mode ask\nbindr = ALT, Control_R, exec, " + cmd + " release --mode ask"},
        {D::river, M::dictate,
         "riverctl map normal None Control_R spawn \"" + cmd + " press\"\n"
         "riverctl map -release normal None Control_R spawn \"" + cmd + " release\""},
        {D::gnome, M::translate, QString()},
    };
    for (const Case &c : cases)
        EXPECT_EQ(WaylandBindingGuide::configLines(c.desktop, cmd, c.mode), c.expected) << int(c.desktop) << int(c.mode);

    // Where the desktop's shortcuts take a command, the mode's toggle.
    EXPECT_TRUE(WaylandBindingGuide::modeBinding(D::gnome, cmd, M::askAnything, QStringLiteral("en"))
                    .contains(cmd + " toggle --mode ask"));
    EXPECT_TRUE(WaylandBindingGuide::modeBinding(D::sway, cmd, M::translate, QStringLiteral("en"))
                    .contains("bindsym --release Shift+Control_R exec " + cmd + " release --mode translate"));

    for (D d : {D::sway, D::hyprland, D::river, D::gnome, D::kde, D::other}) {
        const QString says = WaylandBindingGuide::guidance(d, cmd, QStringLiteral("en"));
        EXPECT_TRUE(says.contains(QStringLiteral("Shift+Esc"))) << says.toStdString();
        EXPECT_FALSE(says.contains(QStringLiteral("bindsym Escape")) || says.contains(QStringLiteral("bind = , Escape")))
            << says.toStdString();
    }
    EXPECT_EQ(WaylandBindingGuide::cancelLine(D::sway, cmd), "bindsym Shift+Escape exec " + cmd + " cancel");
    EXPECT_NE(QString::fromLatin1(WaylandBindingGuide::cancelChord), QStringLiteral("Escape"));
}

// The desktop the guides write for: XDG_CURRENT_DESKTOP first, else the
// compositor's own variable (a sway started by hand often sets no desktop name).
TEST(WaylandRoads, TheDesktopIsKnownByItsNameElseByItsCompositorsVariable)
{
    using D = WaylandBindingGuide::Desktop;
    struct Case {
        const char *currentDesktop, *swaySocket, *hyprland;
        D expected;
    };
    const Case cases[] = {
        {"sway", "", "", D::sway},
        {"ubuntu:GNOME", "", "", D::gnome},
        {"", "/run/user/1000/sway-ipc.1000.42.sock", "", D::sway},
        {"", "", "abc_123", D::hyprland},
        {"KDE", "/tmp/sway-ipc.sock", "", D::kde}, // the name wins over a stray variable
        {"", "", "", D::other},
    };
    for (const Case &c : cases)
        EXPECT_EQ(WaylandBindingGuide::detect(QString::fromLatin1(c.currentDesktop), QString::fromLatin1(c.swaySocket),
                                              QString::fromLatin1(c.hyprland)),
                  c.expected)
            << c.currentDesktop << " " << c.swaySocket << " " << c.hyprland;
}

// GNOME before 48 has no shortcuts portal: the keys row says so and gives the
// custom-shortcut recipe, and blames no dialog; in the interface's language.
TEST(WaylandRoads, OnAGnomeWithoutAShortcutsPortalTheRowSaysSoAndGivesTheCustomShortcut)
{
    using D = WaylandBindingGuide::Desktop;
    const QString cmd = QStringLiteral("'/opt/b/brintovale-dictation'");
    Roads gnome43;
    gnome43.paste = Roads::Paste::remoteDesktop;
    gnome43.pasteConsentPerRun = true;
    struct Case {
        const char *language;
        QString noPortal, recipe, blamesADialog;
    };
    const Case cases[] = {
        {"en", QStringLiteral("This version of GNOME has no global shortcuts portal"),
         QStringLiteral("Keyboard → View and Customize Shortcuts → Custom Shortcuts"), QStringLiteral("its dialog was closed")},
        {"zh", QStringLiteral("这个版本的 GNOME 没有全局快捷键门户"), QStringLiteral("自定义快捷键"), QStringLiteral("对话框被关闭")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.language);
        const QString says = WaylandBindingGuide::triggerRoad(D::gnome, cmd, gnome43, QString::fromLatin1(c.language));
        EXPECT_TRUE(says.contains(c.noPortal)) << says.toStdString();
        EXPECT_TRUE(says.contains(c.recipe) && says.contains(cmd + QStringLiteral(" toggle"))) << says.toStdString();
        EXPECT_FALSE(says.contains(c.blamesADialog)) << says.toStdString();
    }
}

// A service that answered with no key: the row says no key is bound and gives the
// road that works on that desktop (the settings page that lists us, else the
// custom-shortcut command); it never blames a dialog that did not come, nor asks
// to install the portal that answered.
TEST(WaylandRoads, AnEmptyAnswerSaysNoKeyIsBoundAndGivesTheRoadThatWorksThere)
{
    using D = WaylandBindingGuide::Desktop;
    const QString cmd = QStringLiteral("'/opt/b/brintovale-dictation'");
    Roads portalEmpty; // a portal that bound nothing and lists nothing of ours
    portalEmpty.portalOffered = portalEmpty.portalRefused = true;
    portalEmpty.portalKeys = {QString(), QString(), QString(), QString()};
    Roads kdeEmpty = portalEmpty; // KDE's service: another component holds the key
    kdeEmpty.kdeService = kdeEmpty.listedInSettings = true;
    kdeEmpty.portalKeys = {QString(), QStringLiteral("Meta+Shift+Space"), QStringLiteral("Meta+Alt+Space"),
                           QStringLiteral("Shift+Esc")};
    struct Case {
        const char *name;
        D desktop;
        Roads roads;
        QString says, road;
    };
    const Case cases[] = {
        {"portal, nothing listed", D::gnome, portalEmpty, QStringLiteral("bound no key for Brintovale"),
         cmd + QStringLiteral(" toggle")},
        {"KDE's service, key held elsewhere", D::kde, kdeEmpty,
         QStringLiteral("KDE's global shortcut service bound no key for \"Voice input\""),
         QStringLiteral("System Settings → Shortcuts → Brintovale → \"Voice input\"")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString says = WaylandBindingGuide::triggerRoad(c.desktop, cmd, c.roads, QStringLiteral("en"));
        EXPECT_TRUE(says.contains(c.says) && says.contains(c.road)) << says.toStdString();
        for (const char *never : {"dialog", "install", "restarting Brintovale asks again", "has no global shortcuts portal"})
            EXPECT_FALSE(says.contains(QLatin1String(never), Qt::CaseInsensitive)) << never << ": " << says.toStdString();
    }
    const QString kde = WaylandBindingGuide::triggerRoad(D::kde, cmd, kdeEmpty, QStringLiteral("en"));
    EXPECT_TRUE(kde.contains(QStringLiteral("Voice input not set, Translation Meta+Shift+Space"))) << kde.toStdString();
    // Plasma's service gives keys to Wayland applications: the row does not say none do.
    EXPECT_FALSE(kde.contains(QStringLiteral("no global keys"))) << kde.toStdString();
    EXPECT_TRUE(kde.contains(cmd + QStringLiteral(" toggle\" in System Settings → Shortcuts → Add New"))) << kde.toStdString();
    // A mode's own line: the key the service bound, or where to set one.
    const QString bound = WaylandBindingGuide::portalModeBinding({true, true}, QStringLiteral("Meta+Alt+Space"),
                                                                 QStringLiteral("Ask Anything"), QString(), QStringLiteral("en"));
    EXPECT_TRUE(bound.contains(QStringLiteral("KDE's global shortcut service (Meta+Alt+Space)"))) << bound.toStdString();
    const QString unbound = WaylandBindingGuide::portalModeBinding({false, false}, QString(), QStringLiteral("Translation"),
                                                                   QStringLiteral("the command"), QStringLiteral("en"));
    EXPECT_TRUE(unbound.contains(QStringLiteral("bound no key for this mode")) && unbound.endsWith(QStringLiteral("the command")))
        << unbound.toStdString();
}

// KDE Plasma's answer to the keys proposed: every shortcut's key as the desktop
// names it, one it left unset said so, and where to change them.
TEST(WaylandRoads, OnKdeTheRowShowsTheKeysTheDesktopBoundAndWhereToChangeThem)
{
    Roads kde;
    kde.portal = kde.portalOffered = kde.kdeService = kde.listedInSettings = true;
    kde.portalKey = QStringLiteral("Meta+Space");
    kde.portalKeys = {QStringLiteral("Meta+Space"), QStringLiteral("Meta+Shift+Space"), QString(), QStringLiteral("Shift+Esc")};
    const QString says = WaylandBindingGuide::triggerRoad(WaylandBindingGuide::Desktop::kde, QStringLiteral("'b'"), kde,
                                                          QStringLiteral("en"));
    EXPECT_TRUE(says.contains(QStringLiteral("KDE's global shortcut service (Meta+Space): hold it to talk"))) << says.toStdString();
    EXPECT_TRUE(says.contains(QStringLiteral("Voice input Meta+Space, Translation Meta+Shift+Space, Ask Anything not set, "
                                             "Cancel recording Shift+Esc")))
        << says.toStdString();
    EXPECT_TRUE(says.contains(QStringLiteral("System Settings → Shortcuts → Brintovale"))) << says.toStdString();
    EXPECT_FALSE(says.contains(QStringLiteral("portal"))) << says.toStdString();
}

// On GNOME the row says where its Settings change a key the portal bound, whether
// the key holds or only taps.
TEST(WaylandRoads, OnGnomeTheRowSaysWhereItsSettingsChangeTheBoundKey)
{
    for (const auto &[key, tapsOnly] : {std::pair{QStringLiteral("Super + D"), false}, std::pair{QStringLiteral("Right Ctrl"), true}}) {
        Roads gnome;
        gnome.portal = gnome.portalOffered = true;
        gnome.portalKey = key;
        gnome.portalKeyTapsOnly = tapsOnly;
        const QString says = WaylandBindingGuide::triggerRoad(WaylandBindingGuide::Desktop::gnome, QStringLiteral("'b'"), gnome,
                                                              QStringLiteral("en"));
        EXPECT_EQ(says.count(QStringLiteral("Settings → Apps → Brintovale")), 1) << says.toStdString();
        EXPECT_EQ(says.contains(QStringLiteral("hold it to talk")), !tapsOnly) << says.toStdString();
    }
}

// Under the dictation row the lines say the row's shortcut is not what is pressed
// where the desktop owns the keys (bound, or bound none where its settings list
// us), right after the line naming the key; where the row's keys are read (the
// keyboard devices) or the desktop's own bindings are the road, they add nothing.
// The same lines elsewhere (the permission rows) never speak of a row above.
TEST(WaylandRoads, UnderTheDictationRowTheLinesSayTheRowsShortcutIsNotPressedWhereTheDesktopOwnsTheKeys)
{
    using D = WaylandBindingGuide::Desktop;
    const QString cmd = QStringLiteral("'b'");
    Roads kdeBound;
    kdeBound.portal = kdeBound.portalOffered = kdeBound.kdeService = kdeBound.listedInSettings = true;
    kdeBound.portalKey = QStringLiteral("Meta+Space");
    kdeBound.portalKeys = {QStringLiteral("Meta+Space"), QStringLiteral("Meta+Shift+Space"), QStringLiteral("Meta+Alt+Space"),
                           QStringLiteral("Shift+Esc")};
    Roads kdeNone = kdeBound;
    kdeNone.portal = false;
    kdeNone.portalRefused = true;
    kdeNone.portalKey.clear();
    kdeNone.portalKeys[0].clear();
    Roads gnomePortal = kdeBound;
    gnomePortal.kdeService = false;
    Roads devices;
    devices.inputDevices = Roads::InputDevices::active;
    const QString unread = QStringLiteral("The shortcut above does nothing here.");
    struct Case {
        const char *name;
        D desktop;
        Roads roads;
        bool says;
    };
    const Case cases[] = {
        {"KDE's service bound the key", D::kde, kdeBound, true},
        {"KDE's service bound none", D::kde, kdeNone, true},
        {"GNOME's portal bound the key", D::gnome, gnomePortal, true},
        {"the keyboard devices", D::kde, devices, false},
        {"sway's own bindings", D::sway, Roads(), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString road = WaylandBindingGuide::triggerRoad(c.desktop, cmd, c.roads, QStringLiteral("en"));
        const QString under = WaylandBindingGuide::underKeysRow(road, c.roads, QStringLiteral("en"));
        EXPECT_FALSE(road.contains(QStringLiteral("above"))) << road.toStdString();
        if (!c.says) {
            EXPECT_EQ(under, road);
            continue;
        }
        const QStringList lines = under.split(u'\n');
        ASSERT_GE(lines.size(), 2) << under.toStdString();
        EXPECT_EQ(lines.at(0), road.section(u'\n', 0, 0));
        EXPECT_EQ(lines.at(1), unread) << under.toStdString();
        EXPECT_EQ(under.count(unread), 1);
    }
}
