#!/usr/bin/python3
# Finds a control of the running Brintovale by its accessible name over AT-SPI and
# acts on it the way a user does: a real pointer click at its centre (xdotool), or
# reads its text.
#   ui.py click NAME [TIMEOUT_S]   click the first showing control so named
#   ui.py button NAME [TIMEOUT_S]  click the first showing push button so named (a label
#                                   or a button's tooltip may read the same)
#   ui.py text NAME [TIMEOUT_S]    print the text of the first showing element so named
#   ui.py exists NAME [TIMEOUT_S]  exit 0 once a showing element so named exists
#   ui.py focused NAME [TIMEOUT_S] exit 0 once a showing element so named has the focus
#   ui.py selected NAME [TIMEOUT_S] exit 0 once a showing element so named is selected
#   ui.py enabled NAME [TIMEOUT_S] exit 0 once a showing element so named takes input
#   ui.py holds NAME TEXT [TIMEOUT_S] exit 0 once the text of a showing element so named
#                                   holds TEXT
#   ui.py extents NAME [TIMEOUT_S] print "x y width height" of it on the screen
#   ui.py descriptions NAME [TIMEOUT_S] print the description of every showing element
#                                   so named, one a line
#   ui.py buttons NAME [TIMEOUT_S] the same for the showing push buttons so named only
#   ui.py press NAME [TIMEOUT_S]   its "Press" action (on Wayland, where a test has no pointer)
#   ui.py value NAME [TIMEOUT_S]   print its current value (a slider's), as a screen reader reads it
#   ui.py setvalue NAME VALUE [TIMEOUT_S] set its value, as a screen reader's user does
#   ui.py clickat NAME FRACTION [TIMEOUT_S] click it at that fraction of its width, mid-height
# A NAME ending in "*" matches every name that begins with the rest; one that also
# begins with "*" matches every name that holds the text between.
import subprocess
import sys
import time

import pyatspi


def showing(acc):
    try:
        states = acc.getState()
        return states.contains(pyatspi.STATE_SHOWING) and states.contains(pyatspi.STATE_VISIBLE)
    except Exception:
        return False


def named(actual, name):
    if len(name) > 2 and name.startswith("*") and name.endswith("*"):
        return name[1:-1] in (actual or "")
    if name.endswith("*"):
        return (actual or "").startswith(name[:-1])
    return actual == name


# The role a match must have (the "button" command), or None for any.
wanted_role = None


def find(node, name, depth=0):
    if depth > 60:
        return None
    try:
        if named(node.name, name) and showing(node) and (wanted_role is None or node.getRole() == wanted_role):
            return node
        for i in range(node.childCount):
            child = node.getChildAtIndex(i)
            if child is None:
                continue
            hit = find(child, name, depth + 1)
            if hit is not None:
                return hit
    except Exception:
        return None
    return None


def find_all(node, name, out, depth=0):
    if depth > 60:
        return
    try:
        if named(node.name, name) and showing(node) and (wanted_role is None or node.getRole() == wanted_role):
            out.append(node)
        for i in range(node.childCount):
            child = node.getChildAtIndex(i)
            if child is not None:
                find_all(child, name, out, depth + 1)
    except Exception:
        return


def locate(name, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            if app is None or "brintovale" not in (app.name or "").lower():
                continue
            hit = find(app, name)
            if hit is not None:
                return hit
        time.sleep(0.2)
    return None


def text_of(acc):
    try:
        text = acc.queryText().getText(0, -1)
        # A label may expose its text only as its name.
        return text if text else acc.name
    except NotImplementedError:
        return acc.name


def wait_for(name, timeout, test):
    # The element is looked up again on each try: the application may rebuild it.
    deadline = time.time() + timeout
    while True:
        acc = locate(name, max(0.1, deadline - time.time()))
        try:
            if acc is not None and test(acc):
                return 0
        except Exception:
            pass
        if time.time() >= deadline:
            print("not so in time: " + name, file=sys.stderr)
            return 1
        time.sleep(0.2)


def main():
    global wanted_role
    command, name = sys.argv[1], sys.argv[2]
    if command in ("button", "buttons"):
        wanted_role = pyatspi.ROLE_PUSH_BUTTON
        command = "click" if command == "button" else "descriptions"
    if command == "holds":
        wanted = sys.argv[3]
        timeout = float(sys.argv[4]) if len(sys.argv) > 4 else 10.0
        return wait_for(name, timeout, lambda acc: wanted in (text_of(acc) or ""))
    if command in ("setvalue", "clickat"):
        argument = float(sys.argv[3])
        acc = locate(name, float(sys.argv[4]) if len(sys.argv) > 4 else 10.0)
        if acc is None:
            print("not found: " + name, file=sys.stderr)
            return 1
        if command == "setvalue":
            acc.queryValue().currentValue = argument
            return 0
        box = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        x, y = box.x + int(box.width * argument), box.y + box.height // 2
        subprocess.run(["xdotool", "mousemove", "--sync", str(x), str(y)], check=True)
        time.sleep(0.05)
        subprocess.run(["xdotool", "click", "1"], check=True)
        return 0
    timeout = float(sys.argv[3]) if len(sys.argv) > 3 else 10.0
    if command == "focused":
        return wait_for(name, timeout, lambda acc: acc.getState().contains(pyatspi.STATE_FOCUSED))
    if command == "selected":
        return wait_for(name, timeout, lambda acc: acc.getState().contains(pyatspi.STATE_SELECTED))
    if command == "enabled":
        return wait_for(name, timeout, lambda acc: acc.getState().contains(pyatspi.STATE_ENABLED)
                        and acc.getState().contains(pyatspi.STATE_SENSITIVE))
    acc = locate(name, timeout)
    if acc is None:
        print("not found: " + name, file=sys.stderr)
        return 1
    if command == "exists":
        return 0
    if command == "descriptions":
        hits = []
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            if app is not None and "brintovale" in (app.name or "").lower():
                find_all(app, name, hits)
        for hit in hits:
            print(hit.description or "")
        return 0
    if command == "value":
        print(acc.queryValue().currentValue)
        return 0
    if command == "text":
        print(text_of(acc))
        return 0
    if command == "extents":
        box = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        print(box.x, box.y, box.width, box.height)
        return 0
    if command == "click":
        box = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        x, y = box.x + box.width // 2, box.y + box.height // 2
        subprocess.run(["xdotool", "mousemove", "--sync", str(x), str(y)], check=True)
        time.sleep(0.05)
        subprocess.run(["xdotool", "click", "1"], check=True)
        return 0
    if command == "press":
        action = acc.queryAction()
        names = [action.getName(i) for i in range(action.nActions)]
        if "Press" not in names:
            print("no Press action on " + name, file=sys.stderr)
            return 1
        return 0 if action.doAction(names.index("Press")) else 1
    print("unknown command " + command, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
