#pragma once
#include "Models/DeviceBinding.h"
#include "Platform/Volumes/VolumeWatcher.h"
#include <QObject>
#include <QVariantList>
#include <functional>
#include <optional>

namespace brintovale {

// The binding wizard's sheet state: four steps (welcome, volume, folder, confirm), the
// volumes of the last scan and the two choices. It stores nothing: a finished binding
// goes to `onBindingComplete`, and closing (cancel, close or finish) to `onClose`.
// Texts are keys; the QML renders them in the interface language.
class DeviceBindingWizardModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(int step READ step NOTIFY changed)
    Q_PROPERTY(QVariantList volumes READ volumeRows NOTIFY changed)
    Q_PROPERTY(int selectedVolumeRow READ selectedVolumeRow NOTIFY changed)
    Q_PROPERTY(QString selectedVolumeName READ selectedVolumeName NOTIFY changed)
    Q_PROPERTY(QString selectedAudioDir READ selectedAudioDir NOTIFY changed)
    Q_PROPERTY(QString relativePathText READ relativePathText NOTIFY changed)
    Q_PROPERTY(QString folderRefusal READ folderRefusal NOTIFY changed)
    Q_PROPERTY(bool canGoBack READ canGoBack NOTIFY changed)
    Q_PROPERTY(bool canAdvance READ canAdvance NOTIFY changed)
public:
    struct Ports {
        // The mounted volumes as the platform reports them; none: no list at all.
        std::function<std::optional<QList<MountedVolume>>()> mountedVolumes;
        // The modal folder chooser, starting in the given folder (empty: anywhere);
        // none when cancelled.
        std::function<std::optional<QString>(const QString &startFolder)> chooseFolder;
        std::function<void(const DeviceBinding &)> onBindingComplete;
        std::function<void()> onClose;
        std::function<QDateTime()> now; // empty: the current time
    };

    explicit DeviceBindingWizardModel(Ports ports, QObject *parent = nullptr);

    int step() const { return m_step; }
    const QList<MountedVolume> &volumes() const { return m_volumes; }
    QVariantList volumeRows() const;
    int selectedVolumeRow() const;
    const std::optional<MountedVolume> &selectedVolume() const { return m_selectedVolume; }
    QString selectedVolumeName() const;
    QString selectedAudioDir() const { return m_selectedAudioDir.value_or(QString()); }
    // "" while either choice is missing (the sheet shows "未知"), "(根目录)" for the
    // volume itself, else the folder's path below the volume.
    QString relativePathText() const;
    // Why the chosen folder cannot be bound (it is not on the chosen volume); "" otherwise.
    QString folderRefusal() const;
    bool canGoBack() const { return m_step == 2 || m_step == 3; }
    bool canAdvance() const;

public Q_SLOTS:
    void next();
    void back();
    void selectVolume(int row);
    void browse();
    void finish();
    void cancel();

Q_SIGNALS:
    void changed();

private:
    void scanVolumes();

    Ports m_ports;
    int m_step = 1;
    QList<MountedVolume> m_volumes;
    std::optional<MountedVolume> m_selectedVolume;
    std::optional<QString> m_selectedAudioDir;
    bool m_closed = false;
};

} // namespace brintovale
