# Compares what the QGIS session selected with SQL over the File Geodatabase (GDAL's SQLite
# dialect through ogrinfo), and the button, dialog and table window with what they must be.
import json
import subprocess
import sys

out, gdb = sys.argv[1], sys.argv[2]
r = json.load(open(out))
failures = []


def check(what, got, want):
    if got != want:
        failures.append(f"{what}: got {got!r}, want {want!r}")


def sql(query):
    text = subprocess.run(["ogrinfo", "-ro", "-q", "-dialect", "SQLite", "-sql", query, gdb],
                          check=True, capture_output=True, text=True).stdout
    ids = []
    for line in text.splitlines():
        line = line.strip()
        if line.startswith("x (Integer") or line.startswith("x (Integer64"):
            ids.append(int(line.split("=")[1]))
    return sorted(ids)


if "error" in r:
    print("e2e: the session failed:\n" + r["error"], file=sys.stderr)
    sys.exit(1)
check("toolbar", r.get("toolbars"), ["ArcObjects Tools"])
check("caption", r.get("caption"), "Select Biology Layer to Query by Location")
check("dialog title", r.get("dialog_title"), "Biology Search")
check("listed layers", r.get("listed"), ["<None>", "Birds", "Fish", "Shellfish"])
check("current layer after OK", r.get("current_layer"), "Birds")
check("select tool", r.get("tool"), "mActionSelectFeatures")
check("table window in front", r.get("table_window_front"), True)
x0, y0, x1, y1 = r["rectangle"]
box = f"BuildMbr({x0!r}, {y0!r}, {x1!r}, {y1!r}, 4326)"
areas = sql(f"SELECT a.rowid AS x FROM BIRDS a WHERE ST_Intersects(a.SHAPE, {box})")
records = sql("SELECT DISTINCT b.rowid AS x FROM biofile b JOIN BIOREL m ON m.RARNUM = "
              "b.rarnum JOIN BIRDS a ON a.AREA_ID = m.AREA_ID WHERE ST_Intersects(a.SHAPE, "
              f"{box})")
check("areas the select tool selected", r.get("areas_selected"), areas)
check("records related to those areas", r.get("records_after_areas"), records)
if not areas or not records:
    failures.append("the rectangle selected nothing: the check would prove nothing")
tern = sql("SELECT b.rowid AS x FROM biofile b WHERE b.name = 'Roseate tern'")
tern_areas = sql("SELECT DISTINCT a.rowid AS x FROM BIRDS a JOIN BIOREL m ON m.AREA_ID = "
                 "a.AREA_ID JOIN biofile b ON b.rarnum = m.RARNUM WHERE b.name = 'Roseate tern'")
check("records selected in the attribute table", r.get("records_selected"), tern)
check("areas related to those records", r.get("areas_after_records"), tern_areas)
if failures:
    print("e2e: " + "\n".join(failures), file=sys.stderr)
    print(f"table rows {r.get('table_rows')}, rows chosen {r.get('rows_chosen')}", file=sys.stderr)
    sys.exit(1)
print(f"e2e: {len(areas)} areas -> {len(records)} records; {len(tern)} records -> "
      f"{len(tern_areas)} areas; columns {r.get('columns')}")
