#!/usr/bin/python3
# Where the controls of one of the application's pages are drawn, over the
# accessibility bus, also those the page has scrolled out of sight (a compositor
# that takes no synthetic wheel keeps the test from scrolling there):
#   page_extents.py PAGE NAME... [--timeout S]
# prints "x y width height" in window coordinates for the page panel, then one
# line for each NAME (the first element so named inside the page; a NAME ending
# in "*" matches names that begin with the rest). Exit 1 when one is missing.
import sys
import time

import pyatspi


def named(actual, name):
    return (actual or "").startswith(name[:-1]) if name.endswith("*") else actual == name


def under(node, match, depth=0):
    if node is None or depth > 60:
        return None
    try:
        if match(node):
            return node
        for i in range(node.childCount):
            hit = under(node.getChildAtIndex(i), match, depth + 1)
            if hit is not None:
                return hit
    except Exception:
        return None
    return None


def box(acc):
    e = acc.queryComponent().getExtents(pyatspi.WINDOW_COORDS)
    return "%d %d %d %d" % (e.x, e.y, e.width, e.height)


def main():
    args = sys.argv[1:]
    timeout = 30.0
    if "--timeout" in args:
        at = args.index("--timeout")
        timeout = float(args[at + 1])
        del args[at:at + 2]
    page, names = args[0], args[1:]
    deadline = time.time() + timeout
    while time.time() < deadline:
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            if app is None or "brintovale" not in (app.name or "").lower():
                continue
            panel = under(app, lambda n: n.name == page and n.getRole() == pyatspi.ROLE_PANEL)
            if panel is None:
                continue
            found = [under(panel, lambda n, name=name: named(n.name, name)) for name in names]
            if all(f is not None for f in found):
                try:
                    lines = [box(panel)] + [box(f) for f in found]
                except Exception:
                    continue
                print("\n".join(lines))
                return 0
        time.sleep(0.2)
    print("not all of %r in the page %r" % (names, page), file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
