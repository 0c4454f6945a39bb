#!/usr/bin/env python3
"""The walkthrough's voice practice after a failed model download: the failure's
notice is longer than the missing-model notice it replaces and pushes the practice
card down to the scroll area's lower edge, and the card (its title and the key cap
of the shortcut) still shows at rest, not hidden under the edge's cover until the
user scrolls. The download is asked for with a click at its button's drawn place
and fails on the spot, as on a machine whose models folder cannot be made (a file
holds its name), so no network is asked. The real application on a private X server
with openbox; boxes read over AT-SPI, pixels from a screen grab."""
import os
import shutil
import subprocess
import sys
import tempfile

import pyatspi

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_windows import App, Desktop, arguments, click, extents, fail, failures, snapshot, still_screen, wait  # noqa: E402
from page_screenshots import load  # noqa: E402


def main():
    args = arguments()
    desktop = Desktop("1280x800")
    # The notice names the folder, and the home's path decides how far the card is
    # pushed: this one (of a fixed length) puts the card's top well above the edge
    # and its foot under it.
    base = tempfile.mkdtemp(prefix="practice-card-", dir="/tmp")
    home = os.path.join(base, "home")
    os.makedirs(home + "/.config/Brintovale")
    with open(home + "/.config/Brintovale/com.brintovale.app.json", "w", encoding="utf-8") as f:
        f.write('{"com.brintovale.appLanguage": {"type": "string", "value": "en"},'
                ' "com.brintovale.onboardingStep": {"type": "integer", "value": 3},'
                ' "com.brintovale.onboardingSchema": {"type": "integer", "value": 4}}')
    os.makedirs(home + "/.local/share/Brintovale")
    with open(home + "/.local/share/Brintovale/Models", "w", encoding="utf-8") as f:
        f.write("not a folder")
    app = App(args.app, home, desktop)
    picture = os.path.join(base, "screen.png")
    try:
        def shown(name, prefix=False):
            for window in app.accessible() or []:
                for s in snapshot(window):
                    if s.showing and s.name and (s.name.startswith(name) if prefix else s.name == name):
                        return s
            return None

        if wait(lambda: shown("Download model"), 60) is None:
            fail("the voice practice offered no model download\n" + app.log()[-2000:])
            return
        # Clicked once the page has come to rest (it slides in), at its drawn place then.
        still_screen(desktop, 30)
        download = shown("Download model")
        if download is None:
            fail("the model download left the practice as it came to rest")
            return
        click(desktop, download)
        notice = wait(lambda: shown("The speech model download failed", prefix=True), 60)
        if notice is None:
            fail("the practice did not say the download failed\n" + app.log()[-2000:])
            return
        # The cause alone inside the notice: it says once that the download failed.
        expected = ("The speech model download failed: Cannot create the model folder: %s. You can download it again."
                    % (home + "/.local/share/Brintovale/Models"))
        if notice.name != expected:
            fail("the notice reads %r, not %r" % (notice.name, expected))
        still_screen(desktop, 30)
        key = shown("Shortcut: Right Ctrl")
        box = extents(key.acc) if key is not None else None
        if box is None:
            fail("the practice card's shortcut is not on show")
            return
        subprocess.run([os.environ.get("SCREEN_GRAB", "screen_grab"), picture], env=desktop.env,
                       capture_output=True, timeout=30)
        x, y, w, h = box
        cap = load(picture)[y:y + h, x:x + w]
        # The key cap's ink (its border and its letters) against the card: under a
        # cover the box is one flat colour.
        ink = int((cap.max(axis=2) < 90).sum())
        if ink < w * 2:
            fail("the practice card's key cap at %r shows %d ink pixels: the card is covered" % (box, ink))
    finally:
        app.quit()
        desktop.close()
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
    print("practice card test: %d failure(s)" % len(failures), flush=True)
    sys.exit(1 if failures else 0)
