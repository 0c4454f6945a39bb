#pragma once

namespace brintovale {

// The accessibility bus bridge of the Qt in use reads a second argument of every
// D-Bus Properties call, and GetAll has only one: an assistive tool asking any
// accessible object for all its properties would end the application. Once the
// bridge has put its objects on the accessibility bus, this places a stand-in in
// front of them that answers GetAll itself (and refuses a Get or Set lacking its
// arguments), handing every other call on to the bridge. It also answers the
// states of a control scrolled out of its area's view: neither showing nor
// visible, as the toolkit says of one outside its window (it knows no clipping),
// and those of a control drawn disabled: neither enabled nor sensitive.
// Installed with every engine a window is given; the first call does the work.
namespace AccessibilityPropertiesGuard {
void install();
}

} // namespace brintovale
