#!/usr/bin/python3
# Answers the desktop portal's dialogs of GNOME and Plasma as a user would, through the
# accessibility bus: the remote-control dialog (its GNOME backend's window: ticks
# "Allow remote interaction", presses Share; its KDE backend's: ticks "Allow
# restoring on future sessions" where it is not ticked, presses Share) and GNOME 48's "Add Keyboard
# Shortcuts" dialog (its shortcut provider's window: presses Add). It runs until it is stopped (SIGTERM: exit 0) or
# its time limit (seconds, the first argument) passes (exit 0 once it pressed
# Share, 1 when it never did); the test waits on the application's own word that
# the consent came, so a slow desktop only makes it wait longer. It prints what
# it saw and did, for the test's failure message. With "refuse" as the second
# argument it refuses the remote-control dialog (presses Cancel) instead ("share"
# answers as without it); a third argument is the seconds a user takes to read
# that dialog before answering it.
import signal
import sys
import time

import pyatspi
from gi.repository import Atspi, GLib

def say(text):
    print("%.1f %s" % (time.monotonic() - STARTED, text), flush=True)


def pump(seconds):
    # The accessibility library updates what it caches from the bus's events,
    # which arrive through the main loop: waiting runs it.
    context = GLib.MainContext.default()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        while context.pending():
            context.iteration(False)
        time.sleep(0.05)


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


def find_all(node, wanted, out, depth=0):
    if node is None or depth > 16:
        return out
    try:
        if wanted(node):
            out.append(node)
        for i in range(node.childCount):
            find_all(node.getChildAtIndex(i), wanted, out, depth + 1)
    except Exception:  # a window closing under the walk
        pass
    return out


# The program whose window is a dialog to answer, and the button that answers it.
ANSWERS = {"xdg-desktop-portal-gnome": "Share", "gnome-control-center-global-shortcuts-provider": "Add",
           "xdg-desktop-portal-kde": "Share"}
REFUSING = len(sys.argv) > 2 and sys.argv[2] == "refuse"
READING = float(sys.argv[3]) if len(sys.argv) > 3 else 0.5
if REFUSING:
    ANSWERS["xdg-desktop-portal-gnome"] = "Cancel"


def shown_dialogs():
    """(window, its answering button) of each dialog of the portal's programs that is shown."""
    out = []
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        try:
            app = desktop.getChildAtIndex(i)
            if app is None or app.name not in ANSWERS:
                continue
            label = ANSWERS[app.name]
            # Every state read fresh from the dialog: a cached one can lag behind
            # the check box and the button it makes sensitive.
            app.set_cache_mask(Atspi.Cache.NONE)
            app.clear_cache()
        except Exception:  # an application that is busy or just went away
            continue
        for w in range(app.childCount):
            try:
                window = app.getChildAtIndex(w)
                if window is None or not window.getState().contains(pyatspi.STATE_VISIBLE):
                    continue
            except Exception:
                continue
            # By role, not by the role's name: Debian 13's accessibility library calls
            # a push button "button".
            share = find(window, lambda a, label=label: a.getRole() == pyatspi.ROLE_PUSH_BUTTON and label in (a.name or ""))
            if share:
                out.append((window, share))
    return out


def states(acc):
    try:
        return ",".join(pyatspi.stateToString(st) for st in acc.getState().getStates())
    except Exception as e:
        return "unreadable: %s" % e


def answer(window, share):
    try:
        # Share is offered once remote interaction is allowed; a dialog that can
        # keep the consent has a second box for that ("Remember This Selection"),
        # ticked as well. A switch row shows as a box without an action around the
        # switch that toggles: the switch is ticked.
        boxes = [] if REFUSING else find_all(window, lambda a: a.getRole() == pyatspi.ROLE_CHECK_BOX, [])
        for box in boxes:
            if box.getState().contains(pyatspi.STATE_CHECKED) or box.queryAction().nActions == 0:
                continue
            done = box.queryAction().doAction(0)
            say("ticked the check box %r (%s) states %s; Share states %s; window %r states %s" % (
                box.name, "taken" if done else "refused", states(box), states(share), window.name, states(window)))
        end = time.monotonic() + 10.0
        while not share.getState().contains(pyatspi.STATE_SENSITIVE):
            if time.monotonic() > end:
                say("the Share button stayed insensitive (check boxes %s)" % ", ".join(
                    "%r %s" % (b.name, "ticked" if b.getState().contains(pyatspi.STATE_CHECKED) else "not ticked")
                    for b in boxes))
                return False
            pump(0.1)
            window.clear_cache()
        name = share.name  # read before the press: the dialog goes with it
        done = share.queryAction().doAction(0)
        say("pressed %s (%s)" % (name, "taken" if done else "refused"))
        return bool(done)
    except Exception as e:  # the dialog went meanwhile
        say("the dialog went while answered: %s" % e)
        return False


def main():
    deadline = time.monotonic() + float(sys.argv[1] if len(sys.argv) > 1 else 120)
    pressed = set()  # the dialogs (object paths) whose Share press was taken: never pressed twice
    seen = set()
    while time.monotonic() < deadline:
        try:
            dialogs = shown_dialogs()
        except Exception as e:  # the accessibility bus itself is slow to answer
            say("no answer from the accessibility bus: %s" % e)
            dialogs = []
        for window, share in dialogs:
            key = window.path
            if key not in seen:
                seen.add(key)
                say("the dialog is shown")
                # A moment for the window to be drawn before it is answered, as a user's eye needs.
                pump(READING if share.name != "Add" else 0.5)
            # A press refused (the dialog still being built) is tried again next round.
            if key not in pressed and answer(window, share):
                pressed.add(key)
        pump(0.25)
    if not pressed:
        say("no dialog came")
        return 1
    return 0


STARTED = time.monotonic()
if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    sys.exit(main())
