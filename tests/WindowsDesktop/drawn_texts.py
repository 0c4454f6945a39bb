#!/usr/bin/env python3
"""Every text the real application draws reaches a screen reader: each page of the
main window (a table of pages) and the add-provider form, in one interface language
(--language en|zh), on a private X server with openbox. What the windows draw is
told by a probe preloaded into the application (--probe); each drawn text must be
the name, description or text of something on show in the AT-SPI tree. A control
drawn disabled reports disabled. In English no drawn text holds Chinese; in Chinese
none is an English entry that stands for a Chinese text. Screenshots go to --shots."""
import argparse
import json
import os
import re
import shutil
import socket
import sys
import tempfile

import pyatspi

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop_windows as dw  # noqa: E402
import interface_languages as il  # noqa: E402

# The pages, by their sidebar rows in Chinese.
PAGES = ["语音输入 / 翻译", "我的笔记", "文件转录", "AI 助手", "AI Agent", "词典", "DJI Mic 3", "AI Dravik",
         "常规", "AI 模型", "存储管理", "入门指南", "联系我们"]
# Drawn texts that are no words: figures, times, sizes, shortcut keys and marks.
NO_WORDS = re.compile(r"^[\d\s.,:/%+\-–—×·•…↗↺⋰⚡✓✕()]*(?:[KMGT]?B|ms|s|Hz|kbps)?$")


def drawn_texts(path):
    """What the application's windows draw now, as the probe tells it."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(10)
        s.connect(path)
        data = b""
        while not data.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    return json.loads(data)


class Check(il.Walk):
    def __init__(self, desktop, binary, language, shots, probe_socket):
        super().__init__(desktop, binary, language, shots)
        self.socket = probe_socket
        # The English entries that stand for a Chinese text (not a name kept as it is).
        self.english_for = {v: k for k, v in self.table.items() if il.HAN.search(k) and v != k}

    def tree_texts(self):
        out = []
        for window in self.windows():
            for seen in dw.snapshot(window, texts=True):
                if seen.showing:
                    out.extend(" ".join(v.split()) for v in (seen.name, seen.description, seen.text) if v)
        return out

    def missing(self):
        """The drawn texts of the main window that no accessible on show holds."""
        tree = self.tree_texts()
        out = []
        for entry in drawn_texts(self.socket):
            text = entry["text"]
            if entry["window"] != "Brintovale" or NO_WORDS.match(text):
                continue
            if not any(text in value for value in tree):
                out.append(text)
        return sorted(set(out))

    def page(self, where):
        if not dw.wait(lambda: not self.missing(), 8, step=0.5):
            dw.fail("[%s] %s draws texts a screen reader never hears: %s"
                    % (self.language, where, " | ".join(self.missing()[:20])))
        drawn = [e["text"] for e in drawn_texts(self.socket) if e["window"] == "Brintovale"]
        if self.language == "en":
            bad = sorted({t for t in drawn if il.HAN.search(t) and t.strip() not in il.OWN_NAMES})
            if bad:
                dw.fail("[en] %s draws Chinese: %s" % (where, " | ".join(bad[:12])))
        else:
            bad = sorted({t for t in drawn if t in self.english_for})
            if bad:
                dw.fail("[zh] %s draws English where a translation exists: %s" % (where, " | ".join(bad[:12])))

    def provider_form(self):
        if not self.open_add_provider_form():
            return
        create = dw.wait(lambda: self.find(pyatspi.ROLE_PUSH_BUTTON, "创建"), 10)
        self.page("the add-provider form")
        self.grab("add-provider.png")
        # Empty, the form cannot be created: the button is drawn grey and says so.
        if create is None:
            dw.fail("[%s] the add-provider form has no create button" % self.language)
        elif il.enabled(create):
            dw.fail("[%s] the add-provider form's create button is drawn disabled but reports enabled"
                    % self.language)
        # The last type (an OpenAI-compatible service) names no model of its own: its
        # model field's placeholder says what to enter, in the interface language.
        picker = self.find(pyatspi.ROLE_COMBO_BOX, "供应商类型") or next(
            (s.acc for s in self.seen() if s.role == pyatspi.ROLE_COMBO_BOX and s.showing), None)
        if picker is None:
            dw.fail("[%s] the add-provider form has no type picker" % self.language)
        else:
            before = drawn_texts(self.socket)
            self.click(picker)
            self.desktop.xdotool("key", "End")
            self.desktop.xdotool("key", "Return")
            dw.wait(lambda: drawn_texts(self.socket) != before, 10, step=0.2)
            self.page("the add-provider form for a compatible service")
            self.grab("add-provider-compatible.png")
        cancel = self.find(pyatspi.ROLE_PUSH_BUTTON, "取消")
        if cancel:
            self.click(cancel)
        else:
            self.desktop.xdotool("key", "Escape")


def returning_home(language):
    home = tempfile.mkdtemp(prefix="drawn-%s-" % language)
    os.makedirs(home + "/.config/Brintovale")
    entry = lambda kind, value: {"type": kind, "value": value}  # noqa: E731
    with open(home + "/.config/Brintovale/com.brintovale.app.json", "w") as f:
        json.dump({"com.brintovale.onboardingCompleted": entry("bool", True),
                   "com.brintovale.appLanguage": entry("string", language)}, f)
    return home


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--language", choices=["en", "zh"], required=True)
    parser.add_argument("--shots", default=os.environ.get("BRINTOVALE_SCREENSHOT_DIR", ""))
    args = parser.parse_args()

    home = returning_home(args.language)
    probe_socket = os.path.join(home, "drawn-texts")
    desktop = dw.Desktop()
    check = Check(desktop, args.app, args.language, args.shots, probe_socket)
    try:
        # The probe goes into the application alone (not the tools the walk runs).
        plain = dict(desktop.env)
        desktop.env.update(LD_PRELOAD=os.path.abspath(args.probe), BRINTOVALE_TEST_DRAWN_TEXTS=probe_socket)
        check.app = dw.App(args.app, home, desktop)
        desktop.env = plain
        if not dw.wait(check.app.main_frame, 60) or not dw.wait(lambda: os.path.exists(probe_socket), 30):
            dw.fail("[%s] no main window (or no probe in it)\n%s" % (args.language, check.app.log()[-2000:]))
            return 1
        for index, page in enumerate(PAGES):
            if check.open_page(page):
                check.page("the page %r" % check.name(page))
                check.grab("%02d-%s.png" % (index + 1, check.shot_name(page)))
        check.provider_form()
        if check.app.process.poll() is not None:
            dw.fail("[%s] the application ended during the walk" % args.language)
    finally:
        if check.app is not None:
            check.app.quit()
        desktop.close()
        shutil.rmtree(home, ignore_errors=True)
    print("drawn texts test (%s): %d failure(s)" % (args.language, len(dw.failures)), flush=True)
    return 1 if dw.failures else 0


if __name__ == "__main__":
    sys.exit(main())
