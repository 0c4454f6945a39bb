#!/usr/bin/python3
# Prints KWin's own list of windows, bottom of the stack first, as one line of
# JSON: {"active": <the active window's internal id or null>, "windows": [...]},
# each window with its process, internal id, frame, kind (dock, on-screen
# display, normal), whether it is full screen and whether it takes the keyboard. Read through KWin's
# scripting interface: a script loaded for this call alone sends the list back to
# this program over the session bus, then is unloaded. For KWin 6 (its
# `workspace.stackingOrder` and `activeWindow`).
import json
import os
import sys
import tempfile

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

SCRIPT = """
var out = [];
var stack = workspace.stackingOrder;
for (var i = 0; i < stack.length; ++i) {
    var w = stack[i];
    var g = w.frameGeometry;
    out.push({pid: w.pid, id: String(w.internalId), caption: w.caption, resourceClass: String(w.resourceClass),
              x: g.x, y: g.y, width: g.width, height: g.height, dock: w.dock, onScreenDisplay: w.onScreenDisplay,
              normal: w.normalWindow, fullScreen: w.fullScreen, wantsInput: w.wantsInput, hidden: w.hidden,
              deleted: w.deleted});
}
var active = workspace.activeWindow;
callDBus(%(service)s, "/", "org.brintovale.TestWindowList", "windows",
         JSON.stringify({active: active ? String(active.internalId) : null, windows: out}));
"""


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    service = "org.brintovale.TestWindowList.p%d" % os.getpid()
    loop = GLib.MainLoop()
    said = []

    class Receiver(dbus.service.Object):
        @dbus.service.method("org.brintovale.TestWindowList", in_signature="s", out_signature="")
        def windows(self, text):
            said.append(str(text))
            loop.quit()

    name = dbus.service.BusName(service, bus)
    Receiver(bus, "/")
    # KWin reads the script from a path it shares with this machine: the runtime folder.
    with tempfile.NamedTemporaryFile("w", suffix=".js", dir=os.environ["XDG_RUNTIME_DIR"], delete=False) as f:
        f.write(SCRIPT % {"service": json.dumps(service)})
        path = f.name
    plugin = "brintovale-test-windows-%d" % os.getpid()
    # Both loadScript overloads are in KWin's interface description: the types are given.
    scripting = bus.get_object("org.kde.KWin", "/Scripting", introspect=False)
    try:
        sid = scripting.loadScript(path, plugin, dbus_interface="org.kde.kwin.Scripting", signature="ss")
        if sid < 0:
            print("KWin did not load the script", file=sys.stderr)
            return 1
        script = bus.get_object("org.kde.KWin", "/Scripting/Script%d" % sid, introspect=False)
        script.run(dbus_interface="org.kde.kwin.Script", signature="")
        GLib.timeout_add_seconds(60, loop.quit)
        loop.run()
    finally:
        os.unlink(path)
        try:
            scripting.unloadScript(plugin, dbus_interface="org.kde.kwin.Scripting", signature="s")
        except dbus.DBusException as e:
            print("the script stayed loaded: %s" % e, file=sys.stderr)
        del name
    if not said:
        print("KWin's script sent no list", file=sys.stderr)
        return 1
    print(said[0])
    return 0


if __name__ == "__main__":
    sys.exit(main())
