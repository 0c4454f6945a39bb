import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brintovale.Common
import Brintovale.Environment

// One settings page (general, recording or storage) over its view model `vm`,
// with the clean-up confirmation that the storage page and the retention picker share.
Item {
    id: root
    property var vm
    implicitWidth: 800
    implicitHeight: 700

    PreferencesPage {
        anchors.fill: parent
        title: root.vm ? root.vm.title : ""
        subtitle: root.vm ? root.vm.subtitle : ""
        Loader {
            Layout.fillWidth: true
            sourceComponent: !root.vm ? null : root.vm.page === "storage" ? storage
                                              : root.vm.page === "recording" ? recording
                                              : root.vm.page === "files" ? files : general
        }
    }

    Component { id: general; GeneralSections { vm: root.vm } }
    Component { id: recording; RecordingSections { vm: root.vm; dictation: root.vm.dictation } }
    Component { id: storage; StorageSections { vm: root.vm } }
    Component { id: files; FileSavingPreferencesContent {} }

    // The window keeps a page once made: it "appears" each time it is shown again.
    function appear() {
        if (!vm) return
        if (vm.page === "general") vm.startPolling()
        if (vm.page === "storage") vm.refreshAudioStorageUsage()
    }
    Component.onCompleted: if (visible) appear()
    onVisibleChanged: visible ? appear() : (vm ? vm.stopPolling() : undefined)
    Component.onDestruction: if (vm) vm.stopPolling()

    ConfirmationSheet {
        objectName: "storageConfirmation"
        presented: root.vm ? root.vm.confirmationPresented : false
        title: root.vm ? root.vm.confirmationTitle : ""
        message: root.vm ? root.vm.confirmationMessage : ""
        actions: root.vm ? [{ text: T.t("取消"), role: "cancel" }, { text: root.vm.confirmationAction, role: "destructive" }] : []
        onTriggered: (index) => index === 0 ? root.vm.cancelCleanup() : root.vm.confirmCleanup()
        onDismissed: root.vm.cancelCleanup()
    }

    ConfirmationSheet {
        objectName: "recordingCleanupOptions"
        presented: root.vm ? root.vm.isShowingRecordingCleanupOptions : false
        title: T.t("清理录音历史")
        message: T.t("选择要从录音历史中永久删除的内容。")
        actions: [{ text: T.t("删除音频文件…") }, { text: T.t("删除原始转写…") }, { text: T.t("删除处理后转写…") },
                  { text: T.t("全部删除…"), role: "destructive" }, { text: T.t("取消"), role: "cancel" }]
        onTriggered: (index) => root.vm.presentRecordingCleanupConfirmation(["audio", "rawTranscript", "processedTranscript", "all", ""][index])
        onDismissed: root.vm.isShowingRecordingCleanupOptions = false
    }
}
