#include "App/WaylandPlatform.h"

#include "App/AppDelegate.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>
#include <QTimer>
#include <QWindow>
#include <linux/input-event-codes.h>

#include "Platform/Input/SyntheticKeyboard.h"
#include "Platform/Input/UinputKeyboard.h"
#include "Platform/Pasteboard/FocusedWritePasteboard.h"
#include "Platform/Pasteboard/Pasteboard.h"
#include "Platform/Pasteboard/QtPasteboard.h"
#include "Models/LaunchSequence.h"
#include "Platform/Accessibility/Accessibility.h"
#include "Platform/Accessibility/FocusedAccessibleWorkspace.h"
#include "Platform/Logging/AppLog.h"
#include "Platform/Core/UserDefaults.h"
#include "Platform/Portal/RemoteDesktopKeyboard.h"
#include "Platform/Wayland/WaylandKeyState.h"
#include "Platform/Wayland/WaylandConnection.h"
#include "Platform/Wayland/WaylandLayerSurface.h"
#include "Platform/Wayland/WaylandPasteboard.h"
#include "Platform/Wayland/WaylandSyntheticKeyboard.h"
#include "Platform/Workspace/SwayWorkspace.h"

namespace brintovale {

namespace {
// The user allowed paste keys through a portal that keeps no consent (version 1).
const QString kRemoteDesktopAllowedKey = QStringLiteral("com.brintovale.remoteDesktopAllowedBefore");
// The longest a paste waits for the user to let go of the trigger's modifiers.
constexpr int kModifiersUpMs = 1500;

WaylandPlatform &currentRef()
{
    static WaylandPlatform current;
    return current;
}

// The process of the window in front, by the windows' state: the look for the
// focused object would walk our own windows while ours is the active one, and take long.
std::optional<qint32> frontWindowPID()
{
    Accessibility &ax = Accessibility::shared();
    return ax.isTrusted() ? ax.othersActiveWindowPID() : Workspace::shared().frontmostPID();
}

std::function<void()> &pasteConsentChanged()
{
    static std::function<void()> changed;
    return changed;
}

std::function<bool(int)> &waitForShortcutsLetGo()
{
    static std::function<bool(int)> wait;
    return wait;
}
} // namespace

WaylandPlatform WaylandPlatform::install()
{
    WaylandPlatform out;
    const auto connection = WaylandConnection::shared();
    using Uinput = WaylandBindingGuide::Roads::Uinput;
    auto keyboard = WaylandSyntheticKeyboard::connect(connection);
    std::shared_ptr<UinputKeyboard> uinput;
    if (!keyboard) {
        // Where the user set it up, our own keyboard serves every compositor and
        // needs no consent dialog: before the desktop's remote-control portal.
        UinputKeyboard::Status status = UinputKeyboard::Status::missing;
        if (!QFileInfo::exists(QStringLiteral("/dev/uinput"))) {
            out.uinputStatus = Uinput::missing;
        } else if (!UinputKeyboard::ruleInstalled()) {
            out.uinputStatus = Uinput::notInstalled;
        } else {
            UinputKeyboard::Options options;
            // The compositor gives our keyboard the user's keymap: its V, wherever the layout puts it.
            options.keycodeFor = WaylandSyntheticKeyboard::seatKeymapLookup(connection);
            uinput = UinputKeyboard::create(std::move(options), &status);
            out.uinputStatus = status == UinputKeyboard::Status::ready    ? Uinput::ready
                               : status == UinputKeyboard::Status::denied ? Uinput::denied
                               : status == UinputKeyboard::Status::missing ? Uinput::missing
                                                                           : Uinput::failed;
        }
    }
    if (keyboard) {
        SyntheticKeyboard::setShared(keyboard);
        out.virtualKeyboard = true;
    } else if (uinput) {
        SyntheticKeyboard::setShared(uinput);
        out.uinput = true;
    } else if (const uint version = RemoteDesktopKeyboard::offeredVersion()) {
        // The token opens control of the keyboard: kept in the user's own settings
        // file (readable by the user only) and never written to the log.
        static const QString key = QStringLiteral("com.brintovale.remoteDesktopRestoreToken");
        RemoteDesktopKeyboard::Options options;
        options.loadToken = [] { return UserDefaults::standard()->optString(key).value_or(QString()); };
        options.saveToken = [](const QString &token) {
            if (token.isEmpty())
                UserDefaults::standard()->remove(key);
            else
                UserDefaults::standard()->set(key, token);
        };
        // The letter keys as the user's layout places them (the seat's keymap).
        options.keycodeFor = WaylandSyntheticKeyboard::seatKeymapLookup(connection);
        options.version = version;
        // After the desktop's dialog, the paste keys wait for the field's window.
        options.frontProcess = []() -> std::optional<qint64> {
            const auto front = frontWindowPID();
            if (!front)
                return std::nullopt;
            return qint64(*front);
        };
        options.consentChanged = [] {
            if (pasteConsentChanged())
                pasteConsentChanged()();
        };
        // Plasma's shortcut service reports the trigger let go at its first key up,
        // its modifiers maybe still down: every modifier goes up before the paste keys.
        if (WaylandBindingGuide::currentDesktop() == WaylandBindingGuide::Desktop::kde)
            options.releasedFirst = {KEY_LEFTMETA, KEY_RIGHTMETA, KEY_LEFTALT,   KEY_RIGHTALT,
                                     KEY_LEFTSHIFT, KEY_RIGHTSHIFT, KEY_LEFTCTRL, KEY_RIGHTCTRL};
        // Plasma 6 holds a key that its remote-control keyboard lets go until the
        // user's own keyboard does: where KWin tells the held modifiers, the paste
        // waits (briefly) for the user to let go of the trigger's.
        AppLog(QStringLiteral("App")).info(QStringLiteral("compositor key state version=%1")
                                               .arg(connection ? connection->globalVersion("org_kde_kwin_keystate") : 0));
        if (std::shared_ptr<WaylandKeyState> keyState = WaylandKeyState::bind(connection)) {
            options.beforeKeys = [keyState] {
                QElapsedTimer waited;
                waited.start();
                const bool up = keyState->waitForModifiersUp(kModifiersUpMs);
                AppLog(QStringLiteral("App")).info(QStringLiteral("paste keys waited %1 ms for the modifiers up=%2")
                                                       .arg(waited.elapsed())
                                                       .arg(up ? QStringLiteral("yes") : QStringLiteral("no")));
            };
        } else if (WaylandBindingGuide::currentDesktop() == WaylandBindingGuide::Desktop::gnome) {
            // GNOME merges every keyboard's modifiers: keys sent while the user still
            // holds the press that stopped the dictation reach the field under its Ctrl
            // and Alt, another chord. mutter tells no key's state, and drops a release
            // of a key its sender never pressed, so the paste waits (briefly) until the
            // shortcut is known let go: reported up, or no longer repeating.
            options.beforeKeys = [] {
                if (!waitForShortcutsLetGo())
                    return;
                QElapsedTimer waited;
                waited.start();
                const bool up = waitForShortcutsLetGo()(kModifiersUpMs);
                AppLog(QStringLiteral("App")).info(QStringLiteral("paste keys waited %1 ms for the shortcut let go up=%2")
                                                       .arg(waited.elapsed())
                                                       .arg(up ? QStringLiteral("yes") : QStringLiteral("no")));
            };
        }
        out.remoteDesktop = std::make_shared<RemoteDesktopKeyboard>(std::move(options));
        SyntheticKeyboard::setShared(out.remoteDesktop);
        if (!out.remoteDesktop->restoresConsent()
            && UserDefaults::standard()->optBool(kRemoteDesktopAllowedKey).value_or(false)) {
            // A portal that cannot restore a consent: a user who allowed it in an
            // earlier run is asked again at the start, not at the first paste.
            // Refused: not asked at every start after. Asked once our first window
            // is drawn, so the desktop's dialog comes over it rather than in the
            // same moment (headless mutter left a dialog opened then unmapped).
            const std::weak_ptr<RemoteDesktopKeyboard> weak = out.remoteDesktop;
            const auto ask = [weak] {
                const auto keyboard = weak.lock();
                if (!keyboard)
                    return;
                keyboard->requestConsent([](bool granted) {
                    AppLog(QStringLiteral("App")).info(QStringLiteral("remote desktop portal consent at start granted=%1")
                                                           .arg(granted ? QStringLiteral("true") : QStringLiteral("false")));
                    if (!granted)
                        UserDefaults::standard()->remove(kRemoteDesktopAllowedKey);
                });
            };
            LaunchSequence &launch = LaunchSequence::shared();
            if (launch.phase() >= LaunchSequence::Phase::uiReady) {
                ask();
            } else {
                auto connection = std::make_shared<QMetaObject::Connection>();
                *connection = QObject::connect(&launch, &LaunchSequence::phaseChanged, &launch, [connection, ask] {
                    if (LaunchSequence::shared().phase() < LaunchSequence::Phase::uiReady)
                        return;
                    QObject::disconnect(*connection);
                    ask();
                });
            }
        }
    }
    if (auto board = WaylandPasteboard::connect()) {
        Pasteboard::setGeneral(board);
        out.dataControl = true;
    } else {
        // Only the focused client may set the clipboard here (GNOME). The write is
        // done once the front window is another process's again.
        const auto focusBack = [] {
            const auto front = frontWindowPID();
            return front && *front != QCoreApplication::applicationPid();
        };
        const auto deliverReports = [] { Accessibility::shared().deliverPendingReports(); };
        Pasteboard::setGeneral(
            std::make_shared<FocusedWritePasteboard>(std::make_shared<QtPasteboard>(), 1500, focusBack, deliverReports));
    }
    // Which window is in front: sway tells over its IPC socket; elsewhere the
    // accessibility bus does (the process of the object with the keyboard focus).
    if (auto sway = SwayWorkspace::connect()) {
        // sway focuses and tiles every new window; the HUD and our other panels must
        // neither take the keyboard from the field being dictated into nor push it aside.
        const qint64 pid = QCoreApplication::applicationPid();
        sway->runCommand(QStringLiteral("no_focus [pid=%1]").arg(pid));
        sway->runCommand(QStringLiteral("for_window [pid=%1] floating enable").arg(pid));
        Workspace::setShared(sway);
        out.frontWindow = QStringLiteral("sway");
        out.sway = sway;
    } else {
        Workspace::setShared(std::make_shared<FocusedAccessibleWorkspace>());
        out.frontWindow = QStringLiteral("accessibility");
    }
    // sway too: a floating window of ours still takes the keyboard when the pointer
    // comes onto it (sway focuses what the mouse is over), a layer surface never does.
    out.overlayLayer = WaylandLayerSurface::isOffered(connection);
    currentRef() = out;
    return out;
}

const WaylandPlatform &WaylandPlatform::current() { return currentRef(); }

namespace {

// The newest window of this process in a sway tree with the given size (sway
// numbers its containers in the order they come): its id and whether it has the
// focus; an id of 0 when sway shows no such window (yet).
std::pair<qint64, bool> newestWindowOfSize(const QJsonObject &node, qint64 pid, const QSize &size)
{
    std::pair<qint64, bool> found{0, false};
    const QJsonObject rect = node.value(QStringLiteral("window_rect")).toObject();
    if (node.value(QStringLiteral("pid")).toInteger() == pid && rect.value(QStringLiteral("width")).toInt() == size.width()
        && rect.value(QStringLiteral("height")).toInt() == size.height())
        found = {node.value(QStringLiteral("id")).toInteger(), node.value(QStringLiteral("focused")).toBool()};
    for (const char *key : {"nodes", "floating_nodes"})
        for (const QJsonValue &child : node.value(QLatin1String(key)).toArray()) {
            const auto inner = newestWindowOfSize(child.toObject(), pid, size);
            if (inner.first > found.first)
                found = inner;
        }
    return found;
}

} // namespace

bool WaylandPlatform::showsRecordingHUD()
{
    return !AppDelegate::isWaylandClient() || current().sway != nullptr || current().overlayLayer;
}

void WaylandPlatform::focusOnSway(QWindow *window)
{
    const std::shared_ptr<SwayWorkspace> sway = current().sway;
    if (!sway || !window)
        return;
    // Asked again while sway has not mapped the window yet (its own socket may
    // answer before the window's first frame reaches it), for half a minute at most.
    auto *poll = new QTimer(window);
    poll->setInterval(100);
    auto tries = std::make_shared<int>(0);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, tries, sway, target = QPointer<QWindow>(window)] {
        const auto tree = sway->tree();
        const auto [id, focused] = target && tree ? newestWindowOfSize(*tree, QCoreApplication::applicationPid(),
                                                                       target->size())
                                                  : std::pair<qint64, bool>{0, false};
        if (id > 0 && !focused)
            sway->runCommand(QStringLiteral("[con_id=%1] focus").arg(id));
        if (id > 0 || !target || !target->isVisible() || ++*tries >= 300) {
            poll->stop();
            poll->deleteLater();
        }
    });
    poll->start();
}

WaylandBindingGuide::Roads WaylandPlatform::roads(const AppDelegate &delegate)
{
    const WaylandPlatform &now = current();
    const AppDelegate::WaylandKeyRoads keys = delegate.waylandKeyRoads();
    WaylandBindingGuide::Roads out;
    out.portal = keys.portal;
    out.portalRefused = keys.portalRefused;
    out.portalKey = keys.portalKey;
    out.portalKeyTapsOnly = keys.portalKeyTapsOnly;
    out.portalAsking = keys.portalAsking;
    out.portalOffered = keys.portalOffered;
    out.portalKeys = keys.portalKeys;
    out.kdeService = keys.kdeService;
    out.listedInSettings = keys.listedInSettings;
    using Devices = WaylandBindingGuide::Roads::InputDevices;
    out.inputDevices = keys.inputDevicesActive     ? Devices::active
                       : keys.inputDevicesReadable ? Devices::available
                       : keys.inputDevicesPresent  ? Devices::noAccess
                                                   : Devices::none;
    out.inputDevicesChosen = keys.inputDevicesChosen;
    using Paste = WaylandBindingGuide::Roads::Paste;
    out.paste = now.virtualKeyboard ? Paste::virtualKeyboard
                : now.uinput        ? Paste::uinput
                : now.remoteDesktop ? Paste::remoteDesktop
                                    : Paste::none;
    out.uinput = now.uinputStatus;
    out.pasteConsent = now.remoteDesktop && now.remoteDesktop->hasConsent();
    out.pasteConsentPerRun = now.remoteDesktop && !now.remoteDesktop->restoresConsent();
    out.pasteConsentLost = now.remoteDesktop && now.remoteDesktop->consentLost();
    out.pasteConsentAsking = now.remoteDesktop && now.remoteDesktop->isAskingForConsent();
    return out;
}

void WaylandPlatform::requestPasteConsent(std::function<void()> done)
{
    const auto keyboard = current().remoteDesktop;
    if (!keyboard) {
        if (done)
            done();
        return;
    }
    const bool perRun = !keyboard->restoresConsent();
    keyboard->requestConsent([done = std::move(done), perRun](bool granted) {
        if (perRun && granted)
            UserDefaults::standard()->set(kRemoteDesktopAllowedKey, true);
        if (done)
            done();
    });
}

void WaylandPlatform::setPasteConsentChanged(std::function<void()> changed)
{
    pasteConsentChanged() = std::move(changed);
}

void WaylandPlatform::setWaitForShortcutsLetGo(std::function<bool(int)> wait)
{
    waitForShortcutsLetGo() = std::move(wait);
}

QString WaylandPlatform::describe() const
{
    static const char *const uinputNames[] = {"ready", "missing", "rule-not-installed", "denied", "failed"};
    return QStringLiteral("virtualKeyboard=%1 dataControl=%2 frontWindow=%3 remoteDesktop=%4 uinput=%5 overlayLayer=%6")
        .arg(virtualKeyboard ? QStringLiteral("yes") : QStringLiteral("no"),
             dataControl ? QStringLiteral("yes") : QStringLiteral("no"),
             frontWindow.isEmpty() ? QStringLiteral("unknown") : frontWindow,
             remoteDesktop ? (remoteDesktop->hasConsent() ? QStringLiteral("allowed") : QStringLiteral("not-yet-allowed"))
                           : QStringLiteral("no"),
             virtualKeyboard ? QStringLiteral("unused") : QLatin1String(uinputNames[int(uinputStatus)]),
             overlayLayer ? QStringLiteral("yes") : QStringLiteral("no"));
}

} // namespace brintovale
