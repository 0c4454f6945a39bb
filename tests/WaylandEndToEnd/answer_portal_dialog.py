#!/usr/bin/python3
# Answers the desktop portal's remote-control dialog (a window of its GNOME
# backend) as a user would: ticks "Allow remote interaction" and presses Share,
# through the accessibility bus. Exits 0 once it pressed Share, 1 when no dialog
# came within the time limit (seconds, the first argument).
import sys
import time

import pyatspi


def find(node, wanted, depth=0):
    if node is None or depth > 16:
        return None
    try:
        if wanted(node):
            return node
        for i in range(node.childCount):
            found = find(node.getChildAtIndex(i), wanted, depth + 1)
            if found:
                return found
    except Exception:  # a window closing under the walk
        return None
    return None


def share_button():
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is None or app.name != "xdg-desktop-portal-gnome":
            continue
        # The newest dialog that is shown (an answered one may linger in the tree).
        for w in reversed(range(app.childCount)):
            window = app.getChildAtIndex(w)
            try:
                if window is None or not window.getState().contains(pyatspi.STATE_VISIBLE):
                    continue
            except Exception:
                continue
            share = find(window, lambda a: a.getRoleName() == "push button" and "Share" in (a.name or ""))
            if share:
                return window, share
    return None, None


def main():
    deadline = time.monotonic() + float(sys.argv[1] if len(sys.argv) > 1 else 20)
    pressed = False
    while time.monotonic() < deadline:
        app, share = share_button()
        if share is None:
            if pressed:  # the dialog went with the answer
                print("pressed Share", flush=True)
                return 0
            time.sleep(0.25)
            continue
        # A moment for the window to be shown before it is answered, as a user's eye needs.
        time.sleep(0.5)
        allow = find(app, lambda a: a.getRoleName() == "check box")
        if allow and not allow.getState().contains(pyatspi.STATE_CHECKED):
            allow.queryAction().doAction(0)
            time.sleep(0.3)
        share.queryAction().doAction(0)
        pressed = True
        time.sleep(1.0)
    print("the remote-control dialog did not come or did not go", flush=True)
    return 1


if __name__ == "__main__":
    sys.exit(main())
