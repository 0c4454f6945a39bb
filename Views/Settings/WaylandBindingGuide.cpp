#include "Views/Settings/WaylandBindingGuide.h"

#include "Models/L10n.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>

namespace brintovale::WaylandBindingGuide {

Desktop detect(const QString &currentDesktop)
{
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

QString dictationCommand(const QString &applicationPath)
{
    // Quoted for the compositor's shell: a path with spaces stays one word.
    const QFileInfo app(applicationPath);
    const QString helper = app.absoluteDir().filePath(QStringLiteral("brintovale-dictation"));
    if (QFileInfo(helper).isExecutable())
        return QLatin1Char('\'') + helper + QLatin1Char('\'');
    return QLatin1Char('\'') + applicationPath + QStringLiteral("' --dictation");
}

QString configLines(Desktop desktop, const QString &dictation, const QString &keysym)
{
    const QString command = dictation + QLatin1Char(' ');
    switch (desktop) {
    case Desktop::sway:
    case Desktop::wlroots:
        return QStringLiteral("bindsym --no-repeat %1 exec %2press\nbindsym --release %1 exec %2release")
            .arg(keysym, command);
    case Desktop::hyprland:
        return QStringLiteral("bind = , %1, exec, %2press\nbindr = , %1, exec, %2release").arg(keysym, command);
    case Desktop::river:
        return QStringLiteral("riverctl map normal None %1 spawn \"%2press\"\n"
                              "riverctl map -release normal None %1 spawn \"%2release\"")
            .arg(keysym, command);
    case Desktop::gnome:
    case Desktop::kde:
    case Desktop::other:
        break;
    }
    return QString();
}

QString guidance(Desktop desktop, const QString &dictation, const QString &language)
{
    const QString toggle = dictation + QStringLiteral(" toggle");
    const QString cancel = dictation + QStringLiteral(" cancel");
    switch (desktop) {
    case Desktop::gnome:
        return L10n::render(QStringLiteral("Wayland 下应用收不到全局按键。GNOME：设置 → 键盘 → 查看及自定义快捷键 → 自定义快捷键，"
                                           "添加命令“{0}”并设一个按键：按一次开始，再按一次结束（GNOME 的快捷键只在按下时触发，"
                                           "所以没有按住说话）。取消录音可再绑定“{1}”。"),
                            {toggle, cancel}, language);
    case Desktop::kde:
        return L10n::render(QStringLiteral("Wayland 下应用收不到全局按键。KDE Plasma：系统设置 → 快捷键 → 添加新的 → 命令或脚本，"
                                           "命令填“{0}”并设一个按键：按一次开始，再按一次结束。取消录音可再添加“{1}”。"),
                            {toggle, cancel}, language);
    case Desktop::other:
        return L10n::render(QStringLiteral("Wayland 下应用收不到全局按键。请在桌面的快捷键设置中把一个按键绑定到“{0}”"
                                           "（按一次开始，再按一次结束）；能分别绑定按下和松开的桌面可用 --dictation press 与 "
                                           "--dictation release 实现按住说话，--dictation cancel 取消录音。"),
                            {toggle}, language);
    case Desktop::sway:
    case Desktop::wlroots:
    case Desktop::hyprland:
    case Desktop::river:
        break;
    }
    return L10n::render(QStringLiteral("Wayland 下应用收不到全局按键。把下面两行加入合成器的配置并重新载入，按住右 Ctrl 说话、"
                                       "松开结束：\n{0}\n取消录音可再绑定“{1}”。"),
                        {configLines(desktop, dictation), cancel}, language);
}

QString shortHint(const Roads &roads, const QString &language)
{
    if (roads.portal)
        return L10n::render(QStringLiteral("按住 {0} 说话，松开后文字会输入到当前的输入框（桌面的全局快捷键）；也可以用这个按钮。"),
                            {roads.portalKey}, language);
    return L10n::render(QStringLiteral("Wayland 下请在桌面的快捷键设置中绑定听写命令（设置 → 通用 → 权限中有具体写法）；"
                                       "也可以用这个按钮。"),
                        {}, language);
}

QString triggerRoad(Desktop desktop, const QString &dictation, const Roads &roads, const QString &language)
{
    if (roads.portal)
        return L10n::render(QStringLiteral("听写键由桌面的全局快捷键门户提供（{0}）：按住说话、松开结束，按一下则开始或结束。"
                                           "要换键，请在桌面的快捷键设置中修改 Brintovale 的“语音输入”。"),
                            {roads.portalKey}, language);
    QString out;
    if (roads.portalRefused)
        out = L10n::render(QStringLiteral("桌面的全局快捷键门户没有为 Brintovale 绑定按键（对话框被关闭或被撤销）；"
                                          "重新启动 Brintovale 会再次询问。在此之前请用下面的命令。"),
                           {}, language)
            + QLatin1Char('\n');
    out += guidance(desktop, dictation, language);
    // Desktops whose own shortcuts fire on the press only: the portal brings hold-to-talk.
    if (desktop == Desktop::gnome || desktop == Desktop::kde || desktop == Desktop::other)
        out += QLatin1Char('\n')
            + L10n::render(QStringLiteral("想要按住说话：GNOME 48 及以上与 KDE Plasma 5.27 及以上提供全局快捷键门户"
                                          "（xdg-desktop-portal），装好后重新启动 Brintovale，它会请你选一个听写键。"),
                           {}, language);
    return out;
}

QString pasteRoad(const Roads &roads, const QString &language)
{
    switch (roads.paste) {
    case Roads::Paste::virtualKeyboard:
        return L10n::render(QStringLiteral("粘贴按键经合成器的虚拟键盘发送，使用你的键盘布局。"), {}, language);
    case Roads::Paste::remoteDesktop:
        if (roads.pasteConsent)
            return L10n::render(QStringLiteral("粘贴按键经桌面的远程控制门户发送：每次粘贴时桌面会短暂显示远程控制的提示，"
                                               "粘贴后立即结束。"),
                                {}, language);
        return L10n::render(QStringLiteral("粘贴按键要经桌面的远程控制门户发送：在 设置 → 常规 → 权限 中点击“允许”，"
                                           "在桌面的对话框中同意一次，之后不再询问。在此之前文字会留在剪贴板上，请按 Ctrl+V 粘贴。"),
                            {}, language);
    case Roads::Paste::none:
        break;
    }
    return L10n::render(QStringLiteral("这个桌面既没有虚拟键盘协议，也没有远程控制门户：文字会留在剪贴板上，请按 Ctrl+V 粘贴。"),
                        {}, language);
}

} // namespace brintovale::WaylandBindingGuide
