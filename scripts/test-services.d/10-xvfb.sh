# An X server for the xcb, clipboard, XTest, XInput2 and AT-SPI tests.
# The server picks a free display number itself (-displayfd), so test runs started
# at the same moment never end up sharing one server. -noreset: without it the server
# resets whenever its last client leaves, refusing connections for that moment.
if command -v Xvfb >/dev/null 2>&1; then
  xvfb_display_file="$BRINTOVALE_TEST_ENV/xvfb.display"
  : >"$xvfb_display_file"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$xvfb_display_file" \
    >"$BRINTOVALE_TEST_ENV/xvfb.log" 2>&1 &
  xvfb_pid=$!
  pids+=($xvfb_pid)
  # On a loaded machine the server can take far longer than usual to come up: wait for
  # it while it lives (a tests' run without its display would skip every X test).
  display_num=""
  xvfb_deadline=$((SECONDS + 180))
  while kill -0 "$xvfb_pid" 2>/dev/null && [ "$SECONDS" -lt "$xvfb_deadline" ]; do
    display_num="$(tr -dc '0-9' <"$xvfb_display_file")"
    [ -n "$display_num" ] && break
    sleep 0.05
  done
  if [ -n "$display_num" ]; then
    export BRINTOVALE_TEST_DISPLAY=":$display_num"
  else
    echo "10-xvfb: the X server did not start (see $BRINTOVALE_TEST_ENV/xvfb.log)" >&2
  fi
  # Tests opt in to the display; everything else stays offscreen.
  unset DISPLAY
fi
