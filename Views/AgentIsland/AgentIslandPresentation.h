#pragma once
#include <QObject>
#include <QPointer>

namespace brintovale {

class RecordingHUDModel;
class RecordingHUDViewState;

// What the island draws: the hosted recording HUD (which wins over the session),
// whether it is to be shown, whether it takes clicks, and the notch width of the
// screen the panel sits on. Equal writes of the flags and the width notify nobody;
// every write of the model notifies. Main thread only.
class AgentIslandPresentation : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject *recordingHUDModel READ recordingHUDModelObject NOTIFY recordingHUDModelChanged)
    Q_PROPERTY(QObject *recordingHUDView READ recordingHUDViewObject NOTIFY recordingHUDModelChanged)
    Q_PROPERTY(bool isRecordingHUDVisible READ isRecordingHUDVisible NOTIFY isRecordingHUDVisibleChanged)
    Q_PROPERTY(bool recordingHUDAllowsMouseInteraction READ recordingHUDAllowsMouseInteraction NOTIFY
                   recordingHUDAllowsMouseInteractionChanged)
    Q_PROPERTY(double notchWidth READ notchWidth NOTIFY notchWidthChanged)
public:
    using QObject::QObject;

    // Nothing once the HUD that owns them has let them go.
    RecordingHUDModel *recordingHUDModel() const;
    RecordingHUDViewState *recordingHUDView() const;
    void setRecordingHUD(RecordingHUDModel *model, RecordingHUDViewState *view);
    bool isRecordingHUDVisible() const { return m_visible; }
    void setRecordingHUDVisible(bool v);
    bool recordingHUDAllowsMouseInteraction() const { return m_allowsMouse; }
    void setRecordingHUDAllowsMouseInteraction(bool v);
    double notchWidth() const { return m_notchWidth; }
    void setNotchWidth(double w);

    // The notch HUD's closing animation has finished (called from QML).
    Q_INVOKABLE void recordingHUDDismissalDidComplete() { Q_EMIT dismissalCompleted(); }

Q_SIGNALS:
    void recordingHUDModelChanged();
    void isRecordingHUDVisibleChanged();
    void recordingHUDAllowsMouseInteractionChanged();
    void notchWidthChanged();
    void dismissalCompleted();

private:
    QObject *recordingHUDModelObject() const;
    QObject *recordingHUDViewObject() const;

    QPointer<RecordingHUDModel> m_model;
    QPointer<RecordingHUDViewState> m_view;
    bool m_visible = false;
    bool m_allowsMouse = false;
    double m_notchWidth = 180;
};

// Expansion state and the collapse request between the panel and the progress view;
// a new one for every panel. A change of either flag calls the geometry action once.
class IslandInteraction : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isExpanded READ isExpanded WRITE setExpanded NOTIFY isExpandedChanged)
public:
    using QObject::QObject;
    bool isExpanded() const { return m_expanded; }
    void setExpanded(bool v);
    bool isRecordingHUDPresented() const { return m_hudPresented; }
    void setRecordingHUDPresented(bool v);
    std::function<void()> interactionGeometryDidChange;
    void requestCollapse() { Q_EMIT collapseRequest(); }

Q_SIGNALS:
    void isExpandedChanged();
    void collapseRequest();

private:
    bool m_expanded = false;
    bool m_hudPresented = false;
};

} // namespace brintovale
