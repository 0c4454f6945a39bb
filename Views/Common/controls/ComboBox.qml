import QtQuick
import QtQuick.Controls.Fusion as Fusion

// The stock control whose shown choice ends in "…" when the box is narrower than
// it (the stock field cuts it off mid-letter). Only the shown text differs: the
// indicator, the pop-up and its rows are the stock ones. The boxes here are not
// editable, so a plain text stands where the stock one puts a text field.
Fusion.ComboBox {
    id: control
    contentItem: Text {
        leftPadding: 4
        rightPadding: 4
        text: control.displayText
        font: control.font
        color: control.palette.buttonText
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
}
