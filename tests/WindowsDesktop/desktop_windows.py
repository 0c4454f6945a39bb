#!/usr/bin/env python3
"""The main window of the real application on an X server with a window manager
(openbox): it opens from the tray menu (through a stand-in tray host, over the
menu protocol a desktop panel uses) and from a second launch, the sidebar moves
with the arrow keys, the storage page's clean-up runs through its confirmation
sheet and the real clean-up service, and every control of the window has an
accessible name over AT-SPI. Input goes through XTest (xdotool); screenshots go
to the folder given with --shots."""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

import pyatspi
from gi.repository import Gio, GLib

NAMED_ROLES = {
    pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_TOGGLE_BUTTON, pyatspi.ROLE_CHECK_BOX, pyatspi.ROLE_RADIO_BUTTON,
    pyatspi.ROLE_COMBO_BOX, pyatspi.ROLE_PAGE_TAB, pyatspi.ROLE_SLIDER, pyatspi.ROLE_SPIN_BUTTON,
    pyatspi.ROLE_MENU_ITEM, pyatspi.ROLE_LINK,
}
failures = []


def fail(message):
    print("FAIL:", message, flush=True)
    failures.append(message)


def wait(predicate, timeout=30.0, step=0.1):
    end = time.monotonic() + timeout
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
        frame = self.main_frame()
        if frame is None:
            return None
        found = [a for a in walk(frame) if a.getRole() == role and a.name == name and showing(a)]
        return found[index] if len(found) > index else None

    def second_launch(self):
        return subprocess.run([self.binary], env=self.env, capture_output=True, timeout=30).returncode

    def quit(self):
        self.process.terminate()
        try:
            return self.process.wait(15)
        except subprocess.TimeoutExpired:
            self.process.kill()
            return -1


def click(desktop, acc):
    x, y, w, h = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    desktop.xdotool("mousemove", str(x + w // 2), str(y + h // 2), "click", "1")


def press(acc):
    """The accessible's press action, as a screen reader or an automation tool runs it."""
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
    titles = {a.name for a in walk(frame)
              if a.getRole() in (pyatspi.ROLE_HEADING, pyatspi.ROLE_LABEL) and showing(a)}
    shown = [p for p in PAGES if p in titles]
    return shown[0] if len(shown) == 1 else None


def check_names(app, page):
    frame = app.main_frame()
    unnamed = [pyatspi.Accessible.getRoleName(a) for a in walk(frame)
               if a.getRole() in NAMED_ROLES and showing(a) and not a.name.strip()]
    if unnamed:
        fail("controls without an accessible name on %s: %s" % (page, ", ".join(unnamed)))
    return not unnamed


def grab(desktop, shots, name):
    if shots:
        subprocess.run([os.environ.get("SCREEN_GRAB", "screen_grab"), os.path.join(shots, name)], env=desktop.env,
                       capture_output=True, timeout=30)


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
