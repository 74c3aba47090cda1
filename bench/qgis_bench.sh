#!/usr/bin/env bash
# The plugin in the real QGIS under Xvfb on a large atlas (qgis_session.py), RUNS times in fresh
# QGIS processes; prints the medians as one line:
#   qgis: first_ms=A later_vs_floor=B
# A: OK -> first 1% selection settled; B: the worse of the 1% and 10% later selections, median
# over runs of each run's median, against QGIS alone doing the same (see qgis_session.py).
# usage: qgis_bench.sh PLUGIN_DIR TOLVANE_CLI LIBTOLVANE ATLAS [RUNS]
set -euo pipefail
plugin_dir=$1 cli=$2 library=$3 atlas=$4 runs=${5:-3}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap '[ -n "${TOLVANE_BENCH_KEEP:-}" ] || rm -rf "$work"' EXIT

"$cli" register --registry "$work/registry.reg" "$library" >/dev/null
for run in $(seq 1 "$runs"); do
  root="$work/run$run"
  profile="$root/profiles/profiles/default/QGIS"
  mkdir -p "$profile" "$root/home" "$root/tmp" "$root/xdg"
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
  status=0
  HOME="$root/home" XDG_CONFIG_HOME="$root/xdg" XDG_DATA_HOME="$root/xdg" \
    XDG_CACHE_HOME="$root/xdg" XDG_RUNTIME_DIR="$root/tmp" TMPDIR="$root/tmp" \
    TOLVANE_REGISTRY="$work/registry.reg" TOLVANE_BENCH_OUT="$root/out.json" \
    TOLVANE_BENCH_ATLAS="$atlas" QT_QPA_PLATFORM=xcb \
    timeout "${TOLVANE_BENCH_TIMEOUT:-600}" xvfb-run -a -s "-screen 0 1280x800x24" \
    qgis --profiles-path "$root/profiles" --nologo --noversioncheck --code "$here/qgis_session.py" \
    >"$root/qgis.log" 2>&1 || status=$?
  if [ ! -s "$root/out.json" ]; then
    echo "qgis bench: QGIS wrote no result (exit status $status); its output:" >&2
    tail -40 "$root/qgis.log" >&2
    exit 1
  fi
  cp "$root/out.json" "$work/out$run.json"
done

python3 - "$work" "$runs" <<'EOF'
import json, statistics, sys
from pathlib import Path
work, runs = Path(sys.argv[1]), int(sys.argv[2])
rs = [json.loads((work / f"out{i}.json").read_text()) for i in range(1, runs + 1)]
for r in rs:
    if "error" in r:
        sys.exit("qgis bench: the session failed:\n" + r["error"])
    if not r.get("floor_table_open"):
        sys.exit("qgis bench: QGIS's attribute table did not open for the floor")
    if not r.get("linked_untouched"):
        sys.exit("qgis bench: the link acted during the floor measurement")
med = statistics.median
first = med(r["first_ms"] for r in rs)
ratios = {}
for size in rs[0]["later"]:
    link = med(med(r["later"][size]["ms"]) for r in rs)
    floor = med(med(r["floor"][size]["ms"]) for r in rs)
    ratios[size] = (link, floor, link / floor)
    print(f"qgis {size} ({rs[0]['later'][size]['areas']} areas -> "
          f"{rs[0]['later'][size]['records']} records): link {link:.0f} ms, QGIS alone {floor:.0f} ms",
          file=sys.stderr)
print(f"qgis first: {rs[0]['first_areas']} areas -> {rs[0]['first_records']} records; "
      f"per run {[round(r['first_ms']) for r in rs]} ms; load {[r['load'][0] for r in rs]}",
      file=sys.stderr)
print(f"qgis: first_ms={first:.0f} later_vs_floor={max(v[2] for v in ratios.values()):.2f}")
EOF
