#!/usr/bin/env bash
# Usage: scripts/with-test-services bench/App/start-timeline.sh [APP] [HOME]
# One start of the application (a fresh home unless one is given): when its first
# window was mapped, and each line of its log up to 2.5 s after that, in ms after
# launch. Shows which step of the start the time goes to. Needs xdotool (openbox is
# started when none runs).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
APP="${1:-$ROOT/build/App/Brintovale}"
home="${2:-}"
fresh=""
[ -z "$home" ] && { home="$(mktemp -d /tmp/brintovale-bench-home-XXXXXX)"; fresh=1; }
export DISPLAY="${BRINTOVALE_TEST_DISPLAY:?run under scripts/with-test-services}"
pgrep -x openbox >/dev/null || { openbox >/dev/null 2>&1 & sleep 1; }
start=$(date +%s%N)
HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache" \
  "$APP" >"$home/stdout.log" 2>&1 &
pid=$!
for _ in $(seq 1 1000); do
  xdotool search --onlyvisible --pid "$pid" >/dev/null 2>&1 && break
  sleep 0.01
done
mapped=$(( ($(date +%s%N) - start) / 1000000 ))
sleep 3
kill -TERM "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
echo "load $(cut -d' ' -f1 /proc/loadavg); window mapped at $mapped ms"
/usr/bin/python3 - "$home/.local/share/Brintovale/logs/app.log" "$start" "$mapped" <<'PY'
import datetime, sys
path, start, mapped = sys.argv[1], int(sys.argv[2]) / 1e6, int(sys.argv[3])
for line in open(path, encoding="utf-8", errors="replace"):
    if not line.startswith("[20"):
        continue
    at = datetime.datetime.strptime(line[1:24], "%Y-%m-%d %H:%M:%S.%f").timestamp() * 1000 - start
    if at < 0:
        continue
    if at > mapped + 2500:
        break
    print(f"{at:7.0f} {line[26:].strip()[:160]}")
PY
[ -n "$fresh" ] && rm -rf "$home"
exit 0
