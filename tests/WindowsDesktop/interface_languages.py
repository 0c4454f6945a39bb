#!/usr/bin/env python3
"""The real application in English and in Chinese, read over AT-SPI.

English: every text and accessible name of every sidebar page, of the storage
clean-up confirmation and its result, of the update panel and of every
walkthrough step is free of Chinese (user content aside). Chinese: none of them
shows a dotted table key (an entry filed under "sidebar.aiAgents" shown as its key). A first
start with a fresh home takes its language from LANG: en_US opens an English
walkthrough, zh_CN a Chinese one. Screenshots of every page go to --shots
(<shots>/en/, <shots>/zh/)."""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

import pyatspi

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop_windows as dw  # noqa: E402

HAN = re.compile(r"[\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff]")
DOTTED_KEY = re.compile(r"^[a-z][A-Za-z0-9]*(\.[A-Za-z0-9]+)+$")
SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
# The sidebar rows in their Chinese form; the English comes from the tables.
PAGES = ["语音输入 / 翻译", "我的笔记", "文件转录", "AI 助手", "AI Agent", "词典", "DJI Mic 3", "AI Dravik",
         "常规", "AI 模型", "存储管理", "入门指南", "联系我们"]
ENGLISH_KEYS = {"AI Agent": "sidebar.aiAgents"}
# The walkthrough's continue buttons (the last step's "开始使用" ends it).
WALKTHROUGH_NEXT = ["继续", "开始体验", "已完成，继续", "先跳过，继续", "选择胶囊样式", "就用这个位置"]


def english_table():
    table = {}
    for area in ("App", "Models", "Services", "Views", "Platform", "Errors"):
        for dirpath, _dirs, files in os.walk(os.path.join(SOURCE, area)):
            if "en.json" in files:
                with open(os.path.join(dirpath, "en.json"), encoding="utf-8") as f:
                    table.update(json.load(f))
    return table


def texts_of(app):
    """Every name, description and text content the application's windows show."""
    out = []
    accessible = app.accessible()
    if accessible is None:
        return out
    for i in range(accessible.childCount):
        window = accessible.getChildAtIndex(i)
        if window is None or not dw.showing(window):
            continue
        for acc in dw.walk(window):
            try:
                if not dw.showing(acc):
                    continue
                where = pyatspi.Accessible.getRoleName(acc)
                for value in (acc.name, acc.description):
                    if value and value.strip():
                        out.append((where, value))
                try:
                    text = acc.queryText()
                    content = text.getText(0, text.characterCount)
                    if content.strip():
                        out.append((where, content))
                except NotImplementedError:
                    pass
            except Exception:  # the tree changes while pages build
                continue
    return out


def check_language(app, language, where, allowed=()):
    seen = texts_of(app)
    if language == "en":
        bad = sorted({t for _, t in seen if HAN.search(t) and not any(a in t for a in allowed)})
        if bad:
            dw.fail("Chinese on %s in English: %s" % (where, " | ".join(bad[:12])))
    else:
        bad = sorted({t for _, t in seen if DOTTED_KEY.match(t.strip())})
        if bad:
            dw.fail("untranslated keys on %s in Chinese: %s" % (where, " | ".join(bad)))
    return seen


def write_settings(home, values):
    os.makedirs(home + "/.config/Brintovale", exist_ok=True)
    entries = {k: {"type": "bool" if isinstance(v, bool) else "string", "value": v} for k, v in values.items()}
    with open(home + "/.config/Brintovale/com.brintovale.app.json", "w") as f:
        json.dump(entries, f)


def walk_pages(desktop, language, shots, table):
    home = tempfile.mkdtemp(prefix="languages-%s-" % language)
    imported = home + "/.local/share/Brintovale/ImportedAudio"
    os.makedirs(imported)
    with open(imported + "/meeting.wav", "wb") as f:
        f.write(b"\1" * 250000)
    write_settings(home, {"com.brintovale.onboardingCompleted": True, "com.brintovale.appLanguage": language})
    app = dw.App(desktop_binary, home, desktop)
    folder = os.path.join(shots, language) if shots else ""
    if folder:
        os.makedirs(folder, exist_ok=True)

    def name_of(key):
        return key if language == "zh" else table.get(ENGLISH_KEYS.get(key, key), key)

    try:
        if not dw.wait(app.main_frame, 60):
            dw.fail("[%s] the main window did not appear\n%s" % (language, app.log()[-2000:]))
            return
        for index, page in enumerate(PAGES):
            row = dw.wait(lambda: app.find(pyatspi.ROLE_PUSH_BUTTON, name_of(page)), 10)
            if not row:
                dw.fail("[%s] no sidebar row %r" % (language, name_of(page)))
                continue
            dw.click(desktop, row)
            dw.wait(lambda: False, 1.5)  # the page builds and its models answer
            check_language(app, language, "the page %r" % name_of(page))
            dw.grab(desktop, folder, "%02d-%s.png" % (index + 1, re.sub(r"[^A-Za-z0-9]+", "-", table.get(
                ENGLISH_KEYS.get(page, page), page)).strip("-").lower()))

        # The storage clean-up: its confirmation and its result.
        storage = app.find(pyatspi.ROLE_PUSH_BUTTON, name_of("存储管理"))
        if storage:
            dw.click(desktop, storage)
            clean = dw.wait(lambda: app.find(pyatspi.ROLE_PUSH_BUTTON, name_of("清理"), 1), 20)
            if clean:
                dw.wait(lambda: clean.getState().contains(pyatspi.STATE_ENABLED), 20)
                dw.click(desktop, clean)
                confirm = dw.wait(lambda: app.find(pyatspi.ROLE_PUSH_BUTTON, name_of("永久删除")), 10)
                if confirm:
                    check_language(app, language, "the clean-up confirmation")
                    dw.grab(desktop, folder, "20-storage-confirmation.png")
                    dw.click(desktop, confirm)
                    dw.wait(lambda: not os.path.exists(imported + "/meeting.wav"), 20)
                    dw.wait(lambda: False, 1.0)
                    check_language(app, language, "the clean-up result")
                    dw.grab(desktop, folder, "21-storage-result.png")
                else:
                    dw.fail("[%s] the clean-up confirmation did not show" % language)
            else:
                dw.fail("[%s] no clean-up button" % language)
        # The update panel, from the version footer's button.
        check = app.find(pyatspi.ROLE_PUSH_BUTTON, name_of("检查更新"))
        if check:
            dw.click(desktop, check)
            dw.wait(lambda: False, 3.0)
            check_language(app, language, "the update panel")
            dw.grab(desktop, folder, "22-update-panel.png")
            desktop.xdotool("key", "Escape")
        else:
            dw.fail("[%s] no update button" % language)
        # The account panel from the sidebar's account row (a pop-up: looked at, not read).
        account = app.find(pyatspi.ROLE_PUSH_BUTTON, name_of("登录 Brintovale 或创建账号"))
        if account:
            dw.click(desktop, account)
            dw.wait(lambda: False, 1.5)
            dw.grab(desktop, folder, "23-account-panel.png")
            desktop.xdotool("key", "Escape")
        if app.process.poll() is not None:
            dw.fail("[%s] the application ended during the walk" % language)
    finally:
        app.quit()
        shutil.rmtree(home, ignore_errors=True)


def walk_app(app):
    accessible = app.accessible()
    if accessible is None:
        return
    for i in range(accessible.childCount):
        window = accessible.getChildAtIndex(i)
        if window is not None and dw.showing(window):
            yield from dw.walk(window)


def first_start(desktop, lang, expected, shots, table):
    """A fresh home and only LANG: the walkthrough speaks the desktop's language."""
    home = tempfile.mkdtemp(prefix="first-start-")
    saved = dict(desktop.env)
    desktop.env.update(LANG=lang)
    desktop.env.pop("LC_ALL", None)
    desktop.env.pop("LC_MESSAGES", None)
    desktop.env.pop("LANGUAGE", None)
    app = dw.App(desktop_binary, home, desktop)
    desktop.env.clear()
    desktop.env.update(saved)
    try:
        def walkthrough_texts():
            return [t for _, t in texts_of(app)]
        if not dw.wait(lambda: len(walkthrough_texts()) > 5, 60):
            dw.fail("[%s] nothing showed at the first start" % lang)
            return
        dw.wait(lambda: False, 2.0)
        seen = walkthrough_texts()
        chinese = [t for t in seen if HAN.search(t)]
        if expected == "en" and chinese:
            dw.fail("[%s] the first start is not English: %s" % (lang, " | ".join(chinese[:8])))
        if expected == "zh" and not chinese:
            dw.fail("[%s] the first start is not Chinese: %s" % (lang, " | ".join(seen[:8])))
        folder = os.path.join(shots, expected) if shots else ""
        if folder:
            os.makedirs(folder, exist_ok=True)
        dw.grab(desktop, folder, "00-walkthrough-01.png")
        # Every step after the first, through its continue button.
        names = {name if expected == "zh" else table.get(name, name) for name in WALKTHROUGH_NEXT}
        for step in range(2, 10):
            button = dw.wait(lambda: next((a for a in walk_app(app) if a.getRole() == pyatspi.ROLE_PUSH_BUTTON
                                           and a.name in names and dw.showing(a)
                                           and a.getState().contains(pyatspi.STATE_ENABLED)), None), 10)
            if not button:
                break
            dw.click(desktop, button)
            dw.wait(lambda: False, 1.5)
            check_language(app, expected, "walkthrough step %d" % step)
            dw.grab(desktop, folder, "00-walkthrough-%02d.png" % step)
    finally:
        app.quit()
        shutil.rmtree(home, ignore_errors=True)


desktop_binary = None


def main():
    global desktop_binary
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--shots", default=os.environ.get("BRINTOVALE_SCREENSHOT_DIR", ""))
    args = parser.parse_args()
    desktop_binary = args.app
    table = english_table()
    desktop = dw.Desktop()
    try:
        first_start(desktop, "en_US.UTF-8", "en", args.shots, table)
        first_start(desktop, "zh_CN.UTF-8", "zh", args.shots, table)
        walk_pages(desktop, "en", args.shots, table)
        walk_pages(desktop, "zh", args.shots, table)
    finally:
        desktop.close()
    print("interface languages test: %d failure(s)" % len(dw.failures), flush=True)
    return 1 if dw.failures else 0


if __name__ == "__main__":
    sys.exit(main())
