import QtQuick
import Brintovale.Common

// A miniature desktop with the recording HUD where `position` puts it, in the form
// it takes there. A new choice closes the miniature towards its edge, moves it out
// of sight and opens it in the new place; under reduce motion it switches at once.
Rectangle {
    id: desktop
    property string position: "底部"
    property string displayedPosition: position
    property bool isExpanded: true
    color: OnboardingTheme.lilac
    radius: 18
    clip: true
    // Off where a scaled copy is shown and the item around it speaks for it.
    property bool accessibleShown: true
    Accessible.ignored: !accessibleShown
    Accessible.role: Accessible.Graphic
    Accessible.name: T.t("录音入口位置示意：{0}", [T.t(position)])

    onPositionChanged: {
        if (T.reduceMotion) {
            switcher.stop()
            displayedPosition = position
            isExpanded = true
        } else if (position !== displayedPosition) {
            switcher.restart()
        }
    }
    SequentialAnimation {
        id: switcher
        PropertyAction { target: desktop; property: "isExpanded"; value: false }
        PauseAnimation { duration: 350 }
        ScriptAction { script: desktop.displayedPosition = desktop.position }
        PauseAnimation { duration: 20 }
        PropertyAction { target: desktop; property: "isExpanded"; value: true }
    }

    Rectangle {
        width: parent.width; height: 27
        color: OnboardingTheme.alpha(OnboardingTheme.paper, 0.35)
        Text { x: 13; anchors.verticalCenter: parent.verticalCenter; text: T.t("你的桌面"); font.pixelSize: 9; font.weight: Font.Medium; color: OnboardingTheme.alpha(OnboardingTheme.ink, 0.7) }
        // A desktop panel's clock in the middle, as GNOME draws its top bar.
        Text { anchors.centerIn: parent; text: Qt.formatTime(new Date(), "hh:mm"); font.pixelSize: 9; color: OnboardingTheme.alpha(OnboardingTheme.ink, 0.7) }
    }
    Rectangle {
        x: parent.width * 0.16; y: 52
        width: parent.width * 0.68; height: note.implicitHeight + 48
        radius: 11
        rotation: -2
        color: OnboardingTheme.paper
        Column {
            id: note
            x: 24; y: 24
            width: parent.width - 48
            spacing: 12
            Text { text: T.t("灵感笔记"); font.pixelSize: 9; color: OnboardingTheme.muted }
            Rectangle { width: parent.width; height: 1; color: OnboardingTheme.line }
            Text { text: T.t("写下来之前，\n先说出来。"); font.family: "serif"; font.pixelSize: 29; color: OnboardingTheme.ink }
            Text { text: T.t("让工具就位，让思路继续。"); font.pixelSize: 10; color: OnboardingTheme.muted }
        }
    }
    Rectangle {
        id: hud
        readonly property string p: desktop.displayedPosition
        readonly property bool vertical: p === "左侧" || p === "右侧"
        width: p === "顶部" ? 166 : p === "底部" ? 140 : 30
        height: p === "顶部" ? 32 : p === "底部" ? 36 : 110
        radius: p === "底部" ? 18 : 13
        color: OnboardingTheme.ink
        readonly property real cx: p === "左侧" ? 17 : p === "右侧" ? desktop.width - 17 : desktop.width / 2
        readonly property real cy: p === "顶部" ? 16 : p === "底部" ? desktop.height - 29 : desktop.height / 2
        property real offX: desktop.isExpanded ? 0 : (p === "左侧" ? -34 : p === "右侧" ? 34 : 0)
        property real offY: desktop.isExpanded ? 0 : (p === "底部" ? 36 : p === "顶部" ? -16 : 0)
        x: cx - width / 2 + offX
        y: cy - height / 2 + offY
        opacity: desktop.isExpanded ? 1 : 0
        scale: desktop.isExpanded ? 1 : (p === "底部" ? 0.96 : p === "顶部" ? 0.5625 : 1)
        Behavior on opacity { enabled: !T.reduceMotion; NumberAnimation { duration: desktop.isExpanded ? 400 : 350; easing.type: Easing.OutCubic } }
        Behavior on offX { enabled: !T.reduceMotion; NumberAnimation { duration: 350; easing.type: Easing.OutCubic } }
        Behavior on offY { enabled: !T.reduceMotion; NumberAnimation { duration: 350; easing.type: Easing.OutCubic } }
        Behavior on scale { enabled: !T.reduceMotion; NumberAnimation { duration: 350; easing.type: Easing.OutCubic } }
        OnboardingWaveform {
            anchors.centerIn: parent
            color: "white"
            active: true
            scale: hud.p === "底部" ? 0.75 : 0.55
            rotation: hud.vertical ? 90 : 0
        }
    }
}
