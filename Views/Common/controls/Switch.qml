import QtQuick
import QtQuick.Controls.Fusion as Fusion

// The stock control whose accessible press and toggle actions change it as a click
// does, with the signals a click sends (the toggle action alone would only flip
// the property, unseen by the page).
Fusion.Switch {
    function accessibleToggle() {
        if (!enabled || (autoExclusive && checked))
            return
        toggle()
        toggled()
        clicked()
    }
    Accessible.onPressAction: accessibleToggle()
    Accessible.onToggleAction: accessibleToggle()
}
