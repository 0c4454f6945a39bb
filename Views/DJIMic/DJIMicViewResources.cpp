#include "Views/DJIMic/DJIMicViewResources.h"
#include "Models/L10n.h"
#include <QtCore/qglobal.h>

namespace {

void registerEnglish()
{
    using brintovale::L10n;
    L10n::addEnglish({
        {QStringLiteral("管理设备连接与文件转录方式。"), QStringLiteral("Manage the device connection and how its files are transcribed.")},
        {QStringLiteral("设备绑定"), QStringLiteral("Device binding")},
        {QStringLiteral("尚未绑定设备"), QStringLiteral("No device bound yet")},
        {QStringLiteral("开始绑定 DJI Mic 3"), QStringLiteral("Bind DJI Mic 3")},
        {QStringLiteral("已绑定"), QStringLiteral("Bound")},
        {QStringLiteral("音频路径"), QStringLiteral("Audio path")},
        {QStringLiteral("(根目录)"), QStringLiteral("(root folder)")},
        {QStringLiteral("文稿输出目录"), QStringLiteral("Transcript folder")},
        {QStringLiteral("重新绑定"), QStringLiteral("Rebind")},
        {QStringLiteral("插入的卷“{0}”与已绑定的发射器同名，但卷 UUID 不同（可能已重新格式化），因此不会被扫描。如果它就是你的发射器，请重新绑定。"),
         QStringLiteral("The volume “{0}” that was plugged in has the bound transmitter's name but another volume UUID "
                        "(it may have been reformatted), so it is not scanned. If it is your transmitter, rebind it.")},
        {QStringLiteral("解除绑定"), QStringLiteral("Unbind")},
        {QStringLiteral("设备状态"), QStringLiteral("Device status")},
        {QStringLiteral("连接状态"), QStringLiteral("Connection")},
        {QStringLiteral("上次扫描"), QStringLiteral("Last scan")},
        {QStringLiteral("已跳过"), QStringLiteral("Skipped")},
        {QStringLiteral("{0} 个已处理录音"), QStringLiteral("{0} recordings already handled")},
        {QStringLiteral("立即扫描"), QStringLiteral("Scan now")},
        {QStringLiteral("打开录音文件列表..."), QStringLiteral("Open recording list...")},
        {QStringLiteral("转录方式"), QStringLiteral("Transcription")},
        {QStringLiteral("djiMic.mode.disabled"), QStringLiteral("Off")},
        {QStringLiteral("djiMic.mode.askBeforeStart"), QStringLiteral("Ask before transcribing")},
        {QStringLiteral("djiMic.mode.autoStart"), QStringLiteral("Transcribe new recordings automatically")},
        {QStringLiteral("插入设备后只显示连接状态，不自动扫描或转录。"),
         QStringLiteral("When the device is plugged in, only its connection is shown; nothing is scanned or transcribed.")},
        {QStringLiteral("插入设备后会发现新录音，并让你选择要转录的文件。"),
         QStringLiteral("When the device is plugged in, new recordings are found and you choose which to transcribe.")},
        {QStringLiteral("插入设备后会自动复制新录音到本机缓存并开始转录。源文件不会被删除。"),
         QStringLiteral("When the device is plugged in, new recordings are copied to a local cache and transcribed. The source files are never deleted.")},
        {QStringLiteral("输出"), QStringLiteral("Output")},
        {QStringLiteral("打开"), QStringLiteral("Open")},
        {QStringLiteral("源文件保护"), QStringLiteral("Source protection")},
        {QStringLiteral("安全策略"), QStringLiteral("Policy")},
        {QStringLiteral("源录音保持只读"), QStringLiteral("Source recordings stay read-only")},
        {QStringLiteral("Brintovale 只复制录音到本机缓存，不删除 DJI Mic 3 内的源文件。"),
         QStringLiteral("Brintovale only copies recordings to a local cache and never deletes the source files on the DJI Mic 3.")},
        {QStringLiteral("最近一次处理"), QStringLiteral("Last processed")},
        {QStringLiteral("最近输出"), QStringLiteral("Last output")},
        {QStringLiteral("打开文稿"), QStringLiteral("Open transcript")},
        {QStringLiteral("设备绑定向导"), QStringLiteral("Device binding")},
        {QStringLiteral("欢迎使用 Brintovale"), QStringLiteral("Welcome to Brintovale")},
        {QStringLiteral("只需一次配置，之后插入 DJI Mic 3 时，Brintovale 会发现新录音并按你的设置处理。"),
         QStringLiteral("Set it up once: whenever you plug in the DJI Mic 3, Brintovale finds the new recordings and handles them as you chose.")},
        {QStringLiteral("请选择您的 DJI Mic 3 设备:"), QStringLiteral("Choose your DJI Mic 3:")},
        {QStringLiteral("未检测到设备，请确认 DJI Mic 3 已插入"), QStringLiteral("No device found. Make sure the DJI Mic 3 is plugged in")},
        {QStringLiteral("请选择音频所在的目录:"), QStringLiteral("Choose the folder that holds the recordings:")},
        {QStringLiteral("尚未选择目录"), QStringLiteral("No folder chosen")},
        {QStringLiteral("浏览..."), QStringLiteral("Browse...")},
        {QStringLiteral("选择录音目录"), QStringLiteral("Choose recordings folder")},
        {QStringLiteral("提示: 通常在设备的根目录或 RECORD 文件夹中"),
         QStringLiteral("Tip: usually the device's root folder or its RECORD folder")},
        {QStringLiteral("确认绑定信息"), QStringLiteral("Confirm the binding")},
        {QStringLiteral("设备名称:"), QStringLiteral("Device name:")},
        {QStringLiteral("音频目录:"), QStringLiteral("Audio folder:")},
        {QStringLiteral("相对路径:"), QStringLiteral("Relative path:")},
        {QStringLiteral("未知"), QStringLiteral("Unknown")},
        {QStringLiteral("点击完成配置后，当设备连接时即可发现新录音。"),
         QStringLiteral("After you finish, new recordings are found whenever the device is connected.")},
        {QStringLiteral("完成配置"), QStringLiteral("Finish")},
        {QStringLiteral("上一步"), QStringLiteral("Back")},
        {QStringLiteral("下一步"), QStringLiteral("Next")},
        {QStringLiteral("所选目录不在设备 {0} 上，请选择该设备中的录音目录"),
         QStringLiteral("The chosen folder is not on {0}. Choose the recordings folder on that device")},
    });
}

} // namespace

// At global scope: the resource initialiser is declared where it is used.
void initDJIMicViewResources()
{
    static const bool once = [] {
        Q_INIT_RESOURCE(dji_mic_views);
        registerEnglish();
        return true;
    }();
    (void)once;
}
