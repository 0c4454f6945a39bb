#include "Views/Settings/WaylandBindingGuide.h"

#include "Models/L10n.h"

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

QString configLines(Desktop desktop, const QString &program, const QString &keysym)
{
    // Quoted for the compositor's shell: a path with spaces stays one word.
    const QString command = QLatin1Char('\'') + program + QStringLiteral("' --dictation ");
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

QString guidance(Desktop desktop, const QString &program, const QString &language)
{
    const QString toggle = program + QStringLiteral(" --dictation toggle");
    const QString cancel = program + QStringLiteral(" --dictation cancel");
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
                        {configLines(desktop, program), cancel}, language);
}

QString shortHint(const QString &language)
{
    return L10n::render(QStringLiteral("Wayland 下请在桌面的快捷键设置中绑定听写命令（设置 → 通用 → 权限中有具体写法）；"
                                       "也可以用这个按钮。"),
                        {}, language);
}

} // namespace brintovale::WaylandBindingGuide
