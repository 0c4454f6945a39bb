/*
 * Holds the trigger-key state that passes between key interception and the main thread, largely as
 * thin getters and setters over separately locked cells. Configuration, held state and active
 * press times are replaced whole by their setters, while Space records and claimed press times
 * change through captureSpace, observeTrigger and the remove methods. Because the cells are locked
 * one by one, two getter calls in a row may see values from different moments.
 */
#pragma once
#include <QHash>
#include <QList>
#include <QSet>
#include <memory>
#include <optional>

#include "Services/Shortcuts/LockedCell.h"
#include "Services/Shortcuts/ShortcutTriggerConsumption.h"

namespace brintovale {

// What the Space/Tab interception needs to know about the configured trigger modifier.
struct TriggerModifierTapState {
    bool isDown = false;
    quint64 configuredFlagRawValue = 0;
    quint16 configuredKeyCode = 0xFFFF;
    bool operator==(const TriggerModifierTapState &) const = default;
};

// State shared by the key-interception path and the main thread. Each field is its
// own locked cell; copies share the cells. Lock order: consumptions before
// claimedDownTimestamps; no other nesting.
class TriggerCaptureState {
public:
    using ConsumptionMap = QHash<quint16, QList<ShortcutTriggerConsumption>>;

    TriggerCaptureState();
    static TriggerCaptureState &shared();

    // The interception's handle; absent while no interception is installed.
    void setEventTapPort(std::optional<quintptr> port) { m_eventTapPort->set(port); }
    std::optional<quintptr> eventTapPort() const { return m_eventTapPort->get(); }

    // Looks only in the set given to setConfiguredSpaceTriggerKeyCodes;
    // setConfiguredTriggerKeyCodes has no effect on the answer.
    bool isConfiguredSpaceTriggerKey(quint16 keyCode) const;
    void setConfiguredTriggerKeyCodes(const QSet<quint16> &codes) { m_configuredTriggerKeyCodes->set(codes); }
    QSet<quint16> configuredTriggerKeyCodes() const { return m_configuredTriggerKeyCodes->get(); }
    void setConfiguredSpaceTriggerKeyCodes(const QSet<quint16> &codes) { m_configuredSpaceTriggerKeyCodes->set(codes); }
    // Replaces the whole map, so a key missing from t no longer has an active press time.
    void setActiveTriggerTimestamps(const QHash<quint16, double> &t) { m_activeTriggerTimestamps->set(t); }
    QHash<quint16, double> activeTriggerTimestamps() const { return m_activeTriggerTimestamps->get(); }
    std::optional<double> activeTriggerTimestamp(quint16 keyCode) const;

    TriggerModifierTapState modifierTapState() const { return m_modifierTapState->get(); }
    // Not atomic with modifierTapState(): a change another thread makes between that read and this
    // call is overwritten.
    void setModifierTapState(const TriggerModifierTapState &s) { m_modifierTapState->set(s); }
    bool isTriggerHeld() const { return m_isTriggerHeld->get(); }
    void setTriggerHeld(bool held) { m_isTriggerHeld->set(held); }

    // An activeDownTimestamp later than spaceTimestamp is not matched to this Space, whose record
    // then waits for its press.
    void captureSpace(quint16 triggerKeyCode, double spaceTimestamp, std::optional<double> activeDownTimestamp);
    ShortcutTriggerConsumptionResult observeTrigger(quint16 keyCode, const ShortcutTriggerEvent &event);

    void removeConsumptions(quint16 keyCode);
    void removeAllConsumptions();
    void removeAllClaimedDownTimestamps();

    // Snapshots for inspection.
    ConsumptionMap consumptions() const { return m_consumptions->get(); }
    std::optional<double> claimedDownTimestamp(quint16 keyCode) const;

private:
    // Called with the consumptions lock held, so it must not touch that cell.
    void rememberClaimedDownTimestamp(quint16 keyCode, double timestamp);
    // Works on the caller's list and takes no lock; the caller has to store the result.
    static void advanceLaterCaptureWatermarks(QList<ShortcutTriggerConsumption> &records, double afterSpaceTimestamp,
                                              double claimedDownTimestamp);

    std::shared_ptr<LockedCell<TriggerModifierTapState>> m_modifierTapState;
    std::shared_ptr<LockedCell<bool>> m_isTriggerHeld;
    std::shared_ptr<LockedCell<QSet<quint16>>> m_configuredTriggerKeyCodes;
    std::shared_ptr<LockedCell<QHash<quint16, double>>> m_activeTriggerTimestamps;
    std::shared_ptr<LockedCell<QSet<quint16>>> m_configuredSpaceTriggerKeyCodes;
    std::shared_ptr<LockedCell<ConsumptionMap>> m_consumptions;
    // Newest claimed press time per key, kept apart from m_consumptions so that it survives the
    // removal of finished records.
    std::shared_ptr<LockedCell<QHash<quint16, double>>> m_claimedDownTimestamps;
    std::shared_ptr<LockedCell<std::optional<quintptr>>> m_eventTapPort;
};

} // namespace brintovale
