#!/usr/bin/env bash
# Usage: scripts/with-test-services bench/App/first-window.sh [APP] [RUNS] [memory|nomemory]
# Time from launch to the first window on screen, cold (a fresh home: nothing
# cached) and warm (the same home started again), and the resident memory of
# the application in its usual states: 30 s after start with its windows open,
# 30 s after those windows are closed, with the main window opened again, after
# visiting every page (bench/App/visit-pages.py, AT-SPI) and 30 s after closing it. The machine's load stands beside
# each figure, and below each state where that memory is (smaps-breakdown.py; SMAPS_TOP=N
# adds the N largest mappings). Needs Xvfb (from with-test-services), openbox and xdotool.
# FEED_URL=https://127.0.0.1:PORT/appcast.xml points the start-up update check of each
# fresh home at that feed (bench/App/https-feed.py serves one), as on a connected machine.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
APP="${1:-$ROOT/build/App/Brintovale}"
RUNS="${2:-4}"
MEMORY="${3:-memory}" # "nomemory": start-up times only
export DISPLAY="${BRINTOVALE_TEST_DISPLAY:?run under scripts/with-test-services}"
command -v xdotool >/dev/null || { echo "xdotool is missing" >&2; exit 2; }
wm=""
if command -v openbox >/dev/null; then openbox >/dev/null 2>&1 & wm=$!; sleep 1; fi
load() { cut -d' ' -f1 /proc/loadavg; }
# Resident memory in MB and what of it is the process's own: "RSS (Pss, private, anonymous)".
# RSS counts every mapped page it touched, shared libraries and fonts included; Pss
# divides shared pages among the processes mapping them; private and anonymous are
# what the process alone holds.
rss() {
  awk '/^Rss:/ {r=$2} /^Pss:/ {p=$2} /^Private_Clean:/ {pc=$2} /^Private_Dirty:/ {pd=$2} /^Anonymous:/ {a=$2}
       END {printf "%.0f MB (Pss %.0f, private %.0f, anonymous %.0f)", r/1024, p/1024, (pc+pd)/1024, a/1024}' \
    "/proc/$1/smaps_rollup"
}
# Where the resident memory is, by kind of mapping.
breakdown() { /usr/bin/python3 "$ROOT/bench/App/smaps-breakdown.py" "$1" --top "${SMAPS_TOP:-0}" || true; }
now() { date +%s%N; }
# The CPU time (user + system) the process has used so far, in ms: steadier than
# the wall time when other work shares the machine.
cpu() { awk -v t="$(getconf CLK_TCK)" '{print int(($14 + $15) * 1000 / t)}' "/proc/$1/stat"; }

# Starts the application in the home $1; prints "pid ms" once a window of it is mapped.
launch() {
  local home="$1" start pid
  start=$(now)
  HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache" \
    "$APP" >"$home/stdout.log" 2>&1 &
  pid=$!
  for _ in $(seq 1 3000); do
    if xdotool search --onlyvisible --pid "$pid" >/dev/null 2>&1; then
      echo "$pid $(( ($(now) - start) / 1000000 )) $(cpu "$pid")"
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.01
  done
  echo "$pid -1 -1"
}
# Closes every window the application shows, as a user would (openbox closes the
# active window on Alt+F4); closing one may raise another, so until none is left.
closeall() {
  for _ in 1 2 3 4 5; do
    local ws; ws=$(xdotool search --onlyvisible --pid "$1" 2>/dev/null || true)
    [ -z "$ws" ] && break
    for w in $ws; do xdotool windowactivate --sync "$w" key alt+F4 2>/dev/null || true; sleep 0.5; done
    sleep 1
  done
  echo "windows left on screen: $(xdotool search --onlyvisible --pid "$1" 2>/dev/null | wc -l)"
}
stop() { kill -TERM "$1" 2>/dev/null || true; for _ in $(seq 1 100); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done; kill -KILL "$1" 2>/dev/null || true; }

for i in $(seq 1 "$RUNS"); do
  home="$(mktemp -d /tmp/brintovale-bench-home-XXXXXX)"
  if [ -n "${FEED_URL:-}" ]; then
    mkdir -p "$home/.config/Brintovale"
    printf '{"com.brintovale.updates.feedURL": {"type": "string", "value": "%s"}}\n' "$FEED_URL" >"$home/.config/Brintovale/com.brintovale.app.json"
  fi
  read -r pid cold coldcpu < <(launch "$home"); lc=$(load)
  sleep 3; stop "$pid"
  read -r pid warm warmcpu < <(launch "$home"); lw=$(load)
  echo "run $i: first window cold ${cold} ms, CPU ${coldcpu} ms (load $lc); warm ${warm} ms, CPU ${warmcpu} ms (load $lw)"
  if [ "$i" = 1 ] && [ "$MEMORY" = memory ]; then
    sleep 30; open=$(rss "$pid"); lo=$(load); openparts=$(breakdown "$pid")
    closeall "$pid"
    sleep 30; closed=$(rss "$pid"); lc=$(load)
    echo "RSS 30 s after start, windows open: ${open} (load $lo); 30 s after closing them: ${closed} (load $lc)"
    echo "TLS in the process: $(grep -c -E 'libssl|libcrypto' "/proc/$pid/maps" || true) mappings"
    echo "$openparts"; breakdown "$pid"
    # A second launch hands over to the running one, which shows its main window.
    HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache" \
      "$APP" >/dev/null 2>&1 || true
    sleep 10; reopened=$(rss "$pid"); lr=$(load); reopenedparts=$(breakdown "$pid")
    pages=$(/usr/bin/python3 "$ROOT/bench/App/visit-pages.py" 1.5 2>/dev/null || echo 0)
    sleep 5; visited=$(rss "$pid"); lv=$(load); visitedparts=$(breakdown "$pid")
    closeall "$pid"
    sleep 30; after=$(rss "$pid"); la=$(load)
    echo "RSS main window reopened: ${reopened} (load $lr); after visiting ${pages} pages: ${visited} (load $lv); 30 s after closing: ${after} (load $la)"
    echo "$reopenedparts"; echo "$visitedparts"; breakdown "$pid"
  fi
  stop "$pid"
  rm -rf "$home"
done
[ -n "$wm" ] && kill "$wm" 2>/dev/null || true
echo "machine: $(nproc) CPUs"
