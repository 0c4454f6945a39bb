import QtQuick

// The card of the walkthrough's pages: content inset by 20 on a rounded fill with a hairline rim.
Rectangle {
    id: card
    property color fill: OnboardingTheme.paper
    default property alias content: holder.data
    implicitWidth: holder.childrenRect.width + 40
    implicitHeight: holder.childrenRect.height + 40
    radius: 20
    color: fill
    border.width: 1
    border.color: OnboardingTheme.line
    Item {
        id: holder
        x: 20
        y: 20
        width: card.width - 40
        height: childrenRect.height
    }
}
