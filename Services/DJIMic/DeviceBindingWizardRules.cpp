/*
 * Filters the mounted volumes for the wizard and turns the user's choice into a binding or a
 * refusal text. completeBinding relies on relativePath to prove that the folder lies on the volume
 * before it fills the record. The functions keep no state between calls.
 */
#include "Services/DJIMic/DeviceBindingWizardRules.h"
#include "Models/L10n.h"
#include <QDir>
#include <QFileInfo>

namespace brintovale::DeviceBindingWizardRules {

QList<MountedVolume> offeredVolumes(const QList<MountedVolume> &mounted)
{
    QList<MountedVolume> out;
    for (const auto &v : mounted) {
        if (v.hidden)
            continue;
        const QString name = v.label.isEmpty() ? QFileInfo(QDir::cleanPath(v.mountPath)).fileName() : v.label;
        const bool named = name.contains(QLatin1String("NO NAME")) || name.contains(QLatin1String("Mic Tx"));
        // An unlabelled removable volume is offered whatever its folder name, but one labelled
        // "Backup" is not.
        if (named || (v.label.isEmpty() && v.removable))
            out.append(v);
    }
    return out;
}

std::optional<QString> relativePath(const QString &volumePath, const QString &folderPath)
{
    const QString volume = QDir::cleanPath(volumePath);
    const QString folder = QDir::cleanPath(folderPath);
    // An empty string is a valid answer, the volume itself, and differs from nullopt, which means
    // outside the volume.
    if (folder == volume)
        return QString();
    // The root "/" already ends in a slash; a second one would make a prefix that no cleaned path
    // starts with.
    const QString prefix = volume.endsWith(QLatin1Char('/')) ? volume : volume + QLatin1Char('/');
    if (!folder.startsWith(prefix))
        return std::nullopt;
    QString rest = folder.mid(prefix.size());
    while (rest.endsWith(QLatin1Char('/')))
        rest.chop(1);
    return rest;
}

std::variant<DeviceBinding, Refusal> completeBinding(const MountedVolume &volume, const QString &folderPath,
                                                      const QDateTime &now)
{
    // A folder elsewhere would bind a path the device never has: say so instead of
    // storing a binding that silently finds nothing.
    const auto relative = relativePath(volume.mountPath, folderPath);
    if (!relative)
        return Refusal{L10n::render(QStringLiteral("所选目录不在设备 {0} 上，请选择该设备中的录音目录"),
                                    {QFileInfo(QDir::cleanPath(volume.mountPath)).fileName()})};
    DeviceBinding binding;
    // DJIMic3SourceProvider compares against this same text as unknownUUID and then matches by
    // name.
    binding.volumeUUID = volume.uuid.isEmpty() ? QStringLiteral("Unknown") : volume.uuid;
    binding.audioRelativePath = *relative;
    // The mount folder's name is stored rather than the label, because the provider compares it
    // with the mount folder's name.
    binding.deviceName = QFileInfo(QDir::cleanPath(volume.mountPath)).fileName();
    binding.bindDate = now;
    return binding;
}

} // namespace brintovale::DeviceBindingWizardRules
