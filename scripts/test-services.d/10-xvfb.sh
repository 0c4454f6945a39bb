# An X server for the xcb, clipboard, XTest, XInput2 and AT-SPI tests.
if command -v Xvfb >/dev/null 2>&1; then
  for n in $(seq 90 130); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || { display_num=$n; break; }
  done
  Xvfb ":$display_num" -screen 0 1280x800x24 -nolisten tcp >"$BRINTOVALE_TEST_ENV/xvfb.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 50); do [ -e "/tmp/.X11-unix/X$display_num" ] && break; sleep 0.1; done
  export BRINTOVALE_TEST_DISPLAY=":$display_num"
  # Tests opt in to the display; everything else stays offscreen.
  unset DISPLAY
fi
