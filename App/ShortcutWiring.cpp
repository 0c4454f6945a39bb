// Global keys: the key source of the session type and the shortcut manager,
// which drives the recorder.
#include "App/AppDelegate.h"
#include "App/PermissionManager.h"
#include "App/WaylandPlatform.h"

#include "Models/ShortcutPreferences.h"
#include "Platform/Core/UserDefaults.h"
#include "Platform/Input/UinputKeyboard.h"
#include "Platform/Keys/BindingKeySource.h"
#include "Platform/Keys/EvdevKeyReader.h"
#include "Platform/Keys/KeyCodeMap.h"
#include "Platform/Keys/SyntheticKeyGuard.h"
#include "Platform/Keys/KeyTable.h"
#include "Platform/Keys/X11KeySource.h"
#include "Platform/Pasteboard/FocusedWritePasteboard.h"
#include "Platform/Portal/GlobalShortcutsPortal.h"
#include "Platform/Portal/KGlobalAccelShortcuts.h"
#include "Platform/Portal/PortalBackends.h"
#include "Models/InterfacePreferences.h"
#include "Models/L10n.h"
#include "Models/Settings.h"
#include "Services/Capture/AudioRecorder.h"
#include "Services/Shortcuts/ShortcutManager.h"
#include "Views/Settings/ShortcutSectionController.h"
#include "Views/Settings/WaylandBindingGuide.h"

#include "Platform/Logging/AppLog.h"

#include <QCoreApplication>
#include <QDir>
#include <QPointer>
#include <QGuiApplication>
#include <QTimer>

namespace brintovale {

namespace {
const AppLog &shortcutLog()
{
    static const AppLog l(QStringLiteral("App"));
    return l;
}

const QString kInputDevicesChoiceKey = QStringLiteral("com.brintovale.triggerFromInputDevices");

// The keys the shortcut engine tells apart, as the keyboard devices number them:
// the modifiers, Fn and Escape. Space and Tab stay out: nothing takes them from
// the focused window on this road, so their chords must not fire.
QSet<int> triggerDeviceCodes()
{
    QSet<int> codes;
    for (const KeyTable::Row &row : KeyTable::rows)
        if (row.flag)
            if (const auto code = KeyCodeMap::toEvdev(row.code))
                codes.insert(*code);
    codes.insert(*KeyCodeMap::toEvdev(KeyCodes::escape));
    return codes;
}

EvdevKeyReader::Options triggerDeviceOptions()
{
    EvdevKeyReader::Options o;
    o.codes = triggerDeviceCodes();
    // Our own paste keyboard types Ctrl+V: never a trigger.
    o.skipName = QByteArray(UinputKeyboard::deviceName);
    return o;
}
} // namespace

void AppDelegate::buildShortcuts()
{
    // A Wayland client sees no global keys: the desktop's own bindings run the
    // dictation command instead. Under X11 (XWayland included) the X server tells.
    if (isWaylandClient()) {
        auto binding = std::make_unique<BindingKeySource>();
        m_bindingKeys = binding.get();
        m_keySource = std::move(binding);
        QPointer<AppDelegate> lender(this);
        FocusedWritePasteboard::setFocusReturnedHandler([lender] {
            if (lender)
                lender->replayHeldKeyCommands();
        });
        // The desktop's shortcut service, where it has one, comes first: it reports
        // press and release of the keys it keeps for us. The dictation command keeps
        // working beside it.
        if (!m_options.unitTestHost) {
            const bool plasma = WaylandBindingGuide::currentDesktop() == WaylandBindingGuide::Desktop::kde;
            auto kde = plasma ? std::make_unique<KGlobalAccelShortcuts>(QGuiApplication::desktopFileName(),
                                                                        QStringLiteral("Brintovale"))
                              : nullptr;
            if (kde && kde->isAvailable()) {
                // Plasma's own service binds the keys proposed at once and lists them in
                // System Settings. Its portal (version 1, Plasma 5.27) binds nothing and
                // opens System Settings at every bind, so it is never asked there.
                m_shortcutPortal = std::move(kde);
                m_kdeShortcutService = true;
            } else {
                // A shortcuts interface the desktop's own backends lack is another desktop's
                // (KDE's under GNOME 43): it binds nothing there, so it is not used.
                auto portal = std::make_unique<GlobalShortcutsPortal>();
                if (portal->isAvailable() && (!plasma || portal->version() >= 2)
                    && PortalBackends::desktopOffers(QStringLiteral("org.freedesktop.impl.portal.GlobalShortcuts"))) {
                    QPointer<GlobalShortcutsPortal> held(portal.get());
                    WaylandPlatform::setWaitForShortcutsLetGo(
                        [held](int timeoutMs) { return !held || held->waitUntilLetGo(timeoutMs); });
                    m_shortcutPortal = std::move(portal);
                }
            }
        }
        if (!m_options.unitTestHost)
            probeInputDevices();
        // Each mode's shortcut row names the binding that brings its key, while
        // the desktop's own bindings are the road.
        QPointer<AppDelegate> self(this);
        ShortcutSectionController::setBindingLineProvider([self](DictationMode mode, const QString &language) {
            if (!self || mode == DictationMode::dictate) // dictation's own lines stand beside its row
                return QString();
            const WaylandKeyRoads roads = self->waylandKeyRoads();
            // Dictation's lines say the desktop is asking; no command recipe meanwhile.
            if (roads.inputDevicesActive || roads.portalAsking)
                return QString();
            const QString command = WaylandBindingGuide::modeBinding(
                WaylandBindingGuide::currentDesktop(),
                WaylandBindingGuide::dictationCommand(QCoreApplication::applicationFilePath()), mode, language);
            // The desktop's service gives its own key for the mode; the row's shortcut is never read then.
            if (roads.portal)
                return WaylandBindingGuide::portalModeBinding(
                    {roads.kdeService, roads.listedInSettings}, roads.portalKeys.value(mode == DictationMode::translate ? 1 : 2),
                    L10n::render(mode == DictationMode::translate ? QStringLiteral("翻译") : QStringLiteral("AI 助手"), {},
                                 language),
                    command, language);
            return command;
        });
        connect(this, &AppDelegate::waylandKeyRoadsChanged, this, [] { ShortcutSectionController::bindingLinesChanged(); });
        // A paste consent the desktop forgot, refused or gave again changes what the
        // permission rows offer, wherever they are shown.
        WaylandPlatform::setPasteConsentChanged([self] {
            if (self)
                Q_EMIT self->waylandKeyRoadsChanged();
        });
    } else {
        X11KeySource::Options keyOptions;
        keyOptions.dropXTestDevice = !m_options.observeSyntheticKeys;
        m_keySource = std::make_unique<X11KeySource>(keyOptions);
    }

    AudioRecorder *rec = m_recorder.get();
    const HUDSlot *hud = &m_services.hud;
    ShortcutManager::Ports p;
    p.isRecording = [rec] { return rec->isRecording(); };
    p.isStartRequested = [rec] { return rec->isStartRequested(); };
    p.isTranscribing = [rec] { return rec->isTranscribing(); };
    p.startRecording = [rec](ShortcutManager::InputSource source) {
        return rec->startRecording(source == ShortcutManager::InputSource::aiDravik
                                       ? AudioRecorder::InputSource::aiDravik
                                       : AudioRecorder::InputSource::computerMicrophone);
    };
    p.stopRecording = [rec] { rec->stopRecording(); };
    p.cancelRecording = [rec] { rec->cancelRecording(); };
    p.openEarlyMicrophone = [rec] { rec->openEarlyMicrophone(); };
    p.dropEarlyMicrophone = [rec](const QString &reason) { rec->dropEarlyMicrophone(reason); };
    p.applyModeUpgradeFromShortcut = [rec](DictationMode mode) { rec->applyModeUpgradeFromShortcut(mode); };
    p.currentMode = [rec] { return rec->currentMode(); };
    p.presentHUD = [hud](ShortcutManager::HUDState state, const QString &text) {
        if (hud->presentShortcutState) hud->presentShortcutState(state, text);
    };
    p.setProcessingSessionActive = [hud](bool v) {
        if (hud->setProcessingSessionActive) hud->setProcessingSessionActive(v);
    };
    p.pinHUDToScreenUnderMouse = [hud] {
        if (hud->pinToScreenUnderMouse) hud->pinToScreenUnderMouse();
    };
    p.setAppNamePreview = [hud](const std::optional<QString> &name) {
        if (hud->setAppNamePreview) hud->setAppNamePreview(name);
    };
    QPointer<AppDelegate> owner(this);
    p.requestAccessibilityPermission = [owner] {
        if (owner && owner->m_permissions) owner->m_permissions->requestAccessibilityPermission();
    };
    p.startPermissionPolling = [owner] {
        if (owner && owner->m_permissions) owner->m_permissions->startPermissionPolling();
    };
    m_shortcuts = std::make_unique<ShortcutManager>(std::move(p), m_keySource.get());
    // The busy queries are installed with the recorder's admission hooks.
}

ShortcutManager &AppDelegate::shortcutManager() { return *m_shortcuts; }

bool AppDelegate::isWaylandClient() { return QGuiApplication::platformName().startsWith(QLatin1String("wayland")); }

namespace {
// The portal's shortcut ids: the three modes and the cancel key.
const QString kPortalCancel = QStringLiteral("cancel");
std::optional<DictationMode> portalMode(const QString &id)
{
    for (DictationMode mode : {DictationMode::dictate, DictationMode::translate, DictationMode::askAnything})
        if (id == rawValue(mode))
            return mode;
    return std::nullopt;
}
} // namespace

void AppDelegate::startShortcutPortal()
{
    if (!m_shortcutPortal || !m_bindingKeys)
        return;
    DesktopShortcuts *portal = m_shortcutPortal.get();
    QPointer<AppDelegate> self(this);
    connect(portal, &DesktopShortcuts::activated, this, [self](const QString &id) {
        if (!self || self->m_quitting)
            return;
        shortcutLog().info(QStringLiteral("desktop shortcut down %1").arg(id));
        if (id == kPortalCancel)
            self->handleDictationCommand(InstanceMessage::Dictation::cancel);
        else if (self->m_inputDeviceKeys)
            return; // the keyboard devices serve the trigger: one press must not count twice
        else if (const auto mode = portalMode(id)) {
            if (!self->holdWhileFocusLent(HeldKeyCommands::Kind::press, *mode))
                self->pressModeKey(*mode, true);
        }
    });
    connect(portal, &DesktopShortcuts::deactivated, this, [self](const QString &id, int lastDownMsAgo) {
        if (!self || self->m_quitting)
            return;
        shortcutLog().info(QStringLiteral("desktop shortcut up %1").arg(id)
                           + (lastDownMsAgo > 0 ? QStringLiteral(" (last known down %1 ms ago)").arg(lastDownMsAgo) : QString()));
        if (self->m_inputDeviceKeys)
            return;
        if (const auto mode = portalMode(id)) {
            // Found let go only now: it went up when it was last known down, which
            // tells a tap from a hold.
            const double at = monotonicSeconds() - lastDownMsAgo / 1000.0;
            if (!self->holdWhileFocusLent(HeldKeyCommands::Kind::release, *mode, at))
                self->pressModeKey(*mode, false, std::nullopt, at);
        }
    });
    connect(portal, &DesktopShortcuts::stateChanged, this, &AppDelegate::updateInputDeviceRoad);
    connect(portal, &DesktopShortcuts::stateChanged, this, &AppDelegate::waylandKeyRoadsChanged);
    const QString service = m_kdeShortcutService ? QStringLiteral("KDE shortcut service") : QStringLiteral("shortcut portal");
    connect(portal, &DesktopShortcuts::stateChanged, this, [portal, service] {
        QStringList keys;
        for (const auto &s : portal->shortcuts())
            keys.append(s.id + QLatin1Char('=') + (s.trigger.isEmpty() ? QStringLiteral("none") : s.trigger));
        static const char *const names[] = {"idle", "starting", "bound", "failed", "closed"};
        // Asking: the bind request is with the desktop, its dialog up.
        const QLatin1String state(portal->isAskingUser() ? "asking" : names[int(portal->state())]);
        shortcutLog().info(QStringLiteral("%1 state=%2 %3").arg(service, state, keys.join(QLatin1Char(' '))));
    });
    const QString lang = Settings::shared().interface->appLanguage();
    auto text = [&lang](const char *zh) { return L10n::render(QString::fromUtf8(zh), {}, lang); };
    // Each mode proposed on the keys the compositor lines bind (the portal) or on
    // Plasma's own proposal, so a desktop that takes it gives a new user keys at once.
    using WaylandBindingGuide::kdeKeys;
    using WaylandBindingGuide::portalTrigger;
    portal->start({{rawValue(DictationMode::dictate), text("语音输入"), portalTrigger(DictationMode::dictate), QString(),
                    kdeKeys(DictationMode::dictate)},
                   {rawValue(DictationMode::translate), text("翻译"), portalTrigger(DictationMode::translate), QString(),
                    kdeKeys(DictationMode::translate)},
                   {rawValue(DictationMode::askAnything), text("AI 助手"), portalTrigger(DictationMode::askAnything),
                    QString(), kdeKeys(DictationMode::askAnything)},
                   // Never plain Escape: the desktop would take it from every program.
                   {kPortalCancel, text("取消录音"), QString::fromLatin1(WaylandBindingGuide::cancelChord), QString(),
                    WaylandBindingGuide::kdeCancelKeys()}});
}

void AppDelegate::probeInputDevices()
{
    const QStringList nodes = QDir(QStringLiteral("/dev/input")).entryList({QStringLiteral("event*")}, QDir::System | QDir::Files);
    m_inputDevicesPresent = !nodes.isEmpty();
    EvdevKeyReader::Options o = triggerDeviceOptions();
    o.followHotPlug = false;
    EvdevKeyReader probe(std::move(o), {});
    m_inputDevicesReadable = m_inputDevicesPresent && probe.start() > 0;
    shortcutLog().info(QStringLiteral("input devices present=%1 readable=%2")
                           .arg(m_inputDevicesPresent ? QStringLiteral("yes") : QStringLiteral("no"),
                                m_inputDevicesReadable ? QStringLiteral("yes") : QStringLiteral("no")));
    updateInputDeviceRoad();
}

void AppDelegate::updateInputDeviceRoad()
{
    if (!m_bindingKeys || m_quitting)
        return;
    using State = DesktopShortcuts::State;
    const bool chosen = UserDefaults::standard()->optBool(kInputDevicesChoiceKey).value_or(false);
    const State portalState = m_shortcutPortal ? m_shortcutPortal->state() : State::failed;
    // The portal serves until it says it cannot (refused, ended for good); the
    // user's choice of the devices wins over it.
    const bool portalServes = portalState != State::failed && portalState != State::closed;
    const bool want = m_inputDevicesReadable && (chosen || !portalServes);
    if (want == bool(m_inputDeviceKeys))
        return;
    if (!want) {
        m_inputDeviceKeys.reset();
        m_bindingKeys->releaseAll();
        shortcutLog().info(QStringLiteral("trigger road: the desktop's shortcut portal"));
        Q_EMIT waylandKeyRoadsChanged();
        return;
    }
    QPointer<AppDelegate> self(this);
    m_inputDeviceKeys = std::make_unique<EvdevKeyReader>(triggerDeviceOptions(), [self](int code, bool pressed, bool repeat) {
        if (!self || self->m_quitting || !self->m_bindingKeys || repeat)
            return;
        const auto key = KeyCodeMap::fromEvdev(code);
        // Our own paste chord, from a keyboard not known by name.
        if (!key || (pressed && SyntheticKeyGuard::isActive(monotonicSeconds())))
            return;
        if (self->holdDeviceKeyWhileFocusLent(*key, pressed))
            return;
        if (pressed)
            self->m_bindingKeys->press({*key});
        else
            self->m_bindingKeys->release({*key});
    });
    const int keyboards = m_inputDeviceKeys->start();
    shortcutLog().info(QStringLiteral("trigger road: keyboard devices (%1 open)").arg(keyboards));
    Q_EMIT waylandKeyRoadsChanged();
}

void AppDelegate::toggleInputDeviceTrigger()
{
    const bool chosen = UserDefaults::standard()->optBool(kInputDevicesChoiceKey).value_or(false);
    // Off, the devices still serve where no portal does.
    UserDefaults::standard()->set(kInputDevicesChoiceKey, !chosen);
    updateInputDeviceRoad();
}

AppDelegate::WaylandKeyRoads AppDelegate::waylandKeyRoads() const
{
    WaylandKeyRoads roads;
    roads.inputDevicesPresent = m_inputDevicesPresent;
    roads.inputDevicesReadable = m_inputDevicesReadable;
    roads.inputDevicesActive = bool(m_inputDeviceKeys);
    roads.inputDevicesChosen = UserDefaults::standard()->optBool(kInputDevicesChoiceKey).value_or(false);
    if (!m_shortcutPortal)
        return roads;
    roads.portalOffered = true;
    roads.kdeService = m_kdeShortcutService;
    roads.listedInSettings = m_shortcutPortal->listsUsInSettings();
    using State = DesktopShortcuts::State;
    const State state = m_shortcutPortal->state();
    const QList<DesktopShortcuts::Shortcut> shortcuts = m_shortcutPortal->shortcuts();
    for (const QString &id : {rawValue(DictationMode::dictate), rawValue(DictationMode::translate),
                              rawValue(DictationMode::askAnything), kPortalCancel}) {
        QString trigger;
        for (const auto &s : shortcuts)
            if (s.id == id)
                trigger = s.trigger;
        roads.portalKeys.append(trigger);
    }
    roads.portalKeyTapsOnly = !m_kdeShortcutService && GlobalShortcutsPortal::releaseGoesUnreported(roads.portalKeys.value(0));
    // KDE's service is given our own words already; the portal's are the desktop's.
    if (!m_kdeShortcutService)
        for (QString &key : roads.portalKeys)
            key = GlobalShortcutsPortal::keyNames(key);
    roads.portalKey = roads.portalKeys.value(0);
    roads.portal = state == State::bound && !roads.portalKey.isEmpty();
    roads.portalAsking = m_shortcutPortal->isAskingUser() && !roads.portal;
    roads.portalRefused = state == State::failed || state == State::closed || (state == State::bound && !roads.portal);
    return roads;
}

void AppDelegate::pressModeKey(DictationMode mode, bool down, std::optional<double> heldFor, std::optional<double> at)
{
    if (!m_bindingKeys || !m_shortcuts)
        return;
    if (mode != DictationMode::dictate) {
        // The desktop gives this mode a key of its own: pressing its chord here
        // would make a chord's gesture of it, whose release never stops.
        const double when = at ? *at : monotonicSeconds();
        if (down) {
            m_modeKeyDownAt[mode] = when;
            m_shortcuts->handleModeKeyDown(mode);
        } else {
            const auto pressed = m_modeKeyDownAt.find(mode);
            if (!heldFor && at && pressed != m_modeKeyDownAt.end())
                heldFor = std::max(0.0, *at - pressed->second);
            m_shortcuts->handleModeKeyUp(mode, heldFor);
        }
        return;
    }
    // Dictation's shortcut keys, as if the user pressed them: the shortcut engine
    // then tells hold from tap as it does for real keys.
    QList<quint16> keys;
    const auto &names = ShortcutString::nameToKeyCode();
    for (const QString &name : ShortcutPreferences::shared().shortcut(mode).components())
        if (names.contains(name))
            keys.append(names.value(name));
    if (keys.isEmpty())
        keys.append(KeyCodes::rightCtrl);
    if (down)
        m_bindingKeys->press(keys, at);
    else
        m_bindingKeys->release(keys, heldFor, at);
}

namespace {
// A command's tap: down, and up a moment later, as a quick press of the key would
// be, a tap also when a busy main thread runs the release late.
constexpr double kTapSeconds = 0.04;
} // namespace

void AppDelegate::tapModeKey(DictationMode mode, std::optional<double> at)
{
    // A tap still going up when the next press comes goes up first: its key held
    // would take the new press for a repeat of its own and drop it.
    releasePendingTap(mode);
    pressModeKey(mode, true, std::nullopt, at);
    const quint64 tap = ++m_tapCount;
    m_tapPending[mode] = tap;
    QPointer<AppDelegate> self(this);
    QTimer::singleShot(int(kTapSeconds * 1000), this, [self, mode, tap] {
        if (self && self->m_tapPending[mode] == tap)
            self->releasePendingTap(mode);
    });
}

void AppDelegate::releasePendingTap(DictationMode mode)
{
    const auto pending = m_tapPending.find(mode);
    if (pending == m_tapPending.end() || pending->second == 0)
        return;
    pending->second = 0;
    pressModeKey(mode, false, kTapSeconds);
}

bool AppDelegate::holdWhileFocusLent(HeldKeyCommands::Kind kind, DictationMode mode, std::optional<double> at)
{
    if (!FocusedWritePasteboard::isFocusLent()) {
        if (!m_heldKeyCommands.isEmpty())
            replayHeldKeyCommands(); // they came first
        return false;
    }
    // Our clipboard window holds the focus: a start now would find it in front and
    // lose the window the user is in. The key waits until the focus is back.
    if (!m_heldKeyCommands.hold(kind, mode, at.value_or(monotonicSeconds())))
        shortcutLog().info(kind == HeldKeyCommands::Kind::release
                               ? QStringLiteral("%1 key release dropped with its press, a second one while the first waits for the focus")
                                     .arg(rawValue(mode))
                               : QStringLiteral("%1 key event dropped: a press of that key already waits for the focus")
                                     .arg(rawValue(mode)));
    return true;
}

bool AppDelegate::holdDeviceKeyWhileFocusLent(quint16 key, bool pressed)
{
    if (!FocusedWritePasteboard::isFocusLent()) {
        if (!m_heldKeyCommands.isEmpty())
            replayHeldKeyCommands(); // they came first
        return false;
    }
    if (key == KeyCodes::escape) {
        // A cancel goes at once, as the dictation command's does: what waits to start goes.
        if (pressed)
            m_heldKeyCommands.dropPresses();
        return false;
    }
    m_heldKeyCommands.holdKey(key, pressed, monotonicSeconds());
    return true;
}

void AppDelegate::replayHeldKeyCommands()
{
    if (FocusedWritePasteboard::isFocusLent() || m_quitting)
        return;
    using Kind = HeldKeyCommands::Kind;
    for (const HeldKeyCommands::Command &c : m_heldKeyCommands.take()) {
        if (c.kind == Kind::keyDown || c.kind == Kind::keyUp) {
            shortcutLog().info(QStringLiteral("keyboard device key %1 %2 taken now that the focus is back (it came %3 ms ago)")
                                   .arg(c.key)
                                   .arg(c.kind == Kind::keyDown ? QStringLiteral("down") : QStringLiteral("up"))
                                   .arg(qRound((monotonicSeconds() - c.at) * 1000)));
            if (!m_bindingKeys)
                continue;
            if (c.kind == Kind::keyDown)
                m_bindingKeys->press({c.key}, c.at);
            else
                m_bindingKeys->release({c.key}, std::nullopt, c.at);
            continue;
        }
        shortcutLog().info(QStringLiteral("%1 key %2 taken now that the focus is back (it came %3 ms ago)")
                               .arg(rawValue(c.mode),
                                    c.kind == Kind::press     ? QStringLiteral("press")
                                    : c.kind == Kind::release ? QStringLiteral("release")
                                                              : QStringLiteral("tap"))
                               .arg(qRound((monotonicSeconds() - c.at) * 1000)));
        if (c.kind == Kind::tap) {
            tapModeKey(c.mode, c.at);
        } else {
            if (c.kind == Kind::press)
                releasePendingTap(c.mode);
            pressModeKey(c.mode, c.kind == Kind::press, std::nullopt, c.at);
        }
    }
}

void AppDelegate::handleDictationCommand(InstanceMessage::Dictation command, DictationMode mode,
                                         std::optional<qint64> atMicros)
{
    using Dictation = InstanceMessage::Dictation;
    const bool otherMode = mode != DictationMode::dictate && command != Dictation::cancel;
    shortcutLog().info(QStringLiteral("dictation command %1").arg(InstanceMessage::dictationName(command))
                       + (otherMode ? QStringLiteral(" mode=") + InstanceMessage::modeName(mode) : QString()));
    if (!m_shortcuts || m_quitting)
        return;
    if (atMicros && (command == Dictation::press || command == Dictation::release)) {
        // Stamps of one key: equal ones (the same clock tick) keep their arrival order.
        const auto last = m_lastKeyCommandAt.find(mode);
        if (last != m_lastKeyCommandAt.end() && *atMicros < last->second) {
            shortcutLog().warning(QStringLiteral("dictation command %1 ignored: its key event came %2 ms before the last one handled")
                                      .arg(InstanceMessage::dictationName(command))
                                      .arg((last->second - *atMicros) / 1000));
            return;
        }
        m_lastKeyCommandAt[mode] = *atMicros;
    }
    if (!m_bindingKeys && otherMode) {
        // The X server's own keys serve every mode's shortcut there.
        shortcutLog().warning(QStringLiteral("dictation command mode=%1 ignored: the mode's own shortcut serves here")
                                  .arg(InstanceMessage::modeName(mode)));
        return;
    }
    if (!m_bindingKeys) {
        // Keys of the X server drive the shortcut engine: the command works the
        // recorder as the window's control does.
        const bool running = m_recorder->isRecording() || m_recorder->isStartRequested();
        if (command == Dictation::cancel)
            m_shortcuts->handleEscapePressed();
        else if (command == Dictation::toggle || (command == Dictation::press && !running)
                 || (command == Dictation::release && running))
            toggleDictationFromWindow();
        return;
    }
    if (command == Dictation::cancel) {
        m_heldKeyCommands.dropPresses();
        m_bindingKeys->press({KeyCodes::escape});
        m_bindingKeys->release({KeyCodes::escape});
        return;
    }
    if (holdWhileFocusLent(command == Dictation::press     ? HeldKeyCommands::Kind::press
                           : command == Dictation::release ? HeldKeyCommands::Kind::release
                                                           : HeldKeyCommands::Kind::tap,
                           mode))
        return;
    if (command == Dictation::press) {
        releasePendingTap(mode);
        pressModeKey(mode, true);
    } else if (command == Dictation::release) {
        pressModeKey(mode, false);
    } else {
        tapModeKey(mode);
    }
}

} // namespace brintovale
