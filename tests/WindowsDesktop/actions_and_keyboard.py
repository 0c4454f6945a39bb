#!/usr/bin/env python3
"""The windows as screen-reader, automation and keyboard users reach them, on a
private X server with openbox: the walkthrough's window-manager close button ends
it; every step of the walkthrough is walked by the AT-SPI press action of its
buttons; every sidebar row's press action selects its page; and the keyboard
alone walks the window: Tab reaches the sidebar, the arrows move through every
page, Tab reaches every control of each page and comes back to the sidebar, and
Enter opens the storage clean-up's sheet that Escape closes, while that sheet
stands a sidebar row's press action waits, the dictionary's term details keep
Tab in them and close on Escape; the account menu
shows no black margin with or without a compositing manager, opens against its
row, closes on a click outside it or on the row, and reads its box where it shows
after the window's resizes."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import pyatspi

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_windows import (App, Desktop, Seen, arguments, click, extents, fail, failures, grab,  # noqa: E402
                             press, scaled, showing, snapshot, states_now, still_screen, wait)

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
        if any(s.name == "关闭引导" for s in snapshot(frame) if s.showing):
            return frame
    return None


def buttons(frame, names=None):
    """The buttons on show, as a snapshot read them."""
    return [s for s in snapshot(frame) if s.role == pyatspi.ROLE_PUSH_BUTTON and s.showing
            and (names is None or s.name in names)]


def heading(frame):
    for s in snapshot(frame):
        if s.role == pyatspi.ROLE_HEADING and s.showing and s.name.strip():
            return s.name
    return None




def has(acc, state):
    """A state of a live object, or of a snapshot's record as it was read."""
    return acc.has(state) if isinstance(acc, Seen) else acc.getState().contains(state)


def enabled(acc):
    return has(acc, pyatspi.STATE_ENABLED) and has(acc, pyatspi.STATE_SENSITIVE)


def window_manager_active_box(desktop):
    """Where the window the window manager made the active one draws (x, y, width,
    height of its own area), or None while there is none."""
    values = dict(line.split("=", 1) for line in desktop.xdotool("getactivewindow", "getwindowgeometry", "--shell").split()
                  if "=" in line)
    try:
        return tuple(int(values[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))
    except (KeyError, ValueError):
        return None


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
        # Alt+F4 to the window it made the active one. The walkthrough is modal over
        # the main window, so it takes the focus; the key waits until both the
        # application and the window manager say so (a close sent to the main window
        # meanwhile is refused while the walkthrough stands over it).
        def window_manager_holds_walkthrough():
            box, active = extents(frame), window_manager_active_box(desktop)
            return box is not None and active is not None and box[2:] == active[2:]

        if not wait(lambda: frame.getState().contains(pyatspi.STATE_ACTIVE) and window_manager_holds_walkthrough(), 30):
            fail("the walkthrough never became the active window (the window manager's is at %r, the walkthrough at %r)"
                 % (window_manager_active_box(desktop), extents(frame)))
        desktop.xdotool("key", "--clearmodifiers", "alt+F4")
        # A ceiling for a busy machine, where the application's start still holds its
        # main thread for a while after the walkthrough shows.
        if not wait(lambda: walkthrough(app) is None, 30):
            fail("the window manager's close button did not close the walkthrough (the window manager's active "
                 "window is at %r)\n%s" % (window_manager_active_box(desktop), app.log()[-1500:]))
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
    """The sidebar's rows on show, as a snapshot read them."""
    return [s for s in snapshot(app.main_frame()) if s.role == pyatspi.ROLE_PAGE_TAB and s.showing]


def selected(acc):
    return has(acc, pyatspi.STATE_SELECTED)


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


INTERACTIVE = {
    pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_TOGGLE_BUTTON, pyatspi.ROLE_CHECK_BOX, pyatspi.ROLE_RADIO_BUTTON,
    pyatspi.ROLE_COMBO_BOX, pyatspi.ROLE_PAGE_TAB, pyatspi.ROLE_SLIDER, pyatspi.ROLE_SPIN_BUTTON,
    pyatspi.ROLE_ENTRY, pyatspi.ROLE_PASSWORD_TEXT, pyatspi.ROLE_LINK,
}


# The controls this fixture shows disabled, which Tab rightly passes by: Qt Quick
# reports every control as enabled over AT-SPI, so the test names them. Per page:
# the shortcut resets while the keys are the defaults, the device connect with no
# device, the tray switch (it follows the desktop's tray), the web search without
# a search key, the clean-ups of empty folders, and the send button while the
# message is empty (no feedback service is configured, so no score is offered).
DISABLED_HERE = {
    "语音输入 / 翻译": {"恢复默认快捷键"},
    "AI 助手": {"恢复默认快捷键"},
    "AI Dravik": {"连接"},
    "常规": {"在状态栏中显示"},
    "AI 模型": {"Brave 网络搜索"},
    "存储管理": {"清理"},
    "联系我们": {"发送反馈"},
}


def controls(app):
    """The main window's enabled controls on show (live objects)."""
    return [s.acc for s in snapshot(app.main_frame()) if s.role in INTERACTIVE and s.showing and enabled(s)
            and s.acc is not None]


def has_focus(acc):
    try:
        return has(acc, pyatspi.STATE_FOCUSED)
    except Exception:  # gone with a page that rebuilt itself
        return False


def focused(app):
    found = next((s for s in snapshot(app.main_frame()) if s.role in INTERACTIVE and s.showing and enabled(s)
                  and s.has(pyatspi.STATE_FOCUSED)), None)
    return found.acc if found is not None else None


def key(desktop, name):
    desktop.xdotool("key", "--clearmodifiers", name)


def identity(acc):
    """What tells one control from another: its role, name and place (None when gone)."""
    try:
        return acc.getRole(), acc.name, tuple(acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS))
    except Exception:
        return None


def key_moving_focus(desktop, name, focus_now, timeout=1.5):
    """Presses the key and waits until focus_now() names another control than before
    (or the deadline passes: the key may have had nowhere to go)."""
    before = identity(focus_now()) if focus_now() is not None else None
    key(desktop, name)
    wait(lambda: (lambda now: now is not None and identity(now) not in (None, before))(focus_now()), timeout, step=0.02)


def selected_row(app):
    return next((r.name for r in sidebar_rows(app) if selected(r)), None)


def arrow_to_row(app, desktop, arrow, wanted):
    """The arrow pressed, one row at a time, until the sidebar row so named is selected."""
    for _ in range(len(sidebar_rows(app)) + 1):
        now = selected_row(app)
        if now == wanted:
            return True
        key(desktop, arrow)
        wait(lambda: selected_row(app) != now, 5, step=0.02)
    return selected_row(app) == wanted


def describe(acc):
    return "%s %r" % (pyatspi.Accessible.getRoleName(acc), acc.name)


def box(acc):
    x, y, w, h = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return x, y, w, h


def out_of_view(acc):
    """Where a focused control lies outside the page, pane, sheet or window around it
    (None while it shows whole): a control scrolled away or covered by a neighbour."""
    x, y, w, h = box(acc)
    parent = acc.parent
    while parent is not None:
        if parent.getRole() in (pyatspi.ROLE_PANEL, pyatspi.ROLE_DIALOG, pyatspi.ROLE_FRAME):
            px, py, pw, ph = box(parent)
            if pw > 0 and ph > 0 and (x < px - 1 or y < py - 1 or x + w > px + pw + 1 or y + h > py + ph + 1):
                return "at %r outside %s %r at %r" % ((x, y, w, h), parent.getRoleName(), parent.name,
                                                      (px, py, pw, ph))
        parent = parent.parent
    return None


def focus_among(candidates):
    states = states_now(candidates)
    return next((c for c, s in zip(candidates, states) if s is not None and s.has(pyatspi.STATE_FOCUSED)), None)


def focus_after_tab(candidates, before, timeout=1.5):
    """The candidate Tab moved the focus to, once two readings in a row agree on one
    other than before (None: on none of them, or not moved within timeout)."""
    end = time.monotonic() + scaled(timeout)
    last = focus_among(candidates)
    while time.monotonic() < end:
        time.sleep(0.02)
        now = focus_among(candidates)
        if now is last and now is not before:
            return now
        last = now
    return last


def tab_cycle(app, desktop, page):
    """Tab from the selected sidebar row through the page and back to it: every
    enabled control on show takes the focus on the way, each scrolled into view."""
    candidates = controls(app)
    reached = set()
    row = None
    hidden = []
    now = focus_among(candidates)
    for _ in range(len(candidates) + 15):
        key(desktop, "Tab")
        now = focus_after_tab(candidates, now)
        if now is None:
            # A control the page made on the way: look once more over the whole window.
            now = focused(app)
            if now is not None:
                candidates.append(now)
        if now is None:
            continue
        # The page scrolls to a control as it takes the focus; one still out of view
        # is waited for while the page scrolls.
        where = out_of_view(now)
        if where and wait(lambda: not out_of_view(now), 2, step=0.02):
            where = None
        if where:
            hidden.append("%s %s" % (describe(now), where))
        if now.getRole() == pyatspi.ROLE_PAGE_TAB:
            row = now
            if reached:
                break
            continue
        reached.add(id(now))
    if hidden:
        fail("Tab on %s focused controls out of view: %s" % (page, "; ".join(hidden[:6])))
    passed_by = DISABLED_HERE.get(page, set())
    missed = [describe(c) for c in candidates
              if id(c) not in reached and c.getRole() != pyatspi.ROLE_PAGE_TAB and showing(c)
              and c.name not in passed_by]
    if missed:
        fail("Tab on %s never reached: %s" % (page, ", ".join(missed)))
    if row is None or not selected(row):
        fail("Tab on %s did not come back to the selected sidebar row" % page)
        return False
    return True


def keyboard_walk(app, desktop, shots):
    windows = desktop.visible_windows("Brintovale")
    if windows:
        desktop.xdotool("windowactivate", "--sync", windows[0])
    # Tab reaches the selected sidebar row.
    for _ in range(40):
        f = focused(app)
        if f is not None and f.getRole() == pyatspi.ROLE_PAGE_TAB:
            break
        key_moving_focus(desktop, "Tab", lambda: focused(app))
    f = focused(app)
    if f is None or f.getRole() != pyatspi.ROLE_PAGE_TAB:
        fail("Tab never reached the sidebar (focus on %r)" % (f.name if f else None))
        return
    grab(desktop, shots, "keyboard-focus-ring.png")
    names = [r.name for r in sidebar_rows(app)]
    # Up to the first row, then down through every page: the arrows move focus and
    # selection together, and each page's controls are all reached by Tab.
    arrow_to_row(app, desktop, "Up", names[0])
    if not wait(lambda: any(r.name == names[0] and selected(r) and has_focus(r) for r in sidebar_rows(app)), 10):
        fail("Up from a row Tab reached did not move to %r" % names[0])
        return
    for index, name in enumerate(names):
        if index > 0:
            key(desktop, "Down")
            if not wait(lambda: any(r.name == name and selected(r) and has_focus(r) for r in sidebar_rows(app)), 10):
                fail("Down did not move to the sidebar row %r" % name)
                return
        # The page builds on its first visit: drawn and still before its walk.
        still_screen(desktop)
        grab(desktop, shots, "keyboard-page-%02d.png" % index)
        if not tab_cycle(app, desktop, name):
            return
    # Up to 存储管理; Enter keeps it.
    arrow_to_row(app, desktop, "Up", "存储管理")
    key(desktop, "Return")
    if not wait(lambda: any(r.name == "存储管理" and selected(r) for r in sidebar_rows(app)), 10):
        fail("Enter on 存储管理 did not select it")
        return
    # Tab to the clean-up button of the imported audio, Enter opens its sheet.
    for _ in range(60):
        f = focused(app)
        if f is not None and f.name == "清理" and f.getRole() == pyatspi.ROLE_PUSH_BUTTON:
            break
        key_moving_focus(desktop, "Tab", lambda: focused(app))
    f = focused(app)
    if f is None or f.name != "清理":
        fail("Tab never reached a 清理 button (focus on %r)" % (f.name if f else None))
        return
    key(desktop, "Return")
    if not wait(lambda: app.find(pyatspi.ROLE_PUSH_BUTTON, "永久删除"), 10):
        fail("Enter on 清理 did not open its confirmation sheet")
        return
    grab(desktop, shots, "keyboard-sheet.png")
    key(desktop, "Escape")
    if not wait(lambda: app.find(pyatspi.ROLE_PUSH_BUTTON, "永久删除") is None, 10):
        fail("Escape did not close the confirmation sheet")


def select_page(app, name):
    row = wait(lambda: next((r.acc for r in sidebar_rows(app) if r.name == name), None), 10)
    if row is None:
        fail("no sidebar row %r" % name)
        return False
    press(row)
    return bool(wait(lambda: selected(row), 10))


def dialogs(app):
    frame = app.main_frame()
    return [s.acc for s in snapshot(frame) if s.role == pyatspi.ROLE_DIALOG and s.showing] if frame else []


def inside(acc, ancestor):
    parent = acc.parent
    while parent is not None:
        if parent == ancestor:
            return True
        parent = parent.parent
    return False


def term_details_keys(app, desktop, shots):
    """The dictionary's term details take the keyboard: Tab walks the sheet's controls
    and no others, Escape closes it."""
    if not select_page(app, "词典"):
        fail("the dictionary page did not open")
        return
    add = wait(lambda: app.find(pyatspi.ROLE_PUSH_BUTTON, "添加词条"), 10)
    if not add:
        fail("the dictionary page offers no 添加词条")
        return
    click(desktop, add)
    if not wait(lambda: dialogs(app), 5):
        fail("添加词条 opened no sheet")
        return
    desktop.xdotool("type", "--delay", "20", "Brintovale")
    key(desktop, "Return")
    details = wait(lambda: app.find(pyatspi.ROLE_PUSH_BUTTON, "详情 Brintovale"), 10)
    if not details:
        fail("the added term shows no details button")
        return
    click(desktop, details)
    sheet = wait(lambda: next((d for d in dialogs(app) if d.name == "术语详情"), None), 10)
    if not sheet:
        fail("the term details opened no sheet named 术语详情 (sheets: %r)" % [d.name for d in dialogs(app)])
        return
    grab(desktop, shots, "keyboard-term-details.png")
    outside = []

    def innermost_focused():
        # The innermost focused accessible: the sheet around it reports the focus too.
        return ([s.acc for s in snapshot(app.main_frame()) if s.has(pyatspi.STATE_FOCUSED) and s.showing]
                or [None])[-1]

    for _ in range(8):
        key_moving_focus(desktop, "Tab", innermost_focused)
        now = innermost_focused()
        if now is None or not inside(now, sheet):
            outside.append(describe(now) if now is not None else "nothing")
    if outside:
        fail("Tab in the term details left the sheet for: %s" % ", ".join(outside))
    key(desktop, "Escape")
    if not wait(lambda: not any(d.name == "术语详情" for d in dialogs(app)), 5):
        fail("Escape did not close the term details")


def sidebar_press_under_sheet(app, desktop):
    """A sidebar row's press action waits while a modal sheet stands over the window,
    as a click on the dimmed row does."""
    if not select_page(app, "存储管理"):
        fail("the storage page did not open")
        return
    clean = wait(lambda: app.find(pyatspi.ROLE_PUSH_BUTTON, "清理", 1), 20)
    if not clean or not wait(lambda: clean.getState().contains(pyatspi.STATE_ENABLED), 20):
        fail("no enabled clean-up button on the storage page")
        return
    click(desktop, clean)
    if not wait(lambda: app.find(pyatspi.ROLE_PUSH_BUTTON, "永久删除"), 10):
        fail("the clean-up opened no confirmation")
        return
    general = next((r.acc for r in sidebar_rows(app) if r.name == "常规"), None)
    press(general)
    # The press is answered once handled; a switch that should not come has no marker to
    # wait for, and one the page deferred would come within this settle.
    time.sleep(1)
    storage = next((r for r in sidebar_rows(app) if r.name == "存储管理"), None)
    if general is not None and selected(general) or storage is None or not selected(storage):
        fail("a sidebar row's press action switched the page under the open confirmation")
    if not app.find(pyatspi.ROLE_PUSH_BUTTON, "永久删除"):
        fail("a sidebar row's press action closed the confirmation")
    key(desktop, "Escape")
    wait(lambda: app.find(pyatspi.ROLE_PUSH_BUTTON, "永久删除") is None, 5)


def account_menu_corners(app, desktop, shots, name):
    """Opens the account menu from its row's press action; the colours at the inner
    corners of its window and whether the pop-up showed."""
    from page_screenshots import load  # numpy and GdkPixbuf only where pictures are read
    title = "登录 Brintovale 或创建账号"
    row = wait(lambda: app.find(pyatspi.ROLE_PUSH_BUTTON, title), 20)
    if not row:
        fail("no account row")
        return None
    press(row)
    panel = wait(lambda: next((w for w in frames(app) if w.name == title), None), 10)
    if panel is None:
        fail("the account row's press action opened no account menu")
        return None
    # Its corners are read once it is drawn and its fade-in is over.
    still_screen(desktop)
    x, y, width, height = panel.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    path = os.path.join(shots or tempfile.gettempdir(), name)
    subprocess.run([os.environ.get("SCREEN_GRAB", "screen_grab"), path], env=desktop.env, capture_output=True,
                   timeout=30)
    screen = load(path)
    points = ((x + 2, y + 2), (x + width - 3, y + 2), (x + 2, y + height - 3), (x + width - 3, y + height - 3))
    inside = [(px, py) for px, py in points if 0 <= px < screen.shape[1] and 0 <= py < screen.shape[0]]
    if len(inside) < len(points):
        print("the account menu reaches beyond the screen at %r" % ((x, y, width, height),), flush=True)
    corners = [tuple(int(v) for v in screen[py, px]) for px, py in inside]
    key(desktop, "Escape")
    if not wait(lambda: not any(w.name == title for w in frames(app)), 10):
        fail("Escape did not close the account menu")
    return corners


def account_menu_with_and_without_compositor(app, desktop, shots):
    """Without a compositing manager the menu's transparent margin would show black:
    its card fills the window then; with one, the corners show what lies beneath."""
    corners = account_menu_corners(app, desktop, shots, "account-menu-no-compositor.png")
    if corners and any(c == (0, 0, 0) for c in corners):
        fail("without a compositor the account menu shows black corners: %r" % corners)
    compositor = subprocess.Popen(["xcompmgr"], env=desktop.env)
    try:
        # The application looks for a compositing manager every two seconds.
        if not wait(lambda: "compositing manager started" in app.log(), 20):
            fail("the application never saw the compositing manager start")
        corners = account_menu_corners(app, desktop, shots, "account-menu-compositor.png")
        if corners and any(c == (0, 0, 0) for c in corners):
            fail("with a compositor the account menu's margin is black: %r" % corners)
    finally:
        compositor.terminate()
        compositor.wait(5)


def account_menu_placement_and_clicks(app, desktop, shots):
    """Clicked open, the menu stands against its row, not where the window manager
    puts a window that maps without a place of its own (openbox: a free corner of
    the screen); a click into the main window closes it, and the row's click opens
    and closes it in turn."""
    title = "登录 Brintovale 或创建账号"
    row = wait(lambda: app.find(pyatspi.ROLE_PUSH_BUTTON, title), 20)
    if not row:
        fail("no account row")
        return

    def menu():
        return next((w for w in frames(app) if w.name == title), None)

    click(desktop, row)
    panel = wait(menu, 10)
    if panel is None:
        fail("a click on the account row opened no account menu")
        return
    # Placed and drawn where it stays.
    still_screen(desktop)
    rx, ry, rw, rh = row.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    # Where the X server has the window.
    ids = desktop.visible_windows(title)
    geometry = re.search(r"Position: (-?\d+),(-?\d+).*Geometry: (\d+)x(\d+)",
                         desktop.xdotool("getwindowgeometry", ids[-1]) if ids else "", re.S)
    if not geometry:
        fail("the account menu's window is not on the X server")
        return
    px, py, pw, ph = (int(v) for v in geometry.groups())
    beside = abs(px - rx) <= 24 and (abs(py + ph - ry) <= 24 or abs(py - (ry + rh)) <= 24)
    if not beside:
        grab(desktop, shots, "account-menu-placed.png")
        fail("the account menu opened at %r, away from its row at %r" % ((px, py, pw, ph), (rx, ry, rw, rh)))
    fx, fy, fw, fh = app.main_frame().queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    desktop.xdotool("mousemove", str(fx + fw - 200), str(fy + 12), "click", "1")  # the header's empty band
    if not wait(lambda: menu() is None, 10):
        fail("a click into the main window left the account menu open")
    # A user's next click: the row takes a press within 150 ms of the menu losing the
    # focus for the press that closed it, so a click this close is not a user's next one.
    time.sleep(0.5)
    click(desktop, row)
    if not wait(menu, 10):
        fail("a click on the account row did not open the account menu again")
        return
    time.sleep(0.5)  # a user's next click, as above
    click(desktop, row)
    if not wait(lambda: menu() is None, 10):
        fail("a click on the account row did not close the open account menu")
    # A menu that should not open again has no marker to wait for: one the click opened
    # again would show within this settle.
    time.sleep(0.5)
    if menu() is not None:
        fail("the click that closed the account menu opened it again")


def account_menu_box_after_resizes(app, desktop, shots):
    """Shown again after the main window's resize, the menu's box on the accessibility
    bus is where the X server shows it (a screen reader or a click at that box acts on
    the menu, not on the corner of the screen)."""
    title = "登录 Brintovale 或创建账号"

    def menu():
        return next((w for w in frames(app) if w.name == title), None)

    def drawn():
        ids = desktop.visible_windows(title)
        geometry = re.search(r"Position: (-?\d+),(-?\d+).*Geometry: (\d+)x(\d+)",
                             desktop.xdotool("getwindowgeometry", ids[-1]) if ids else "", re.S)
        return tuple(int(v) for v in geometry.groups()) if geometry else None

    main = desktop.visible_windows("Brintovale")
    if not main:
        fail("no main window to resize")
        return
    # Each size moves the account row, so the menu opens at another place each time.
    for size in (("900", "600"), ("1100", "760"), ("800", "560")):
        row = app.find(pyatspi.ROLE_PUSH_BUTTON, title)
        before = row.queryComponent().getExtents(pyatspi.DESKTOP_COORDS) if row else None
        desktop.xdotool("windowsize", "--sync", main[0], *size)
        row = wait(lambda: (lambda r: r if r and r.queryComponent().getExtents(pyatspi.DESKTOP_COORDS) != before
                            else None)(app.find(pyatspi.ROLE_PUSH_BUTTON, title)), 10)
        if not row:
            fail("the account row did not move with the window's resize to %s" % "x".join(size))
            return
        click(desktop, row)
        panel = wait(menu, 10)
        if panel is None:
            fail("after a resize to %s a click on the account row opened no account menu" % "x".join(size))
            return
        box = wait(lambda: (lambda b, d: b if d and b == d else None)(
            tuple(panel.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)), drawn()), 10)
        if not box:
            grab(desktop, shots, "account-menu-after-resize.png")
            fail("after a resize to %s the account menu reads %r on the accessibility bus, the X server shows it "
                 "at %r" % ("x".join(size), tuple(panel.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)),
                            drawn()))
        key(desktop, "Escape")
        if not wait(lambda: menu() is None, 10):
            fail("Escape did not close the account menu")
            return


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
                keyboard_walk(app, desktop, args.shots)
                term_details_keys(app, desktop, args.shots)
                sidebar_press_under_sheet(app, desktop)
                account_menu_with_and_without_compositor(app, desktop, args.shots)
                account_menu_placement_and_clicks(app, desktop, args.shots)
                account_menu_box_after_resizes(app, desktop, args.shots)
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
