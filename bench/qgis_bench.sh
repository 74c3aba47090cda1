#!/usr/bin/env bash
# The plugin in the real QGIS under Xvfb on a large atlas (qgis_session.py), RUNS times in fresh
# QGIS processes; prints the medians as one line:
#   qgis: first_ms=A worst_ms=W later_vs_floor=B all_rows_ms=C all_rows_vs_qgis=D fields_ms=E fields_vs_qgis=F
# A: OK -> first 1% selection settled, OK pressed once QGIS has drawn the map after the layers were
# added; B: the worse of the 1% and 10% later selections, median over runs of each run's median,
# against QGIS alone doing the same (see qgis_session.py). C, D: a 1% selection with every record
# listed in the link's table window, and its ratio to QGIS's own table listing every record; E, F:
# OK in the field dialog with every record listed, and its ratio to QGIS's own table showing that
# column through "Organize Columns" (stderr also gives QGIS's header road). W: the worst case (OK
# right after the layers are added, a QGIS process of its own per run; left out when only the first
# case runs). On stderr also: layers added -> map drawn and layers added -> keys read ahead.
# TOLVANE_BENCH_JSON=FILE: every run's numbers and the medians.
# TOLVANE_BENCH_MODES=wait: the first case only (for profiling with TOLVANE_BENCH_PERF).
# usage: qgis_bench.sh PLUGIN_DIR TOLVANE_CLI LIBTOLVANE ATLAS [RUNS]
set -euo pipefail
plugin_dir=$1 cli=$2 library=$3 atlas=$4 runs=${5:-3}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../tests/qgis/qgis_profile.sh"
work=$(mktemp -d)
trap '[ -n "${TOLVANE_BENCH_KEEP:-}" ] || rm -rf "$work"' EXIT

"$cli" register --registry "$work/registry.reg" "$library" >/dev/null
for run in $(seq 1 "$runs"); do
  root="$work/run$run"
  mkdir -p "$root/home" "$root/tmp" "$root/xdg"
  ini=$(write_qgis_profile "$root/profiles" "$plugin_dir")
  # TOLVANE_BENCH_READ_AHEAD=off: the plugin reads nothing before OK (to compare).
  if [ "${TOLVANE_BENCH_READ_AHEAD:-on}" = off ]; then
    printf '\n[tolvane]\nreadAheadTables=\n' >>"$ini"
  fi
  for mode in ${TOLVANE_BENCH_MODES:-wait nowait}; do
    out="$root/out-$mode.json"
    status=0
    HOME="$root/home" XDG_CONFIG_HOME="$root/xdg" XDG_DATA_HOME="$root/xdg" \
      XDG_CACHE_HOME="$root/xdg" XDG_RUNTIME_DIR="$root/tmp" TMPDIR="$root/tmp" \
      TOLVANE_REGISTRY="$work/registry.reg" TOLVANE_BENCH_OUT="$out" \
      TOLVANE_BENCH_NOWAIT=$([ "$mode" = nowait ] && echo 1 || echo 0) \
      TOLVANE_BENCH_ATLAS="$atlas" QT_QPA_PLATFORM=xcb \
      timeout "${TOLVANE_BENCH_TIMEOUT:-600}" xvfb-run -a -s "-screen 0 1280x800x24" \
      qgis --profiles-path "$root/profiles" --nologo --noversioncheck --code "$here/qgis_session.py" \
      >"$root/qgis-$mode.log" 2>&1 || status=$?
    if [ ! -s "$out" ]; then
      echo "qgis bench: QGIS wrote no result ($mode, exit status $status); its output:" >&2
      tail -40 "$root/qgis-$mode.log" >&2
      exit 1
    fi
    cp "$out" "$work/out$run-$mode.json"
  done
done

python3 - "$work" "$runs" "${TOLVANE_BENCH_JSON:-}" <<'EOF'
import json, statistics, sys
from pathlib import Path
work, runs, json_out = Path(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
rs = [json.loads((work / f"out{i}-wait.json").read_text()) for i in range(1, runs + 1)]
worst = [json.loads((work / f"out{i}-nowait.json").read_text()) for i in range(1, runs + 1)
         if (work / f"out{i}-nowait.json").exists()]
for r in rs + worst:
    if "error" in r:
        sys.exit("qgis bench: the session failed:\n" + r["error"])
    if r["mode"] == "nowait":
        continue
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
ready = [r.get("added_to_keys_ready_ms") for r in rs]
print(f"qgis layers added -> map drawn: per run {[round(r['added_to_drawn_ms']) for r in rs]} ms; "
      f"-> OK {[round(r['added_to_ok_ms']) for r in rs]} ms; -> keys read ahead "
      f"{[round(v) if v is not None else 'after OK' for v in ready]} ms", file=sys.stderr)
worst_first = med(r["first_ms"] for r in worst) if worst else None
if worst:
    print(f"qgis worst case (OK right after the layers are added): first_ms={worst_first:.0f}; "
          f"per run {[round(r['first_ms']) for r in worst]} ms; load "
          f"{[r['load'][0] for r in worst]}", file=sys.stderr)
later_vs_floor = max(v[2] for v in ratios.values())
# Every record listed in the link's window, and OK in the field dialog, against QGIS alone.
all_rows = med(med(r["all_rows"]["ms"]) for r in rs)
all_rows_floor = med(med(r["floor_all_rows"]["ms"]) for r in rs)
fields = med(r["fields_ms"] for r in rs)
fields_floor = med(r["floor_fields_ms"] for r in rs)
fields_header = med(r["floor_fields_header_ms"] for r in rs)
print(f"qgis every record listed: 1% selection {all_rows:.0f} ms, QGIS alone {all_rows_floor:.0f} ms; "
      f"listing them {[round(r['all_rows_listing_ms']) for r in rs]} ms; field dialog OK "
      f"{fields:.0f} ms, QGIS alone {fields_floor:.0f} ms (Organize Columns), "
      f"{fields_header:.1f} ms (its header)", file=sys.stderr)
if json_out:
    Path(json_out).write_text(json.dumps({
        "first_ms": first, "later_vs_floor": later_vs_floor, "worst_first_ms": worst_first,
        "added_to_keys_ready_ms": [v for v in ready],
        "later": {k: {"link_ms": v[0], "floor_ms": v[1]} for k, v in ratios.items()},
        "all_rows_ms": all_rows, "all_rows_floor_ms": all_rows_floor, "fields_ms": fields,
        "fields_floor_ms": fields_floor, "fields_header_ms": fields_header,
        "runs": rs, "worst_runs": worst}, indent=1))
worst_field = f"worst_ms={worst_first:.0f} " if worst else ""
print(f"qgis: first_ms={first:.0f} {worst_field}later_vs_floor={later_vs_floor:.2f} "
      f"all_rows_ms={all_rows:.0f} "
      f"all_rows_vs_qgis={all_rows / all_rows_floor:.2f} fields_ms={fields:.0f} "
      f"fields_vs_qgis={fields / fields_floor:.2f}")
EOF
