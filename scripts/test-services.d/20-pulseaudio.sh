# A PulseAudio daemon for the real-audio tests: two null sinks (the default output
# and another one), a 440 Hz sine source at 48 kHz (the default input) and a pipe
# source (44.1 kHz stereo) that a test feeds with an exact amount of known audio.
# Clients find it through PULSE_SERVER; the pipe is BRINTOVALE_TEST_PULSE_PIPE.
if command -v pulseaudio >/dev/null 2>&1; then
  pa_dir="$BRINTOVALE_TEST_ENV/pulse"
  mkdir -p "$pa_dir/runtime" && chmod 700 "$pa_dir/runtime"
  cat >"$pa_dir/test.pa" <<PA
.fail
load-module module-native-protocol-unix socket=$pa_dir/pulse.sock auth-anonymous=1
load-module module-null-sink sink_name=nullsink sink_properties=device.description=Test-Output
load-module module-null-sink sink_name=othersink sink_properties=device.description=Other-Output
load-module module-sine-source source_name=sine rate=48000 frequency=440
load-module module-pipe-source source_name=pipemic file=$pa_dir/mic.fifo format=s16le rate=44100 channels=2
set-default-source sine
set-default-sink nullsink
PA
  XDG_RUNTIME_DIR="$pa_dir/runtime" HOME="$pa_dir" pulseaudio --daemonize=no --exit-idle-time=-1 \
    --system=false -n -F "$pa_dir/test.pa" --log-target=file:"$pa_dir/pulse.log" >/dev/null 2>&1 &
  pa_pid=$!
  pids+=($pa_pid)
  # Waited for while the daemon lives, however slow a loaded machine makes its start.
  pa_deadline=$((SECONDS + 180))
  while [ ! -S "$pa_dir/pulse.sock" ] && kill -0 "$pa_pid" 2>/dev/null && [ "$SECONDS" -lt "$pa_deadline" ]; do
    sleep 0.05
  done
  if [ -S "$pa_dir/pulse.sock" ]; then
    export PULSE_SERVER="unix:$pa_dir/pulse.sock"
    export BRINTOVALE_TEST_PULSE_PIPE="$pa_dir/mic.fifo"
  else
    echo "20-pulseaudio: the daemon did not start (see $pa_dir/pulse.log)" >&2
  fi
fi
