#pragma once
#include "Views/DJIMic/DeviceBindingWizardModel.h"
#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <functional>

namespace brintovale {

class AudioPreferences;
class DJIMicAutoTranscriptionCoordinator;
class OutputPreferences;

// The DJI Mic 3 page of the main window: the binding, the live connection and the last
// scan, the transcription mode, the output folder and the last transcript, over the
// preferences and the auto-transcription coordinator. The only state of its own is the
// binding wizard while it is shown. Texts that are keys are rendered by the QML; the
// coordinator's texts come already rendered.
class DJIMicDetailModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool bound READ bound NOTIFY changed)
    Q_PROPERTY(QString deviceName READ deviceName NOTIFY changed)
    Q_PROPERTY(QString audioPathText READ audioPathText NOTIFY changed)
    Q_PROPERTY(QString outputPath READ outputPath NOTIFY changed)
    Q_PROPERTY(QString connectionStatusText READ connectionStatusText NOTIFY changed)
    Q_PROPERTY(QString lastScanDescription READ lastScanDescription NOTIFY changed)
    Q_PROPERTY(int skippedCompletedCount READ skippedCompletedCount NOTIFY changed)
    Q_PROPERTY(QString lastErrorMessage READ lastErrorMessage NOTIFY changed)
    Q_PROPERTY(bool hasLastError READ hasLastError NOTIFY changed)
    Q_PROPERTY(QString bindingMismatchNotice READ bindingMismatchNotice NOTIFY changed)
    Q_PROPERTY(bool canScan READ canScan NOTIFY changed)
    Q_PROPERTY(QString mode READ mode NOTIFY changed)
    Q_PROPERTY(QVariantList modes READ modes CONSTANT)
    Q_PROPERTY(QString modeDescription READ modeDescription NOTIFY changed)
    Q_PROPERTY(bool hasLastOutput READ hasLastOutput NOTIFY changed)
    Q_PROPERTY(QString lastOutputName READ lastOutputName NOTIFY changed)
    Q_PROPERTY(QObject *wizard READ wizardObject NOTIFY wizardChanged)
public:
    struct Ports {
        DJIMicAutoTranscriptionCoordinator *coordinator = nullptr; // required
        AudioPreferences *audio = nullptr;                         // empty: the shared preferences
        OutputPreferences *output = nullptr;                       // empty: the shared preferences
        std::function<void(const QString &folder)> openFolder;
        std::function<void(const QString &file)> openFile;
        // What the binding wizard asks of the platform (its completion and close are the page's).
        std::function<std::optional<QList<MountedVolume>>()> mountedVolumes;
        std::function<std::optional<QString>(const QString &startFolder)> chooseFolder;
    };

    explicit DJIMicDetailModel(Ports ports, QObject *parent = nullptr);

    bool bound() const;
    QString deviceName() const;
    QString audioPathText() const;
    QString outputPath() const;
    QString connectionStatusText() const;
    QString lastScanDescription() const;
    int skippedCompletedCount() const;
    QString lastErrorMessage() const;
    bool hasLastError() const;
    QString bindingMismatchNotice() const;
    bool canScan() const;
    QString mode() const;
    static QVariantList modes();
    QString modeDescription() const;
    bool hasLastOutput() const;
    QString lastOutputName() const;
    DeviceBindingWizardModel *wizard() const { return m_wizard; }
    QObject *wizardObject() const { return m_wizard; }

public Q_SLOTS:
    void startBinding();
    void unbind();
    void scanNow();
    void openCandidateList();
    void setMode(const QString &raw);
    void openOutputFolder();
    void openLastOutput();
    // Something the page shows changed outside the preferences and the coordinator
    // (the device jobs, which decide whether a transcription is active).
    void refresh() { Q_EMIT changed(); }

Q_SIGNALS:
    void changed();
    void wizardChanged();

private:
    AudioPreferences &audio() const;
    OutputPreferences &output() const;
    void closeWizard();

    Ports m_ports;
    QPointer<DeviceBindingWizardModel> m_wizard;
};

} // namespace brintovale
