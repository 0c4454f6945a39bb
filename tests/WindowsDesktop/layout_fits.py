#!/usr/bin/env python3
"""Every control of the real main window and its sheets lies inside its sheet and
its window, in one interface language (--language en|zh), at the window's first
size and at its smallest: each page (the sidebar's rows), the recording history's
clean-up choices and a confirmation, the add-provider form, the dictionary's
add-term and term-details sheets, the account pop-up, the sign-in sheet and the
update panel, with the sidebar's footer showing a failed update check, and at the
smallest size the General page's own failed check.

Boxes are read over AT-SPI. A control must lie across inside every sheet, page,
pane and window around it, also once each scrolling area is scrolled through with
the mouse wheel; up and down it may be cut only by an area that scrolls. Screenshots
go to --shots/<language>/."""
import argparse
import json
import os
import re
import shutil
import struct
import sys
import time

import pyatspi

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop_windows as dw  # noqa: E402
import interface_languages as il  # noqa: E402

CONTAINERS = {pyatspi.ROLE_FRAME, pyatspi.ROLE_DIALOG, pyatspi.ROLE_PANEL, pyatspi.ROLE_WINDOW,
              pyatspi.ROLE_FILLER}
SKIPPED = {pyatspi.ROLE_TOOL_TIP, pyatspi.ROLE_SCROLL_BAR, pyatspi.ROLE_UNKNOWN}
# Popped-up lists lie where the pointer put them, over the window's edge if need be.
OWN_PLACE = {pyatspi.ROLE_MENU, pyatspi.ROLE_LIST, pyatspi.ROLE_POPUP_MENU, pyatspi.ROLE_TOOL_TIP}
SLACK = 1
MINIMUM = ("600", "400")  # below the window's minimum: the window manager keeps it at that
# A scroll step is one wheel click; an area needs a few dozen at most end to end, so
# this bound only stops a walk that never ends.
STEPS = 200
# How long a busy application may take to move its content after a step, and the
# pause between the two readings that must agree once it has.
SCROLL_WAIT = 20.0
FRAME = 1 / 30


extents = dw.extents


def inside_across(box, outer):
    return box[0] >= outer[0] - SLACK and box[0] + box[2] <= outer[0] + outer[2] + SLACK


def inside_down(box, outer):
    return box[1] >= outer[1] - SLACK and box[1] + box[3] <= outer[1] + outer[3] + SLACK


def meets_down(box, outer):
    return box[1] < outer[1] + outer[3] and box[1] + box[3] > outer[1]


def content_reach(area, chain, bar, main):
    """A scrolling area as the walk needs it: (labels of it and around it, its top and
    bottom as its window shows them (each box around it may cut it), the top and bottom
    of the content in it (also outside the window), where a wheel click scrolls it,
    whether it lies in the main window)."""
    top = max(box[1] for _, box, _ in chain)
    bottom = min(box[1] + box[3] for _, box, _ in chain)
    reach = [None, None]

    def visit(seen):
        for child in seen.children:
            if child.role == pyatspi.ROLE_SCROLL_BAR:
                continue
            box = child.box
            if box and box[2] > 0 and box[3] > 0:
                reach[0] = box[1] if reach[0] is None else min(reach[0], box[1])
                reach[1] = box[1] + box[3] if reach[1] is None else max(reach[1], box[1] + box[3])
            visit(child)
    visit(area)
    # Beside the scroll bar, inside the area.
    point = (max(area.box[0] + 4, bar[0] - 40), bar[1] + bar[3] // 2)
    return [name for name, _, _ in chain], top, bottom, reach[0], reach[1], point, main


def past_edge(end, direction):
    """Whether content lies past the area's edge the way the wheel button scrolls."""
    _, top, bottom, content_top, content_bottom = end[:5]
    if content_top is None:
        return False
    return content_bottom > bottom + SLACK if direction == "5" else content_top < top - SLACK


def label(seen):
    name = (seen.name or "").strip().replace("\n", " ")
    return "%s %r" % (seen.role_name(), name[:60])


class Layout(il.Walk):
    def read(self):
        """Every showing control with its box and the boxes it must lie in: (key, label,
        box, [(container label, container box, scrolls)]); for each scrolling area how
        far its content reaches (see content_reach); and whether a window of its own (a
        pop-up) shows over the main window."""
        out, ends, popped = [], [], False
        for w_index, window in enumerate(self.windows()):
            if window.getRole() in OWN_PLACE:
                continue
            main = window.getRole() == pyatspi.ROLE_FRAME and window.name == "Brintovale"
            popped = popped or not main

            def visit(seen, path, chain):
                if not seen.showing:
                    return
                role = seen.role
                box = seen.box if seen.box and seen.box[2] > 0 and seen.box[3] > 0 else None
                if role in SKIPPED or box is None:
                    return
                if chain and role not in CONTAINERS:
                    out.append((path + (role, seen.name), label(seen), box, chain))
                bar = next((c.box for c in seen.children if c.role == pyatspi.ROLE_SCROLL_BAR and c.showing
                            and c.box and c.box[2] > 0 and c.box[3] > 0), None)
                inner = chain
                if role in CONTAINERS:
                    if chain:
                        out.append((path + (role, seen.name), label(seen), box, chain))
                    inner = chain + [(label(seen), box, bar is not None)]
                if bar is not None:
                    ends.append(content_reach(seen, inner if role in CONTAINERS else chain + [(label(seen), box, True)],
                                              bar, main))
                for i, child in enumerate(seen.children):
                    visit(child, path + (i,), inner)
            snap = dw.snapshot(window, boxes=True, offscreen=True)
            if snap:
                visit(snap[0], (w_index,), [])
        return out, ends, popped

    def users_part(self):
        """read(), but with a sheet open only the sheet, and with a pop-up open only the
        pop-up's areas to scroll: the page behind waits (a wheel click on it would close
        the pop-up)."""
        reading, ends, popped = self.read()
        if any(key[-2] == pyatspi.ROLE_DIALOG for key, *_ in reading):
            def in_sheet(labels):
                return any(name.startswith("dialog") for name in labels)
            reading = [r for r in reading if in_sheet([r[1]] + [c[0] for c in r[3]])]
            ends = [e for e in ends if in_sheet(e[0])]
        if popped:
            ends = [e for e in ends if not e[-1]]
        return reading, ends

    def fits(self, where):
        """Checks every control of what shows, scrolling each area down until no content
        lies below it and back up until none lies above it (a control that shows late is
        seen whole on the way back)."""
        started = time.monotonic()
        across, seen_whole, partly = {}, set(), {}
        count = 0

        def note(reading):
            for key, name, box, chain in reading:
                visible = all(meets_down(box, outer) for _, outer, _ in chain)
                if visible:
                    for outer_name, outer, _ in chain:
                        if not inside_across(box, outer) and key not in across:
                            across[key] = "%s at %r reaches past %s at %r" % (name, box, outer_name, outer)
                # Up and down a control is known by what it is and where it stands
                # across: a list may make its rows anew while it scrolls.
                # An area that scrolls cuts what passes its edges; any other cuts in error.
                place = (key[-2], key[-1], box[0], box[2])
                cutting = [(n, o) for n, o, scrolls in chain
                           if not scrolls and not inside_down(box, o) and box[3] <= o[3]]
                if not cutting:
                    seen_whole.add(place)
                elif visible:
                    partly[place] = "%s at %r is cut by %s at %r" % ((name, box) + cutting[0])
            return [box for _, _, box, _ in reading]

        def look():
            nonlocal count
            reading, ends = self.users_part()
            count = max(count, len(reading))
            return note(reading), ends

        # What shows is read once the page or sheet has settled: it may still be laying
        # itself out after opening or a resize.
        settled = self.settled(look)
        if settled is None:
            dw.fail("[%s] %s: what shows did not hold still for two readings in %.0f s"
                    % (self.language, where, dw.scaled(SCROLL_WAIT)))
            return
        boxes, ends = settled
        for direction in ("5", "4") if ends else ():
            boxes, ends, stuck = self.walk(look, boxes, ends, direction)
            if stuck:
                print("[%s] %s: no area scrolled further %s in %.0f s; what stays cut is reported"
                      % (self.language, where, "down" if direction == "5" else "up", dw.scaled(SCROLL_WAIT)),
                      flush=True)
        problems = list(across.values()) + [text for key, text in partly.items() if key not in seen_whole]
        if problems:
            dw.fail("[%s] %s: %d control(s) outside their sheet or window:\n  %s"
                    % (self.language, where, len(problems), "\n  ".join(problems[:15])))
        print("[%s] %s: %d controls in %.1f s" % (self.language, where, count, time.monotonic() - started),
              flush=True)

    def walk(self, look, boxes, ends, direction):
        """Scrolls every area whose content still lies past its edge this way until none
        does: (boxes, ends, stuck), stuck when no area moved in time."""
        areas = [end[5] for end in ends]
        for _step in range(STEPS):
            # Only an area whose content still lies past its edge this way is walked
            # on: how far it has got is read, never guessed from how long it took.
            if not any(past_edge(end, direction) for end in ends):
                break
            # One click a step: clicks in a burst speed the scroll up, and a step
            # longer than the area would carry a control past it unseen.
            self.wheel(areas, direction, 1)
            settled = self.settled(look, boxes)
            if settled is None:
                return boxes, ends, True
            boxes, ends = settled
        return boxes, ends, False

    def scroll_to_end(self):
        """Scrolls what shows down to its end, as a user would."""
        def look():
            reading, ends = self.users_part()
            return [box for _, _, box, _ in reading], ends
        settled = self.settled(look)
        if settled is not None:
            self.walk(look, *settled, "5")

    @staticmethod
    def settled(look, before=None):
        """Readings until two a frame apart agree (and, with before, differ from it: the
        area has moved after a scroll): (boxes, ends), or None when that did not come in
        time."""
        last = [None]

        def agreeing():
            boxes, ends = look()
            if before is not None and boxes == before:
                return None
            if boxes == last[0]:
                return boxes, ends
            last[0] = boxes
            time.sleep(FRAME)
            return None
        return dw.wait(agreeing, SCROLL_WAIT, step=FRAME)

    def wheel(self, areas, button, clicks, delay=5):
        steps = []
        for x, y in areas:
            steps += ["mousemove", str(x), str(y), "click", "--repeat", str(clicks), "--delay", str(delay), button]
        if steps:
            self.desktop.xdotool(*steps)

    # ---- sizes

    def main_window_id(self):
        windows = self.desktop.visible_windows("Brintovale")
        return windows[0] if windows else None

    def resize(self, size):
        window = self.main_window_id()
        if window is None:
            dw.fail("[%s] no main window to resize" % self.language)
            return
        frame = self.app.main_frame()
        before = extents(frame) if frame else None
        self.desktop.xdotool("windowsize", "--sync", window, *size)
        if not dw.wait(lambda: extents(self.app.main_frame()) != before, 10, step=0.1):
            dw.fail("[%s] the main window kept its size %r after a resize to %s" % (self.language, before, size))

    # ---- what is checked

    def failed_update_check(self):
        button = dw.wait(lambda: self.find(pyatspi.ROLE_PUSH_BUTTON, "检查更新"), 20)
        if not button:
            dw.fail("[%s] no update button in the sidebar" % self.language)
            return
        self.click(button)
        if not dw.wait(lambda: self.find(pyatspi.ROLE_PUSH_BUTTON, "重试"), 30):
            dw.fail("[%s] the update check did not fail here" % self.language)
        self.fits("the update panel")
        self.desktop.xdotool("key", "Escape")
        dw.wait(lambda: not self.find(pyatspi.ROLE_PUSH_BUTTON, "重试"), 5)

    def update_error_fits(self, size_name):
        """The General page's failed update check: its text ends inside its card."""
        if not self.open_page("常规"):
            return
        texts = {pyatspi.ROLE_LABEL, pyatspi.ROLE_STATIC, pyatspi.ROLE_TEXT}

        def seen():
            return [s for window in self.windows() for s in dw.snapshot(window, boxes=True)]

        # The update card lies near the page's end: scrolled to, as a user would.
        self.scroll_to_end()
        buttons = dw.wait(lambda: [s for s in seen() if s.role == pyatspi.ROLE_PUSH_BUTTON and s.showing and s.box
                                   and s.name == self.name("检查更新")], 10) or []
        if not buttons:
            dw.fail("[%s] %s: no update button on the General page" % (self.language, size_name))
            return
        button = max(buttons, key=lambda s: s.box[0])  # the page's, right of the sidebar's
        self.click(button.acc)
        # The check runs in the update panel; once it has failed the panel is closed and
        # the card tells the outcome.
        if not dw.wait(lambda: self.find(pyatspi.ROLE_PUSH_BUTTON, "重试"), 30):
            dw.fail("[%s] %s: the General page's update check did not fail here" % (self.language, size_name))
        self.desktop.xdotool("key", "Escape")
        dw.wait(lambda: not self.find(pyatspi.ROLE_PUSH_BUTTON, "重试"), 5)
        def status():
            now = seen()
            # The cards' inner edge, where their switches end (a card has no box of its own,
            # and what overflows one widens its layout with it).
            edges = [s.box[0] + s.box[2] for s in now if s.role == pyatspi.ROLE_CHECK_BOX and s.showing and s.box
                     and s.box[0] > button.box[0]]
            row = [s for s in now if s.role in texts and s.showing and s.box and s.name
                   and s.box[0] > button.box[0] + button.box[2]
                   and abs((s.box[1] + s.box[3] / 2) - (button.box[1] + button.box[3] / 2)) < 40]
            return (max(edges), max(row, key=lambda s: s.box[0] + s.box[2])) if edges and row else None

        found = dw.wait(status, 30)
        self.grab("%s-general-update-error.png" % size_name)
        if not found:
            dw.fail("[%s] %s: the General page shows no update status" % (self.language, size_name))
            return
        edge, shown = found
        if shown.box[0] + shown.box[2] > edge + SLACK:
            dw.fail("[%s] %s: the update status %r ends at x=%d, past its card's edge at x=%d"
                    % (self.language, size_name, shown.name[:60], shown.box[0] + shown.box[2], edge))

    def close_sheet(self, chinese_close="取消"):
        button = self.find(pyatspi.ROLE_PUSH_BUTTON, chinese_close)
        if button:
            self.click(button)
        else:
            self.desktop.xdotool("key", "Escape")
        self.sheet_closed()

    def sheet_closed(self):
        if not dw.wait(lambda: not self.dialogs(), 10):
            dw.fail("[%s] a sheet stayed open after it was closed" % self.language)

    def pages_fit(self, size_name):
        # Before any page is opened: opening a row scrolls it into view.
        self.last_row_clear(size_name)
        for page in il.PAGES:
            if self.open_page(page):
                self.fits("%s, the page %r" % (size_name, self.name(page)))
                self.switches_at_row_ends("%s, the page %r" % (size_name, self.name(page)))
                self.grab("%s-%s.png" % (size_name, self.shot_name(page)))

    def switches_at_row_ends(self, where):
        """Every switch of the page ends at its card's inner edge, where the page's widest
        controls end (less the card's padding), not right after its row's text. A switch
        is a check box drawn as a track about twice as wide as high (a choice chip is wider)."""
        frame = self.app.main_frame()
        snap = dw.snapshot(frame, boxes=True) if frame else []
        if not snap:
            return
        sidebar = next((s.box for s in snap if s.role == pyatspi.ROLE_PANEL and s.name == self.name("边栏") and s.box),
                       None)
        # The page: the main frame's pane right of the sidebar (not the window's top bar).
        pages = [c for c in snap[0].children if c.role == pyatspi.ROLE_PANEL and c.showing and c.box and sidebar
                 and c.box[0] >= sidebar[0] + sidebar[2] - SLACK]
        if not pages:
            return
        shown = []

        def visit(seen):
            for child in seen.children:
                if child.showing and child.box and child.box[2] > 0 and child.role not in CONTAINERS | SKIPPED:
                    shown.append(child)
                visit(child)
        visit(max(pages, key=lambda c: c.box[2] * c.box[3]))
        if not shown:
            return
        end = max(s.box[0] + s.box[2] for s in shown)
        for s in shown:
            if s.role == pyatspi.ROLE_CHECK_BOX and s.box[2] < 2.5 * s.box[3] and s.box[0] + s.box[2] < end - 24:
                dw.fail("[%s] %s: the switch %s ends at x=%d, short of its row's end (the page's controls end at x=%d)"
                        % (self.language, where, label(s), s.box[0] + s.box[2], end))

    def last_row_clear(self, size_name):
        """The sidebar's last row shows whole above the account block, unscrolled."""
        def boxes():
            last = self.find(pyatspi.ROLE_PAGE_TAB, "联系我们")
            account = self.find(pyatspi.ROLE_PUSH_BUTTON, "登录 Brintovale 或创建账号")
            return extents(last) if last else None, extents(account) if account else None

        # The layout settles after a resize: the boxes get a moment to agree.
        dw.wait(lambda: (lambda r, b: r and b and r[1] + r[3] <= b[1] + SLACK)(*boxes()), 5, step=0.2)
        row, block = boxes()
        if not row or not block:
            dw.fail("[%s] %s: no sidebar row %r or account block to compare" % (self.language, size_name,
                                                                                 self.name("联系我们")))
        elif row[1] + row[3] > block[1] + SLACK:
            dw.fail("[%s] %s: the sidebar row %r ends at y=%d, under the account block at y=%d"
                    % (self.language, size_name, self.name("联系我们"), row[1] + row[3], block[1]))

    def sheets_fit(self, size_name):
        if self.open_page("存储管理"):
            clean = dw.wait(lambda: self.find(pyatspi.ROLE_PUSH_BUTTON, "清理", 0), 20)
            if clean and dw.wait(lambda: clean.getState().contains(pyatspi.STATE_ENABLED), 20):
                self.click(clean)
                choice = dw.wait(lambda: self.find(pyatspi.ROLE_PUSH_BUTTON, "删除音频文件…"), 10)
                if choice:
                    self.fits("%s, the recording history's clean-up choices" % size_name)
                    self.grab("%s-recording-cleanup.png" % size_name)
                    self.click(choice)
                    if dw.wait(lambda: self.find(pyatspi.ROLE_PUSH_BUTTON, "永久删除"), 10):
                        self.fits("%s, the clean-up confirmation" % size_name)
                    self.close_sheet()
                else:
                    dw.fail("[%s] the recording history's clean-up offered no choices" % self.language)
            else:
                dw.fail("[%s] the recording history cannot be cleaned up" % self.language)
        if self.open_page("AI 模型"):
            add_label = self.name("添加配置")
            add = dw.wait(lambda: next((s.acc for s in self.seen() if s.role == pyatspi.ROLE_PUSH_BUTTON
                                        and s.name.endswith(add_label) and s.showing), None), 10)
            if add:
                self.click(add)
                field = self.name("渠道名称")
                if dw.wait(lambda: any(s.name == field and s.showing for s in self.seen()), 10):
                    self.fits("%s, the add-provider form" % size_name)
                    self.grab("%s-add-provider.png" % size_name)
                else:
                    dw.fail("[%s] the add-provider form did not open" % self.language)
            else:
                dw.fail("[%s] no add-provider button on the AI models page" % self.language)
        if self.open_page("词典"):
            add = dw.wait(lambda: self.find(pyatspi.ROLE_PUSH_BUTTON, "添加词条"), 10)
            if add:
                self.click(add)
                if dw.wait(lambda: any(w.getRole() == pyatspi.ROLE_DIALOG for w in self.dialogs()), 5):
                    self.fits("%s, the add-term sheet" % size_name)
                    self.desktop.xdotool("type", "--delay", "10", "Brintovale")
                    self.desktop.xdotool("key", "Return")
                    # The term is added and its sheet closes.
                    dw.wait(lambda: not self.dialogs(), 10)
                self.desktop.xdotool("key", "Escape")
            details = self.name("详情 {0}").replace("{0}", "Brintovale")
            term = dw.wait(lambda: next((s.acc for s in self.seen() if s.name == details and s.showing), None), 5)
            if term:
                self.click(term)
                if dw.wait(lambda: self.dialogs(), 5):
                    self.fits("%s, the term details" % size_name)
                    self.grab("%s-term-details.png" % size_name)
                self.desktop.xdotool("key", "Escape")
                self.sheet_closed()
        account = dw.wait(lambda: self.find(pyatspi.ROLE_PUSH_BUTTON, "登录 Brintovale 或创建账号"), 10)
        if account:
            self.click(account)
            sign_in = dw.wait(lambda: self.find(pyatspi.ROLE_PUSH_BUTTON, "登录或创建账号"), 10)
            self.fits("%s, the account pop-up" % size_name)
            if sign_in:
                # Read again: the walk through the pop-up may have moved it. Clicked at its
                # box on the accessibility bus, as a screen reader's user would: the panel
                # is shown again after each of the window's resizes, at another place.
                sign_in = dw.wait(lambda: self.find(pyatspi.ROLE_PUSH_BUTTON, "登录或创建账号"), 10)
            if sign_in:
                self.click(sign_in)
                if dw.wait(lambda: self.find(pyatspi.ROLE_PUSH_BUTTON, "关闭登录"), 10):
                    self.fits("%s, the sign-in sheet" % size_name)
                    self.grab("%s-sign-in.png" % size_name)
                else:
                    dw.fail("[%s] %s: the sign-in sheet did not open from the account panel's sign-in (at %r on the "
                            "accessibility bus); its windows read %r, the X server shows %r"
                            % (self.language, size_name, extents(sign_in),
                               [(w.name, extents(w)) for w in self.windows()], self.drawn_boxes()))
                self.close_sheet("关闭登录")
            else:
                dw.fail("[%s] %s: the account pop-up offers no sign-in" % (self.language, size_name))
                self.desktop.xdotool("key", "Escape")

    def dialogs(self):
        return [s.acc for s in self.seen() if s.role == pyatspi.ROLE_DIALOG and s.showing]

    def drawn_boxes(self):
        """Where the X server shows the application's windows."""
        boxes = []
        for window in self.desktop.xdotool("search", "--onlyvisible", "--pid", str(self.app.process.pid)).split():
            geometry = re.search(r"Position: (-?\d+),(-?\d+).*Geometry: (\d+)x(\d+)",
                                 self.desktop.xdotool("getwindowgeometry", window), re.S)
            if geometry:
                boxes.append(tuple(int(v) for v in geometry.groups()))
        return boxes

def prepared_home(language, auth_url):
    home, imported = il.fresh_home(language, auth_url)
    with open(home + "/.config/Brintovale/com.brintovale.app.json", "w") as f:
        f.write('{"com.brintovale.onboardingCompleted": {"type": "bool", "value": true}}')
    # A speech model's folder (checked, never run here), so the AI models page shows its ready row.
    model = home + "/.local/share/Brintovale/Models/qwen3-speech/models/mlx-community/Qwen3-ASR-0.6B-4bit"
    os.makedirs(model)
    header = json.dumps({"embed.weight": {"dtype": "F32", "shape": [2], "data_offsets": [0, 8]}},
                        separators=(",", ":")).encode()
    for name, data in (("config.json", b'{"model_type":"qwen3_asr"}'), ("vocab.json", b'{"a":0,"b":1}'),
                       ("merges.txt", b"#version: 0.2\na b\n"), ("tokenizer_config.json", b"{}"),
                       ("model.safetensors", struct.pack("<Q", len(header)) + header + bytes(8))):
        with open(os.path.join(model, name), "wb") as f:
            f.write(data)
    # A recording in the history, so its clean-up has something to offer.
    os.makedirs(home + "/.local/share/Brintovale/AudioHistory")
    with open(home + "/.local/share/Brintovale/AudioHistory/recording.wav", "wb") as f:
        f.write(b"\1" * 64000)
    return home


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--language", choices=["en", "zh"], required=True)
    parser.add_argument("--shots", default=os.environ.get("BRINTOVALE_SCREENSHOT_DIR", ""))
    args = parser.parse_args()
    started = time.monotonic()
    service = il.outage_service()
    home = prepared_home(args.language, "http://127.0.0.1:%d" % service.server_address[1])
    desktop = dw.Desktop()
    walk = Layout(desktop, args.app, args.language, args.shots)
    try:
        desktop.env.update(LANG="en_US.UTF-8" if args.language == "en" else "zh_CN.UTF-8")
        for name in ("LC_ALL", "LC_MESSAGES", "LANGUAGE"):
            desktop.env.pop(name, None)
        walk.app = dw.App(args.app, home, desktop)
        if not dw.wait(walk.app.main_frame, 60):
            dw.fail("[%s] the main window did not open\n%s" % (args.language, walk.app.log()[-2000:]))
            return 1
        walk.failed_update_check()
        for size_name, size in (("default", None), ("smallest", MINIMUM)):
            if size:
                walk.resize(size)
            walk.pages_fit(size_name)
            walk.sheets_fit(size_name)
            if size:
                walk.update_error_fits(size_name)
        if walk.app.process.poll() is not None:
            dw.fail("[%s] the application ended during the walk" % args.language)
    finally:
        if walk.app is not None:
            walk.app.quit()
        desktop.close()
        service.shutdown()
        shutil.rmtree(home, ignore_errors=True)
    print("layout test (%s): %d failure(s) in %.0f s" % (args.language, len(dw.failures),
                                                        time.monotonic() - started), flush=True)
    return 1 if dw.failures else 0


if __name__ == "__main__":
    sys.exit(main())
