#!/usr/bin/env bash
# Runs a test program as the user the test compositor runs as. sway will not run
# as root, and its key bindings start their commands as its own user; those
# commands must reach the application the test starts, so the test, the
# application and the windows it types into all run as that user, with a home,
# a runtime folder and a session bus of their own (one that starts only the
# services the tests provide).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
user="${BRINTOVALE_TEST_WAYLAND_USER:-}"
if [ -z "$user" ] || [ "$(id -un)" = "$user" ]; then
  exec "$@"
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "as-compositor-user: the test compositor runs as $user; run the tests as $user or as root" >&2
  exit 1
fi
as_user=(setpriv --reuid "$user" --regid "$user" --clear-groups)
if ! "${as_user[@]}" test -x "$1"; then
  # A checkout in a private folder (a home of mode 700): reported as a skip, not a failure.
  echo "as-compositor-user: SKIPPED: $user cannot run $1: the folders of the build tree need o+rx" >&2
  exit 77
fi
base="$(mktemp -d /tmp/brintovale-wl-test-XXXXXX)"
trap 'rm -rf "$base"' EXIT
mkdir -p "$base/home" "$base/runtime" "$base/tmp"
chmod 700 "$base/runtime"
chown -R "$user:" "$base"
status=0
"${as_user[@]}" env -u DBUS_SESSION_BUS_ADDRESS -u PULSE_SERVER -u XDG_CONFIG_HOME -u XDG_DATA_HOME \
  -u XDG_CACHE_HOME HOME="$base/home" XDG_RUNTIME_DIR="$base/runtime" TMPDIR="$base/tmp" \
  bash "$root/scripts/test-session-bus" -- "$@" || status=$?
exit $status
