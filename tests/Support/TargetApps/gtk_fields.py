#!/usr/bin/python3
# A GTK 3 window that dictated text is delivered into: an entry, a password
# entry and a text view. The same line protocol as the Qt target applications:
# "focus entry|password|view", "set entry <text>", "dump", "fullscreen", "quit"; it prints
# "ready" once shown. "--focus NAME" focuses a field before "ready", so that a
# listener started afterwards never sees the focus event.
import json
import os
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402


def main():
    focus_first = None
    if len(sys.argv) > 2 and sys.argv[1] == "--focus":
        focus_first = sys.argv[2]

    window = Gtk.Window(title="GTK delivery target")
    window.set_default_size(420, 300)
    window.move(0, 0)
    box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=6)
    entry = Gtk.Entry()
    password = Gtk.Entry()
    password.set_visibility(False)
    view = Gtk.TextView()
    view.set_size_request(-1, 120)
    for widget in (entry, password, view):
        box.pack_start(widget, False, False, 0)
    window.add(box)
    window.connect("destroy", Gtk.main_quit)
    fields = {"entry": entry, "password": password, "view": view}
    # Named as a label would name them, so a test can find each over the accessibility bus.
    for name, widget in fields.items():
        widget.get_accessible().set_name(name)

    def value(widget):
        if isinstance(widget, Gtk.TextView):
            buf = widget.get_buffer()
            return buf.get_text(buf.get_start_iter(), buf.get_end_iter(), True)
        return widget.get_text()

    def reply(text):
        sys.stdout.write(text + "\n")
        sys.stdout.flush()

    def focus(name):
        window.present()
        fields[name].grab_focus()

    def handle(line):
        parts = line.split(" ", 2)
        cmd = parts[0]
        name = parts[1] if len(parts) > 1 else ""
        if cmd == "focus" and name in fields:
            focus(name)
            reply("ok")
        elif cmd == "set" and name in fields:
            text = parts[2] if len(parts) > 2 else ""
            if isinstance(fields[name], Gtk.TextView):
                fields[name].get_buffer().set_text(text)
            else:
                fields[name].set_text(text)
                fields[name].set_position(-1)
            reply("ok")
        elif cmd == "dump":
            focused = window.get_focus()
            out = {n: value(w) for n, w in fields.items()}
            out["focus"] = next((n for n, w in fields.items() if w is focused), "")
            out["active"] = window.is_active()
            shown = window.get_window()
            out["fullscreen"] = bool(shown and shown.get_state() & Gdk.WindowState.FULLSCREEN)
            reply(json.dumps(out))
        elif cmd == "fullscreen":
            window.fullscreen()
            reply("ok")
        elif cmd == "quit":
            Gtk.main_quit()

    pending = bytearray()

    # Raw reads: a buffered reader would keep lines the main loop never hears of.
    def on_stdin(fd, condition):
        chunk = os.read(fd, 65536)
        if not chunk:
            Gtk.main_quit()
            return False
        pending.extend(chunk)
        while b"\n" in pending:
            line, _, rest = bytes(pending).partition(b"\n")
            pending[:] = rest
            handle(line.decode("utf-8"))
        return True

    GLib.unix_fd_add_full(GLib.PRIORITY_DEFAULT, sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, on_stdin)
    window.show_all()

    def announce():
        if focus_first in fields:
            focus(focus_first)
        reply("ready")
        return False

    GLib.timeout_add(200, announce)
    Gtk.main()


if __name__ == "__main__":
    main()
