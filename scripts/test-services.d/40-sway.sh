# A headless sway compositor for the Wayland tests: the virtual keyboard, the
# data-control clipboard and key bindings that run a command. sway will not run
# as root, so under root it runs as the system user "brintovale-wl" (made here
# when missing), in a folder of its own. Exports the compositor's socket as an
# absolute path (BRINTOVALE_TEST_WAYLAND_DISPLAY), its IPC socket
# (BRINTOVALE_TEST_SWAYSOCK) and the user it runs as (BRINTOVALE_TEST_WAYLAND_USER).
# Tests opt in: WAYLAND_DISPLAY itself stays unset.
if command -v sway >/dev/null 2>&1; then
  sway_user="$(id -un)"
  if [ "$(id -u)" -eq 0 ]; then
    sway_user=brintovale-wl
    id "$sway_user" >/dev/null 2>&1 ||
      useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$sway_user" ||
      echo "40-sway: could not add the user $sway_user" >&2
  fi
  if id "$sway_user" >/dev/null 2>&1; then
    sway_dir="$(mktemp -d /tmp/brintovale-wayland-XXXXXX)"
    mkdir -p "$sway_dir/runtime" && chmod 700 "$sway_dir/runtime"
    cat >"$sway_dir/sway.conf" <<'SWAY'
output HEADLESS-1 resolution 1280x800
xwayland disable
default_border none
focus_on_window_activation focus
SWAY
    [ "$(id -u)" -eq 0 ] && chown -R "$sway_user:" "$sway_dir"
    chmod 755 "$sway_dir"
    sway_env=(env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$sway_dir" XDG_RUNTIME_DIR="$sway_dir/runtime"
      WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman)
    if [ "$(id -u)" -eq 0 ]; then
      setpriv --reuid "$sway_user" --regid "$sway_user" --clear-groups "${sway_env[@]}" \
        sway -c "$sway_dir/sway.conf" >"$sway_dir/sway.log" 2>&1 &
    else
      "${sway_env[@]}" sway -c "$sway_dir/sway.conf" >"$sway_dir/sway.log" 2>&1 &
    fi
    sway_pid=$!
    pids+=($sway_pid)
    sway_socket=""
    # Waited for while the compositor lives, however slow a loaded machine makes its start.
    sway_deadline=$((SECONDS + 180))
    while kill -0 "$sway_pid" 2>/dev/null && [ "$SECONDS" -lt "$sway_deadline" ]; do
      sway_socket="$(ls "$sway_dir"/runtime/wayland-[0-9] 2>/dev/null | head -n1 || true)"
      sway_ipc="$(ls "$sway_dir"/runtime/sway-ipc.*.sock 2>/dev/null | head -n1 || true)"
      [ -n "$sway_socket" ] && [ -n "$sway_ipc" ] && break
      sleep 0.05
    done
    if [ -n "$sway_socket" ] && [ -n "$sway_ipc" ]; then
      export BRINTOVALE_TEST_WAYLAND_DISPLAY="$sway_socket" BRINTOVALE_TEST_SWAYSOCK="$sway_ipc"
      export BRINTOVALE_TEST_WAYLAND_USER="$sway_user" BRINTOVALE_TEST_WAYLAND_DIR="$sway_dir"
    else
      echo "40-sway: the compositor did not start (see $sway_dir/sway.log)" >&2
    fi
  fi
fi
