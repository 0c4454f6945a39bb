#pragma once
#include "Models/DeviceBinding.h"
#include "Platform/Volumes/VolumeWatcher.h"
#include <QList>
#include <QString>
#include <variant>

namespace brintovale {

// The rules of the device binding wizard, apart from its sheet: which mounted volumes it
// offers, the recordings folder's path below the volume, and the record it builds.
namespace DeviceBindingWizardRules {

// The volumes the wizard lists, in the order given: a label (or, without one, the mount
// folder's name) containing "NO NAME" or "Mic Tx", case-sensitive; and removable volumes
// without a label, which Linux mounts under their UUID instead of "NO NAME".
QList<MountedVolume> offeredVolumes(const QList<MountedVolume> &mounted);

// The folder's path below the volume: "" for the volume itself, components joined by "/".
// None when the folder does not lie on the volume (the prefix ends at a "/" boundary).
std::optional<QString> relativePath(const QString &volumePath, const QString &folderPath);

// Why finishing is refused, as the wizard shows it.
struct Refusal {
    QString message;
};

// The binding for the chosen volume and folder, or the reason it cannot be made.
std::variant<DeviceBinding, Refusal> completeBinding(const MountedVolume &volume, const QString &folderPath,
                                                      const QDateTime &now = QDateTime::currentDateTimeUtc());

} // namespace DeviceBindingWizardRules

} // namespace brintovale
