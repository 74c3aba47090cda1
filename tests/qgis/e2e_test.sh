#!/usr/bin/env bash
# The plugin in the real QGIS under Xvfb: a throw-away profile that finds and enables the plugin,
# a fresh atlas and registry, and a startup script (e2e_session.py) that drives the command; the
# selections it writes are compared with SQL over the same File Geodatabase.
# usage: e2e_test.sh PLUGIN_DIR TOLVANE_CLI ATLAS_GENERATOR LIBTOLVANE [SCREENSHOT]
set -euo pipefail
plugin_dir=$1 cli=$2 generator=$3 library=$4 shot=${5:-}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# TOLVANE_E2E_ATLAS_DIR: an existing atlas (timing runs); its selections are not checked.
atlas=${TOLVANE_E2E_ATLAS_DIR:-$work/atlas}
[ -n "${TOLVANE_E2E_ATLAS_DIR:-}" ] || "$generator" "$atlas" >/dev/null
"$cli" register --registry "$work/registry.reg" "$library" >/dev/null
profile="$work/profiles/profiles/default/QGIS"
mkdir -p "$profile" "$work/home" "$work/tmp" "$work/xdg"
cat >"$profile/QGIS3.ini" <<INI
[plugins]
searchPathsForPlugins=$plugin_dir

[Plugins]
libtolvane_qgis=true

[PythonPlugins]
processing=false
grassprovider=false
db_manager=false
MetaSearch=false

[migration]
firstRunVersionFlag=32216

[qgis]
checkVersion=false
showTips=false
INI

export HOME="$work/home" XDG_CONFIG_HOME="$work/xdg" XDG_DATA_HOME="$work/xdg" \
       XDG_CACHE_HOME="$work/xdg" XDG_RUNTIME_DIR="$work/tmp" TMPDIR="$work/tmp" \
       TOLVANE_REGISTRY="$work/registry.reg" TOLVANE_E2E_OUT="$work/out.json" \
       TOLVANE_E2E_ATLAS="$atlas" TOLVANE_E2E_SHOT="$shot" QT_QPA_PLATFORM=xcb TOLVANE_E2E_ATLAS_DIR_TIMING="${TOLVANE_E2E_ATLAS_DIR:-}"
status=0
timeout "${TOLVANE_E2E_TIMEOUT:-240}" xvfb-run -a -s "-screen 0 1280x800x24" \
  qgis --profiles-path "$work/profiles" --nologo --noversioncheck --code "$here/e2e_session.py" \
  >"$work/qgis.log" 2>&1 || status=$?
if [ ! -s "$work/out.json" ]; then
  echo "e2e: QGIS wrote no result (exit status $status); its output:" >&2
  tail -40 "$work/qgis.log" >&2
  exit 1
fi
if [ -n "${TOLVANE_E2E_ATLAS_DIR:-}" ]; then
  python3 -c 'import json,sys; r=json.load(open(sys.argv[1])); print(r.get("error") or r["seconds"])' "$work/out.json"
  exit 0
fi
python3 "$here/e2e_check.py" "$work/out.json" "$atlas/north_atlas.gdb"
