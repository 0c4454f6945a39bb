#!/usr/bin/env python3
"""Quitting and the tray on a desktop that has no tray host at first (openbox on a
private X server, a private session bus): the window's Quit entry, pressed through
its AT-SPI action, ends the application with status 0; closing the window leaves it
running and says so, a second launch brings the window back, and Ctrl+Q ends it with
status 0; a stand-in tray host started after the application gets its tray item."""
import os
import shutil
import subprocess
import sys
import tempfile

import pyatspi

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_windows import App, Desktop, arguments, fail, failures, grab, press, wait  # noqa: E402


def prepared_home():
    home = tempfile.mkdtemp(prefix="quit-and-tray-")
    # Onboarding done, so its sheet does not stand in front of the window.
    os.makedirs(home + "/.config/Brintovale")
    with open(home + "/.config/Brintovale/com.brintovale.app.json", "w") as f:
        f.write('{"com.brintovale.onboardingCompleted": {"type": "bool", "value": true}}')
    return home




def exit_status(app, timeout=30):
    try:
        return app.process.wait(timeout)
    except subprocess.TimeoutExpired:
        return None


def quit_entry_and_late_tray(binary, desktop, shots, here):
    home = prepared_home()
    app = App(binary, home, desktop)
    watcher = None
    try:
        if not wait(app.main_frame, 60):
            fail("without a tray the main window did not open at launch\n" + app.log()[-3000:])
            return
        grab(desktop, shots, "no-tray-window.png")
        # A panel starts after the application: the tray item registers with it.
        watcher = subprocess.Popen([sys.executable, here + "/tray_watcher.py"], stdout=subprocess.PIPE, text=True)
        if watcher.stdout.readline().strip() != "ready":
            fail("the stand-in tray host did not start")
            return
        line = wait(lambda: watcher.stdout.readline(), 30)
        if not line or not line.startswith("item "):
            fail("a tray host that appeared after the launch got no tray item\n" + app.log()[-2000:])
        quit_button = wait(lambda: app.find(pyatspi.ROLE_PUSH_BUTTON, "退出 Brintovale"), 20)
        if not quit_button:
            fail("the main window has no Quit entry")
            return
        press(quit_button)
        status = exit_status(app)
        if status != 0:
            fail("the Quit entry ended the application with %r\n%s" % (status, app.log()[-2000:]))
        else:
            app = None
    finally:
        if app is not None:
            app.quit()
        if watcher is not None:
            watcher.terminate()
        shutil.rmtree(home, ignore_errors=True)


def close_then_ctrl_q(binary, desktop, shots):
    home = prepared_home()
    app = App(binary, home, desktop)
    try:
        if not wait(app.main_frame, 60):
            fail("without a tray the main window did not open at launch")
            return
        # Closed by the window manager, with no tray to come back from: the
        # application stays and says where it went.
        windows = wait(lambda: desktop.visible_windows("Brintovale"), 10) or []
        if windows:
            desktop.xdotool("windowactivate", "--sync", windows[0])
        desktop.xdotool("key", "--clearmodifiers", "alt+F4")
        if not wait(lambda: not desktop.visible_windows("Brintovale"), 10):
            fail("alt+F4 did not close the main window")
        if not wait(lambda: "main window closed without a tray" in app.log(), 10):
            fail("closing the window without a tray did not tell the user where the application went")
        if app.process.poll() is not None:
            fail("closing the window ended the application")
            return
        if app.second_launch() != 0 or not wait(lambda: desktop.visible_windows("Brintovale"), 15):
            fail("a second launch did not bring the window back")
            return
        windows = desktop.visible_windows("Brintovale")
        desktop.xdotool("windowactivate", "--sync", windows[0])
        grab(desktop, shots, "no-tray-reopened.png")
        desktop.xdotool("key", "--clearmodifiers", "ctrl+q")
        status = exit_status(app)
        if status != 0:
            fail("Ctrl+Q ended the application with %r\n%s" % (status, app.log()[-2000:]))
        else:
            app = None
    finally:
        if app is not None:
            app.quit()
        shutil.rmtree(home, ignore_errors=True)


def main():
    args = arguments()
    here = os.path.dirname(os.path.abspath(__file__))
    desktop = Desktop()
    try:
        quit_entry_and_late_tray(args.app, desktop, args.shots, here)
        close_then_ctrl_q(args.app, desktop, args.shots)
    finally:
        desktop.close()
    print("quit and tray test: %d failure(s)" % len(failures), flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
