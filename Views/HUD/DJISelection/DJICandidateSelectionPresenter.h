#pragma once
#include "Views/HUD/DJISelection/DJIMicCandidateSelectionModel.h"
#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>

namespace brintovale {

class DJIMicAutoTranscriptionCoordinator;
class FloatingSurface;

// Holds at most one recording chooser: builds it from the coordinator's pending
// recordings, shows it centred as a fixed-size utility panel, and closes it when the
// coordinator says so. A second present only raises the open chooser. Main thread.
class DJICandidateSelectionPresenter : public QObject {
    Q_OBJECT
public:
    struct Environment {
        std::function<QString()> outputDirectory;               // empty: the output preference
        std::function<void(const QString &folder)> openFolder;  // empty: the desktop's handler
    };

    explicit DJICandidateSelectionPresenter(Environment environment = {}, QObject *parent = nullptr);
    ~DJICandidateSelectionPresenter() override;

    void presentSelection(DJIMicAutoTranscriptionCoordinator *coordinator);
    void dismissSelection();

    FloatingSurface *surface() const { return m_surface.get(); }
    DJIMicCandidateSelectionModel *model() const { return m_model; }

private:
    QString outputDirectory() const;
    void centre();

    Environment m_env;
    std::unique_ptr<FloatingSurface> m_surface;
    QPointer<DJIMicCandidateSelectionModel> m_model;
};

} // namespace brintovale
