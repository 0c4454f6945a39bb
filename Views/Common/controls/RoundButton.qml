import QtQuick
import QtQuick.Controls.Fusion as Fusion

// The stock control whose accessible press action clicks it, as a pointer click does.
Fusion.RoundButton {
    Accessible.onPressAction: if (enabled) clicked()
}
