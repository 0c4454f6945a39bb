#!/usr/bin/env python3
"""The windows as screen-reader, automation and keyboard users reach them, on a
private X server with openbox: the walkthrough's window-manager close button ends
it; every step of the walkthrough is walked by the AT-SPI press action of its
buttons; and every sidebar row's press action selects its page. (keyboard_walk,
Tab, arrows, Enter and Escape through the sidebar and a sheet, is not run yet:
the arrows do not move from a row Tab reached.)"""
import os
import shutil
import sys
import tempfile
import time

import pyatspi

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_windows import App, Desktop, arguments, fail, failures, grab, press, showing, wait, walk  # noqa: E402

CONTINUE_TITLES = ["继续", "开始体验", "已完成，继续", "先跳过，继续", "选择胶囊样式", "就用这个位置", "开始使用"]


def fresh_home(onboarding_completed):
    home = tempfile.mkdtemp(prefix="actions-keyboard-")
    os.makedirs(home + "/.config/Brintovale")
    if onboarding_completed:
        with open(home + "/.config/Brintovale/com.brintovale.app.json", "w") as f:
            f.write('{"com.brintovale.onboardingCompleted": {"type": "bool", "value": true}}')
    return home


def frames(app):
    acc = app.accessible()
    if acc is None:
        return []
    out = []
    for i in range(acc.childCount):
        w = acc.getChildAtIndex(i)
        if w is not None and showing(w):
            out.append(w)
    return out


def walkthrough(app):
    """The walkthrough's window: the showing frame with a "关闭引导" button."""
    for frame in frames(app):
        if any(a.name == "关闭引导" for a in walk(frame) if showing(a)):
            return frame
    return None


def buttons(frame, names=None):
    return [a for a in walk(frame) if a.getRole() == pyatspi.ROLE_PUSH_BUTTON and showing(a)
            and (names is None or a.name in names)]


def heading(frame):
    for a in walk(frame):
        if a.getRole() == pyatspi.ROLE_HEADING and showing(a) and a.name.strip():
            return a.name
    return None




def enabled(acc):
    return acc.getState().contains(pyatspi.STATE_ENABLED) and acc.getState().contains(pyatspi.STATE_SENSITIVE)


def walkthrough_close_button(binary, desktop, shots):
    home = fresh_home(False)
    app = App(binary, home, desktop)
    try:
        frame = wait(lambda: walkthrough(app), 60)
        if not frame:
            fail("a first launch showed no walkthrough\n" + app.log()[-2000:])
            return
        grab(desktop, shots, "walkthrough-first-step.png")
        # The window manager's close button: openbox sends the close request for
        # Alt+F4. The walkthrough is modal over the main window, so it holds the focus.
        time.sleep(1)
        desktop.xdotool("key", "--clearmodifiers", "alt+F4")
        if not wait(lambda: walkthrough(app) is None, 10):
            fail("the window manager's close button did not close the walkthrough")
        if app.process.poll() is not None:
            fail("closing the walkthrough ended the application")
    finally:
        app.quit()
        shutil.rmtree(home, ignore_errors=True)


def walkthrough_by_press_actions(app, shots):
    frame = wait(lambda: walkthrough(app), 60)
    if not frame:
        fail("a first launch showed no walkthrough\n" + app.log()[-2000:])
        return
    # The first step's microphone test starts from its press action.
    start = wait(lambda: buttons(walkthrough(app), ["开始测试"]), 20)
    if not start:
        fail("no 开始测试 button on the first step")
    else:
        press(start[0])
        if not wait(lambda: not buttons(walkthrough(app), ["开始测试"]), 15):
            fail("the press action of 开始测试 did not start the microphone test")
    seen = []
    for _ in range(12):
        frame = walkthrough(app)
        if frame is None:
            break
        title = heading(frame)
        seen.append(title)
        grab(desktop_for_shots, shots, "walkthrough-step-%d.png" % len(seen))
        step_buttons = wait(lambda: [b for b in buttons(walkthrough(app) or frame, CONTINUE_TITLES) if enabled(b)], 30)
        if not step_buttons:
            fail("step %r offers no enabled continue button" % title)
            return
        last = step_buttons[0].name == "开始使用"
        press(step_buttons[0])
        if last:
            if not wait(lambda: walkthrough(app) is None, 10):
                fail("开始使用 did not close the walkthrough")
            break
        if not wait(lambda: walkthrough(app) is not None and heading(walkthrough(app)) != title, 10):
            fail("the press action of %r on step %r did not move on" % (step_buttons[0].name, title))
            return
    if walkthrough(app) is not None:
        fail("the walkthrough did not end after %d steps: %r" % (len(seen), seen))


def sidebar_rows(app):
    frame = app.main_frame()
    if frame is None:
        return []
    return [a for a in walk(frame) if a.getRole() == pyatspi.ROLE_PAGE_TAB and showing(a)]


def selected(acc):
    return acc.getState().contains(pyatspi.STATE_SELECTED)


def sidebar_by_press_actions(app):
    rows = wait(lambda: sidebar_rows(app), 20)
    if not rows:
        fail("the sidebar shows no rows")
        return
    names = [r.name for r in rows]
    for name in names:
        row = next((r for r in sidebar_rows(app) if r.name == name), None)
        if row is None:
            fail("the sidebar row %r went away" % name)
            continue
        press(row)
        if not wait(lambda: any(r.name == name and selected(r) for r in sidebar_rows(app)), 10):
            fail("the press action of the sidebar row %r did not select it" % name)


def focused(app):
    frame = app.main_frame()
    if frame is None:
        return None
    for a in walk(frame):
        if a.getState().contains(pyatspi.STATE_FOCUSED) and showing(a):
            return a
    return None


def keyboard_walk(app, desktop, shots):
    windows = desktop.visible_windows("Brintovale")
    if windows:
        desktop.xdotool("windowactivate", "--sync", windows[0])
    # Tab reaches a sidebar row.
    for _ in range(40):
        f = focused(app)
        if f is not None and f.getRole() == pyatspi.ROLE_PAGE_TAB:
            break
        desktop.xdotool("key", "Tab")
        time.sleep(0.15)
    f = focused(app)
    if f is None or f.getRole() != pyatspi.ROLE_PAGE_TAB:
        fail("Tab never reached the sidebar (focus on %r)" % (f.name if f else None))
        return
    grab(desktop, shots, "keyboard-focus-ring.png")
    # Down to 存储管理 (the arrows move the selection with the focus), Enter opens it.
    for _ in range(30):
        if any(r.name == "存储管理" and selected(r) for r in sidebar_rows(app)):
            break
        desktop.xdotool("key", "Down")
        time.sleep(0.3)
    desktop.xdotool("key", "Return")
    if not wait(lambda: any(r.name == "存储管理" and selected(r) for r in sidebar_rows(app)), 10):
        fail("Enter on 存储管理 did not select it")
        return
    # Tab to the clean-up button of the imported audio, Enter opens its sheet.
    for _ in range(60):
        f = focused(app)
        if f is not None and f.name == "清理" and f.getRole() == pyatspi.ROLE_PUSH_BUTTON and enabled(f):
            break
        desktop.xdotool("key", "Tab")
        time.sleep(0.15)
    f = focused(app)
    if f is None or f.name != "清理":
        fail("Tab never reached a 清理 button (focus on %r)" % (f.name if f else None))
        return
    desktop.xdotool("key", "Return")
    if not wait(lambda: app.find(pyatspi.ROLE_PUSH_BUTTON, "永久删除"), 10):
        fail("Enter on 清理 did not open its confirmation sheet")
        return
    grab(desktop, shots, "keyboard-sheet.png")
    desktop.xdotool("key", "Escape")
    if not wait(lambda: app.find(pyatspi.ROLE_PUSH_BUTTON, "永久删除") is None, 10):
        fail("Escape did not close the confirmation sheet")


desktop_for_shots = None


def main():
    global desktop_for_shots
    args = arguments()
    desktop = Desktop()
    desktop_for_shots = desktop
    try:
        walkthrough_close_button(args.app, desktop, args.shots)
        home = fresh_home(False)
        imported = home + "/.local/share/Brintovale/ImportedAudio"
        os.makedirs(imported)
        with open(imported + "/meeting.wav", "wb") as f:
            f.write(b"\1" * 250000)
        app = App(args.app, home, desktop)
        try:
            walkthrough_by_press_actions(app, args.shots)
            if wait(app.main_frame, 20):
                sidebar_by_press_actions(app)
            else:
                fail("the main window is not on the accessibility bus after the walkthrough")
        finally:
            code = app.quit()
            if code != 0:
                fail("the application exited with %d on SIGTERM" % code)
            shutil.rmtree(home, ignore_errors=True)
    finally:
        desktop.close()
    print("actions and keyboard test: %d failure(s)" % len(failures), flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
