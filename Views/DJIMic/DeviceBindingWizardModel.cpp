#include "Views/DJIMic/DeviceBindingWizardModel.h"
#include "Services/DJIMic/DeviceBindingWizardRules.h"
#include <QDir>
#include <QFileInfo>

namespace brintovale {

namespace {
QString folderName(const QString &path) { return QFileInfo(QDir::cleanPath(path)).fileName(); }
} // namespace

DeviceBindingWizardModel::DeviceBindingWizardModel(Ports ports, QObject *parent)
    : QObject(parent), m_ports(std::move(ports))
{
}

QVariantList DeviceBindingWizardModel::volumeRows() const
{
    QVariantList rows;
    for (const MountedVolume &v : m_volumes)
        rows.append(QVariantMap{{QStringLiteral("name"), folderName(v.mountPath)}, {QStringLiteral("path"), v.mountPath}});
    return rows;
}

int DeviceBindingWizardModel::selectedVolumeRow() const
{
    if (!m_selectedVolume)
        return -1;
    for (int i = 0; i < m_volumes.size(); ++i)
        if (m_volumes[i].mountPath == m_selectedVolume->mountPath)
            return i;
    return -1;
}

QString DeviceBindingWizardModel::selectedVolumeName() const
{
    return m_selectedVolume ? folderName(m_selectedVolume->mountPath) : QString();
}

QString DeviceBindingWizardModel::relativePathText() const
{
    if (!m_selectedVolume || !m_selectedAudioDir)
        return {};
    const auto relative = DeviceBindingWizardRules::relativePath(m_selectedVolume->mountPath, *m_selectedAudioDir);
    if (!relative)
        return {};
    return relative->isEmpty() ? QStringLiteral("(根目录)") : *relative;
}

QString DeviceBindingWizardModel::folderRefusal() const
{
    if (!m_selectedVolume || !m_selectedAudioDir)
        return {};
    const auto result = DeviceBindingWizardRules::completeBinding(*m_selectedVolume, *m_selectedAudioDir);
    if (const auto *refusal = std::get_if<DeviceBindingWizardRules::Refusal>(&result))
        return refusal->message;
    return {};
}

bool DeviceBindingWizardModel::canAdvance() const
{
    switch (m_step) {
    case 1: return true;
    case 2: return m_selectedVolume.has_value();
    case 3: return m_selectedAudioDir.has_value();
    case 4: return m_selectedVolume && m_selectedAudioDir && folderRefusal().isEmpty();
    default: return false;
    }
}

void DeviceBindingWizardModel::scanVolumes()
{
    if (!m_ports.mountedVolumes)
        return;
    const auto mounted = m_ports.mountedVolumes();
    // No answer at all: the list keeps what it held.
    if (!mounted)
        return;
    m_volumes = DeviceBindingWizardRules::offeredVolumes(*mounted);
}

void DeviceBindingWizardModel::next()
{
    if (m_closed || !canAdvance())
        return;
    switch (m_step) {
    case 1: scanVolumes(); m_step = 2; break;
    case 2: m_step = 3; break;
    case 3: m_step = 4; break;
    case 4: finish(); return;
    default: return;
    }
    Q_EMIT changed();
}

void DeviceBindingWizardModel::back()
{
    if (m_closed || !canGoBack())
        return;
    --m_step;
    Q_EMIT changed();
}

void DeviceBindingWizardModel::selectVolume(int row)
{
    if (m_closed || row < 0 || row >= m_volumes.size())
        return;
    m_selectedVolume = m_volumes[row];
    Q_EMIT changed();
}

void DeviceBindingWizardModel::browse()
{
    if (m_closed || !m_ports.chooseFolder)
        return;
    const auto folder = m_ports.chooseFolder(m_selectedVolume ? m_selectedVolume->mountPath : QString());
    if (!folder || folder->isEmpty())
        return;
    m_selectedAudioDir = QDir::cleanPath(*folder);
    Q_EMIT changed();
}

void DeviceBindingWizardModel::finish()
{
    if (m_closed || !m_selectedVolume || !m_selectedAudioDir)
        return;
    const QDateTime now = m_ports.now ? m_ports.now() : QDateTime::currentDateTimeUtc();
    const auto result = DeviceBindingWizardRules::completeBinding(*m_selectedVolume, *m_selectedAudioDir, now);
    // A folder off the volume stays on the sheet with its reason shown.
    const auto *binding = std::get_if<DeviceBinding>(&result);
    if (!binding)
        return;
    const DeviceBinding made = *binding;
    m_closed = true;
    if (m_ports.onBindingComplete)
        m_ports.onBindingComplete(made);
    if (m_ports.onClose)
        m_ports.onClose();
}

void DeviceBindingWizardModel::cancel()
{
    if (m_closed)
        return;
    m_closed = true;
    if (m_ports.onClose)
        m_ports.onClose();
}

} // namespace brintovale
