#!/usr/bin/env bash
# The tray application's user-facing figures, each beside a yardstick taken
# in the same run on the same machine:
#   launch → panel shown, and launch → first TVs listed (a telvoria-receiver
#   on 127.0.3.70 answers the first scan at once), beside the time a bare
#   `telvoria --version` takes to start and exit (loading the same libraries);
#   idle RSS and idle CPU (panel open, the 0.5 s refresh running), beside the
#   tray host itself (trayer) over the same interval.
#   bench/tray_figures.sh [BUILD_DIR] [RUNS] [IDLE_SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-out/release}"
runs="${2:-3}"
idle="${3:-15}"
work="$(mktemp -d)"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT
ticks=$(getconf CLK_TCK)

wait_for() {  # wait_for FILE TEXT
  for _ in $(seq 1 1000); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.01; done
  echo "tray_figures: no \"$2\" in $1" >&2; cat "$1" >&2; return 1
}
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }

"$build/tools/receiver/telvoria-receiver" --bind 127.0.3.70:9400 --name "Salon" > "$work/receiver.log" 2>&1 &
pids+=($!)
wait_for "$work/receiver.log" "listening on"
mkdir -p "$work/config/telvoria"
echo '{"telvoria.discovery.probeAddress": "127.0.3.70"}' > "$work/config/telvoria/settings.json"

Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3> "$work/display" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 1 500); do [ -s "$work/display" ] && break; sleep 0.02; done
export DISPLAY=":$(head -1 "$work/display")"
trayer --edge top --align right --widthtype request --height 28 >/dev/null 2>&1 &
tray=$!
pids+=($tray)
sleep 0.5

printf "%-4s %10s %10s %12s %10s %10s %12s %12s\n" run panel_ms listed_ms version_ms rss_MB trayer_MB cpu_%core trayer_%core
for run in $(seq 1 "$runs"); do
  t0=$(date +%s%N); "$build/src/app/telvoria" --version >/dev/null; t1=$(date +%s%N)
  version_ms=$(( (t1 - t0) / 1000000 ))
  log="$work/app-$run.log"
  XDG_CONFIG_HOME="$work/config" DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent "$build/src/app/telvoria" > "$log" 2>&1 &
  app=$!
  pids+=($app)
  wait_for "$log" "first TVs listed"
  panel_ms=$(sed -n 's/.*Telvoria panel: shown at .*, \([0-9]*\) ms after launch/\1/p' "$log" | head -1)
  listed_ms=$(sed -n 's/.*Telvoria panel: first TVs listed \([0-9]*\) ms after launch/\1/p' "$log")
  sleep 2  # the scan's worker and the first rebuilds settle before the idle interval
  a0=$(cpu_ticks "$app"); y0=$(cpu_ticks "$tray")
  sleep "$idle"
  a1=$(cpu_ticks "$app"); y1=$(cpu_ticks "$tray")
  rss=$(rss_kb "$app"); trss=$(rss_kb "$tray")
  printf "%-4s %10s %10s %12s %10.1f %10.1f %12.3f %12.3f\n" "$run" "$panel_ms" "$listed_ms" "$version_ms" \
    "$(echo "$rss / 1024" | bc -l)" "$(echo "$trss / 1024" | bc -l)" \
    "$(echo "($a1 - $a0) * 100 / $ticks / $idle" | bc -l)" "$(echo "($y1 - $y0) * 100 / $ticks / $idle" | bc -l)"
  kill -TERM "$app"; wait "$app" 2>/dev/null || true
done
