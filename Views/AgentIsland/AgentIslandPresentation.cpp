/*
 * Stores what the island shows and how far it is open, and tells listeners when that changes. Each
 * setter writes its fields before it notifies, so a listener that reads back at once gets the new
 * value.
 */
#include "Views/AgentIsland/AgentIslandPresentation.h"

#include "Views/HUD/RecordingHUDModel.h"
#include "Views/HUD/RecordingHUDViewState.h"

namespace brintovale {

RecordingHUDModel *AgentIslandPresentation::recordingHUDModel() const { return m_model.data(); }
RecordingHUDViewState *AgentIslandPresentation::recordingHUDView() const { return m_view.data(); }
QObject *AgentIslandPresentation::recordingHUDModelObject() const { return m_model.data(); }
QObject *AgentIslandPresentation::recordingHUDViewObject() const { return m_view.data(); }

void AgentIslandPresentation::setRecordingHUD(RecordingHUDModel *model, RecordingHUDViewState *view)
{
    m_model = model;
    m_view = view;
    // Both object properties notify through this one signal, so it goes out only after both
    // pointers are set; a listener never sees a new model beside an old view.
    Q_EMIT recordingHUDModelChanged();
}

void AgentIslandPresentation::setRecordingHUDVisible(bool v)
{
    if (m_visible == v)
        return;
    m_visible = v;
    Q_EMIT isRecordingHUDVisibleChanged();
}

void AgentIslandPresentation::setRecordingHUDAllowsMouseInteraction(bool v)
{
    if (m_allowsMouse == v)
        return;
    m_allowsMouse = v;
    Q_EMIT recordingHUDAllowsMouseInteractionChanged();
}

void AgentIslandPresentation::setNotchWidth(double w)
{
    if (m_notchWidth == w)
        return;
    m_notchWidth = w;
    Q_EMIT notchWidthChanged();
}

void IslandInteraction::setExpanded(bool v)
{
    if (m_expanded == v)
        return;
    m_expanded = v;
    Q_EMIT isExpandedChanged();
    // Calling an empty std::function throws, so the action may be left unset.
    if (interactionGeometryDidChange)
        interactionGeometryDidChange();
}

void IslandInteraction::setRecordingHUDPresented(bool v)
{
    if (m_hudPresented == v)
        return;
    m_hudPresented = v;
    // This flag has no signal of its own; the geometry action is its only notice.
    if (interactionGeometryDidChange)
        interactionGeometryDidChange();
}

} // namespace brintovale
