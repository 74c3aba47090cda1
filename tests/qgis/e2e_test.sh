#!/usr/bin/env bash
# The plugin as a QGIS user gets it: the Debian package that scripts/package makes is built with
# CPack, unpacked into a throw-away root and laid over /usr in a private mount namespace (nothing
# of the machine changes, other QGIS sessions see nothing), so QGIS finds the plugin in its own
# plugin folder with no plugin-path setting and no registry. A startup script (e2e_session.py)
# enables the plugin in the Plugin Manager, drives the command, removes its table, replaces the
# project and reloads the plugin; e2e_check.py compares what it saw with SQL over the same data.
# usage: e2e_test.sh BUILD_DIR ATLAS_GENERATOR [SHOT_DIR]
# Exit status 77 (a skip) where no mount namespace can be made (not root, no overlay).
set -euo pipefail
build=$1 generator=$2 shots=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap '[ -n "${TOLVANE_E2E_KEEP:-}" ] || rm -rf "$work"' EXIT
[ -z "$shots" ] || shots=$(realpath -m "$shots")

if ! unshare -m --propagation private true 2>/dev/null; then
  echo "e2e: cannot make a private mount namespace (needs root): skipped" >&2
  exit 77
fi

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/package" >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log" >&2
  exit 1
}
deb=$(ls "$work"/package/tolvane_*.deb)
dpkg-deb -x "$deb" "$work/root"

# TOLVANE_E2E_ATLAS_DIR: an existing atlas (timing runs); its selections are not checked.
atlas=${TOLVANE_E2E_ATLAS_DIR:-$work/atlas}
[ -n "${TOLVANE_E2E_ATLAS_DIR:-}" ] || "$generator" "$atlas" >/dev/null
mkdir -p "$work/home" "$work/tmp" "$work/xdg"
# No plugin path and the plugin not enabled: the session ticks it in the Plugin Manager.
. "$here/qgis_profile.sh"
write_qgis_profile "$work/profiles" >/dev/null

export HOME="$work/home" XDG_CONFIG_HOME="$work/xdg" XDG_DATA_HOME="$work/xdg" \
       XDG_CACHE_HOME="$work/xdg" XDG_RUNTIME_DIR="$work/tmp" TMPDIR="$work/tmp" \
       TOLVANE_REGISTRY="$work/no-registry.reg" TOLVANE_E2E_OUT="$work/out.json" \
       TOLVANE_E2E_ATLAS="$atlas" TOLVANE_E2E_SHOTS="$shots" QT_QPA_PLATFORM=xcb \
       TOLVANE_E2E_ATLAS_DIR_TIMING="${TOLVANE_E2E_ATLAS_DIR:-}"
status=0
timeout "${TOLVANE_E2E_TIMEOUT:-240}" unshare -m --propagation private bash -c '
  mount -t overlay tolvane-e2e -o "lowerdir=$1/usr:/usr" /usr || exit 3
  shift
  exec "$@"' _ "$work/root" \
  xvfb-run -a -s "-screen 0 1280x800x24" \
  qgis --profiles-path "$work/profiles" --nologo --noversioncheck --code "$here/e2e_session.py" \
  >"$work/qgis.log" 2>&1 || status=$?
if [ ! -s "$work/out.json" ]; then
  echo "e2e: QGIS wrote no result (exit status $status) after these steps:" \
    $(cat "$work/out.json.steps" 2>/dev/null) "; its output:" >&2
  tail -40 "$work/qgis.log" >&2
  exit 1
fi
if [ -n "${TOLVANE_E2E_ATLAS_DIR:-}" ]; then
  python3 -c 'import json,sys; r=json.load(open(sys.argv[1])); print(r.get("error") or r["seconds"])' "$work/out.json"
  exit 0
fi
echo "e2e: package $(basename "$deb"):" $(dpkg-deb --contents "$deb" | awk '{print $6}' | grep -v '/$')
python3 "$here/e2e_check.py" "$work/out.json" "$atlas/north_atlas.gdb"
