#!/usr/bin/env python3
"""Every page of the real application's main window as the desktop shows it, on
a private X server with openbox: in Chinese and English, light and dark, at the
default size, and in English (the longer texts) at the smallest size the window
allows. The page column of each (the sidebar's version footer changes with every
release and the sidebar has its own references) is compared with its committed
reference in references/; BRINTOVALE_UPDATE_REFERENCES=1 writes them, and a
missing one is written outside CI."""
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy
import pyatspi
import gi  # noqa: E402
gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_windows import App, Desktop, arguments, fail, failures, press, scaled, snapshot, wait  # noqa: E402
from interface_languages import english_table  # noqa: E402

REFERENCES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "references")
# The sidebar rows (Chinese titles) and the reference names; the pages the window
# harness shoots (常规, 存储管理, AI Agent) are left to it.
PAGES = [("语音输入 / 翻译", "voice"), ("我的笔记", "notes"), ("文件转录", "files"), ("AI 助手", "assistant"),
         ("词典", "dictionary"), ("DJI Mic 3", "dji-mic"), ("AI Dravik", "dravik"), ("AI 模型", "ai-models"),
         ("入门指南", "guide"), ("联系我们", "contact")]
SIDEBAR = 249  # the sidebar and its divider
ACTUAL = ""  # where a picture that differs from its reference is written (set by main)
RUNS = [("zh", "light", None), ("en", "light", None), ("zh", "dark", None), ("en", "dark", None),
        ("en", "light", "minimum")]


def load(path):
    pixbuf = GdkPixbuf.Pixbuf.new_from_file(path)
    data = numpy.frombuffer(pixbuf.get_pixels(), dtype=numpy.uint8)
    # The last row is not padded to the stride.
    stride, height = pixbuf.get_rowstride(), pixbuf.get_height()
    data = numpy.concatenate([data, numpy.zeros(max(0, stride * height - data.size), dtype=numpy.uint8)])
    rows = data[:stride * height].reshape(height, stride)
    return rows[:, :pixbuf.get_width() * pixbuf.get_n_channels()].reshape(
        pixbuf.get_height(), pixbuf.get_width(), pixbuf.get_n_channels())[:, :, :3]


def save(image, path):
    height, width, _ = image.shape
    data = numpy.ascontiguousarray(image).tobytes()
    GdkPixbuf.Pixbuf.new_from_data(data, GdkPixbuf.Colorspace.RGB, False, 8, width, height, width * 3).savev(
        path, "png", [], [])


def matches_reference(image, name):
    """Same size, and at most 1.5 % of the pixels differ by more than a little (as
    the C++ screenshot tests compare)."""
    path = os.path.join(REFERENCES, name + ".png")
    if os.environ.get("BRINTOVALE_UPDATE_REFERENCES") == "1" or (
            not os.path.exists(path) and os.environ.get("CI") != "true"):
        os.makedirs(REFERENCES, exist_ok=True)
        save(image, path)
        print("wrote reference", path, flush=True)
        return True
    if not os.path.exists(path):
        fail("no reference " + path)
        return False
    reference = load(path)
    if reference.shape != image.shape:
        fail("%s: size %dx%d vs %dx%d" % (name, image.shape[1], image.shape[0], reference.shape[1],
                                           reference.shape[0]))
        return False
    differing = (numpy.abs(image.astype(numpy.int16) - reference.astype(numpy.int16)) > 40).any(axis=2).sum()
    share = differing / float(image.shape[0] * image.shape[1])
    if share > 0.015:
        os.makedirs(ACTUAL, exist_ok=True)
        actual = os.path.join(ACTUAL, name + ".png")
        save(image, actual)
        fail("%s: %.2f%% of pixels differ; actual image in %s" % (name, share * 100, actual))
        return False
    return True


def page_column(desktop, frame, shots, name):
    """The window's page column from a picture of the screen."""
    x, y, width, height = frame.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    with tempfile.NamedTemporaryFile(suffix=".png") as shot:
        subprocess.run([os.environ.get("SCREEN_GRAB", "screen_grab"), shot.name], env=desktop.env,
                       capture_output=True, timeout=30)
        screen = load(shot.name)
    if shots:
        save(screen[y:y + height, x:x + width], os.path.join(shots, name + "-window.png"))
    return screen[y:y + height, x + SIDEBAR:x + width]


def settled_column(desktop, frame, shots, name):
    """The page column once two pictures in a row agree (a page may still be drawing
    itself); the last picture when it does not hold still in time (a caret blinks)."""
    end = time.monotonic() + scaled(10)
    last = page_column(desktop, frame, shots, name)
    while time.monotonic() < end:
        time.sleep(0.1)
        image = page_column(desktop, frame, shots, name)
        if numpy.array_equal(image, last):
            return image
        last = image
    return last


def settled_page(app):
    """Whether what the window shows (names, texts, boxes) holds still for two readings:
    the page has built itself and its models have answered."""
    def reading():
        return [(s.role, s.name, s.text, s.box) for s in snapshot(app.main_frame(), boxes=True, texts=True)
                if s.showing]
    last = [reading()]

    def same():
        now = reading()
        if now == last[0]:
            return True
        last[0] = now
        return False
    return wait(same, 20, step=0.1)


def row(app, title):
    return next((s.acc for s in snapshot(app.main_frame())
                 if s.role == pyatspi.ROLE_PAGE_TAB and s.name == title and s.showing), None)


def shoot(binary, desktop, shots, language, appearance, size):
    home = tempfile.mkdtemp(prefix="page-shots-")
    os.makedirs(home + "/.config/Brintovale")
    with open(home + "/.config/Brintovale/com.brintovale.app.json", "w", encoding="utf-8") as f:
        f.write('{"com.brintovale.onboardingCompleted": {"type": "bool", "value": true},'
                ' "com.brintovale.appLanguage": {"type": "string", "value": "%s"},'
                ' "com.brintovale.appearance": {"type": "string", "value": "%s"}}'
                % (language, "深色" if appearance == "dark" else "浅色"))
    app = App(binary, home, desktop)
    suffix = "-%s" % language + ("-dark" if appearance == "dark" else "") + ("-minimum" if size else "")
    try:
        frame = wait(app.main_frame, 60)
        if not frame:
            fail("[%s] the main window did not appear\n%s" % (suffix, app.log()[-2000:]))
            return
        window = wait(lambda: desktop.visible_windows("Brintovale"), 10)
        if size and window:
            # The window manager keeps the window at its minimum size.
            desktop.xdotool("windowsize", "--sync", window[0], "200", "200")
        # The pointer away from the window: nothing hovered.
        desktop.xdotool("mousemove", "1599", "999")
        for title, name in PAGES:
            shown = title if language == "zh" else TABLE.get(title, title)
            target = wait(lambda: row(app, shown), 10)
            if target is None:
                fail("[%s] no sidebar row %r" % (suffix, shown))
                continue
            press(target)
            if not wait(lambda: row(app, shown).getState().contains(pyatspi.STATE_SELECTED), 10):
                fail("[%s] the row %r did not select its page" % (suffix, shown))
                continue
            if name == "voice":
                # A fresh home has no speech model: the idle line says so (never "ready") and
                # the download is one click away.
                def local(key):
                    return key if language == "zh" else TABLE.get(key)
                ready = local("可以开始听写。")
                missing = local("还没有语音识别模型，听写前需要先下载（约 {0}）。").split("{0}")[0]
                download = local("下载模型")

                def says_missing():
                    shown = [s for s in snapshot(app.main_frame(), texts=True) if s.showing]
                    return (any(missing in (s.name or "") + (s.text or "") for s in shown)
                            and any(s.role == pyatspi.ROLE_PUSH_BUTTON and s.name == download for s in shown)
                            and not any(ready in (s.name or "") + (s.text or "") for s in shown))
                if not wait(says_missing, 10):
                    fail("[%s] the voice page does not say the speech model is missing with %r" % (suffix, download))
            # The page builds on its first visit and its models answer.
            if not settled_page(app):
                fail("[%s] the page %r did not hold still for two readings" % (suffix, shown))
            matches_reference(settled_column(desktop, app.main_frame(), shots, name + suffix), name + suffix + "@1x")
        if app.process.poll() is not None:
            fail("[%s] the application ended during the run" % suffix)
    finally:
        app.quit()
        shutil.rmtree(home, ignore_errors=True)


TABLE = english_table()


def main():
    global ACTUAL
    args = arguments()
    # Beside the build tree (the test environment's folders go when the run ends).
    ACTUAL = os.path.join(os.environ.get("BRINTOVALE_SCREENSHOT_DIR") or os.path.join(
        os.path.dirname(os.path.dirname(os.path.abspath(args.app))), "screenshots"), "actual")
    # Room around the window, so the pointer rests off it.
    desktop = Desktop("1600x1000")
    os.environ["BRINTOVALE_REDUCE_MOTION"] = "1"
    try:
        for language, appearance, size in RUNS:
            shoot(args.app, desktop, args.shots, language, appearance, size)
    finally:
        desktop.close()
    print("page screenshots test: %d failure(s)" % len(failures), flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
