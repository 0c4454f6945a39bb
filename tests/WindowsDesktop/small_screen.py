#!/usr/bin/env python3
"""The main window on a screen smaller than its designed minimum, as a 1280 × 800
screen scaled to 125 % is (1024 × 640 points): at the first start the walkthrough
lies on the screen with its Continue button, which a click at its drawn place
answers; then the main window lies on the screen, and the foot of its sidebar (the
account block, the quit button) shows on it; a click on the quit button at its drawn
place ends the application. The real application on a
private X server with openbox, scaled by Qt; boxes read over AT-SPI (in points)."""
import os
import shutil
import sys
import tempfile

import pyatspi

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_windows import App, Desktop, arguments, extents, fail, failures, snapshot, wait  # noqa: E402

SCALE = 1.25
SCREEN = (1280, 800)
SLACK = 1


def main():
    args = arguments()
    desktop = Desktop("%dx%d" % SCREEN)
    desktop.env["QT_SCALE_FACTOR"] = str(SCALE)
    points = (SCREEN[0] / SCALE, SCREEN[1] / SCALE)
    home = tempfile.mkdtemp(prefix="small-screen-")
    os.makedirs(home + "/.config/Brintovale")
    with open(home + "/.config/Brintovale/com.brintovale.app.json", "w", encoding="utf-8") as f:
        f.write('{"com.brintovale.appLanguage": {"type": "string", "value": "en"}}')
    app = App(args.app, home, desktop)
    try:
        if wait(app.main_frame, 60) is None:
            fail("the main window did not appear\n" + app.log()[-2000:])
            return

        def on_screen(box):
            return (box and box[0] >= -SLACK and box[1] >= -SLACK and box[0] + box[2] <= points[0] + SLACK
                    and box[1] + box[3] <= points[1] + SLACK)

        def click_at(box):
            """A click at the middle of a box (in points), in the screen's pixels."""
            x, y = (box[0] + box[2] / 2) * SCALE, (box[1] + box[3] / 2) * SCALE
            desktop.xdotool("mousemove", str(int(x)), str(int(y)), "click", "1")

        # The walkthrough: a window of its own (not the main one) with a Continue button.
        def walkthrough():
            for window in app.accessible() or []:
                if window is not None and window.name == "Brintovale" and extents(window) != extents(app.main_frame()):
                    found = [s for s in snapshot(window) if s.role == pyatspi.ROLE_PUSH_BUTTON and s.name == "Continue"
                             and s.showing]
                    if found:
                        return window, found[0].acc
            return None
        shown = wait(lambda: (lambda w: w if w and on_screen(extents(w[0])) else None)(walkthrough()), 20) \
            or walkthrough()
        if not shown:
            fail("the walkthrough did not appear")
        else:
            card, button = shown
            for name, box in (("the walkthrough", extents(card)), ("its Continue button", extents(button))):
                if not on_screen(box):
                    fail("%s at %r reaches past the screen of %dx%d points" % ((name, box) + points))
            if on_screen(extents(button)):
                click_at(extents(button))
                if not wait(lambda: any(s.name == "Shortcuts, current stage" for s in snapshot(card)), 20):
                    fail("a click on Continue at %r did not move the walkthrough on" % (extents(button),))
            # The rest of the walkthrough is another test's: closed here.
            close = next((s.acc for s in snapshot(card) if s.role == pyatspi.ROLE_PUSH_BUTTON
                          and s.name == "Close guide" and s.showing), None)
            if close is not None and on_screen(extents(close)):
                click_at(extents(close))
                wait(lambda: walkthrough() is None, 20)

        # The window manager places the window and the application fits it: read once
        # it lies on the screen (or as it stands at the deadline).
        wait(lambda: on_screen(extents(app.main_frame())), 20)
        frame = extents(app.main_frame())
        if not on_screen(frame):
            fail("the main window at %r reaches past the screen of %dx%d points" % ((frame,) + points))
        quit_button = wait(lambda: app.find(pyatspi.ROLE_PUSH_BUTTON, "Quit Brintovale"), 20)
        for name, acc in (("the account block", app.find(pyatspi.ROLE_PUSH_BUTTON,
                                                         "Sign in to Brintovale or create an account")),
                          ("the quit button", quit_button)):
            box = extents(acc) if acc is not None else None
            if not on_screen(box):
                fail("%s at %r lies off the screen of %dx%d points" % ((name, box) + points))
        box = extents(quit_button) if quit_button is not None else None
        if on_screen(box):
            click_at(box)
            if wait(lambda: app.process.poll() is not None, 30) is None:
                fail("a click on the quit button at %r did not end the application" % (box,))
    finally:
        app.quit()
        desktop.close()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
    print("small screen test: %d failure(s)" % len(failures), flush=True)
    sys.exit(1 if failures else 0)
