#!/usr/bin/python3
# Opens every page of the running Brintovale's main window once, as a user does:
# a pointer click on each sidebar row (the rows are page tabs in the accessibility
# tree), waiting PAUSE_S seconds on each page. Prints the number of pages visited.
#   visit-pages.py [PAUSE_S]
import os
import subprocess
import sys
import time

import pyatspi

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tests/OnboardingEndToEnd"))
from ui import showing  # noqa: E402


def tabs(node, out, depth=0):
    if depth > 60:
        return
    try:
        if node.getRole() == pyatspi.ROLE_PAGE_TAB and showing(node):
            out.append(node)
        for i in range(node.childCount):
            child = node.getChildAtIndex(i)
            if child is not None:
                tabs(child, out, depth + 1)
    except Exception:
        pass


def named(node, name, depth=0):
    if depth > 60:
        return None
    try:
        if node.name == name and showing(node):
            return node
        for i in range(node.childCount):
            child = node.getChildAtIndex(i)
            hit = named(child, name, depth + 1) if child is not None else None
            if hit is not None:
                return hit
    except Exception:
        pass
    return None


def click(node):
    box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    subprocess.run(["xdotool", "mousemove", "--sync", str(box.x + box.width // 2), str(box.y + box.height // 2)],
                   check=True)
    time.sleep(0.05)
    subprocess.run(["xdotool", "click", "1"], check=True)


def apps():
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and "brintovale" in (app.name or "").lower():
            yield app


def main():
    pause = float(sys.argv[1]) if len(sys.argv) > 1 else 1.5
    # The walkthrough stands over the main window until it is closed.
    for app in apps():
        close = named(app, "关闭引导") or named(app, "Close guide")
        if close is not None:
            click(close)
            time.sleep(pause)
    found = []
    for app in apps():
        tabs(app, found)
    names = []
    for tab in found:
        box = tab.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        names.append((tab.name, box.x + box.width // 2, box.y + box.height // 2))
    for name, x, y in names:
        subprocess.run(["xdotool", "mousemove", "--sync", str(x), str(y)], check=True)
        time.sleep(0.05)
        subprocess.run(["xdotool", "click", "1"], check=True)
        time.sleep(pause)
    print(len(names))
    return 0 if names else 1


if __name__ == "__main__":
    sys.exit(main())
