#!/usr/bin/env bash
# A working day with the plugin in the real QGIS, by hand as far as a script goes: QGIS on its own
# X display with a window manager (openbox), real keys and clicks through xdotool, on a large atlas
# (tryout_session.py says what it does). Not a ctest test: it needs minutes and a large atlas.
# Prints what the session saw (JSON); screenshots go to SHOT_DIR when given.
# TOLVANE_TRYOUT_PERF=STEP:FILE records one step (dock_end_link, say) with perf into FILE.
# usage: tryout.sh BUILD_DIR ATLAS_DIR [SHOT_DIR]
set -euo pipefail
build=$(realpath "$1") atlas=$(realpath "$2") shots=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  [ -n "${TOLVANE_TRYOUT_KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
[ -z "$shots" ] || { shots=$(realpath -m "$shots"); mkdir -p "$shots"; }

# The session saves an edit: into a copy, never the atlas.
cp "$atlas/north_atlas.gpkg" "$work/atlas.gpkg"
"$build/bin/tolvane" register --registry "$work/registry.reg" "$build/lib/libtolvane.so" >/dev/null
mkdir -p "$work/home" "$work/tmp" "$work/xdg"
. "$here/qgis_profile.sh"
write_qgis_profile "$work/profiles" "$build/qgis-plugins" >/dev/null

display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1600x1000x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do xdpyinfo -display "$display" >/dev/null 2>&1 && break; sleep 0.1; done
DISPLAY=$display openbox >"$work/openbox.log" 2>&1 &
pids+=($!)
sleep 1

status=0
DISPLAY=$display HOME="$work/home" XDG_CONFIG_HOME="$work/xdg" XDG_DATA_HOME="$work/xdg" \
  XDG_CACHE_HOME="$work/xdg" XDG_RUNTIME_DIR="$work/tmp" TMPDIR="$work/tmp" \
  TOLVANE_REGISTRY="$work/registry.reg" TOLVANE_TRYOUT_OUT="$work/out.json" \
  TOLVANE_TRYOUT_GPKG="$work/atlas.gpkg" TOLVANE_TRYOUT_SHOTS="$shots" QT_QPA_PLATFORM=xcb \
  timeout "${TOLVANE_TRYOUT_TIMEOUT:-900}" \
  qgis --profiles-path "$work/profiles" --nologo --noversioncheck --code "$here/tryout_session.py" \
  >"$work/qgis.log" 2>&1 || status=$?
if [ ! -s "$work/out.json" ]; then
  echo "tryout: QGIS wrote nothing (exit status $status); its output:" >&2
  tail -40 "$work/qgis.log" >&2
  exit 1
fi
cat "$work/out.json"
[ "$status" = 0 ] || { echo "tryout: QGIS ended with status $status" >&2; tail -20 "$work/qgis.log" >&2; exit 1; }
