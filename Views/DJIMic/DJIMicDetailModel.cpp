#include "Views/DJIMic/DJIMicDetailModel.h"
#include "Models/InterfacePreferences.h"
#include "Models/L10n.h"
#include "Models/AudioPreferences.h"
#include "Models/OutputPreferences.h"
#include "Models/Settings.h"
#include "Services/DJIMic/DJIMicAutoTranscriptionCoordinator.h"
#include <QDir>
#include <QFileInfo>
#include <QTimer>

namespace brintovale {

DJIMicDetailModel::DJIMicDetailModel(Ports ports, QObject *parent) : QObject(parent), m_ports(std::move(ports))
{
    connect(&audio(), &AudioPreferences::deviceBindingChanged, this, &DJIMicDetailModel::changed);
    if (Settings *settings = Settings::existing())
        connect(settings->interface.get(), &InterfacePreferences::appLanguageChanged, this, &DJIMicDetailModel::changed);
    connect(&audio(), &AudioPreferences::djiMicAutoTranscriptionModeChanged, this, &DJIMicDetailModel::changed);
    connect(&output(), &OutputPreferences::outputDirectoryURLChanged, this, &DJIMicDetailModel::changed);
    if (m_ports.coordinator)
        connect(m_ports.coordinator, &DJIMicAutoTranscriptionCoordinator::changed, this, &DJIMicDetailModel::changed);
}

AudioPreferences &DJIMicDetailModel::audio() const { return m_ports.audio ? *m_ports.audio : AudioPreferences::shared(); }
OutputPreferences &DJIMicDetailModel::output() const
{
    return m_ports.output ? *m_ports.output : OutputPreferences::shared();
}

bool DJIMicDetailModel::bound() const { return audio().hasDeviceBinding(); }

QString DJIMicDetailModel::deviceName() const
{
    const auto binding = audio().deviceBinding();
    return binding ? binding->deviceName : QString();
}

QString DJIMicDetailModel::audioPathText() const
{
    const auto binding = audio().deviceBinding();
    if (!binding)
        return {};
    return binding->audioRelativePath.isEmpty() ? L10n::translated(QStringLiteral("(根目录)")) : binding->audioRelativePath;
}

QString DJIMicDetailModel::outputPath() const { return output().outputDirectoryURL().toLocalFile(); }

QString DJIMicDetailModel::connectionStatusText() const
{
    return m_ports.coordinator ? m_ports.coordinator->connectionStatusText() : QString();
}

QString DJIMicDetailModel::lastScanDescription() const
{
    return m_ports.coordinator ? m_ports.coordinator->lastScanDescription() : QString();
}

int DJIMicDetailModel::skippedCompletedCount() const
{
    return m_ports.coordinator ? m_ports.coordinator->skippedCompletedCount() : 0;
}

QString DJIMicDetailModel::lastErrorMessage() const
{
    return m_ports.coordinator ? m_ports.coordinator->lastErrorMessageText() : QString();
}

QString DJIMicDetailModel::bindingMismatchNotice() const
{
    return m_ports.coordinator ? m_ports.coordinator->bindingMismatchNoticeText() : QString();
}

bool DJIMicDetailModel::hasLastError() const
{
    return m_ports.coordinator && m_ports.coordinator->lastErrorMessage().has_value();
}

bool DJIMicDetailModel::canScan() const
{
    const auto *c = m_ports.coordinator;
    if (!c || !c->connectedVolumeURL())
        return false;
    return !(c->hasActiveDJITranscription && c->hasActiveDJITranscription());
}

QString DJIMicDetailModel::mode() const { return audio().djiMicAutoTranscriptionModeRaw(); }

QVariantList DJIMicDetailModel::modes()
{
    auto row = [](DJIMicAutoTranscriptionMode m, const char *text) {
        // The mode names share their Chinese with other texts ("关闭" is also "close"):
        // each has a key of its own for the English table.
        return QVariantMap{{QStringLiteral("value"), rawValue(m)},
                           {QStringLiteral("text"), QString::fromUtf8(text)},
                           {QStringLiteral("key"), QString(QStringLiteral("djiMic.mode.") + rawValue(m))}};
    };
    return {row(DJIMicAutoTranscriptionMode::disabled, "关闭"),
            row(DJIMicAutoTranscriptionMode::askBeforeStart, "询问后转录"),
            row(DJIMicAutoTranscriptionMode::autoStart, "自动转录新录音")};
}

QString DJIMicDetailModel::modeDescription() const
{
    switch (audio().djiMicAutoTranscriptionMode()) {
    case DJIMicAutoTranscriptionMode::disabled: return QStringLiteral("插入设备后只显示连接状态，不自动扫描或转录。");
    case DJIMicAutoTranscriptionMode::askBeforeStart: return QStringLiteral("插入设备后会发现新录音，并让你选择要转录的文件。");
    case DJIMicAutoTranscriptionMode::autoStart:
        return QStringLiteral("插入设备后会自动复制新录音到本机缓存并开始转录。源文件不会被删除。");
    }
    return {};
}

bool DJIMicDetailModel::hasLastOutput() const { return m_ports.coordinator && m_ports.coordinator->lastOutputURL(); }

QString DJIMicDetailModel::lastOutputName() const
{
    if (!hasLastOutput())
        return {};
    return QFileInfo(*m_ports.coordinator->lastOutputURL()).fileName();
}

void DJIMicDetailModel::startBinding()
{
    if (m_wizard)
        return;
    DeviceBindingWizardModel::Ports p;
    p.mountedVolumes = m_ports.mountedVolumes;
    p.chooseFolder = m_ports.chooseFolder;
    // The binding reaches the rest of the application through the preference alone.
    p.onBindingComplete = [this](const DeviceBinding &binding) { audio().setDeviceBinding(binding); };
    p.onClose = [this] { closeWizard(); };
    m_wizard = new DeviceBindingWizardModel(std::move(p), this);
    Q_EMIT wizardChanged();
}

void DJIMicDetailModel::closeWizard()
{
    DeviceBindingWizardModel *wizard = m_wizard;
    m_wizard = nullptr;
    Q_EMIT wizardChanged();
    // The sheet's own button is still on the stack: release its model a turn later.
    if (wizard)
        wizard->deleteLater();
}

void DJIMicDetailModel::unbind() { audio().setDeviceBinding(std::nullopt); }

void DJIMicDetailModel::scanNow()
{
    if (m_ports.coordinator)
        m_ports.coordinator->scanConnectedVolume();
}

void DJIMicDetailModel::openCandidateList()
{
    if (m_ports.coordinator)
        m_ports.coordinator->openCandidateSelectionForConnectedVolume();
}

void DJIMicDetailModel::setMode(const QString &raw)
{
    if (const auto m = fromRawValue<DJIMicAutoTranscriptionMode>(raw))
        audio().setDjiMicAutoTranscriptionMode(*m);
}

void DJIMicDetailModel::openOutputFolder()
{
    const QString folder = outputPath();
    if (folder.isEmpty())
        return;
    // A missing folder is made again (with its parents); a failure still asks to open it.
    QDir().mkpath(folder);
    if (m_ports.openFolder)
        m_ports.openFolder(folder);
}

void DJIMicDetailModel::openLastOutput()
{
    if (hasLastOutput() && m_ports.openFile)
        m_ports.openFile(*m_ports.coordinator->lastOutputURL());
}

} // namespace brintovale
