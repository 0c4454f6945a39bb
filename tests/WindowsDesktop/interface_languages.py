#!/usr/bin/env python3
"""The real application in one interface language (--language en|zh), read over
AT-SPI on a private X server with openbox, started as a new user starts it: a
fresh home and only LANG (en_US.UTF-8 or zh_CN.UTF-8).

It walks the walkthrough's steps, every sidebar page (scrolling the sidebar to
rows below the fold, as a user does at 1280x800), the add-provider form, the
storage clean-up's confirmation and result, the update panel, the account
pop-up and the sign-in sheet's modes with an error from a fake sign-in service,
and the tray menu as a panel reads it. In English no text or accessible name
may hold a Chinese character (user content aside); in Chinese none may be a
dotted table key shown as its key. Screenshots go to --shots/<language>/."""
import argparse
import http.server
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading

import pyatspi
from gi.repository import Gio, GLib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop_windows as dw  # noqa: E402

HAN = re.compile(r"[\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff]")
# "the system settings" names no place on Linux (KDE's "System Settings" does).
NOWHERE = re.compile(r"\b(?:in|your|the) system settings\b")
# The recording HUD has one English name wherever it is spoken of.
OTHER_HUD_NAME = re.compile(r"\bcapsule\b", re.IGNORECASE)
DOTTED_KEY = re.compile(r"^[a-z][A-Za-z0-9]*(\.[A-Za-z0-9]+)+$")
# The application's version ("v0.1.0") is no table key.
VERSION = re.compile(r"^v\d+(\.\d+)+$")
SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
# The sidebar rows in their Chinese form; the English comes from the tables.
PAGES = ["语音输入 / 翻译", "我的笔记", "文件转录", "AI 助手", "AI Agent", "词典", "DJI Mic 3", "AI Dravik",
         "常规", "AI 模型", "存储管理", "入门指南", "联系我们"]
DOTTED = {"AI Agent": "sidebar.aiAgents"}
# The walkthrough's continue buttons; "开始使用" ends it.
WALKTHROUGH_NEXT = ["继续", "开始体验", "已完成，继续", "先跳过，继续", "选择胶囊样式", "就用这个位置", "开始使用"]
# A language's own name in the language picker is the user's to read in that language.
OWN_NAMES = {"简体中文", "中文"}


def english_table():
    table = {}
    for area in ("App", "Models", "Services", "Views", "Platform", "Errors"):
        for dirpath, _dirs, files in os.walk(os.path.join(SOURCE, area)):
            if "en.json" in files:
                with open(os.path.join(dirpath, "en.json"), encoding="utf-8") as f:
                    table.update(json.load(f))
    return table


class Walk:
    def __init__(self, desktop, binary, language, shots):
        self.desktop = desktop
        self.binary = binary
        self.language = language
        self.table = english_table()
        self.folder = os.path.join(shots, language) if shots else ""
        if self.folder:
            os.makedirs(self.folder, exist_ok=True)
        self.app = None

    def name(self, chinese):
        """A text as this language shows it."""
        if self.language == "zh":
            return chinese
        return self.table.get(DOTTED.get(chinese, chinese), chinese)

    def grab(self, file_name):
        dw.grab(self.desktop, self.folder, file_name)

    # ---- reading

    def windows(self):
        accessible = self.app.accessible()
        if accessible is None:
            return []
        out = []
        for i in range(accessible.childCount):
            window = accessible.getChildAtIndex(i)
            if window is not None and dw.showing(window):
                out.append(window)
        return out

    def texts(self):
        """Every name, description and text content the application's windows show."""
        out = set()
        for window in self.windows():
            for seen in dw.snapshot(window, texts=True):
                if seen.showing:
                    out.update(value for value in (seen.name, seen.description, seen.text) if value and value.strip())
        return out

    def seen(self):
        """Every accessible of the application's windows, as one snapshot."""
        return [s for window in self.windows() for s in dw.snapshot(window)]

    def settled_texts(self, timeout=8.0):
        """The texts once two readings in a row agree (a page's models answer late)."""
        last = self.texts()
        found = dw.wait(lambda: self._same_as(last), timeout, step=0.2)
        return found if found else last

    def _same_as(self, last):
        now = self.texts()
        if now == last:
            return now
        last.clear()
        last.update(now)
        return None

    def check(self, where, texts=None):
        seen = self.settled_texts() if texts is None else texts
        if self.language == "en":
            bad = sorted(t for t in seen if HAN.search(t) and t.strip() not in OWN_NAMES)
            if bad:
                dw.fail("Chinese on %s in English: %s" % (where, " | ".join(bad[:12])))
            nowhere = sorted(t for t in seen if NOWHERE.search(t))
            if nowhere:
                dw.fail("texts on %s send the user to no place on Linux: %s" % (where, " | ".join(nowhere)))
            renamed = sorted(t for t in seen if OTHER_HUD_NAME.search(t))
            if renamed:
                dw.fail("texts on %s call the recording HUD otherwise: %s" % (where, " | ".join(renamed)))
        else:
            bad = sorted(t for t in seen if DOTTED_KEY.match(t.strip()) and not VERSION.match(t.strip()))
            if bad:
                dw.fail("untranslated keys on %s in Chinese: %s" % (where, " | ".join(bad)))
        return seen

    # ---- finding and acting

    def find(self, role, chinese, index=0):
        name = self.name(chinese)
        found = [s for s in self.seen() if s.role == role and s.name == name and s.showing]
        return found[index].acc if len(found) > index else None

    def find_enabled(self, role, chinese, timeout=10):
        def ready():
            acc = self.find(role, chinese)
            return acc if acc is not None and acc.getState().contains(pyatspi.STATE_ENABLED) else None
        return dw.wait(ready, timeout)

    def click(self, acc):
        dw.click(self.desktop, acc)

    def reveal(self, row):
        """Scrolls the sidebar with the mouse wheel until the row lies in its visible part."""
        for _ in range(20):
            x, y, w, h = row.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            bars = [s.box for win in self.windows() for s in dw.snapshot(win, boxes=True)
                    if s.role == pyatspi.ROLE_SCROLL_BAR and s.showing and s.box]
            bar = None
            for bx, by, bw, bh in bars:
                if x <= bx <= x + w + 30 and bh > 0:
                    bar = (bx, by, bw, bh)
            if bar is None:
                return
            _, top, _, height = bar
            if y >= top and y + h <= top + height:
                return
            button = "5" if y + h > top + height else "4"
            self.desktop.xdotool("mousemove", str(x + w // 2), str(top + height // 2), "click", button)
            if not dw.wait(lambda: row.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)[1] != y, 2, step=0.05):
                return  # the sidebar has scrolled as far as it goes

    def open_page(self, chinese):
        name = self.name(chinese)
        row = dw.wait(lambda: self.find(pyatspi.ROLE_PAGE_TAB, chinese), 10)
        if not row:
            dw.fail("[%s] no sidebar row %r" % (self.language, name))
            return False
        self.reveal(row)
        self.click(row)
        if not dw.wait(lambda: row.getState().contains(pyatspi.STATE_SELECTED), 10):
            dw.fail("[%s] a click on the sidebar row %r did not select it" % (self.language, name))
            return False
        return True

    def shot_name(self, chinese):
        english = self.table.get(DOTTED.get(chinese, chinese), chinese)
        return re.sub(r"[^A-Za-z0-9]+", "-", english).strip("-").lower()

    # ---- the walk

    def walkthrough_frame(self):
        """The walkthrough's window: the one with its close-the-guide button."""
        close = self.name("关闭引导")
        for window in self.windows():
            if any(s.name == close and s.showing for s in dw.snapshot(window)):
                return window
        return None

    def walkthrough_button(self, names):
        frame = self.walkthrough_frame()
        if frame is None:
            return None
        return next((s.acc for s in dw.snapshot(frame) if s.role == pyatspi.ROLE_PUSH_BUTTON and s.name in names
                     and s.showing and s.has(pyatspi.STATE_ENABLED) and s.has(pyatspi.STATE_SENSITIVE)), None)

    def walkthrough(self):
        """The first start: the desktop's language, then every step through its continue button."""
        if not dw.wait(self.walkthrough_frame, 60):
            dw.fail("[%s] no walkthrough at the first start\n%s" % (self.language, self.app.log()[-2000:]))
            return
        seen = self.check("walkthrough step 1")
        if self.language == "zh" and not any(HAN.search(t) for t in seen):
            dw.fail("[zh] the first start with LANG=zh_CN is not Chinese: %s" % " | ".join(sorted(seen)[:8]))
        self.grab("00-walkthrough-01.png")
        onward = {self.name(n) for n in WALKTHROUGH_NEXT}
        # What a user does on a step before going on: turn the microphone on, test it.
        actions = {self.name(n) for n in ("开启麦克风", "开始测试")}
        for step in range(2, 14):
            action = self.walkthrough_button(actions)
            if action is not None:
                self.click(action)
                dw.wait(lambda: self.walkthrough_button(onward), 15)
            button = dw.wait(lambda: self.walkthrough_button(onward), 20)
            if not button:
                dw.fail("[%s] walkthrough step %d offers no enabled continue button" % (self.language, step - 1))
                self.grab("00-walkthrough-stuck.png")
                return
            last = button.name == self.name("开始使用")
            before = self.texts()
            self.click(button)
            if last:
                break
            dw.wait(lambda: self.texts() != before, 10, step=0.2)
            self.check("walkthrough step %d" % step)
            self.grab("00-walkthrough-%02d.png" % step)
        if not dw.wait(lambda: self.walkthrough_frame() is None, 20):
            dw.fail("[%s] the walkthrough did not close at its end" % self.language)
        if not dw.wait(self.app.main_frame, 20):
            dw.fail("[%s] the main window did not show after the walkthrough" % self.language)

    def pages(self):
        for index, page in enumerate(PAGES):
            if self.open_page(page):
                self.check("the page %r" % self.name(page))
                self.grab("%02d-%s.png" % (index + 1, self.shot_name(page)))

    def open_add_provider_form(self):
        """The AI models page's add-provider button, clicked: False when there is none."""
        if not self.open_page("AI 模型"):
            return False
        label = self.name("添加配置")
        add = dw.wait(lambda: next((s.acc for s in self.seen() if s.role == pyatspi.ROLE_PUSH_BUTTON
                                    and s.name.endswith(label) and s.showing), None), 10)
        if not add:
            dw.fail("[%s] no add-provider button on the AI models page" % self.language)
            return False
        self.click(add)
        return True

    def add_provider_form(self):
        if not self.open_add_provider_form():
            return
        cancel = dw.wait(lambda: self.find(pyatspi.ROLE_PUSH_BUTTON, "取消"), 10)
        self.check("the add-provider form")
        self.secret_field_hides_its_text("API key", "sk-layout-secret-4711")
        self.grab("24-add-provider.png")
        if cancel:
            self.click(cancel)
        else:
            self.desktop.xdotool("key", "Escape")

    def secret_field_hides_its_text(self, name, key):
        """A secret typed into a field reaches no assistive tool: the field is named
        and says it is a password field, and its text is not handed out."""
        field = next((s.acc for s in self.seen() if s.name == name and s.showing), None)
        if field is None:
            dw.fail("[%s] no field named %r" % (self.language, name))
            return
        self.click(field)
        self.desktop.xdotool("type", "--delay", "10", key)
        dw.wait(lambda: field.queryText().characterCount > 0, 5)
        text = field.queryText()
        exposed = [text.getText(0, -1), field.description or ""]
        try:
            exposed.append(field.queryValue().currentValue and str(field.queryValue().currentValue))
        except NotImplementedError:
            pass
        if any(key in (value or "") for value in exposed):
            dw.fail("[%s] the field %r hands its text to assistive tools" % (self.language, name))
        if field.getRole() != pyatspi.ROLE_PASSWORD_TEXT:
            dw.fail("[%s] the field %r is a %s, not a password text" % (self.language, name, field.getRoleName()))

    def storage_cleanup(self, imported):
        if not self.open_page("存储管理"):
            return
        clean = dw.wait(lambda: self.find(pyatspi.ROLE_PUSH_BUTTON, "清理", 1), 20)
        if not clean:
            dw.fail("[%s] no clean-up button for the imported audio" % self.language)
            return
        dw.wait(lambda: clean.getState().contains(pyatspi.STATE_ENABLED), 20)
        self.click(clean)
        confirm = dw.wait(lambda: self.find(pyatspi.ROLE_PUSH_BUTTON, "永久删除"), 10)
        if not confirm:
            dw.fail("[%s] the clean-up confirmation did not show" % self.language)
            return
        self.check("the clean-up confirmation")
        self.grab("20-storage-confirmation.png")
        before = self.texts()
        self.click(confirm)
        if not dw.wait(lambda: not os.path.exists(imported), 20):
            dw.fail("[%s] the confirmed clean-up left the imported audio" % self.language)
        dw.wait(lambda: self.texts() != before, 10, step=0.2)
        self.check("the clean-up result")
        self.grab("21-storage-result.png")

    def update_panel(self):
        check = self.find(pyatspi.ROLE_PUSH_BUTTON, "检查更新")
        if not check:
            dw.fail("[%s] no update button" % self.language)
            return
        self.click(check)
        # The panel's answer: the feed cannot be reached from here.
        if not dw.wait(lambda: self.find(pyatspi.ROLE_PUSH_BUTTON, "重试") or self.find(pyatspi.ROLE_PUSH_BUTTON,
                                                                                           "完成"), 30):
            dw.fail("[%s] the update panel gave no answer" % self.language)
        self.check("the update panel")
        self.grab("22-update-panel.png")
        self.desktop.xdotool("key", "Escape")
        dw.wait(lambda: not self.find(pyatspi.ROLE_PUSH_BUTTON, "重试"), 5)

    def account_and_sign_in(self):
        account = dw.wait(lambda: self.find(pyatspi.ROLE_PUSH_BUTTON, "登录 Brintovale 或创建账号"), 20)
        if not account:
            dw.fail("[%s] no account row in the sidebar" % self.language)
            return
        self.click(account)
        sign_in = dw.wait(lambda: self.find(pyatspi.ROLE_PUSH_BUTTON, "登录或创建账号"), 10)
        self.check("the account pop-up")
        self.grab("23-account-panel.png")
        if not sign_in:
            dw.fail("[%s] the account pop-up offers no sign-in" % self.language)
            return
        self.click(sign_in)
        field = dw.wait(lambda: self.find(pyatspi.ROLE_ENTRY, "邮箱地址")
                        or self.find(pyatspi.ROLE_TEXT, "邮箱地址"), 10)
        self.check("the sign-in sheet")
        self.grab("25-sign-in.png")
        if not field:
            dw.fail("[%s] the sign-in sheet has no e-mail field" % self.language)
            return
        self.click(field)
        self.desktop.xdotool("type", "--delay", "20", "ann@example.com")
        send = self.find_enabled(pyatspi.ROLE_PUSH_BUTTON, "继续")
        if send:
            self.click(send)
            # The fake service answers with an outage: the sheet says it is the service's.
            failed = self.name("登录服务暂时出错，请稍后再试。")
            if not dw.wait(lambda: failed in self.texts(), 20, step=0.2):
                dw.fail("[%s] the sign-in sheet did not say %r after an outage" % (self.language, failed))
            self.check("the sign-in sheet's error")
            self.grab("26-sign-in-error.png")
        else:
            dw.fail("[%s] the sign-in sheet's continue button did not become enabled" % self.language)
        for mode, shot in (("使用密码登录", "27-sign-in-password.png"), ("使用密码创建账号", "28-sign-up.png")):
            switch = self.find(pyatspi.ROLE_PUSH_BUTTON, mode)
            if not switch:
                dw.fail("[%s] the sign-in sheet offers no %r" % (self.language, self.name(mode)))
                continue
            before = self.texts()
            self.click(switch)
            dw.wait(lambda: self.texts() != before, 10, step=0.2)
            self.check("the sign-in sheet (%s)" % self.name(mode))
            if mode == "使用密码登录":
                self.secret_field_hides_its_text(self.name("密码"), "pw-layout-secret-4711")
            self.grab(shot)
        close = self.find(pyatspi.ROLE_PUSH_BUTTON, "关闭登录")
        if close:
            self.click(close)
        else:
            self.desktop.xdotool("key", "Escape")

    def switch_language(self):
        """General → Language, the way a user picks the other language: every long-lived
        text (the page, the sidebar, the tray menu) follows without a restart."""
        if not self.open_page("常规"):
            return False
        picker = dw.wait(lambda: self.find(pyatspi.ROLE_COMBO_BOX, "语言"), 10)
        if not picker:
            dw.fail("[%s] no language picker on the General page" % self.language)
            return False
        self.click(picker)
        # The options are 中文 then English.
        self.desktop.xdotool("key", "Up" if self.language == "en" else "Down")
        self.desktop.xdotool("key", "Return")
        other = "zh" if self.language == "en" else "en"
        before = self.language
        self.language = other
        if not dw.wait(lambda: self.find(pyatspi.ROLE_PAGE_TAB, "常规"), 15):
            dw.fail("[%s] choosing the other language did not switch the window to %s" % (before, other))
            self.language = before
            return False
        self.check("the General page after switching from %s" % before)
        self.grab("29-switched-from-%s.png" % before)
        return True

    def tray_menu(self, item):
        labels = tray_labels(item)
        if not labels:
            dw.fail("[%s] the tray menu has no entries" % self.language)
        self.check("the tray menu", set(labels))
        if self.language == "zh" and not any(HAN.search(t) for t in labels):
            dw.fail("[zh] the tray menu is not Chinese: %s" % " | ".join(labels))


def enabled(acc):
    state = acc.getState()
    return state.contains(pyatspi.STATE_ENABLED) and state.contains(pyatspi.STATE_SENSITIVE)


def tray_labels(item):
    """The tray menu's entries as a panel reads them (com.canonical.dbusmenu)."""
    bus = Gio.bus_get_sync(Gio.BusType.SESSION)
    name, path = item
    menu_path = bus.call_sync(name, path, "org.freedesktop.DBus.Properties", "Get",
                              GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")), None,
                              Gio.DBusCallFlags.NONE, 5000).unpack()[0]
    bus.call_sync(name, menu_path, "com.canonical.dbusmenu", "AboutToShow", GLib.Variant("(i)", (0,)), None,
                  Gio.DBusCallFlags.NONE, 5000)
    _, layout = bus.call_sync(name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                              GLib.Variant("(iias)", (0, -1, [])), None, Gio.DBusCallFlags.NONE, 5000).unpack()
    out = []

    def entries(node):
        _ident, props, children = node
        if props.get("label"):
            out.append(props["label"].replace("_", ""))
        for c in children:
            entries(c)
    entries(layout)
    return out


class OutageHandler(http.server.BaseHTTPRequestHandler):
    """A sign-in service that is down: every request gets 503 and no body."""

    def answer(self):
        self.send_response(503)
        self.send_header("Content-Length", "0")
        self.end_headers()

    do_GET = do_POST = do_PUT = do_DELETE = answer

    def log_message(self, *args):
        pass


def outage_service():
    """A sign-in service on a free local port that answers every request with 503."""
    service = http.server.ThreadingHTTPServer(("127.0.0.1", 0), OutageHandler)
    threading.Thread(target=service.serve_forever, daemon=True).start()
    return service


def fresh_home(language, auth_url):
    home = tempfile.mkdtemp(prefix="languages-%s-" % language)
    imported = home + "/.local/share/Brintovale/ImportedAudio"
    os.makedirs(imported)
    with open(imported + "/meeting.wav", "wb") as f:
        f.write(b"\1" * 250000)
    os.makedirs(home + "/.config/Brintovale")
    with open(home + "/.config/Brintovale/auth.json", "w") as f:
        json.dump({"SUPABASE_URL": auth_url, "SUPABASE_PUBLISHABLE_KEY": "pk-test",
                   "SUPABASE_REDIRECT_URL": "brintovale://auth-callback"}, f)
    return home, imported + "/meeting.wav"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--language", choices=["en", "zh"], required=True)
    parser.add_argument("--shots", default=os.environ.get("BRINTOVALE_SCREENSHOT_DIR", ""))
    parser.add_argument("--own-session", action="store_true",
                        help="run in a D-Bus session and runtime folder of its own (its own tray host, "
                             "accessibility bus and keyring), so walks run side by side")
    args = parser.parse_args()

    if args.own_session:
        runtime = tempfile.mkdtemp(prefix="languages-runtime-")
        env = dict(os.environ, XDG_RUNTIME_DIR=runtime)
        command = [a for a in sys.argv if a != "--own-session"]
        try:
            # A bus that starts only the services the tests provide (not an installed desktop portal).
            bus = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "test-session-bus")
            return subprocess.run(["bash", bus, "--", sys.executable] + command, env=env).returncode
        finally:
            shutil.rmtree(runtime, ignore_errors=True)
    if shutil.which("gnome-keyring-daemon") and os.environ.get("XDG_RUNTIME_DIR", "").startswith(
            os.path.join(tempfile.gettempdir(), "languages-runtime-")):
        # The session is this walk's own: its keyring, unlocked as the test services do.
        subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"], input=b"brintovale-test",
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
    service = outage_service()
    home, imported = fresh_home(args.language, "http://127.0.0.1:%d" % service.server_address[1])
    desktop = dw.Desktop()
    here = os.path.dirname(os.path.abspath(__file__))
    watcher = subprocess.Popen([sys.executable, here + "/tray_watcher.py"], stdout=subprocess.PIPE, text=True)
    walk = Walk(desktop, args.app, args.language, args.shots)
    try:
        if watcher.stdout.readline().strip() != "ready":
            dw.fail("the stand-in tray host did not start")
            return 1
        # A new user: nothing stored, only the desktop's locale.
        desktop.env.update(LANG="en_US.UTF-8" if args.language == "en" else "zh_CN.UTF-8")
        for name in ("LC_ALL", "LC_MESSAGES", "LANGUAGE"):
            desktop.env.pop(name, None)
        walk.app = dw.App(args.app, home, desktop)
        line = dw.wait(lambda: watcher.stdout.readline(), 30)
        item = tuple(line.split()[1:3]) if line and line.startswith("item ") else None
        walk.walkthrough()
        if walk.app.main_frame():
            walk.pages()
            walk.add_provider_form()
            walk.storage_cleanup(imported)
            walk.update_panel()
            walk.account_and_sign_in()
        if item:
            walk.tray_menu(item)
            if walk.app.main_frame() and walk.switch_language():
                walk.tray_menu(item)
        else:
            dw.fail("the application registered no tray item")
        if walk.app.process.poll() is not None:
            dw.fail("[%s] the application ended during the walk" % args.language)
    finally:
        if walk.app is not None:
            walk.app.quit()
        watcher.terminate()
        desktop.close()
        service.shutdown()
        shutil.rmtree(home, ignore_errors=True)
    print("interface languages test (%s): %d failure(s)" % (args.language, len(dw.failures)), flush=True)
    return 1 if dw.failures else 0


if __name__ == "__main__":
    sys.exit(main())
