#!/usr/bin/env python3
"""The main window of the real application on an X server with a window manager
(openbox): it opens from the tray menu (through a stand-in tray host, over the
menu protocol a desktop panel uses) and from a second launch, the sidebar moves
with the arrow keys, the storage page's clean-up runs through its confirmation
sheet and the real clean-up service, every control of the window has an
accessible name over AT-SPI, and every object answers a request for all its
properties. Input goes through XTest (xdotool); screenshots go
to the folder given with --shots."""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

import pyatspi
from gi.repository import Atspi, Gio, GLib

NAMED_ROLES = {
    pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_TOGGLE_BUTTON, pyatspi.ROLE_CHECK_BOX, pyatspi.ROLE_RADIO_BUTTON,
    pyatspi.ROLE_COMBO_BOX, pyatspi.ROLE_PAGE_TAB, pyatspi.ROLE_SLIDER, pyatspi.ROLE_SPIN_BUTTON,
    pyatspi.ROLE_MENU_ITEM, pyatspi.ROLE_LINK,
}
failures = []

# These walks read a whole tree in bursts that keep their application, its bus and
# the script busy at once; beside them on a machine of few cores the tests that
# play and record in real time come first. Once per walk, not again in a child.
if not os.environ.get("BRINTOVALE_WINDOW_TEST_NICE"):
    os.environ["BRINTOVALE_WINDOW_TEST_NICE"] = "5"
    os.nice(5)


def time_scale():
    """The one factor every deadline of the tests is stretched by (a slow or busy
    machine may set BRINTOVALE_TEST_TIME_SCALE above 1)."""
    try:
        value = float(os.environ.get("BRINTOVALE_TEST_TIME_SCALE", "") or 1)
    except ValueError:
        return 1.0
    return value if value > 0 else 1.0


def scaled(seconds):
    return seconds * time_scale()


def fail(message):
    print("FAIL:", message, flush=True)
    failures.append(message)


def wait(predicate, timeout=30.0, step=0.1):
    end = time.monotonic() + scaled(timeout)
    while time.monotonic() < end:
        try:
            value = predicate()
        except Exception:  # the tree changes under our feet while the app builds it
            value = None
        if value:
            return value
        time.sleep(step)
    return None


class Desktop:
    """A private X server with openbox on it."""

    def __init__(self, size="1280x800"):
        read, write = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", size + "x24",
                                      "-nolisten", "tcp", "-noreset"], pass_fds=(write,),
                                     stderr=subprocess.DEVNULL)
        os.close(write)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(read, 16)
            if not chunk:
                break
            number += chunk
        os.close(read)
        self.display = ":" + number.decode().strip()
        self.env = dict(os.environ, DISPLAY=self.display)
        self.wm = subprocess.Popen(["openbox", "--sm-disable"], env=self.env, stderr=subprocess.DEVNULL)
        if not wait(lambda: subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=self.env,
                                           capture_output=True, text=True).stdout.count("window id") > 0, 15):
            raise RuntimeError("openbox did not come up")
        if not self._manages_a_window():
            raise RuntimeError("openbox manages no window")

    def _manages_a_window(self):
        """Openbox names its check window early in its start, and a window mapped before
        it reads its events may never be managed: it is ready once it has managed a probe
        window (set its WM_STATE). A probe it let go is closed and another one opened."""
        for _attempt in range(15):
            probe = subprocess.Popen(["xmessage", "-name", "wm-probe", "-title", "wm-probe", "probe"], env=self.env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            managed = wait(lambda: "window state:" in subprocess.run(
                ["xprop", "-name", "wm-probe", "WM_STATE"], env=self.env, capture_output=True, text=True).stdout, 2)
            probe.terminate()
            probe.wait()
            if managed:
                return True
        return False

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env=self.env, capture_output=True, text=True).stdout

    def visible_windows(self, name):
        return self.xdotool("search", "--onlyvisible", "--name", "^" + name + "$").split()

    def close(self):
        for p in (self.wm, self.xvfb):
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()


def walk(acc):
    yield acc
    for i in range(acc.childCount):
        child = acc.getChildAtIndex(i)
        if child is not None:
            yield from walk(child)


def showing(acc):
    return acc.getState().contains(pyatspi.STATE_SHOWING)


class Seen:
    """One accessible as a snapshot read it: its role, name, description, states, box
    (on screen, for a showing one when boxes were asked for) and text (for a showing
    one with a text, when texts were asked for). acc is the live object, for acting
    on it and for anything that must be read again later."""
    __slots__ = ("bus", "path", "role", "name", "description", "states", "box", "text", "children", "parent",
                 "index", "root", "_acc")

    def __init__(self, bus, path, parent, index, root):
        self.bus, self.path, self.parent, self.index, self.root = bus, path, parent, index, root
        self.role, self.name, self.description, self.states = None, "", "", (0, 0)
        self.box, self.text, self.children, self._acc = None, None, [], None

    def has(self, state):
        bit = int(state)
        return bool(self.states[bit // 32] >> (bit % 32) & 1) if bit // 32 < len(self.states) else False

    @property
    def showing(self):
        return self.has(pyatspi.STATE_SHOWING)

    def role_name(self):
        return Atspi.role_get_name(self.role)

    @property
    def acc(self):
        """The live object, found again by its place under the snapshot's root."""
        if self._acc is None:
            if self.parent is None:
                self._acc = self.root
            else:
                parent = self.parent.acc
                try:
                    child = parent.getChildAtIndex(self.index) if parent is not None else None
                except Exception:
                    child = None
                if child is not None and child.path == self.path:
                    self._acc = child
        return self._acc


class _Bus:
    """The accessibility bus on a main context of its own, for calls sent many at once."""

    def __init__(self):
        address = os.environ.get("AT_SPI_BUS_ADDRESS")
        if not address:
            session = Gio.bus_get_sync(Gio.BusType.SESSION)
            address = session.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", None,
                                        GLib.VariantType("(s)"), Gio.DBusCallFlags.NONE, 10000).unpack()[0]
        self.context = GLib.MainContext.new()
        self.context.push_thread_default()
        try:
            self.connection = Gio.DBusConnection.new_for_address_sync(
                address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
                | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        finally:
            self.context.pop_thread_default()


_bus = None
_PROPERTY = {key: GLib.Variant("(ss)", ("org.a11y.atspi.Accessible", key)) for key in ("Name", "Description")}
_SCREEN = GLib.Variant("(u)", (0,))
_WHOLE_TEXT = GLib.Variant("(ii)", (0, -1))
_reply_types = {}


def _types(text):
    if text not in _reply_types:
        _reply_types[text] = GLib.VariantType(text)
    return _reply_types[text]


# An object keeps its role and interfaces for its life, and the toolkit does not give
# its path to another.
_fixed = {}


def snapshot(root, boxes=False, texts=False, hidden=False, offscreen=False):
    """Every accessible under root (root first, then depth first) as Seen records, read
    in one go: each object's questions are sent together with every other object's,
    not one round trip after another. Role and name are read for the objects on show
    (for every object with hidden). With boxes and offscreen, the box of an object not
    on show is read too: the toolkit tells one outside its window from a hidden one by
    neither state, and where a scrolled area's content ends lies outside. An object that goes while it is read is left out with what lies under it."""
    global _bus
    if root is None:
        return []
    if _bus is None:
        _bus = _Bus()
    bus_name = root.app.bus_name if root.app is not None else None
    if not bus_name:
        return []
    top = Seen(bus_name, root.path, None, 0, root)
    top._acc = root
    pending = [0]
    gone = set()

    def ask(seen, interface, method, args, reply_type, then, optional=False):
        """optional: an object that cannot answer keeps its place, without the answer."""
        pending[0] += 1

        def done(connection, result):
            pending[0] -= 1
            try:
                value = connection.call_finish(result).unpack()
            except GLib.Error:
                if not optional:
                    gone.add(seen)
                return
            then(value)
        _bus.connection.call(seen.bus, seen.path, interface, method, args, _types(reply_type),
                             Gio.DBusCallFlags.NONE, 10000, None, done)

    def states(seen, value):
        seen.states = tuple(value[0])
        if not seen.showing and not hidden:
            if boxes and offscreen:
                ask(seen, "org.a11y.atspi.Component", "GetExtents", _SCREEN, "((iiii))",
                    lambda v: setattr(seen, "box", tuple(v[0])), optional=True)
            return
        fixed(seen, "GetRole", "(u)", lambda role: setattr(seen, "role", role), pyatspi.Role)
        for field, key in (("name", "Name"), ("description", "Description")) if texts else (("name", "Name"),):
            ask(seen, "org.freedesktop.DBus.Properties", "Get", _PROPERTY[key], "(v)",
                lambda v, field=field: setattr(seen, field, v[0] or ""))
        if not seen.showing:
            if boxes and offscreen:
                ask(seen, "org.a11y.atspi.Component", "GetExtents", _SCREEN, "((iiii))",
                    lambda v: setattr(seen, "box", tuple(v[0])), optional=True)
            return
        if boxes:
            ask(seen, "org.a11y.atspi.Component", "GetExtents", _SCREEN, "((iiii))",
                lambda v: setattr(seen, "box", tuple(v[0])), optional=True)
        if texts:
            fixed(seen, "GetInterfaces", "(as)", lambda interfaces: "org.a11y.atspi.Text" in interfaces and ask(
                seen, "org.a11y.atspi.Text", "GetText", _WHOLE_TEXT, "(s)",
                lambda t: setattr(seen, "text", t[0]), optional=True), optional=True)

    def children(seen, value):
        for index, (name, path) in enumerate(value[0]):
            child = Seen(name, path, seen, index, root)
            seen.children.append(child)
            read(child)

    def fixed(seen, method, reply_type, then, convert=lambda v: v, optional=False):
        key = (seen.bus, seen.path, method)
        if key in _fixed:
            then(_fixed[key])
        else:
            ask(seen, "org.a11y.atspi.Accessible", method, None, reply_type,
                lambda v: then(_fixed.setdefault(key, convert(v[0]))), optional)

    def read(seen):
        ask(seen, "org.a11y.atspi.Accessible", "GetState", None, "(au)", lambda v: states(seen, v))
        ask(seen, "org.a11y.atspi.Accessible", "GetChildren", None, "(a(so))", lambda v: children(seen, v))

    _bus.context.push_thread_default()
    try:
        read(top)
        while pending[0]:
            _bus.context.iteration(True)
    finally:
        _bus.context.pop_thread_default()
    out = []

    def collect(seen):
        if seen in gone:
            return
        out.append(seen)
        for child in seen.children:
            collect(child)
    collect(top)
    return out


class App:
    def __init__(self, binary, home, desktop, keep_stderr=False):
        self.binary = binary
        self.env = dict(desktop.env)
        for name in ("BRINTOVALE_UNIT_TEST_HOST", "QT_QPA_PLATFORM"):
            self.env.pop(name, None)
        for sub in (".config", ".cache", ".local/share", "runtime"):
            os.makedirs(os.path.join(home, sub), exist_ok=True)
        os.chmod(os.path.join(home, "runtime"), 0o700)
        self.env.update(HOME=home, XDG_CONFIG_HOME=home + "/.config", XDG_CACHE_HOME=home + "/.cache",
                        XDG_DATA_HOME=home + "/.local/share", XDG_RUNTIME_DIR=home + "/runtime",
                        QT_QPA_PLATFORM="xcb", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
                        BRINTOVALE_TEST_LOCAL_API_PORT=str(20000 + os.getpid() % 20000))
        self.support = home + "/.local/share/Brintovale"
        under = os.environ.get("BRINTOVALE_DESKTOP_WRAPPER", "").split()
        # keep_stderr: what the process writes there (Qt's and QML's warnings) goes to a
        # file, for stderr_text().
        self.stderr_path = home + "/stderr.txt" if keep_stderr else None
        err = open(self.stderr_path, "w") if keep_stderr else None
        self.process = subprocess.Popen(under + [binary], env=self.env, stdout=subprocess.DEVNULL, stderr=err)
        if err is not None:
            err.close()

    def log(self):
        try:
            with open(self.support + "/logs/app.log", encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def stderr_text(self):
        try:
            with open(self.stderr_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except (OSError, TypeError):
            return ""

    def accessible(self):
        for app in pyatspi.Registry.getDesktop(0):
            if app is not None and (app.get_process_id() == self.process.pid
                                    or (os.environ.get("BRINTOVALE_DESKTOP_WRAPPER") and "rintovale" in app.name)):
                return app
        return None

    def main_frame(self):
        app = self.accessible()
        if app is None:
            return None
        for i in range(app.childCount):
            w = app.getChildAtIndex(i)
            if w is not None and w.name == "Brintovale" and showing(w):
                return w
        return None

    def find(self, role, name, index=0):
        found = [s for s in snapshot(self.main_frame()) if s.role == role and s.name == name and s.showing]
        return found[index].acc if len(found) > index else None

    def second_launch(self):
        return subprocess.run([self.binary], env=self.env, capture_output=True, timeout=30).returncode

    def quit(self):
        self.process.terminate()
        try:
            return self.process.wait(15)
        except subprocess.TimeoutExpired:
            self.process.kill()
            return -1


def states_now(accs):
    """Live objects' states, asked all at once: Seen records holding only the states
    (None for an object that has gone)."""
    global _bus
    if _bus is None:
        _bus = _Bus()
    out = [None] * len(accs)
    pending = [0]

    def done(index, seen):
        def finish(connection, result):
            pending[0] -= 1
            try:
                seen.states = tuple(connection.call_finish(result).unpack()[0])
                out[index] = seen
            except GLib.Error:
                pass
        return finish

    _bus.context.push_thread_default()
    try:
        for index, acc in enumerate(accs):
            try:
                seen = Seen(acc.app.bus_name, acc.path, None, 0, None)
            except Exception:  # gone already
                continue
            seen._acc = acc
            pending[0] += 1
            _bus.connection.call(seen.bus, seen.path, "org.a11y.atspi.Accessible", "GetState", None, _types("(au)"),
                                 Gio.DBusCallFlags.NONE, 10000, None, done(index, seen))
        while pending[0]:
            _bus.context.iteration(True)
    finally:
        _bus.context.pop_thread_default()
    return out


def live(acc):
    """The live object behind a snapshot's record (or the object itself)."""
    return acc.acc if isinstance(acc, Seen) else acc


def extents(acc):
    """Where an accessible is on the desktop, or None while it has no area (or has gone)."""
    try:
        x, y, w, h = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    except Exception:
        return None
    return (x, y, w, h) if w > 0 and h > 0 else None


def click(desktop, acc):
    x, y, w, h = live(acc).queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    desktop.xdotool("mousemove", str(x + w // 2), str(y + h // 2), "click", "1")


def press(acc):
    """The accessible's press action, as a screen reader or an automation tool runs it."""
    acc = live(acc)
    action = acc.queryAction()
    names = [action.getName(i) for i in range(action.nActions)]
    for i, name in enumerate(names):
        if name.lower() in ("press", "click", "activate", "toggle"):
            try:
                return action.doAction(i)
            except GLib.GError as error:
                # A page that builds itself in the handler may answer after the bus's
                # reply deadline: the caller checks the press's effect either way.
                print("press of %r: %s" % (acc.name, error.message), flush=True)
                return True
    fail("%r offers no press action (it offers %r)" % (acc.name, names))
    return False


def arguments():
    """--app and --shots (the screenshot folder, made if named)."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--shots", default=os.environ.get("BRINTOVALE_SCREENSHOT_DIR", ""))
    args = parser.parse_args()
    if args.shots:
        os.makedirs(args.shots, exist_ok=True)
    return args


PAGES = ["常规", "AI 模型", "存储管理", "AI Dravik", "AI Agent 连接"]


def selected_tab(app):
    """The page on show, told by the title the page area shows (the sidebar rows are page tabs)."""
    frame = app.main_frame()
    if frame is None:
        return None
    titles = {s.name for s in snapshot(frame)
              if s.role in (pyatspi.ROLE_HEADING, pyatspi.ROLE_LABEL) and s.showing}
    shown = [p for p in PAGES if p in titles]
    return shown[0] if len(shown) == 1 else None


def check_names(app, page):
    frame = app.main_frame()
    unnamed = [s.role_name() for s in snapshot(frame)
               if s.role in NAMED_ROLES and s.showing and not s.name.strip()]
    if unnamed:
        fail("controls without an accessible name on %s: %s" % (page, ", ".join(unnamed)))
    return not unnamed


def check_all_properties(app, where):
    """Every object of the window (shown or not) and the application object asked for
    all their accessible properties at once, as inspectors and screen readers do: each
    answers with the name and child count it gives one by one, and the application
    lives on. The window may still be adding objects while it is read (the texts it
    draws join the tree once an assistive tool is there): a difference counts once the
    two readings have been taken again and still disagree."""
    end = time.monotonic() + scaled(10)
    while True:
        wrong = _all_properties_differences(app, where)
        if not wrong:  # none, or a failure already reported
            return
        if time.monotonic() >= end:
            fail("all accessible properties on %s: %s" % (where, "; ".join(wrong[:5])))
            return
        time.sleep(0.5)


def _all_properties_differences(app, where):
    """What GetAll answers differently from the tree read one by one; None once a failure
    has been reported."""
    global _bus
    frame = app.main_frame()
    if frame is None:
        fail("no main window to read on %s" % where)
        return None
    seen = snapshot(frame, hidden=True)
    targets = [("/org/a11y/atspi/accessible/root", None)] + [(s.path, s) for s in seen]
    if _bus is None:
        _bus = _Bus()
    answers, pending = {}, [0]

    def done(connection, result, path):
        pending[0] -= 1
        try:
            answers[path] = connection.call_finish(result).unpack()[0]
        except GLib.Error as error:
            answers[path] = error.message
    _bus.context.push_thread_default()
    try:
        for path, _ in targets:
            pending[0] += 1
            _bus.connection.call(frame.app.bus_name, path, "org.freedesktop.DBus.Properties", "GetAll",
                                 GLib.Variant("(s)", ("org.a11y.atspi.Accessible",)), _types("(a{sv})"),
                                 Gio.DBusCallFlags.NONE, 10000, None, done, path)
        while pending[0]:
            _bus.context.iteration(True)
    finally:
        _bus.context.pop_thread_default()
    if app.process.poll() is not None:
        fail("asked for all accessible properties on %s, the application ended (%s)" % (where, app.process.returncode))
        return None
    wrong = []
    for path, s in targets:
        got = answers.get(path)
        if not isinstance(got, dict) or not {"Name", "Description", "ChildCount", "Parent"} <= got.keys():
            wrong.append("%s: %r" % (path, got))
        elif s is not None and (got["Name"] != s.name or got["ChildCount"] != len(s.children)):
            wrong.append("%s %s: %r, read one by one %r with %d children" % (
                s.role_name(), path, got, s.name, len(s.children)))
    return wrong


def grab(desktop, shots, name):
    if shots:
        subprocess.run([os.environ.get("SCREEN_GRAB", "screen_grab"), os.path.join(shots, name)], env=desktop.env,
                       capture_output=True, timeout=30)


def still_screen(desktop, timeout=10.0):
    """Waits until two screen grabs in a row are the same picture, or until what still
    changes has covered little of the screen for longer than any of the interface's
    transitions takes (0.42 s at the most; a spinner, a blinking caret or level bars
    never hold still): what moved (a page coming in, a menu opening, a scroll) has come
    to rest. False when it kept changing."""
    from page_screenshots import load  # numpy and GdkPixbuf only where pictures are read
    import numpy
    settle, cell = 0.8, 16
    folder = tempfile.mkdtemp(prefix="still-")
    path = os.path.join(folder, "screen.png")
    state = {"last": None, "since": None, "changed": None}

    def same():
        subprocess.run([os.environ.get("SCREEN_GRAB", "screen_grab"), path], env=desktop.env, capture_output=True,
                       timeout=30)
        now, at = load(path), time.monotonic()
        last, state["last"] = state["last"], now
        if last is None or last.shape != now.shape:
            state["since"], state["changed"] = at, None
            return False
        differs = (last != now).any(axis=2)
        if not differs.any():
            return True
        height, width = differs.shape
        rows, columns = -(-height // cell), -(-width // cell)
        padded = numpy.zeros((rows * cell, columns * cell), dtype=bool)
        padded[:height, :width] = differs
        cells = padded.reshape(rows, cell, columns, cell).any(axis=(1, 3))
        if state["changed"] is None:
            state["changed"] = numpy.full(cells.shape, -numpy.inf)
        state["changed"][cells] = at
        recent = int((at - state["changed"] <= settle).sum())
        return at - state["since"] >= settle and recent <= cells.size // 16

    try:
        return bool(wait(same, timeout, step=0.05))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def grab_still(desktop, shots, name, timeout=5.0):
    """A picture once the screen has come to rest (or as it is at the deadline: a
    picture is for looking at, not a check)."""
    if shots:
        still_screen(desktop, timeout)
        grab(desktop, shots, name)


def active_window_name(desktop):
    """The name of the window the window manager made the active one (the keyboard's)."""
    return desktop.xdotool("getactivewindow", "getwindowname").strip()


def tray_menu_open(watcher_lines, label):
    """Clicks a tray-menu entry the way a panel does: the item's menu over com.canonical.dbusmenu."""
    bus = Gio.bus_get_sync(Gio.BusType.SESSION)
    name, path = watcher_lines[-1]
    menu_path = bus.call_sync(name, path, "org.freedesktop.DBus.Properties", "Get",
                              GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")), None,
                              Gio.DBusCallFlags.NONE, 5000).unpack()[0]
    _, layout = bus.call_sync(name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                              GLib.Variant("(iias)", (0, -1, [])), None, Gio.DBusCallFlags.NONE, 5000).unpack()

    def entries(node):
        ident, props, children = node
        yield ident, props.get("label", "")
        for c in children:
            yield from entries(c)

    for ident, text in entries(layout):
        if text.replace("_", "") == label:
            bus.call_sync(name, menu_path, "com.canonical.dbusmenu", "AboutToShow", GLib.Variant("(i)", (0,)),
                          None, Gio.DBusCallFlags.NONE, 5000)
            bus.call_sync(name, menu_path, "com.canonical.dbusmenu", "Event",
                          GLib.Variant("(isvu)", (ident, "clicked", GLib.Variant("i", 0), 0)), None,
                          Gio.DBusCallFlags.NONE, 5000)
            return True
    fail("no tray menu entry %r in %r" % (label, [t for _, t in entries(layout)]))
    return False


def main():
    args = arguments()
    home = tempfile.mkdtemp(prefix="windows-desktop-")
    desktop = Desktop()
    here = os.path.dirname(os.path.abspath(__file__))
    watcher = subprocess.Popen([sys.executable, here + "/tray_watcher.py"], stdout=subprocess.PIPE, text=True)
    app = None
    try:
        if watcher.stdout.readline().strip() != "ready":
            fail("the stand-in tray host did not start")
            return 1
        # Something for the storage clean-up to remove.
        imported = home + "/.local/share/Brintovale/ImportedAudio"
        os.makedirs(imported)
        with open(imported + "/meeting.wav", "wb") as f:
            f.write(b"\1" * 250000)

        # Onboarding done, so its sheet does not stand in front of the pages; with no
        # transmitter bound the window still opens at launch.
        os.makedirs(home + "/.config/Brintovale")
        with open(home + "/.config/Brintovale/com.brintovale.app.json", "w") as f:
            f.write('{"com.brintovale.onboardingCompleted": {"type": "bool", "value": true}}')
        app = App(args.app, home, desktop)
        registered = []
        line = wait(lambda: watcher.stdout.readline(), 30)
        if not line or not line.startswith("item "):
            fail("the application registered no tray item")
            return 1
        _, name, path = line.split()
        registered.append((name, path))

        # The window opens at launch.
        if not wait(app.main_frame, 60):
            fail("the main window did not appear on the accessibility bus\n" + app.log()[-3000:])
            return 1
        grab(desktop, args.shots, "desktop-first-launch.png")
        check_names(app, "the first page")
        check_all_properties(app, "the first page")

        # Keyboard navigation of the sidebar.
        general = wait(lambda: app.find(pyatspi.ROLE_PAGE_TAB, "常规"), 10)
        if not general:
            fail("no sidebar row 常规")
            return 1
        click(desktop, general)
        if not wait(lambda: selected_tab(app) == "常规", 10):
            print("application status", app.process.poll())
            fail("a click on 常规 did not select it (selected: %r)" % selected_tab(app))
        check_names(app, "常规")
        desktop.xdotool("key", "Down")
        if not wait(lambda: selected_tab(app) == "AI 模型", 10):
            fail("Down from 常规 did not move to AI 模型 (selected: %r)" % selected_tab(app))
        desktop.xdotool("key", "Up", "Up")
        if not wait(lambda: selected_tab(app) == "AI Dravik", 10):
            fail("Up twice did not reach AI Dravik (selected: %r)" % selected_tab(app))
        desktop.xdotool("key", "Down", "Down", "Down")
        if not wait(lambda: selected_tab(app) == "存储管理", 10):
            fail("Down three times did not reach 存储管理 (selected: %r)" % selected_tab(app))

        # The storage clean-up through its confirmation sheet, with the real service.
        clean = wait(lambda: app.find(pyatspi.ROLE_PUSH_BUTTON, "清理", 1), 20)
        if not clean:
            fail("no clean-up button for the imported audio")
        else:
            check_names(app, "存储管理")
            wait(lambda: clean.getState().contains(pyatspi.STATE_ENABLED), 20)
            click(desktop, clean)
            confirm = wait(lambda: app.find(pyatspi.ROLE_PUSH_BUTTON, "永久删除"), 10)
            if not confirm:
                fail("the confirmation sheet did not show")
            else:
                grab(desktop, args.shots, "desktop-storage-confirmation.png")
                check_names(app, "the confirmation sheet")
                check_all_properties(app, "the confirmation sheet")
                click(desktop, confirm)
                if not wait(lambda: not os.path.exists(imported + "/meeting.wav"), 20):
                    fail("the confirmed clean-up left the imported audio")
        ai_agent = app.find(pyatspi.ROLE_PAGE_TAB, "AI Agent")
        if ai_agent:
            click(desktop, ai_agent)
            if wait(lambda: app.find(pyatspi.ROLE_PUSH_BUTTON, "复制给你的 AI"), 10):
                check_names(app, "AI Agent")
                grab(desktop, args.shots, "desktop-ai-agent.png")
            else:
                fail("the AI Agent page did not show its copy button")

        # Closed by the window manager, the window comes back from the tray menu...
        desktop.xdotool("key", "--clearmodifiers", "alt+F4")
        if not wait(lambda: not desktop.visible_windows("Brintovale"), 10):
            fail("alt+F4 did not close the main window")
        tray_menu_open(registered, "打开 Brintovale")
        if not wait(lambda: desktop.visible_windows("Brintovale"), 15):
            fail("the tray menu did not open the main window")
        # ...and from a second launch.
        desktop.xdotool("key", "--clearmodifiers", "alt+F4")
        wait(lambda: not desktop.visible_windows("Brintovale"), 10)
        status = app.second_launch()
        if status != 0:
            fail("the second launch ended with %d" % status)
        if not wait(lambda: desktop.visible_windows("Brintovale"), 15):
            fail("a second launch did not show the main window")
        grab(desktop, args.shots, "desktop-second-launch.png")
        if app.process.poll() is not None:
            fail("the application ended during the run")
        code = app.quit()
        app = None
        if code != 0:
            fail("the application exited with %d on SIGTERM" % code)
    finally:
        if app is not None:
            app.quit()
        watcher.terminate()
        desktop.close()
        shutil.rmtree(home, ignore_errors=True)
    print("desktop windows test: %d failure(s)" % len(failures), flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
