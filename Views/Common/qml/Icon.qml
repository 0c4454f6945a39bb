import QtQuick
import Brintovale.Environment

// A line icon of the application's set, tinted with `color`, `size` points square.
Image {
    id: icon
    property string name
    property real size: 16
    property color color: "black"
    width: size
    height: size
    sourceSize.width: Math.ceil(size * Screen.devicePixelRatio)
    sourceSize.height: Math.ceil(size * Screen.devicePixelRatio)
    source: name.length > 0 ? Env.iconSource(name, color) : ""
    fillMode: Image.PreserveAspectFit
    smooth: true
    Accessible.ignored: true
}
