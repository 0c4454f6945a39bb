#!/usr/bin/python3
# A GTK 3 (or, with "--gtk 4" first, GTK 4) window that dictated text is
# delivered into: an entry, a password entry and a text view. The same line
# protocol as the Qt target applications: "focus entry|password|view",
# "set entry <text>", "dump", "fullscreen", "quit"; it prints "ready" once
# shown. "--focus NAME" focuses a field before "ready", so that a listener
# started afterwards never sees the focus event.
import json
import os
import sys

import gi

args = sys.argv[1:]
GTK4 = args[:2] == ["--gtk", "4"]
if GTK4:
    args = args[2:]
gi.require_version("Gdk", "4.0" if GTK4 else "3.0")
gi.require_version("Gtk", "4.0" if GTK4 else "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402


def main():
    focus_first = None
    if len(args) > 1 and args[0] == "--focus":
        focus_first = args[1]

    loop = GLib.MainLoop()
    window = Gtk.Window(title="GTK %d delivery target" % (4 if GTK4 else 3))
    window.set_default_size(420, 300)
    box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=6)
    entry = Gtk.Entry()
    password = Gtk.Entry()
    password.set_visibility(False)
    view = Gtk.TextView()
    view.set_size_request(-1, 120)
    fields = {"entry": entry, "password": password, "view": view}
    if GTK4:
        for widget in fields.values():
            box.append(widget)
        window.set_child(box)
        window.connect("close-request", lambda *_: loop.quit() or False)
    else:
        window.move(0, 0)
        for widget in fields.values():
            box.pack_start(widget, False, False, 0)
        window.add(box)
        window.connect("destroy", lambda *_: loop.quit())
    # Named as a label would name them, so a test can find each over the accessibility bus.
    for name, widget in fields.items():
        if GTK4:
            widget.update_property([Gtk.AccessibleProperty.LABEL], [name])
        else:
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
            # GTK 4 focuses the text inside an entry, not the entry itself.
            out["focus"] = next((n for n, w in fields.items() if focused is not None and (focused is w or focused.is_ancestor(w))), "")
            out["active"] = window.is_active()
            if GTK4:
                out["fullscreen"] = window.is_fullscreen()
            else:
                shown = window.get_window()
                out["fullscreen"] = bool(shown and shown.get_state() & Gdk.WindowState.FULLSCREEN)
            reply(json.dumps(out))
        elif cmd == "fullscreen":
            window.fullscreen()
            reply("ok")
        elif cmd == "quit":
            loop.quit()

    pending = bytearray()

    # Raw reads: a buffered reader would keep lines the main loop never hears of.
    def on_stdin(fd, condition):
        chunk = os.read(fd, 65536)
        if not chunk:
            loop.quit()
            return False
        pending.extend(chunk)
        while b"\n" in pending:
            line, _, rest = bytes(pending).partition(b"\n")
            pending[:] = rest
            handle(line.decode("utf-8"))
        return True

    GLib.unix_fd_add_full(GLib.PRIORITY_DEFAULT, sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, on_stdin)
    if GTK4:
        window.present()
    else:
        window.show_all()

    def announce():
        if focus_first in fields:
            focus(focus_first)
        reply("ready")
        return False

    GLib.timeout_add(200, announce)
    loop.run()


if __name__ == "__main__":
    main()
