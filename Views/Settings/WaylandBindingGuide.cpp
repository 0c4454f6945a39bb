/*
 * Builds the texts and key bindings that tell a Wayland user how the dictation, mode and cancel
 * keys reach the application and how pasting works. The desktop is detected from the environment,
 * the command from dictationCommand() goes into the binding lines, and the Roads snapshot decides
 * which explanation applies. triggerRoad() falls back to guidance(), which uses configLines() and
 * cancelLine(); an empty result from those two marks a desktop that takes no configuration lines.
 * Nothing here binds a key: apart from currentDesktop() and the file check in dictationCommand(),
 * results depend on the arguments and L10n.
 */
#include "Views/Settings/WaylandBindingGuide.h"

#include "Models/L10n.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>

namespace brintovale::WaylandBindingGuide {

Desktop detect(const QString &currentDesktop)
{
    // Entries are tried from left to right and the first known name wins. With "ubuntu:GNOME",
    // "ubuntu" matches nothing and "gnome" gives Desktop::gnome; an empty string has no entries
    // and gives other.
    for (const QString &raw : currentDesktop.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        const QString name = raw.trimmed().toLower();
        if (name == QLatin1String("sway"))
            return Desktop::sway;
        if (name == QLatin1String("hyprland"))
            return Desktop::hyprland;
        if (name == QLatin1String("river"))
            return Desktop::river;
        if (name == QLatin1String("wlroots"))
            return Desktop::wlroots;
        if (name == QLatin1String("gnome"))
            return Desktop::gnome;
        if (name == QLatin1String("kde"))
            return Desktop::kde;
    }
    return Desktop::other;
}

Desktop detect(const QString &currentDesktop, const QString &swaySocket, const QString &hyprlandInstance)
{
    // A recognised desktop name outranks the compositor variables, so a SWAYSOCK inherited from
    // another session can't override XDG_CURRENT_DESKTOP=GNOME. The variables count only when the
    // name is unset or unknown, sway's before Hyprland's.
    const Desktop named = detect(currentDesktop);
    if (named != Desktop::other)
        return named;
    if (!swaySocket.isEmpty())
        return Desktop::sway;
    if (!hyprlandInstance.isEmpty())
        return Desktop::hyprland;
    return Desktop::other;
}

Desktop currentDesktop()
{
    // qEnvironmentVariable() gives an empty string for an unset variable, which the checks above
    // treat as absent.
    return detect(qEnvironmentVariable("XDG_CURRENT_DESKTOP"), qEnvironmentVariable("SWAYSOCK"),
                  qEnvironmentVariable("HYPRLAND_INSTANCE_SIGNATURE"));
}

QString dictationCommand(const QString &applicationPath)
{
    // Quoted for the compositor's shell: a path with spaces stays one word.
    const QFileInfo app(applicationPath);
    // Only the directory is taken from applicationPath: for /opt/b/brintovale the candidate is
    // /opt/b/brintovale-dictation. Both possible results end where a verb can follow, so callers
    // append a space and press, release, toggle or cancel.
    const QString helper = app.absoluteDir().filePath(QStringLiteral("brintovale-dictation"));
    if (QFileInfo(helper).isExecutable())
        return QLatin1Char('\'') + helper + QLatin1Char('\'');
    return QLatin1Char('\'') + applicationPath + QStringLiteral("' --dictation");
}

namespace {
// The command's words for a mode; dictation's own goes unnamed.
QString modeArgument(DictationMode mode)
{
    // The text is appended straight to the verb, so it brings its own leading space: translate
    // turns "press" into "press --mode translate", and dictation leaves "press" as it is.
    switch (mode) {
    case DictationMode::dictate: break;
    case DictationMode::translate: return QStringLiteral(" --mode translate");
    case DictationMode::askAnything: return QStringLiteral(" --mode ask");
    }
    return QString();
}
// The modifier held with Right Ctrl for a mode, in each compositor's words:
// {sway, Hyprland, river}.
struct Modifier {
    // The sway text carries its own plus sign so that an empty one joins cleanly to the key:
    // "Shift+" and "Control_R" make "Shift+Control_R", while dictation leaves "Control_R".
    QString sway, hyprland, river;
};
Modifier modifierFor(DictationMode mode)
{
    switch (mode) {
    case DictationMode::dictate: break;
    case DictationMode::translate: return {QStringLiteral("Shift+"), QStringLiteral("SHIFT"), QStringLiteral("Shift")};
    case DictationMode::askAnything: return {QStringLiteral("Mod1+"), QStringLiteral("ALT"), QStringLiteral("Alt")};
    }
    // river needs a modifier word in this position, hence None, while the sway and Hyprland lines
    // take an empty one.
    return {QString(), QString(), QStringLiteral("None")};
}
} // namespace

QString configLines(Desktop desktop, const QString &dictation, DictationMode mode)
{
    // The mode goes on the release as well as the press, so both halves of a hold name the same
    // mode.
    const QString press = dictation + QStringLiteral(" press") + modeArgument(mode);
    const QString release = dictation + QStringLiteral(" release") + modeArgument(mode);
    const Modifier m = modifierFor(mode);
    const QString key = QStringLiteral("Control_R");
    switch (desktop) {
    case Desktop::sway:
    case Desktop::wlroots:
        // --no-repeat stops a held key from running press again. The four-argument arg()
        // substitutes in one pass, so a percent sign in the command's path is not taken for a
        // placeholder.
        return QStringLiteral("bindsym --no-repeat %1%2 exec %3\nbindsym --release %1%2 exec %4")
            .arg(m.sway, key, press, release);
    case Desktop::hyprland:
        // For dictation the modifier field is empty, giving "bind = , Control_R, exec, ..."; bindr
        // is the release half of the pair.
        return QStringLiteral("bind = %1, %2, exec, %3\nbindr = %1, %2, exec, %4").arg(m.hyprland, key, press, release);
    case Desktop::river:
        // The double quotes pass the command to riverctl as one argument and keep the single
        // quotes around the path for the shell that runs it.
        return QStringLiteral("riverctl map normal %1 %2 spawn \"%3\"\nriverctl map -release normal %1 %2 spawn \"%4\"")
            .arg(m.river, key, press, release);
    case Desktop::gnome:
    case Desktop::kde:
    case Desktop::other:
        break;
    }
    // Empty means there are no lines to write; modeBinding() tests for this and offers a toggle
    // command.
    return QString();
}

QString portalTrigger(DictationMode mode)
{
    // The modifiers are spelled here a second time, apart from modifierFor(), so a change to a
    // mode's key has to be made in both places.
    switch (mode) {
    case DictationMode::dictate: break;
    case DictationMode::translate: return QStringLiteral("SHIFT+Control_R");
    case DictationMode::askAnything: return QStringLiteral("ALT+Control_R");
    }
    return QStringLiteral("Control_R");
}

QList<int> kdeKeys(DictationMode mode)
{
    // The modifier is converted to int so that the result is a plain integer: Meta 0x10000000 with
    // Space 0x20 is 0x10000020, and translate adds Shift 0x02000000 for 0x12000020.
    const int key = int(Qt::MetaModifier) | Qt::Key_Space;
    switch (mode) {
    case DictationMode::dictate: break;
    case DictationMode::translate: return {key | int(Qt::ShiftModifier)};
    case DictationMode::askAnything: return {key | int(Qt::AltModifier)};
    }
    return {key};
}

// The same chord as cancelChord and cancelLine(); the three have to change together.
QList<int> kdeCancelKeys() { return {int(Qt::ShiftModifier) | Qt::Key_Escape}; }

QString cancelLine(Desktop desktop, const QString &dictation)
{
    // Cancel takes no mode, and only the press is bound: nothing is held, so there is no release
    // line.
    const QString cancel = dictation + QStringLiteral(" cancel");
    switch (desktop) {
    case Desktop::sway:
    case Desktop::wlroots:
        return QStringLiteral("bindsym Shift+Escape exec %1").arg(cancel);
    case Desktop::hyprland:
        return QStringLiteral("bind = SHIFT, Escape, exec, %1").arg(cancel);
    case Desktop::river:
        return QStringLiteral("riverctl map normal Shift Escape spawn \"%1\"").arg(cancel);
    case Desktop::gnome:
    case Desktop::kde:
    case Desktop::other:
        break;
    }
    return QString();
}

QString modeBinding(Desktop desktop, const QString &dictation, DictationMode mode, const QString &language)
{
    // The desktop isn't tested here; configLines() decides by returning text or nothing. On GNOME
    // with translate the command ends in "toggle --mode translate", since a shortcut that fires
    // only on the press needs one command for both start and stop.
    const QString lines = configLines(desktop, dictation, mode);
    if (!lines.isEmpty())
        return L10n::render(QStringLiteral("Wayland 下这个模式的按键要写进合成器的配置：\n{0}"), {lines}, language);
    return L10n::render(QStringLiteral("Wayland 下请为这个模式在桌面的快捷键设置中另加一个快捷键，命令为“{0}”（按一次开始，再按一次结束）。"),
                        {dictation + QStringLiteral(" toggle") + modeArgument(mode)}, language);
}

QString portalModeBinding(const PortalAnswer &answer, const QString &key, const QString &name, const QString &otherwise,
                          const QString &language)
{
    // KDE's service is dealt with in full here, with or without a key, so answer.listed and
    // otherwise matter only for the portal.
    if (answer.kdeService)
        return key.isEmpty()
            ? L10n::render(QStringLiteral("KDE 的全局快捷键服务没有为这个模式绑定按键（另一个程序已占用这个键，或在设置中被清除），"
                                          "上面的快捷键在这里不起作用。要设一个键：系统设置 → 快捷键 → Brintovale → “{0}”。"),
                           {name}, language)
            : L10n::render(QStringLiteral("这个模式的按键由 KDE 的全局快捷键服务提供（{0}），上面的快捷键在这里不起作用。"
                                          "要换键：系统设置 → 快捷键 → Brintovale → “{1}”。"),
                           {key, name}, language);
    // A bound key settles the portal case whatever answer.listed says.
    if (!key.isEmpty())
        return L10n::render(QStringLiteral("这个模式的按键由桌面的全局快捷键门户提供（{0}），上面的快捷键在这里不起作用。"
                                           "要换键，请在桌面的快捷键设置中修改 Brintovale 的“{1}”。"),
                            {key, name}, language);
    // With no key bound there are two ways on: the entry in the desktop's settings where one
    // exists, else the caller's own road on a new line. The otherwise text is added as it stands,
    // so it must already be in the right language.
    const QString none = L10n::render(QStringLiteral("桌面的全局快捷键门户没有为这个模式绑定按键。"), {}, language);
    if (answer.listed)
        return none + L10n::render(QStringLiteral("要设一个键，请在桌面的快捷键设置中修改 Brintovale 的“{0}”。"), {name}, language);
    return none + QLatin1Char('\n') + otherwise;
}

QString guidance(Desktop desktop, const QString &dictation, const QString &language)
{
    // With no --mode argument these commands mean dictation; the other modes get their commands
    // from modeBinding().
    const QString toggle = dictation + QStringLiteral(" toggle");
    const QString cancel = dictation + QStringLiteral(" cancel");
    switch (desktop) {
    case Desktop::gnome:
        return L10n::render(QStringLiteral("Wayland 下应用收不到全局按键。GNOME：设置 → 键盘 → 查看及自定义快捷键 → 自定义快捷键，"
                                           "添加命令“{0}”并设一个按键：按一次开始，再按一次结束（GNOME 的快捷键只在按下时触发，"
                                           "所以没有按住说话）。取消录音可再绑定“{1}”，用组合键（例如 Shift+Esc）："
                                           "绑定的按键其他程序都收不到，单独的 Esc 不行。"),
                            {toggle, cancel}, language);
    case Desktop::kde:
        return L10n::render(QStringLiteral("Wayland 下应用收不到全局按键。KDE Plasma：系统设置 → 快捷键 → 添加新的 → 命令或脚本，"
                                           "命令填“{0}”并设一个按键：按一次开始，再按一次结束。取消录音可再添加“{1}”，"
                                           "用组合键（例如 Shift+Esc），不要用单独的 Esc。"),
                            {toggle, cancel}, language);
    // An unknown desktop may or may not bind releases, so toggle is given as a full command and
    // press, release and cancel only as flags.
    case Desktop::other:
        return L10n::render(QStringLiteral("Wayland 下应用收不到全局按键。请在桌面的快捷键设置中把一个按键绑定到“{0}”"
                                           "（按一次开始，再按一次结束）；能分别绑定按下和松开的桌面可用 --dictation press 与 "
                                           "--dictation release 实现按住说话，--dictation cancel 取消录音（绑定到组合键，例如 Shift+Esc，"
                                           "不要用单独的 Esc：绑定的按键其他程序都收不到）。"),
                            {toggle}, language);
    case Desktop::sway:
    case Desktop::wlroots:
    case Desktop::hyprland:
    case Desktop::river:
        break;
    }
    // Reached by the compositors that take configuration lines. {0} receives two lines, the press
    // and release for dictation, and {1} the single cancel line.
    return L10n::render(QStringLiteral("Wayland 下应用收不到全局按键。把下面两行加入合成器的配置并重新载入，按住右 Ctrl 说话、"
                                       "松开结束：\n{0}\n取消录音用组合键 Shift+Esc（绑定的按键其他程序都收不到，所以不用单独的 Esc）：\n{1}"),
                        {configLines(desktop, dictation), cancelLine(desktop, dictation)}, language);
}

QString shortHint(const Roads &roads, const QString &language)
{
    // The order matches triggerRoad(): devices in use, then an open bind dialog, then a bound key.
    // The dialog is tested before portal so that no key is promised while the user is still being
    // asked.
    if (roads.inputDevices == Roads::InputDevices::active)
        return L10n::render(QStringLiteral("按住听写键说话，松开后文字会输入到当前的输入框（从键盘设备读取）；也可以用这个按钮。"),
                            {}, language);
    if (roads.portalAsking)
        return L10n::render(QStringLiteral("正在等待桌面绑定按键（桌面的对话框在询问）；也可以用这个按钮。"), {}, language);
    if (roads.portal)
        return L10n::render(QStringLiteral("按住 {0} 说话，松开后文字会输入到当前的输入框（桌面的全局快捷键）；也可以用这个按钮。"),
                            {roads.portalKey}, language);
    return L10n::render(QStringLiteral("Wayland 下请在桌面的快捷键设置中绑定听写命令（设置 → 常规 → 权限中有具体写法）；"
                                       "也可以用这个按钮。"),
                        {}, language);
}

namespace {
// Reading a keyboard device shows every key typed on it: the user is told so
// wherever the road is offered or used.
QString everyKeystroke(const QString &language)
{
    // Kept in one function so that the notice reads the same in each triggerRoad() case that uses,
    // offers or explains access to the devices.
    return L10n::render(QStringLiteral("读取键盘设备能看到你按下的每一个键：Brintovale 只取听写用的修饰键与 Esc，"
                                       "其余按键读到即丢弃，不保存也不记录。"),
                        {}, language);
}
} // namespace

QString inputDevicesAction(const Roads &roads, const QString &language)
{
    // Readable but unused devices can be switched to whether or not a portal serves the keys.
    if (roads.inputDevices == Roads::InputDevices::available)
        return L10n::render(QStringLiteral("改用键盘设备"), {}, language);
    // Switching back needs all three: devices in use, picked by the user, and a portal to return
    // to. Devices in use without that choice give no button.
    if (roads.inputDevices == Roads::InputDevices::active && roads.inputDevicesChosen && roads.portal)
        return L10n::render(QStringLiteral("改用桌面快捷键"), {}, language);
    return {};
}

QString triggerRoad(Desktop desktop, const QString &dictation, const Roads &roads, const QString &language)
{
    using Devices = Roads::InputDevices;
    // Devices in use end the answer here, even where a portal is also bound, because they are what
    // the trigger is read from now.
    if (roads.inputDevices == Devices::active)
        return L10n::render(QStringLiteral("听写键直接从键盘设备（/dev/input，input 组）读取，任何合成器上都可用："
                                           "按住说话、松开结束，按一下则开始或结束；拔插的键盘会自动跟上。"),
                            {}, language)
            + QLatin1Char('\n') + everyKeystroke(language);
    if (roads.portalAsking)
        return L10n::render(QStringLiteral("正在等待桌面绑定按键：桌面的对话框正在询问 Brintovale 的快捷键用哪些键。"
                                           "在对话框中确认后，这里会显示桌面绑定的按键。"),
                            {}, language);
    // What the desktop's service bound for each mode, in its own words.
    auto boundKeys = [&]() -> QString {
        // The text has four fixed places, so any other count drops the line. An empty key becomes
        // a word and is not skipped, which keeps the rest in position: with no translation key,
        // {1} reads 未设置 and {2} still belongs to Ask Anything.
        if (roads.portalKeys.size() != 4)
            return QString();
        QStringList keys;
        for (const QString &key : roads.portalKeys)
            keys.append(key.isEmpty() ? L10n::render(QStringLiteral("未设置"), {}, language) : key);
        return QLatin1Char('\n')
            + L10n::render(QStringLiteral("桌面绑定的按键：语音输入 {0}，翻译 {1}，AI 助手 {2}，取消录音 {3}。"), keys, language);
    };
    if (roads.portal) {
        // kdeService is tested before portalKeyTapsOnly, so the taps-only text, which speaks of
        // GNOME, can't appear for KDE's service. Each of the three texts is a single line naming
        // the key, and underKeysRow() relies on that line coming first.
        QString out = roads.kdeService
            ? L10n::render(QStringLiteral("听写键由 KDE 的全局快捷键服务提供（{0}）：按住说话、松开结束，按一下则开始或结束。"),
                           {roads.portalKey}, language)
            : roads.portalKeyTapsOnly
            ? L10n::render(QStringLiteral("听写键由桌面的全局快捷键门户提供（{0}）：按一下开始，再按一下结束。这个键只由修饰键组成，"
                                          "GNOME 只报告它按下、不报告松开，所以不能按住说话；要按住说话，请在 设置 → 应用 → "
                                          "Brintovale 中为“语音输入”换一个含普通键的组合。"),
                           {roads.portalKey}, language)
            : L10n::render(QStringLiteral("听写键由桌面的全局快捷键门户提供（{0}）：按住说话、松开结束，按一下则开始或结束。"
                                          "要换键，请在桌面的快捷键设置中修改 Brintovale 的“语音输入”。"),
                           {roads.portalKey}, language);
        // Starts with its own line break or is empty, so it can be appended without a check.
        out += boundKeys();
        // Being on KDE isn't enough: the steps lead to an entry in the settings, so they are shown
        // only where that entry exists.
        if (desktop == Desktop::kde && roads.listedInSettings)
            out += QLatin1Char('\n')
                + L10n::render(QStringLiteral("在 KDE Plasma 中换键：系统设置 → 快捷键 → Brintovale。"), {}, language);
        // GNOME's portal keeps the keys it bound on the application's page of its Settings
        // (the taps-only line above already sends the user there).
        if (desktop == Desktop::gnome && !roads.kdeService && !roads.portalKeyTapsOnly)
            out += QLatin1Char('\n')
                + L10n::render(QStringLiteral("在 GNOME 中换键：设置 → 应用 → Brintovale。"), {}, language);
        // The offer to read the devices comes together with the notice of what reading them
        // exposes.
        if (roads.inputDevices == Devices::available)
            out += QLatin1Char('\n')
                + L10n::render(QStringLiteral("你在 input 组中，也可以点击“改用键盘设备”，直接从键盘设备读取听写键。"), {},
                               language)
                + QLatin1Char(' ') + everyKeystroke(language);
        // A bound service ends the answer here; the command guidance is added only below.
        return out;
    }
    // From here no service has a dictation key. At most one introduction is chosen, and those that
    // carry on end in a line break so that guidance() starts on a new line.
    QString out;
    if (desktop == Desktop::gnome && !roads.portalOffered && !roads.portalRefused)
        out = L10n::render(QStringLiteral("这个版本的 GNOME 没有全局快捷键门户（GNOME 48 起才有），Brintovale 无法从桌面得到按键："
                                          "请用下面的自定义快捷键命令。"),
                           {}, language)
            + QLatin1Char('\n');
    else if (roads.portalRefused && roads.listedInSettings) {
        // The service answered, with no key for dictation: the user sets one where it lists us.
        out = (roads.kdeService
                   ? L10n::render(QStringLiteral("KDE 的全局快捷键服务没有为“语音输入”绑定按键（另一个程序已占用这个键，或在设置中被清除）。"
                                                 "要设一个键：系统设置 → 快捷键 → Brintovale → “语音输入”。"),
                                  {}, language)
                   : L10n::render(QStringLiteral("桌面的全局快捷键门户没有为“语音输入”绑定按键。要设一个键，请在桌面的快捷键设置中修改 "
                                                 "Brintovale 的“语音输入”。"),
                                  {}, language))
            + boundKeys() + QLatin1Char('\n');
        // Plasma's own service serves the keys: the command is only a stand-by, not "no keys on Wayland".
        if (roads.kdeService)
            return out
                + L10n::render(QStringLiteral("在此之前也可以在 系统设置 → 快捷键 → 添加新的 → 命令或脚本 中添加命令“{0}”"
                                              "（按一次开始，再按一次结束）。"),
                               {dictation + QStringLiteral(" toggle")}, language);
        // Only the portal case gets here, KDE's having returned above; this line introduces the
        // command that guidance() appends next.
        out += L10n::render(QStringLiteral("在此之前也可以用下面的命令。"), {}, language) + QLatin1Char('\n');
    } else if (roads.portalRefused)
        out = L10n::render(QStringLiteral("桌面的全局快捷键门户没有为 Brintovale 绑定按键，桌面的快捷键设置中也没有 Brintovale 的条目："
                                          "请用下面的自定义快捷键命令。"),
                           {}, language)
            + QLatin1Char('\n');
    out += guidance(desktop, dictation, language);
    // Desktops whose own shortcuts fire on the press only: a shortcut service brings
    // hold-to-talk, where the desktop has none yet.
    if ((desktop == Desktop::gnome || desktop == Desktop::other) && !roads.portalOffered)
        out += QLatin1Char('\n')
            + L10n::render(QStringLiteral("想要按住说话：GNOME 48 及以上提供全局快捷键门户（xdg-desktop-portal），"
                                          "在那里 Brintovale 会请你选一个听写键。"),
                           {}, language);
    // Only noAccess gets this step: with none there is no keyboard device to open, and with
    // available the user can already read them.
    if (roads.inputDevices == Devices::noAccess)
        out += QLatin1Char('\n')
            + L10n::render(QStringLiteral("想在任何合成器上按住说话：把自己加入 input 组（sudo usermod -aG input $USER，"
                                          "然后注销并重新登录），Brintovale 会直接读取键盘设备。"),
                           {}, language)
            + QLatin1Char(' ') + everyKeystroke(language);
    return out;
}

QString underKeysRow(const QString &triggerRoad, const Roads &roads, const QString &language)
{
    QString out = triggerRoad;
    // The row's shortcut is called ineffective where a service has the keys, is asking for them,
    // or lists the application without a key. A refusal with no entry in the settings returns the
    // text unchanged.
    if (!roads.portal && !roads.portalAsking && !(roads.portalRefused && roads.listedInSettings))
        return out;
    // After the line that names the desktop's key (or says it bound none).
    const qsizetype end = out.indexOf(QLatin1Char('\n'));
    // Inserted before the first line break, or at the end when there is none: "A\nB" becomes
    // "A\nX\nB", and "A" becomes "A\nX".
    return out.insert(end < 0 ? out.size() : end,
                      QLatin1Char('\n') + L10n::render(QStringLiteral("上面的快捷键在这里不起作用。"), {}, language));
}

namespace {
// What keeps /dev/uinput from typing the paste keys, and the step that mends it.
QString uinputHint(Roads::Uinput problem, const QString &language)
{
    // ready yields an empty string, which pasteRoad() takes as nothing to add. The other states
    // stay apart because loading the module, installing the rule and gaining write access are
    // different steps.
    switch (problem) {
    case Roads::Uinput::ready:
        break;
    case Roads::Uinput::missing:
        return L10n::render(QStringLiteral("经 /dev/uinput 粘贴不可用：内核没有 uinput 设备（sudo modprobe uinput 可加载它）。"),
                            {}, language);
    case Roads::Uinput::notInstalled:
        return L10n::render(QStringLiteral("也可以经 /dev/uinput 粘贴（任何合成器，无需门户）：安装 Brintovale 的 udev 规则"
                                           "（README 的 Wayland 一节有命令），然后重新启动 Brintovale。"),
                            {}, language);
    case Roads::Uinput::denied:
        return L10n::render(QStringLiteral("udev 规则已安装，但 Brintovale 还不能写入 /dev/uinput：请运行 "
                                           "sudo udevadm control --reload && sudo udevadm trigger --name-match=uinput，"
                                           "确认你在 input 组中（注销并重新登录），然后重新启动 Brintovale。"),
                            {}, language);
    case Roads::Uinput::failed:
        return L10n::render(QStringLiteral("内核没有接受 /dev/uinput 虚拟键盘，经它粘贴不可用（日志中有原因）。"), {}, language);
    }
    return {};
}
} // namespace

QString pasteRoad(const Roads &roads, const QString &language)
{
    // Wraps the roads that don't already type through a virtual keyboard. With ready the text
    // comes back unchanged, with no trailing line break.
    auto withUinputHint = [&](const QString &text) {
        const QString hint = uinputHint(roads.uinput, language);
        return hint.isEmpty() ? text : text + QLatin1Char('\n') + hint;
    };
    switch (roads.paste) {
    case Roads::Paste::virtualKeyboard:
        return L10n::render(QStringLiteral("粘贴按键经合成器的虚拟键盘发送，使用你的键盘布局。"), {}, language);
    case Roads::Paste::uinput:
        return L10n::render(QStringLiteral("粘贴按键经 /dev/uinput 上 Brintovale 自己的虚拟键盘发送（udev 规则已安装），"
                                           "使用你的键盘布局。"),
                            {}, language);
    case Roads::Paste::remoteDesktop:
        // A portal that can't keep a consent is handled first, given or not, because the later
        // texts say that the desktop won't ask again or that control ends after each paste.
        // Neither holds when one session stays open for the whole run.
        if (roads.pasteConsentPerRun && roads.pasteConsent)
            return withUinputHint(L10n::render(
                QStringLiteral("粘贴按键经桌面的远程控制门户发送。这个桌面的门户（第 1 版）不能记住你的同意，"
                               "所以你同意的会话在 Brintovale 运行期间一直开着，桌面会一直显示远程控制的提示；"
                               "下次启动后要再同意一次。"),
                {}, language));
        if (roads.pasteConsentPerRun)
            return withUinputHint(L10n::render(
                QStringLiteral("粘贴按键要经桌面的远程控制门户发送：在 设置 → 常规 → 权限 中点击“允许”，在桌面的对话框中同意。"
                               "这个桌面的门户（第 1 版）不能记住同意：每次启动 Brintovale 后同意一次，会话在运行期间一直开着。"
                               "在此之前文字会留在剪贴板上，请按 Ctrl+V 粘贴。"),
                {}, language));
        // An open dialog is reported ahead of a consent already recorded, as its answer is what
        // the user has to give now.
        if (roads.pasteConsentAsking)
            return withUinputHint(L10n::render(QStringLiteral("桌面正在它的对话框中询问是否允许粘贴按键：在对话框中同意后，文字会粘贴到原来的输入框；不同意时文字留在剪贴板上，请按 Ctrl+V 粘贴。"), {}, language));
        if (roads.pasteConsent)
            return withUinputHint(L10n::render(QStringLiteral("粘贴按键经桌面的远程控制门户发送：每次粘贴时桌面会短暂显示远程控制的提示，"
                                               "粘贴后立即结束。"),
                                {}, language));
        // Checked after pasteConsent, so a consent in force hides this notice even if the lost
        // flag is still set.
        if (roads.pasteConsentLost)
            return withUinputHint(L10n::render(QStringLiteral("桌面不再认可你之前对粘贴按键的同意（在桌面的设置中撤销了，或被桌面遗忘）：在 设置 → 常规 → 权限 中点击“允许”，在桌面的对话框中再同意一次。在此之前文字会留在剪贴板上，请按 Ctrl+V 粘贴。"), {}, language));
        // What remains is a consent that is neither given, being asked for nor marked as lost, so
        // the text explains the first request.
        return withUinputHint(L10n::render(QStringLiteral("粘贴按键要经桌面的远程控制门户发送：在 设置 → 常规 → 权限 中点击“允许”，"
                                           "在桌面的对话框中同意一次，之后不再询问。在此之前文字会留在剪贴板上，请按 Ctrl+V 粘贴。"),
                            {}, language));
    case Roads::Paste::none:
        break;
    }
    // The uinput hint matters most here: with no protocol and no portal, /dev/uinput is the road
    // left for sending the paste keys.
    return withUinputHint(
        L10n::render(QStringLiteral("这个桌面既没有虚拟键盘协议，也没有远程控制门户：文字会留在剪贴板上，请按 Ctrl+V 粘贴。"), {},
                     language));
}

} // namespace brintovale::WaylandBindingGuide
