/*
 * Backs several settings pages with one view model that reads and writes the shared Settings and
 * reaches the system through the ports it is given. A plain setter only writes; the page learns of
 * the change from the preference's own signal, relayed by the constructor. Storage takes a longer
 * path: a background scan fills the cached usage, the rows are built from it, a cleanup request
 * sets a target that waits for confirmation, and confirming runs the coordinator and scans again.
 * Callable ports are optional and tested before each call.
 */
#include "Views/Settings/GeneralPreferencesViewModel.h"
#include "Platform/Core/BlockingWork.h"

#include "Views/Onboarding/OnboardingWindow.h"

#include "Models/AgentPreferences.h"

#include "Models/AISkill.h"
#include "Models/AudioPreferences.h"
#include "Models/InterfacePreferences.h"
#include "Models/L10n.h"
#include "Models/PostProcessingPreferences.h"
#include "Models/Settings.h"
#include "Platform/Permissions/PermissionProbe.h"
#include "Views/Settings/WaylandBindingGuide.h"
#include "Services/History/AudioStorageCleanupCopy.h"
#include "Services/History/Runtime/AudioStorageCleanupCoordinator.h"
#include "Services/LanguageModels/AISkillManager.h"

#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QPointer>
#include <QTimer>
#include <qcoro/qcorotask.h>

namespace brintovale {

namespace {
Settings &settings() { return Settings::shared(); }
QString lang() { return settings().interface->appLanguage(); }
// Passes the interface language explicitly, so text built here follows the current preference at
// the moment it is read.
QString t(const char *key, const QStringList &args = {}) { return L10n::render(QString::fromUtf8(key), args, lang()); }

struct Area {
    const char *title;
    const char *subtitle;
    const char *folder;
};
// The position in this table is the row number used by areaBytes, storageDirectory, storageRows
// and requestCleanup. Reordering it means changing all of them, or a row would show one area and
// clean another. Folders are relative to the application support path.
constexpr Area areas[] = {
    {"录音与旧版历史", "含旧版导入；录音期限只清理录音", "AudioHistory"},
    {"文件转录音频", "手动导入后保存的音频副本", "ImportedAudio"},
    {"文件转录缓存", "失败或中断的文件转录恢复副本", ".AudioCache"},
    {"任务恢复音频", "已导入任务的本机副本，用于失败或中断后恢复", "AgentJobs/Audio"},
};

quint64 areaBytes(const AudioStorageUsage &u, int row)
{
    switch (row) {
    case 0: return u.recordingHistoryBytes;
    case 1: return u.importedHistoryBytes;
    case 2: return u.importCacheBytes;
    // Also takes any row outside the table; storageRows passes only 0 to 3.
    default: return u.agentJobAudioBytes;
    }
}
} // namespace

GeneralPreferencesViewModel::GeneralPreferencesViewModel(const QString &page, Ports ports, QObject *parent)
    : QObject(parent), m_page(page), m_ports(std::move(ports))
{
    if (page == QLatin1String("recording"))
        installOnboardingResources(); // the capsule preview is the walkthrough's miniature desktop
    Settings &s = settings();
    InterfacePreferences *ui = s.interface.get();
    // One loop serves these signals because the braces deduce a single member-pointer type, so
    // each signal listed must have the same signature.
    for (auto signal : {&InterfacePreferences::appearanceChanged, &InterfacePreferences::appLanguageChanged,
                        &InterfacePreferences::launchAtLoginChanged, &InterfacePreferences::showInDockChanged,
                        &InterfacePreferences::hudPositionChanged})
        connect(ui, signal, this, &GeneralPreferencesViewModel::preferencesChanged);
    // Rows, options and status texts carry finished strings, not keys, so a language switch has to
    // announce each of these groups for the page to fetch them again.
    connect(ui, &InterfacePreferences::appLanguageChanged, this, &GeneralPreferencesViewModel::textsChanged);
    connect(ui, &InterfacePreferences::appLanguageChanged, this, &GeneralPreferencesViewModel::storageChanged);
    connect(ui, &InterfacePreferences::appLanguageChanged, this, &GeneralPreferencesViewModel::permissionsChanged);
    connect(ui, &InterfacePreferences::appLanguageChanged, this, &GeneralPreferencesViewModel::devicesChanged);
    connect(ui, &InterfacePreferences::appLanguageChanged, this, &GeneralPreferencesViewModel::updateStatusChanged);
    AudioPreferences *audio = s.audio.get();
    for (auto signal : {&AudioPreferences::preferredMicrophoneUIDChanged, &AudioPreferences::muteWhenDictatingChanged,
                        &AudioPreferences::enableAudioPreservationChanged,
                        &AudioPreferences::audioRetentionPeriodChanged})
        connect(audio, signal, this, &GeneralPreferencesViewModel::preferencesChanged);
    PostProcessingPreferences *post = s.postProcessing.get();
    connect(post, &PostProcessingPreferences::targetLanguageChanged, this,
            &GeneralPreferencesViewModel::preferencesChanged);
    connect(post, &PostProcessingPreferences::asrProcessingModeChanged, this,
            &GeneralPreferencesViewModel::preferencesChanged);
    AgentPreferences *agent = s.agent.get();
    for (auto signal : {&AgentPreferences::agentIslandEnabledChanged, &AgentPreferences::agentWorkingDirectoryChanged,
                        &AgentPreferences::agentToolsPreapprovedChanged})
        connect(agent, signal, this, &GeneralPreferencesViewModel::preferencesChanged);
    // A cleanup starting or ending can change which rows may be cleaned, so the storage rows are
    // read again.
    if (m_ports.cleanupCoordinator)
        connect(m_ports.cleanupCoordinator.data(), &AudioStorageCleanupCoordinator::isRunningCleanupChanged, this,
                &GeneralPreferencesViewModel::storageChanged);
}

GeneralPreferencesViewModel::~GeneralPreferencesViewModel() { stopPolling(); }

// A page name other than the three tested here gets the general title; pageSubtitle falls back the
// same way.
QString GeneralPreferencesViewModel::pageTitle(const QString &page, const QString &language)
{
    const char *key = page == QLatin1String("recording") ? "语音输入 / 翻译"
                      : page == QLatin1String("storage") ? "存储管理"
                      : page == QLatin1String("files")   ? "文件保存"
                                                         : "常规";
    return L10n::render(QString::fromUtf8(key), {}, language);
}

QString GeneralPreferencesViewModel::pageSubtitle(const QString &page, const QString &language)
{
    const char *key = page == QLatin1String("recording") ? "设置说话、转写和找回内容的方式。"
                      : page == QLatin1String("storage") ? "查看本机占用，管理已经保存的内容。"
                      : page == QLatin1String("files")   ? "管理文件转录的文稿输出与音频副本。"
                                                         : "调整 Brintovale 的外观、启动行为与权限。";
    return L10n::render(QString::fromUtf8(key), {}, language);
}

QString GeneralPreferencesViewModel::title() const { return pageTitle(m_page, lang()); }
QString GeneralPreferencesViewModel::subtitle() const { return pageSubtitle(m_page, lang()); }

QString GeneralPreferencesViewModel::appearance() const { return settings().interface->appearanceRaw(); }
QString GeneralPreferencesViewModel::language() const { return lang(); }
bool GeneralPreferencesViewModel::launchAtLogin() const { return settings().interface->launchAtLogin(); }
bool GeneralPreferencesViewModel::showInDock() const { return settings().interface->showInDock(); }
QString GeneralPreferencesViewModel::hudPosition() const { return settings().interface->hudPositionRaw(); }
QString GeneralPreferencesViewModel::preferredMicrophoneUID() const { return settings().audio->preferredMicrophoneUID(); }
bool GeneralPreferencesViewModel::muteWhenDictating() const { return settings().audio->muteWhenDictating(); }
bool GeneralPreferencesViewModel::enableAudioPreservation() const
{
    return settings().audio->enableAudioPreservation();
}
// The raw value of the period, the same number chooseRetention takes back.
int GeneralPreferencesViewModel::retentionDays() const { return rawValue(settings().audio->audioRetentionPeriod()); }
QString GeneralPreferencesViewModel::targetLanguage() const { return settings().postProcessing->targetLanguage(); }
bool GeneralPreferencesViewModel::smartRewrite() const
{
    // Not a flag of its own: the switch is on exactly when the speech processing mode is
    // postprocessing.
    return settings().postProcessing->asrProcessingMode() == ASRProcessingMode::postprocessing;
}

void GeneralPreferencesViewModel::setAppearance(const QString &raw)
{
    // An unknown raw value is dropped and the stored appearance stays.
    if (auto v = fromRawValue<AppAppearance>(raw))
        settings().interface->setAppearance(*v);
}
void GeneralPreferencesViewModel::setLanguage(const QString &code) { settings().interface->setAppLanguage(code); }
void GeneralPreferencesViewModel::setLaunchAtLogin(bool on) { settings().interface->setLaunchAtLogin(on); }
void GeneralPreferencesViewModel::setShowInDock(bool on) { settings().interface->setShowInDock(on); }

bool GeneralPreferencesViewModel::agentIslandEnabled() const { return settings().agent->agentIslandEnabled(); }
QString GeneralPreferencesViewModel::agentWorkingDirectory() const
{
    const QString chosen = settings().agent->agentWorkingDirectory();
    // An empty setting means "use the default". The default is filled in on reading and not
    // stored, so the setting stays empty until the user picks a folder.
    return chosen.isEmpty() ? m_ports.defaultAgentWorkingDirectory : chosen;
}
bool GeneralPreferencesViewModel::agentWorkingDirectoryIsDefault() const
{
    return settings().agent->agentWorkingDirectory().isEmpty();
}
bool GeneralPreferencesViewModel::agentToolsPreapproved() const { return settings().agent->agentToolsPreapproved(); }
void GeneralPreferencesViewModel::setAgentIslandEnabled(bool on) { settings().agent->setAgentIslandEnabled(on); }
void GeneralPreferencesViewModel::setAgentWorkingDirectory(const QUrl &folder)
{
    // An empty URL is the way back to the default folder, so it is handled before the local-path
    // test, which would reject it.
    if (folder.isEmpty()) {
        settings().agent->setAgentWorkingDirectory(QString());
        return;
    }
    // Only a local absolute folder: agents never start in a remote or relative place.
    if (!folder.isLocalFile() || !QDir::isAbsolutePath(folder.toLocalFile()))
        return;
    // Stored in tidy form: /home/u/work/../notes/ becomes /home/u/notes.
    settings().agent->setAgentWorkingDirectory(QDir::cleanPath(folder.toLocalFile()));
}
void GeneralPreferencesViewModel::chooseAgentWorkingDirectory()
{
    // Without a chooser the click does nothing.
    if (!m_ports.chooseFolder)
        return;
    // Once the click (or a screen reader's press) has returned: the chooser waits for
    // the user in an event loop of its own.
    QMetaObject::invokeMethod(
        this,
        [this] {
            const QString folder =
                m_ports.chooseFolder(L10n::render(QStringLiteral("工作文件夹"), {}, lang()), agentWorkingDirectory());
            // An empty path has to stop here: turned into a URL it would be empty too, and
            // setAgentWorkingDirectory would reset the folder to the default.
            if (!folder.isEmpty())
                setAgentWorkingDirectory(QUrl::fromLocalFile(folder));
        },
        Qt::QueuedConnection);
}
void GeneralPreferencesViewModel::setAgentToolsPreapproved(bool on) { settings().agent->setAgentToolsPreapproved(on); }
void GeneralPreferencesViewModel::setHudPosition(const QString &raw)
{
    if (auto v = fromRawValue<HUDPosition>(raw))
        settings().interface->setHudPosition(*v);
}
void GeneralPreferencesViewModel::setPreferredMicrophoneUID(const QString &uid)
{
    settings().audio->setPreferredMicrophoneUID(uid);
}
void GeneralPreferencesViewModel::setMuteWhenDictating(bool on) { settings().audio->setMuteWhenDictating(on); }
void GeneralPreferencesViewModel::setEnableAudioPreservation(bool on)
{
    settings().audio->setEnableAudioPreservation(on);
}
void GeneralPreferencesViewModel::setTargetLanguage(const QString &code)
{
    settings().postProcessing->setTargetLanguage(code);
}

void GeneralPreferencesViewModel::setSmartRewrite(bool on)
{
    // The switch works by choosing a built-in dictation skill: refining when on, the raw
    // transcript when off. smartRewrite() reads the processing mode, not this id, so the selection
    // alone does not define what the switch shows.
    const QUuid id = on ? AISkill::builtInDictateRefine().id : AISkill::dictateRawASRBuiltInID;
    AISkillManager::shared().applyDictateSkillSelection(id);
    AISkillManager::shared().writeThroughDerivedViews(id);
    // Turning the switch on also enables post-processing for translation; turning it off leaves
    // that setting as it was.
    if (on)
        settings().postProcessing->setEnableTranslatePostProcessing(true);
    // Announced by hand, so the switch reads the stored mode again even if no preference signal
    // fired.
    Q_EMIT preferencesChanged();
}

void GeneralPreferencesViewModel::chooseRetention(int days)
{
    // A number that matches no known period is ignored.
    const std::optional<AudioRetentionPeriod> next = audioRetentionPeriodFromRaw(days);
    if (!next)
        return;
    const AudioRetentionPeriod current = settings().audio->audioRetentionPeriod();
    if (*next == current)
        return;
    // A change that shortens retention is not stored here. It becomes a cleanup target, and only
    // confirmCleanup passes it on to the coordinator; cancelling leaves the stored period
    // untouched. Other changes need no question and are stored at once.
    if (AudioStorageCleanupPolicy::shortensRetention(*next, current)) {
        setTarget(AudioStorageCleanupTarget{AudioStorageCleanupTarget::Retention{*next}});
        Q_EMIT preferencesChanged(); // the picker shows the stored period until confirmed
        return;
    }
    settings().audio->setAudioRetentionPeriod(*next);
}

void GeneralPreferencesViewModel::checkForUpdates()
{
    if (m_ports.checkForUpdates)
        m_ports.checkForUpdates();
}

void GeneralPreferencesViewModel::openAudioHistoryFolder()
{
    if (m_ports.openAudioHistoryFolder)
        m_ports.openAudioHistoryFolder();
}

QVariantMap GeneralPreferencesViewModel::updateStatus() const
{
    // Without an updater the page still gets a complete map with kind, text and colour, so its
    // bindings need no special case.
    if (!m_ports.updateStatus)
        return {{QStringLiteral("kind"), QStringLiteral("unavailable")},
                {QStringLiteral("text"), t("软件更新不可用")},
                {QStringLiteral("color"), QStringLiteral("secondary")}};
    return m_ports.updateStatus();
}

// --- permissions --------------------------------------------------------------

QVariantList GeneralPreferencesViewModel::permissionRows() const
{
    PermissionProbe *probe = m_ports.permissions.get();
    // A missing answer and a refusal stay distinct: no value gives available = false and granted =
    // false, while a known "no" gives available = true and granted = false.
    auto row = [](const QString &id, const char *icon, const QString &title, const QString &description,
                  std::optional<bool> granted, const QString &guidance, const QString &action) {
        return QVariantMap{{QStringLiteral("id"), id},
                           {QStringLiteral("icon"), QString::fromLatin1(icon)},
                           {QStringLiteral("title"), title},
                           {QStringLiteral("description"), description},
                           {QStringLiteral("available"), granted.has_value()},
                           {QStringLiteral("granted"), granted.value_or(false)},
                           {QStringLiteral("guidance"), guidance},
                           {QStringLiteral("action"), action}};
    };
    // Takes the probe method as a member pointer, so one lambda covers every permission. With no
    // probe the state is unknown, not refused.
    auto state = [probe](bool (PermissionProbe::*read)()) -> std::optional<bool> {
        if (!probe)
            return std::nullopt;
        return (probe->*read)();
    };
    // A Wayland client sees no global keys: the desktop's shortcut portal or its
    // own bindings running our command bring them; paste keys take what it offers.
    const bool wayland = bool(m_ports.waylandRoads);
    // Asked once and reused for the paste and key states below; triggerRoad asks again for its own
    // text.
    const WaylandBindingGuide::Roads roads = wayland ? m_ports.waylandRoads() : WaylandBindingGuide::Roads();
    const QString keysGuidance = wayland ? triggerRoad()
                                         : t("需要 X11 会话的输入扩展（XInput2）。在 Wayland 下请改用窗口中的听写按钮。");
    const QString postingGuidance = wayland ? WaylandBindingGuide::pasteRoad(roads, lang())
                                            : t("需要 X 服务器的 XTest 扩展；没有它时文字只留在剪贴板上。");
    std::optional<bool> keysState = state(&PermissionProbe::inputMonitoringAvailable);
    // On Wayland the probe's own answer is replaced by whether a road really brings the keys: the
    // portal, or input devices that are active. An unknown state stays unknown, since the
    // replacement needs a value to begin with.
    if (wayland && keysState)
        keysState = roads.portal || roads.inputDevices == WaylandBindingGuide::Roads::InputDevices::active;
    // Empty off Wayland or when the road cannot be toggled, which leaves the row without an action
    // text.
    const QString keysAction =
        wayland && m_ports.toggleInputDevices ? WaylandBindingGuide::inputDevicesAction(roads, lang()) : QString();
    // The button is offered only while asking makes sense: paste goes through the remote desktop
    // road, consent is neither given nor already being asked for, and there is a port to ask with.
    // Once the question is open the action text goes away, so it is not asked twice from this row.
    const bool askPaste = wayland && roads.paste == WaylandBindingGuide::Roads::Paste::remoteDesktop
        && !roads.pasteConsent && !roads.pasteConsentAsking && m_ports.requestPasteConsent;
    const std::optional<bool> postingState = state(&PermissionProbe::eventPostingAvailable);
    // On Wayland the keys and paste rows name the road that serves even once it serves (the
    // keyboard-device road sees every keystroke, which the user must be able to read),
    // and its switch between the roads stays offered.
    QVariantMap keysRow = row(QStringLiteral("inputMonitoring"), "keyboard", t("全局快捷键"),
                              wayland && (keysState.value_or(false) || roads.portalAsking) ? keysGuidance : t("在任何应用中监听按住说话的按键"),
                              keysState, keysGuidance, keysAction);
    keysRow.insert(QStringLiteral("actionWhenGranted"), wayland);
    return {
        row(QStringLiteral("accessibility"), "hand.raised.fill", t("辅助功能"), t("读取输入框并自动粘贴文本"),
            state(&PermissionProbe::accessibilityAvailable),
            t("需要桌面的辅助功能总线（AT-SPI）。点击开启后，其他应用会导出它们的输入框。"), t("开启")),
        keysRow,
        row(QStringLiteral("eventPosting"), "text.cursor", t("模拟按键"),
            wayland && postingState.value_or(false) ? postingGuidance : t("把文字粘贴到当前的输入框"), postingState,
            postingGuidance, askPaste ? t("允许") : QString()),
        row(QStringLiteral("microphone"), "mic.fill", t("麦克风"), t("录制语音"),
            state(&PermissionProbe::microphoneAvailable),
            t("没有找到录音设备：请连接麦克风，或检查 PulseAudio / PipeWire 是否在运行。"), QString()),
        row(QStringLiteral("keyring"), "key", t("密钥环"), t("安全保存 API 密钥与登录信息"),
            state(&PermissionProbe::keyringAvailable),
            t("需要 Secret Service（例如 GNOME Keyring）。没有它时不会保存任何密钥。"), QString()),
    };
}

QString GeneralPreferencesViewModel::triggerRoad() const
{
    // Empty unless the Wayland port is set, which is how the rest of the class recognises a
    // Wayland session.
    if (!m_ports.waylandRoads)
        return {};
    return WaylandBindingGuide::triggerRoad(WaylandBindingGuide::currentDesktop(),
                                            WaylandBindingGuide::dictationCommand(QCoreApplication::applicationFilePath()),
                                            m_ports.waylandRoads(), lang());
}

QString GeneralPreferencesViewModel::triggerRoadUnderRow() const
{
    // Shares the text of triggerRoad but lets the guide decide how much of it belongs under the
    // keys row.
    return m_ports.waylandRoads ? WaylandBindingGuide::underKeysRow(triggerRoad(), m_ports.waylandRoads(), lang()) : QString();
}

void GeneralPreferencesViewModel::requestPermission(const QString &id)
{
    // The ids are those set in permissionRows. A row whose port is missing, or an unknown id, asks
    // for nothing and still reaches the refresh at the end.
    if (id == QLatin1String("accessibility") && m_ports.requestAccessibility)
        m_ports.requestAccessibility();
    if (id == QLatin1String("inputMonitoring") && m_ports.toggleInputDevices)
        m_ports.toggleInputDevices();
    if (id == QLatin1String("eventPosting") && m_ports.requestPasteConsent) {
        // The answer may come long after the click, when the page is already gone, so the callback
        // holds a guarded pointer and tests it.
        QPointer<GeneralPreferencesViewModel> self(this);
        m_ports.requestPasteConsent([self] {
            if (self)
                self->refreshPermissions();
        });
    }
    // Shows the state right after the request; for paste consent the callback refreshes again when
    // it is called.
    refreshPermissions();
}

// Stores nothing: the signal makes the page call permissionRows, and that is where the probe is
// asked.
void GeneralPreferencesViewModel::refreshPermissions() { Q_EMIT permissionsChanged(); }

bool GeneralPreferencesViewModel::isPolling() const { return m_poll != nullptr; }

void GeneralPreferencesViewModel::startPolling()
{
    // Stopping first keeps at most one timer alive. It also means that a start with polling
    // disallowed ends any polling in progress.
    stopPolling();
    if (!m_ports.allowPolling)
        return;
    m_poll = new QTimer(this);
    // Every two seconds, so a permission changed outside the application shows up without the user
    // doing anything here.
    m_poll->setInterval(2000);
    connect(m_poll, &QTimer::timeout, this, &GeneralPreferencesViewModel::refreshPermissions);
    m_poll->start();
    Q_EMIT pollingChanged();
}

void GeneralPreferencesViewModel::stopPolling()
{
    if (!m_poll)
        return;
    m_poll->stop();
    // Deleted later because this can run from the timer's own timeout. The pointer is cleared
    // before the signal, so a listener that asks isPolling already gets false.
    m_poll->deleteLater();
    m_poll = nullptr;
    Q_EMIT pollingChanged();
}

QVariantList GeneralPreferencesViewModel::microphoneOptions() const
{
    const QString def = m_ports.defaultInputDeviceName ? m_ports.defaultInputDeviceName() : QString();
    // The first entry has an empty uid, meaning automatic choice, and names the device that is the
    // default right now. Without the name port the brackets stay empty.
    QVariantList options{QVariantMap{{QStringLiteral("text"), t("自动检测（{0}）", {def})},
                                     {QStringLiteral("value"), QString()}}};
    if (m_ports.inputDevices)
        for (const Device &d : m_ports.inputDevices())
            options.append(QVariantMap{{QStringLiteral("text"), d.name}, {QStringLiteral("value"), d.uid}});
    return options;
}

// --- storage ----------------------------------------------------------------

QString GeneralPreferencesViewModel::storageDirectory(const QString &root, int row)
{
    // The bounds match the four entries of the table; an empty result tells the caller there is no
    // such area. Row 3 under /data gives /data/AgentJobs/Audio.
    if (row < 0 || row > 3)
        return {};
    return QDir(root).filePath(QString::fromLatin1(areas[row].folder));
}

QVariantList GeneralPreferencesViewModel::storageRows() const
{
    QVariantList rows;
    // Read once before the loop, so all rows agree on whether cleaning is allowed.
    const bool gate = cleanupGateClosed();
    for (int i = 0; i < 4; ++i) {
        const quint64 bytes = areaBytes(m_usage, i);
        bool canClean = bytes != 0;
        // Recordings are the exception to "zero bytes means nothing to clean": entries can remain
        // when no audio takes up space. So 0 bytes with entries present still offers cleaning,
        // while 0 bytes in another row does not.
        if (i == 0)
            canClean = m_usage.recordingHistoryHasEntries ||
                       (m_ports.historyHasRecords && m_ports.historyHasRecords());
        rows.append(QVariantMap{{QStringLiteral("title"), t(areas[i].title)},
                                {QStringLiteral("subtitle"), t(areas[i].subtitle)},
                                {QStringLiteral("size"), AudioStorageCleanupCopy::formatBytes(bytes)},
                                {QStringLiteral("canClean"), storageAvailable() && canClean && !gate}});
    }
    return rows;
}

QString GeneralPreferencesViewModel::storageTotal() const
{
    // Adds up the last finished scan, so the total and the row sizes come from the same
    // measurement.
    const quint64 total =
        m_usage.recordingHistoryBytes + m_usage.importedHistoryBytes + m_usage.importCacheBytes + m_usage.agentJobAudioBytes;
    return AudioStorageCleanupCopy::formatBytes(total);
}

bool GeneralPreferencesViewModel::isRunningCleanup() const
{
    return m_ports.cleanupCoordinator && m_ports.cleanupCoordinator->isRunningCleanup();
}

bool GeneralPreferencesViewModel::cleanupGateClosed() const
{
    // A value from manualGate is the reason cleaning is refused, which runStorageCleanup shows as
    // its message; having one means closed.
    return m_ports.cleanupCoordinator && m_ports.cleanupCoordinator->manualGate().has_value();
}

void GeneralPreferencesViewModel::refreshAudioStorageUsage()
{
    if (!m_ports.scan)
        return;
    // Announced before the work starts, so the page can show that sizes are being measured; the
    // old sizes stay visible meanwhile.
    m_loading = true;
    Q_EMIT storageChanged();
    // Numbers each scan so that only the newest may report. If scan 5 is still running when scan 6
    // starts, the result of 5 is dropped whenever it arrives, and loading stays on until 6 is
    // done.
    const int generation = ++m_scanGeneration;
    const QString root = m_ports.applicationSupportPath;
    auto scan = m_ports.scan;
    QPointer<GeneralPreferencesViewModel> self(this);
    // The worker gets its own copies of the scan function and the path, so it never reads this
    // object, which may be destroyed while the scan runs.
    blockingWorkPool().start([self, scan, root, generation] {
        const AudioStorageUsage usage = scan(root);
        // Hands the result to the application object's thread. The guarded pointer is tested and
        // used only there, not on the worker.
        QMetaObject::invokeMethod(qApp, [self, usage, generation] {
            if (!self || generation != self->m_scanGeneration)
                return; // the page went away, or a newer measurement runs
            self->m_usage = usage;
            self->m_loading = false;
            Q_EMIT self->storageChanged();
        }, Qt::QueuedConnection);
    });
}

void GeneralPreferencesViewModel::setShowingRecordingCleanupOptions(bool showing)
{
    // An unchanged value emits nothing, so closing options that are already closed has no effect
    // on the page.
    if (m_showingOptions == showing)
        return;
    m_showingOptions = showing;
    Q_EMIT confirmationChanged();
}

void GeneralPreferencesViewModel::requestCleanup(int row)
{
    // Checked again although the rows already disable the button, because the gate may have closed
    // since they were read.
    if (!storageAvailable() || cleanupGateClosed())
        return;
    switch (row) {
    // Recordings come in several kinds, so this row opens the options first; the other three go
    // straight to the confirmation.
    case 0: setShowingRecordingCleanupOptions(true); break;
    case 1: setTarget(AudioStorageCleanupTarget{AudioStorageCleanupTarget::ImportedHistory{}}); break;
    case 2: setTarget(AudioStorageCleanupTarget{AudioStorageCleanupTarget::ImportCache{}}); break;
    case 3: setTarget(AudioStorageCleanupTarget{AudioStorageCleanupTarget::AgentJobAudio{}}); break;
    default: break;
    }
}

void GeneralPreferencesViewModel::presentRecordingCleanupConfirmation(const QString &kind)
{
    std::optional<RecordingHistoryCleanupKind> k;
    if (kind == QLatin1String("audio")) k = RecordingHistoryCleanupKind::audio;
    else if (kind == QLatin1String("rawTranscript")) k = RecordingHistoryCleanupKind::rawTranscript;
    else if (kind == QLatin1String("processedTranscript")) k = RecordingHistoryCleanupKind::processedTranscript;
    else if (kind == QLatin1String("all")) k = RecordingHistoryCleanupKind::all;
    // Done even for an unknown kind, which therefore closes the options and asks for nothing.
    setShowingRecordingCleanupOptions(false);
    if (!k)
        return;
    // After the options dialog has closed, the sheet opens.
    QPointer<GeneralPreferencesViewModel> self(this);
    const RecordingHistoryCleanupKind chosen = *k;
    // A zero timer fires once control is back in the event loop. The kind is captured by value,
    // since the argument does not outlive this call.
    QTimer::singleShot(0, this, [self, chosen] {
        if (self)
            self->setTarget(AudioStorageCleanupTarget{AudioStorageCleanupTarget::RecordingHistory{chosen}});
    });
}

std::optional<AudioStorageCleanupTarget> GeneralPreferencesViewModel::cleanupTarget() const
{
    if (!m_target)
        return std::nullopt;
    return *m_target;
}

void GeneralPreferencesViewModel::setTarget(std::optional<AudioStorageCleanupTarget> target)
{
    // Holding a target is what presents the confirmation, and null closes it. Title, message and
    // action text are all derived from it, so this one signal covers them.
    m_target = target ? std::make_unique<AudioStorageCleanupTarget>(*target) : nullptr;
    Q_EMIT confirmationChanged();
}

bool GeneralPreferencesViewModel::confirmationPresented() const { return m_target != nullptr; }
QString GeneralPreferencesViewModel::confirmationTitle() const { return AudioStorageCleanupCopy::title(cleanupTarget()); }
QString GeneralPreferencesViewModel::confirmationMessage() const
{
    // The amounts come from the last scan, so they can lag behind what is on disk.
    return AudioStorageCleanupCopy::message(cleanupTarget(), m_usage);
}
QString GeneralPreferencesViewModel::confirmationAction() const
{
    return AudioStorageCleanupCopy::actionTitle(cleanupTarget());
}

void GeneralPreferencesViewModel::cancelCleanup()
{
    setTarget(std::nullopt);
    Q_EMIT preferencesChanged(); // a cancelled retention change shows the stored period again
}

void GeneralPreferencesViewModel::confirmCleanup()
{
    if (!m_target)
        return;
    // Copied before setTarget destroys the original. Clearing the target before the work starts
    // also makes a second confirm return at the test above.
    const AudioStorageCleanupTarget target = *m_target;
    setTarget(std::nullopt);
    runStorageCleanup(target);
}

void GeneralPreferencesViewModel::runStorageCleanup(AudioStorageCleanupTarget target)
{
    QPointer<AudioStorageCleanupCoordinator> coordinator = m_ports.cleanupCoordinator;
    if (!coordinator)
        return;
    // A retention change is not held back by the manual gate here; it goes directly to the
    // coordinator.
    const bool retention = std::holds_alternative<AudioStorageCleanupTarget::Retention>(target.value);
    if (!retention) {
        // The gate may have closed while the confirmation was open, so it is asked once more, and
        // its reason is shown in place of a result.
        if (const std::optional<QString> gate = coordinator->manualGate()) {
            m_message = *gate;
            Q_EMIT storageChanged();
            return;
        }
    }
    QPointer<GeneralPreferencesViewModel> self(this);
    // Everything the coroutine needs is passed as parameters, not captured. Parameters are copied
    // into the coroutine's frame and survive the suspension, whereas captures would die with this
    // temporary lambda at the end of the statement.
    [](QPointer<GeneralPreferencesViewModel> self, QPointer<AudioStorageCleanupCoordinator> coordinator,
       AudioStorageCleanupTarget target) -> QCoro::Task<> {
        const QString message = co_await coordinator->perform(target);
        // The page may have been closed during the wait; the cleanup itself has then finished and
        // only the reporting is skipped.
        if (!self)
            co_return;
        self->m_message = message;
        Q_EMIT self->storageChanged();
        // Makes the retention picker read the stored period again after a confirmed change.
        Q_EMIT self->preferencesChanged();
        self->refreshAudioStorageUsage();
        // The refresh above only starts a scan, so this signal comes before the new sizes;
        // listeners that need them wait for storageChanged.
        Q_EMIT self->cleanupFinished();
    }(self, coordinator, target);
}

void GeneralPreferencesViewModel::openStorageDirectory(int row)
{
    const QString dir = storageDirectory(m_ports.applicationSupportPath, row);
    // A row outside the table creates and opens nothing.
    if (dir.isEmpty())
        return;
    QDir().mkpath(dir); // a failure is ignored: the open request is made anyway
    if (m_ports.openFolder)
        m_ports.openFolder(dir);
}

} // namespace brintovale
