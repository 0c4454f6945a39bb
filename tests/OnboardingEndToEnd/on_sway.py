#!/usr/bin/env python3
"""The first start of the real application on headless sway: the walkthrough comes
up over the main window, not hidden under it, and holds the keyboard without a click
(the user types into its practices). Wayland has no way to raise a window, so the
walkthrough must come up after the main window has (sway stacks floating windows in
the order they first show). The compositor's tree is read over its IPC socket."""
import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

# The walkthrough's fixed size (the main window is larger).
GUIDE = (960, 660)


def time_scale():
    try:
        value = float(os.environ.get("BRINTOVALE_TEST_TIME_SCALE", "") or 1)
    except ValueError:
        return 1.0
    return value if value > 0 else 1.0


def wait(predicate, timeout):
    end = time.monotonic() + timeout * time_scale()
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    return None


def swaymsg(*args):
    return subprocess.run(["swaymsg", "-s", os.environ["BRINTOVALE_TEST_SWAYSOCK"], *args],
                          capture_output=True, text=True, timeout=30 * time_scale()).stdout


def size(node):
    """A window's own size (without the border sway draws round it)."""
    rect = node.get("window_rect") or node["rect"]
    return rect["width"], rect["height"]


def ours(pid):
    """The application's floating windows, bottom to top as sway stacks them."""
    tree = json.loads(swaymsg("-t", "get_tree") or "{}")
    found = []

    def walk(node):
        for child in node.get("floating_nodes", []):
            if child.get("pid") == pid:
                found.append(child)
        for child in node.get("nodes", []):
            walk(child)
    walk(tree)
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    args = parser.parse_args()
    if not os.environ.get("BRINTOVALE_TEST_WAYLAND_DISPLAY"):
        print("SKIP: no headless sway (scripts/test-services.d/40-sway.sh)")
        return 0
    home = tempfile.mkdtemp(prefix="onboarding-sway-")
    with socket.socket() as probe:  # a free port for the local API, away from other runs
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=home + "/.config", XDG_DATA_HOME=home + "/.local/share",
               XDG_CACHE_HOME=home + "/.cache", WAYLAND_DISPLAY=os.environ["BRINTOVALE_TEST_WAYLAND_DISPLAY"],
               SWAYSOCK=os.environ["BRINTOVALE_TEST_SWAYSOCK"], QT_QPA_PLATFORM="wayland",
               QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", LANG="en_US.UTF-8", BRINTOVALE_TEST_LOCAL_API_PORT=str(port))
    env.pop("DISPLAY", None)
    app = subprocess.Popen([args.app], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    failures = []
    try:
        # Both windows have shown: the walkthrough (its fixed size) and the main window.
        shown = wait(lambda: (lambda w: w if len(w) >= 2 and any(
            size(n) == GUIDE for n in w) else None)(ours(app.pid)), 60)
        if not shown:
            failures.append("the walkthrough and the main window did not both show: %r"
                            % [(n.get("name"), size(n)) for n in ours(app.pid)])
        else:
            top = shown[-1]
            if size(top) != GUIDE:
                failures.append("the main window lies over the walkthrough: bottom to top %r"
                                % [size(n) for n in shown])
            focused = wait(lambda: [n for n in ours(app.pid) if n.get("focused") and size(n) == GUIDE], 20)
            if not focused:
                failures.append("the walkthrough did not take the keyboard: focused %r"
                                % [size(n) for n in ours(app.pid) if n.get("focused")])
        if app.poll() is not None:
            failures.append("the application ended (%s)" % app.returncode)
    finally:
        app.terminate()
        try:
            app.wait(10)
        except subprocess.TimeoutExpired:
            app.kill()
        shutil.rmtree(home, ignore_errors=True)
    for failure in failures:
        print("FAIL:", failure, flush=True)
    print("walkthrough on sway: %d failure(s)" % len(failures), flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
