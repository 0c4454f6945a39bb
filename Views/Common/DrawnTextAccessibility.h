#pragma once

namespace brintovale {

// A text the interface draws outside any control that already speaks it (a page's
// explanation, a card's notice, a row's status) is plain drawing to the toolkit: a
// screen reader never hears it. While assistive tools listen, this reads what each
// window has drawn after a frame and gives every such text a place in the
// accessibility tree as a static text named by its words, kept up to date. Texts
// whose author chose how they are spoken (their own accessible role, name or
// ignoring) are left as they are, and so are those a containing control's name or
// description already holds. Installed with every engine; the first call does it.
namespace DrawnTextAccessibility {
void install();
}

} // namespace brintovale
