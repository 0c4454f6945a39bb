#pragma once
#include "Models/DeviceBinding.h"
#include "Services/DJIMic/RecordingCandidate.h"
#include <QList>
#include <functional>
#include <optional>

namespace brintovale {

// Whether a mounted volume is the bound transmitter, and which recordings its audio
// folder holds now. Reads only: nothing on the volume is opened, changed or moved.
class DJIMic3SourceProvider {
public:
    // The UUID text of the volume mounted at a path; none when unreadable.
    using VolumeUUIDReader = std::function<std::optional<QString>(const QString &mountPath)>;

    static inline const QString providerID = QStringLiteral("dji-mic-3");
    static inline const QString sourceKind = QStringLiteral("removableVolume");
    static inline const QString unknownUUID = QStringLiteral("Unknown");

    explicit DJIMic3SourceProvider(VolumeUUIDReader uuidReader = {});

    // None: not the bound volume. Empty list: the bound volume without recordings.
    // Throws DeviceError::accessDenied when the audio folder is missing or unreadable.
    std::optional<QList<RecordingCandidate>> discoverCandidates(const QString &volumePath,
                                                                const DeviceBinding &binding) const;

    std::optional<SourceIdentity> sourceIdentity(const QString &volumePath, const DeviceBinding &binding) const;
    // A volume named like the bound transmitter whose UUID is known and another (a
    // reformatted transmitter, or another one): never taken for it, but worth telling.
    bool carriesBoundNameOnly(const QString &volumePath, const DeviceBinding &binding) const;
    static QString relativePath(const QString &folder, const QString &file);
    // The date used when the file system reports no modification time; fixed so ids stay stable.
    static QDateTime distantPast();

private:
    VolumeUUIDReader m_uuidReader;
};

} // namespace brintovale
