import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brintovale.Common
import Brintovale.NoteTaker

// The saved audio of the selected archived meeting: its failure with the way to the
// audio folder, the loading line, the transport, or the note that nothing plays. It
// keeps no state: the workspace's playback values say what is loaded, and every
// control acts on the runtime that owns that audio (none: the controls do nothing).
ColumnLayout {
    id: transport
    objectName: "savedAudio.transport"
    // Anything with the workspace's playback values: playbackOwner, isLoadingPlayback,
    // playbackStatus, playbackElapsed, playbackDuration, playbackRecoveryFolderURL.
    property var workspace: null

    readonly property var owner: workspace ? workspace.playbackOwner : null
    readonly property bool playing: workspace !== null
                                    && (workspace.playbackStatus === 1 || workspace.playbackStatus === "playing")
    readonly property real elapsed: workspace ? workspace.playbackElapsed : 0
    readonly property real duration: workspace ? workspace.playbackDuration : 0
    readonly property var recoveryFolder: workspace ? workspace.playbackRecoveryFolderURL : null
    // Exactly one of these shows, tested in this order.
    readonly property string shown: owner && owner.playbackError ? "error"
                                    : workspace && workspace.isLoadingPlayback ? "loading"
                                    : duration > 0 ? "controls" : "empty"

    spacing: 8

    Label {
        text: T.t("已保存的会议音频")
        font.bold: true
        font.pixelSize: 15
        color: T.c.ink
    }

    ColumnLayout {
        visible: transport.shown === "error"
        Layout.fillWidth: true
        spacing: 6
        TextEdit {
            objectName: "savedAudio.error"
            Layout.fillWidth: true
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.Wrap
            color: T.c.destructive
            text: transport.owner && transport.owner.playbackError ? transport.owner.playbackError : ""
        }
        Button {
            objectName: "savedAudio.showFolder"
            visible: !!transport.recoveryFolder && transport.recoveryFolder.toString() !== ""
            text: T.t("显示音频原文件夹")
            onClicked: NoteTakerTransport.openFolder(transport.recoveryFolder)
        }
    }

    Label {
        objectName: "savedAudio.loading"
        visible: transport.shown === "loading"
        text: T.t("正在验证已保存的音频…")
        font.pixelSize: 11
        color: T.c.muted
    }

    ColumnLayout {
        objectName: "savedAudio.controls"
        visible: transport.shown === "controls"
        Layout.fillWidth: true
        spacing: 6

        RowLayout {
            IconButton {
                objectName: "savedAudio.back"
                iconName: "rotate-ccw"
                help: T.t("后退 15 秒")
                // The amount inside the arrow, as the icon of a 15-second skip shows it.
                Text {
                    anchors.centerIn: parent
                    anchors.verticalCenterOffset: 1
                    text: "15"
                    font.pixelSize: 7
                    font.bold: true
                    color: T.c.muted
                    Accessible.ignored: true
                }
                onClicked: NoteTakerTransport.seek(transport.owner, transport.elapsed - 15)
            }
            IconButton {
                objectName: "savedAudio.playPause"
                iconName: transport.playing ? "pause" : "play"
                help: transport.playing ? T.t("暂停") : T.t("播放")
                onClicked: NoteTakerTransport.playPause(transport.owner)
            }
            IconButton {
                objectName: "savedAudio.stop"
                iconName: "square"
                help: T.t("停止")
                onClicked: NoteTakerTransport.stop(transport.owner)
            }
            IconButton {
                objectName: "savedAudio.forward"
                iconName: "rotate-cw"
                help: T.t("前进 15 秒")
                // The amount inside the arrow, as the icon of a 15-second skip shows it.
                Text {
                    anchors.centerIn: parent
                    anchors.verticalCenterOffset: 1
                    text: "15"
                    font.pixelSize: 7
                    font.bold: true
                    color: T.c.muted
                    Accessible.ignored: true
                }
                onClicked: NoteTakerTransport.seek(transport.owner, transport.elapsed + 15)
            }
            Label {
                objectName: "savedAudio.time"
                text: NoteTakerTransport.time(transport.elapsed) + " / " + NoteTakerTransport.time(transport.duration)
                font.family: "monospace"
                color: T.c.ink
            }
        }

        Slider {
            id: slider
            objectName: "savedAudio.slider"
            Layout.fillWidth: true
            from: 0
            to: Math.max(transport.duration, 0.001)
            readonly property real playerElapsed: transport.owner && transport.owner.playback
                                                  ? transport.owner.playback.elapsed : 0
            value: playerElapsed
            // An arrow key moves 5 s, Page Up/Down 30 s.
            stepSize: 5
            readonly property real pageStep: 30
            Accessible.name: T.t("音频进度")
            // The range as the accessibility bridge reads it (its own property names),
            // so a screen reader can seek.
            readonly property real minimumValue: from
            readonly property real maximumValue: to
            readonly property real minimumStepSize: stepSize
            // The value follows the player; any other value it takes (a drag, a key, a
            // screen reader setting it) is the user's and seeks there.
            onValueChanged: if (Math.abs(value - playerElapsed) > 0.05) NoteTakerTransport.seek(transport.owner, value)
            Keys.onPressed: (event) => {
                let target = NaN
                if (event.key === Qt.Key_PageUp) target = playerElapsed + pageStep
                else if (event.key === Qt.Key_PageDown) target = playerElapsed - pageStep
                else if (event.key === Qt.Key_Home) target = 0
                else if (event.key === Qt.Key_End) target = transport.duration
                if (isNaN(target)) return
                event.accepted = true
                NoteTakerTransport.seek(transport.owner, Math.max(0, Math.min(target, transport.duration)))
            }
        }

        Label {
            objectName: "savedAudio.note"
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: transport.owner && transport.owner.playbackSourceCount === 1
                  ? T.t("仅有一路可播放音频；此播放不代表录制完整。")
                  : T.t("按保存的会议时间对齐播放；此播放不代表录制完整。")
            font.pixelSize: 11
            color: T.c.muted
        }
    }

    Label {
        objectName: "savedAudio.empty"
        visible: transport.shown === "empty"
        text: T.t("此归档没有可播放的已保存音频。")
        font.pixelSize: 11
        color: T.c.muted
    }
}
