#!/usr/bin/python3
# A GTK 3 dialog with one text field; every change of the field's text is printed.
import gi

gi.require_version("Gtk", "3.0")
from gi.repository import Gtk

dialog = Gtk.Dialog(title="GTK dialog")
dialog.set_default_size(420, 120)
entry = Gtk.Entry()
dialog.get_content_area().add(entry)
entry.connect("changed", lambda e: print("text:" + e.get_text(), flush=True))
dialog.connect("destroy", Gtk.main_quit)
dialog.connect("delete-event", lambda *a: Gtk.main_quit())
dialog.show_all()
entry.grab_focus()
Gtk.main()
