#!/usr/bin/env python3
"""A control the user scrolls out of a page's view, while it still lies inside the
window, is not on show over AT-SPI (neither showing nor visible, as the toolkit says of
one outside the window), and is on show again, with exactly the states it had, once it
is scrolled back. The General page of the real application, scrolled with the mouse
wheel one click at a time, on a private X server with openbox."""
import os
import shutil
import sys
import tempfile
import time

import pyatspi

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_windows import App, Desktop, arguments, click, fail, failures, snapshot, states_now, wait  # noqa: E402

SHOWING = 1 << int(pyatspi.STATE_SHOWING)
VISIBLE = 1 << int(pyatspi.STATE_VISIBLE)


def extents(acc):
    return tuple(acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS))


def settled(read):
    """read() once two readings a moment apart agree (a wheel click may still be moving
    the page)."""
    last = [None]

    def same():
        now = read()
        if now == last[0]:
            return now
        last[0] = now
        time.sleep(0.15)
        return None
    return wait(same, 20)


def words(acc):
    seen = states_now([acc])[0]
    return tuple(seen.states) if seen is not None else None


def scroll_area(acc):
    """The nearest enclosing object with a scroll bar of its own."""
    outer = acc.parent
    while outer is not None:
        if any(outer.getChildAtIndex(i) is not None
               and outer.getChildAtIndex(i).getRole() == pyatspi.ROLE_SCROLL_BAR for i in range(outer.childCount)):
            return outer
        outer = outer.parent
    return None


def main():
    args = arguments()
    desktop = Desktop("1600x1000")
    home = tempfile.mkdtemp(prefix="scrolled-out-")
    os.makedirs(home + "/.config/Brintovale")
    with open(home + "/.config/Brintovale/com.brintovale.app.json", "w", encoding="utf-8") as f:
        f.write('{"com.brintovale.onboardingCompleted": {"type": "bool", "value": true},'
                ' "com.brintovale.appLanguage": {"type": "string", "value": "zh"}}')
    app = App(args.app, home, desktop)
    try:
        frame = wait(app.main_frame, 60)
        if frame is None:
            fail("the main window did not appear\n" + app.log()[-2000:])
            return
        row = wait(lambda: app.find(pyatspi.ROLE_PAGE_TAB, "常规"), 20)
        if row is None:
            fail("no sidebar row for the General page")
            return
        click(desktop, row)
        # The page's first control, near the top of its scrolling column.
        combo = wait(lambda: app.find(pyatspi.ROLE_COMBO_BOX, "外观"), 20)
        if combo is None:
            fail("the General page shows no appearance picker")
            return
        # The page is still being laid out just after the click: its scroll bar comes and
        # goes with the column's height. Read the view once the area, its bar and its place
        # have held still.
        def placed():
            area = scroll_area(combo)
            if area is None:
                return None
            bar = next((area.getChildAtIndex(i) for i in range(area.childCount)
                        if area.getChildAtIndex(i) is not None
                        and area.getChildAtIndex(i).getRole() == pyatspi.ROLE_SCROLL_BAR), None)
            return (area, bar, extents(area), extents(frame)) if bar is not None else None
        latest = [None]

        def place():
            latest[0] = placed()
            return latest[0][2:] if latest[0] else None
        # The reading that agreed with the one before it is the one used.
        found = latest[0] if settled(place) is not None else None
        if found is None:
            area = scroll_area(combo)
            fail("the General page's appearance picker is not in a scrolling area with a scroll bar "
                 "(window %r; around it: %r)" % (extents(frame), [
                     (a.getRoleName(), a.childCount, extents(a)) for a in
                     ([area] if area is not None else []) + [combo.parent, combo.parent.parent]]))
            return
        area, bar, view, window = found
        on_show = settled(lambda: words(combo))
        if not on_show or not on_show[0] & SHOWING or not on_show[0] & VISIBLE:
            fail("the appearance picker is not on show at first: %r" % (on_show,))
            return
        # The bar shows once the pointer is over it, at the view's trailing edge.
        desktop.xdotool("mousemove", str(view[0] + view[2] - 3), str(view[1] + view[3] // 2))
        track = wait(lambda: extents(bar) if extents(bar)[3] > 0 else None, 10)
        if track is None:
            fail("the General page's scroll bar does not show under the pointer")
            return
        # The user drags the scroll bar's thumb (at the top of its track) down a few
        # pixels at a time: a wheel click moves the page further than the band between
        # the window's top and the page's view.
        desktop.xdotool("mousemove", str(track[0] + track[2] // 2), str(track[1] + 4))
        settled(lambda: extents(bar))
        desktop.xdotool("mousedown", "1")
        between = False
        for _ in range(track[3] // 2):
            desktop.xdotool("mousemove_relative", "--", "0", "2")
            box = settled(lambda: extents(combo))
            if box is None:
                fail("the page did not hold still while its scroll bar was dragged")
                break
            if box[1] + box[3] > view[1]:
                continue
            if box[1] < window[1]:
                break
            # Above the view but inside the window: the toolkit alone calls it on show.
            between = True
            states = words(combo)
            expected = (on_show[0] & ~(SHOWING | VISIBLE),) + on_show[1:]
            if states != expected:
                fail("scrolled out of view at %r (view %r, window %r), the picker's states are %r, not %r"
                     % (box, view, window, states, expected))
                break
            if any(s.name == "外观" and s.showing for s in snapshot(app.main_frame())):
                fail("a reader of the window's tree finds the scrolled-out picker on show")
                break
        desktop.xdotool("mouseup", "1")
        if not between:
            fail("dragging the scroll bar never left the picker between the window's top and the page's view "
                 "(view %r, window %r)" % (view, window))

        # Back with the mouse wheel over the page.
        desktop.xdotool("mousemove", str(view[0] + view[2] - 40), str(view[1] + view[3] // 2))
        for _ in range(80):
            box = settled(lambda: extents(combo))
            if box is not None and box[1] >= view[1]:
                break
            desktop.xdotool("click", "4")
        back = wait(lambda: words(combo) if words(combo) == on_show else None, 10)
        if back is None:
            fail("scrolled back into view, the picker's states are %r, not %r" % (words(combo), on_show))
    finally:
        app.quit()
        desktop.close()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
    print("scrolled-out states test: %d failure(s)" % len(failures), flush=True)
    sys.exit(1 if failures else 0)
