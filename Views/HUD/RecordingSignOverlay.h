#pragma once
#include <QObject>
#include <functional>
#include <memory>

namespace brintovale {

class WaylandLayerSurface;

// A small sign at the screen's top right corner that a recording runs, drawn on
// the compositor's layer above full-screen windows (where KWin keeps the HUD's
// own panel below them). It takes neither the keyboard nor the pointer: clicks
// there reach whatever is beneath, so the field the user is in keeps the focus.
// Main thread only.
class RecordingSignOverlay : public QObject {
    Q_OBJECT
public:
    using LayerFactory = std::function<std::unique_ptr<WaylandLayerSurface>()>;
    explicit RecordingSignOverlay(LayerFactory layer, QObject *parent = nullptr);
    ~RecordingSignOverlay() override;

    void setRecording(bool recording);
    bool isShown() const;

private:
    LayerFactory m_factory;
    std::unique_ptr<WaylandLayerSurface> m_surface;
};

} // namespace brintovale
