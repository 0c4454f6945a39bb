#!/usr/bin/python3
# Presses a control of the application's page over the accessibility bus, as a
# screen reader does, also where the page has it scrolled out of sight (a
# compositor that takes no synthetic wheel keeps the test from scrolling there):
#   press_in_page.py PAGE CONTROL [TIMEOUT]
# PAGE is the page panel's name, CONTROL the name of a control inside it.
# Exit 0 once pressed, 1 when no such control shows up in time.
import sys
import time

import pyatspi


def under(node, role, name, depth=0):
    if node is None or depth > 60:
        return None
    try:
        if node.name == name and node.getRole() == role:
            return node
        for i in range(node.childCount):
            hit = under(node.getChildAtIndex(i), role, name, depth + 1)
            if hit is not None:
                return hit
    except Exception:
        return None
    return None


def main():
    page, control = sys.argv[1], sys.argv[2]
    deadline = time.time() + (float(sys.argv[3]) if len(sys.argv) > 3 else 30.0)
    while time.time() < deadline:
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            if app is None or "brintovale" not in (app.name or "").lower():
                continue
            panel = under(app, pyatspi.ROLE_PANEL, page)
            button = under(panel, pyatspi.ROLE_PUSH_BUTTON, control)
            if button is not None:
                action = button.queryAction()
                names = [action.getName(n) for n in range(action.nActions)]
                if "Press" in names and action.doAction(names.index("Press")):
                    return 0
        time.sleep(0.2)
    print("no %r on the page %r" % (control, page), file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
