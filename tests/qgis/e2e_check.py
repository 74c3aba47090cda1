# Compares what the QGIS session selected with SQL over the File Geodatabase (GDAL's SQLite
# dialect through ogrinfo), and the Plugin Manager entry, button, dialog, table window, message
# bar and reload with what they must be.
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
# Installed from the package: listed in the Plugin Manager with its own icon and metadata, loaded
# by its tick, no registry anywhere, and its button on a toolbar and menu a QGIS user finds.
check("listed in the Plugin Manager", r.get("listed"), True)
check("own icon", r.get("icon"), True)
details = r.get("details") or ""
for wanted in ("Tolvane", "biology layer", "Vector", "1.2.0"):
    if wanted not in details:
        failures.append(f"Plugin Manager details lack {wanted!r}: {details[:400]!r}")
check("ticked", r.get("ticked"), True)
check("actions before the tick", r.get("actions_before"), 0)
check("actions after the tick", r.get("actions_after_enable"), 1)
check("toolbar", r.get("toolbars"), ["Tolvane"])
check("Plugins menu", r.get("menu"), ["Select Biology Layer to Query by Location", "End link"])
check("message bar at start", r.get("bar_at_start"), [])
check("caption", r.get("caption"), "Select Biology Layer to Query by Location")
check("dialog title", r.get("dialog_title"), "Biology Search")
check("listed layers", r.get("listed_layers"), ["<None>", "Birds", "Fish", "Shellfish"])
check("current layer after OK", r.get("current_layer"), "Birds")
check("select tool", r.get("tool"), "mActionSelectFeatures")
check("table window in front", r.get("table_window_front"), True)
check("keyboard stays in the main window", r.get("active_after_selection"), "QgisApp")
check("unticked box stays unticked", r.get("show_selected_after_untick"), False)
check("project modified by the link (OK, a selection)", r.get("dirty_after_link"), [False, False])
check("link state shown", r.get("link_state"), {"checked": True, "end_link": True})
if r.get("max_stall_ms", 0) > 1000:
    failures.append(f"QGIS's event loop stood still {r['max_stall_ms']:.0f} ms in "
                    f"{r.get('max_stall_step')}")
# The linked table leaves: one line, its window gone, no box ever, and a new run links again.
check("message bar after removal", r.get("bar_after_removal"),
      ["The link of 'Birds' and 'biofile' ended: 'biofile' was removed from the project."])
check("table window after removal", r.get("window_after_removal"), False)
check("show-selected box after removal", r.get("box_alive_after_removal"), False)
check("records selected without a link", r.get("records_without_link"), 0)
check("message boxes", r.get("boxes"), [])
check("message bar after Project > New", r.get("bar_after_new_project"),
      ["The link of 'Birds' and 'biofile' ended: the project was closed."])
check("table window after Project > New", r.get("windows_after_new_project"), False)
# Unload and load in one session: nothing left behind, one button again, and it works.
check("unticked", r.get("unticked"), True)
check("after unload", r.get("after_unload"),
      {"actions": 0, "toolbars": 0, "menu": None, "windows": False})
check("reticked", r.get("reticked"), True)
check("after reload", r.get("after_reload"),
      {"actions": 1, "toolbars": 1,
       "menu": ["Select Biology Layer to Query by Location", "End link"]})
check("message bar at the end", r.get("bar_at_end"), [])


def selected_by(key):
    """The areas a rectangle of the session covers, and their records, as SQL finds them."""
    x0, y0, x1, y1 = r[key]
    box = f"BuildMbr({x0!r}, {y0!r}, {x1!r}, {y1!r}, 4326)"
    return (sql(f"SELECT a.rowid AS x FROM BIRDS a WHERE ST_Intersects(a.SHAPE, {box})"),
            sql("SELECT DISTINCT b.rowid AS x FROM biofile b JOIN BIOREL m ON m.RARNUM = "
                "b.rarnum JOIN BIRDS a ON a.AREA_ID = m.AREA_ID WHERE ST_Intersects(a.SHAPE, "
                f"{box})"))


areas, records = selected_by("rectangle")
check("areas the select tool selected", r.get("areas_selected"), areas)
check("records related to those areas", r.get("records_after_areas"), records)
if not areas or not records:
    failures.append("the rectangle selected nothing: the check would prove nothing")
tern = sql("SELECT b.rowid AS x FROM biofile b WHERE b.name = 'Roseate tern'")
tern_areas = sql("SELECT DISTINCT a.rowid AS x FROM BIRDS a JOIN BIOREL m ON m.AREA_ID = "
                 "a.AREA_ID JOIN biofile b ON b.rarnum = m.RARNUM WHERE b.name = 'Roseate tern'")
check("records selected in the attribute table", r.get("records_selected"), tern)
check("areas related to those records", r.get("areas_after_records"), tern_areas)
# Each later drag against the rectangle it made: the canvas may have moved by a pixel since.
for what, key in [("linking again", "relinked"), ("the reload", "after_reload")]:
    if f"rectangle_{key}" not in r:
        failures.append(f"no selection after {what}")
        continue
    want_areas, want_records = selected_by(f"rectangle_{key}")
    check(f"areas after {what}", r.get(f"areas_{key}"), want_areas)
    check(f"records after {what}", r.get(f"records_{key}"), want_records)
    if not want_areas or not want_records:
        failures.append(f"the rectangle after {what} selected nothing: the check would prove nothing")
if failures:
    print("e2e: " + "\n".join(failures), file=sys.stderr)
    print(f"table rows {r.get('table_rows')}, rows chosen {r.get('rows_chosen')}", file=sys.stderr)
    sys.exit(1)
print(f"e2e: {len(areas)} areas -> {len(records)} records; {len(tern)} records -> "
      f"{len(tern_areas)} areas; columns {r.get('columns')}; longest stall "
      f"{r.get('max_stall_ms', 0):.0f} ms ({r.get('max_stall_step')})")
