# Runs inside the real QGIS (qgis --code): times the plugin's link on the large atlas against what
# QGIS itself needs for the same selections, and writes the numbers to $TOLVANE_BENCH_OUT (JSON).
#
# first: from pressing OK in the Biology Search dialog (Birds) to the end of the first selection of
#   1% of the areas with its records selected and the table window shown. The layers are added,
#   then, as a person would before turning to the tool, the session waits until QGIS has drawn the
#   map; the plugin reads key tables ahead from the moment the layers are added, and the selection
#   waits for whatever of that is left. Also: layers added -> map drawn, and layers added -> keys
#   read ahead (the plugin's log line), when it came before OK.
# TOLVANE_BENCH_NOWAIT=1: the worst case instead: OK is pressed right after the layers are added
#   (no wait for the map); only the first selection is measured.
# TOLVANE_BENCH_WAIT_KEYS=1 (for profiling): OK waits for the read-ahead's log line too.
# later: the same for other 1% and 10% selections once everything is read, REPEATS times each.
# floor: QGIS alone on a second pair of layers over the same tables, unlinked: select the same
#   areas and the same records the link chose, with QGIS's attribute table of the records open and
#   showing only the selected ones (what QGIS needs to select the ids and show them).
# all_rows: the later 1% selections again with every record listed in the link's table window
#   (its box unticked); floor: QGIS's own attribute table of the floor's records listing every
#   record, the same areas and records selected.
# fields: OK in "Select the fields to display" (one more field shown) with every record listed;
#   floor: QGIS's own table listing every record, the same column shown as "Organize Columns"
#   does it (one layout apply); also through the table's header, QGIS's cheapest road.
# Wall times of the GUI thread, ending with the events the selection posted processed.
import json
import os
import signal
import subprocess
import time
import traceback

from qgis.core import QgsApplication, QgsProject, QgsVectorLayer
from qgis.gui import QgsDualView
from qgis.PyQt.QtCore import QTimer, Qt
from qgis.PyQt import sip
from qgis.PyQt.QtTest import QTest
from qgis.PyQt.QtWidgets import QAction, QApplication, QCheckBox, QComboBox, QPushButton, QWidget
import qgis.utils
from qgis.utils import iface

OUT = os.environ["TOLVANE_BENCH_OUT"]
ATLAS = os.environ["TOLVANE_BENCH_ATLAS"]
REPEATS = int(os.environ.get("TOLVANE_BENCH_REPEATS", "5"))
# A file name: perf records this process from just before OK to the end of the first selection.
PERF = os.environ.get("TOLVANE_BENCH_PERF", "")
# Likewise around OK in the field dialog.
PERF_FIELDS = os.environ.get("TOLVANE_BENCH_PERF_FIELDS", "")
NOWAIT = os.environ.get("TOLVANE_BENCH_NOWAIT", "") == "1"
WAIT_KEYS = os.environ.get("TOLVANE_BENCH_WAIT_KEYS", "") == "1"
result = {"later": {}, "floor": {}, "mode": "nowait" if NOWAIT else "map drawn"}
marks = {}


def mark(name):
    marks.setdefault(name, time.perf_counter())


def on_log(message, tag, level):
    if tag == "Tolvane" and message.startswith("read ahead"):
        mark("keys_ready")
        result["read_ahead_log"] = message


QgsApplication.messageLog().messageReceived.connect(on_log)


def python_error(etype, value, tb, *rest, **kw):
    # An error outside the guarded steps would open QGIS's modal error window and hang the run.
    finish("".join(traceback.format_exception(etype, value, tb)))


qgis.utils.showException = python_error


def finish(error=None):
    if error:
        result["error"] = error
    with open(OUT, "w") as f:
        json.dump(result, f, indent=1)
    QApplication.instance().exit(0)
    os._exit(0)


def guarded(fn):
    def run():
        try:
            fn()
        except Exception:
            finish(traceback.format_exc())
    return run


def settle():
    QApplication.processEvents()


def dialog(name):
    for top in QApplication.topLevelWidgets():
        if top.objectName() == name and top.isVisible():
            return top
    # The table window docked in QGIS's main window.
    docked = iface.mainWindow().findChild(QWidget, name)
    return docked if docked is not None and docked.isVisible() else None


profiler = []


def record():
    profiler.append(subprocess.Popen(["perf", "record", "-F", "499", "-g", "-o", PERF,
                                      "-p", str(os.getpid())],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    time.sleep(1)


# The worst case begins when the layers are added: recorded from before then.
if PERF and NOWAIT:
    record()
project = QgsProject.instance()
canvas = iface.mapCanvas()
canvas.mapCanvasRefreshed.connect(lambda: mark("drawn"))
# The File Geodatabase as the end-to-end test opens it; TOLVANE_BENCH_DATASET=north_atlas.gpkg for
# the GeoPackage.
gdb = os.path.join(ATLAS, os.environ.get("TOLVANE_BENCH_DATASET", "north_atlas.gdb"))
group = project.layerTreeRoot().addGroup("Biology")
layers = {}
for cls, name in [("BIRDS", "Birds"), ("FISH", "Fish"), ("SHELLFISH", "Shellfish"),
                  ("REPTILES", "Reptiles")]:
    layer = QgsVectorLayer(gdb + "|layername=" + cls, name, "ogr")
    project.addMapLayer(layer, False)
    group.addLayer(layer)
    layers[name] = layer
birds = layers["Birds"]
biofile = QgsVectorLayer(gdb + "|layername=biofile", "biofile", "ogr")
project.addMapLayer(biofile)
canvas.setExtent(layers["Birds"].extent())
added = time.perf_counter()
action = iface.mainWindow().findChild(QAction, "ArcObjects Tools_cAoTolvane")

area_ids = sorted(birds.allFeatureIds())
# Fixed samples spread over the layer: 1% and 10% of the areas, a few different ones of each.
samples = {"1%": [area_ids[k::100] for k in range(1, 1 + REPEATS)],
           "10%": [area_ids[k::10] for k in range(1, 1 + REPEATS)]}
first_sample = area_ids[0::100]
ok_pressed = []


def on_dialog(name, fn):
    """Runs fn(dialog) once the dialog of that name is shown (a modal one: from its own loop)."""
    @guarded
    def poll():
        d = dialog(name)
        if d is None:
            QTimer.singleShot(50, poll)
        else:
            fn(d)
    QTimer.singleShot(50, poll)


def in_dialog(d):
    combo = d.findChild(QComboBox, "cmbxSelectLayer")
    # Keys, as a person choosing the entry with the keyboard.
    combo.setFocus()
    for _ in range(combo.count()):
        if combo.currentText() == "Birds":
            break
        QTest.keyClick(combo, Qt.Key_Down)
    if combo.currentText() != "Birds":
        finish("could not choose Birds in the dialog")
        return
    if PERF and not NOWAIT:
        record()
    ok_pressed.append(time.perf_counter())
    d.findChild(QPushButton, "cmdOK").click()


def select(layer, ids):
    started = time.perf_counter()
    layer.selectByIds(ids)
    settle()
    return time.perf_counter() - started


@guarded
def start():
    if action is None:
        finish("the command's action is not in the main window")
        return
    iface.actionSelectRectangle().trigger()
    on_dialog("frmBiologySearch", in_dialog)
    action.trigger()
    if not ok_pressed:
        finish("the dialog was not confirmed")
        return
    # The user's first selection right after OK; its records follow once the keys are read,
    # QGIS turning meanwhile.
    select(birds, first_sample)
    while not biofile.selectedFeatureCount() and time.perf_counter() - ok_pressed[0] < 300:
        QApplication.processEvents()
        time.sleep(0.005)
    settled = time.perf_counter()
    result["first_ms"] = (settled - ok_pressed[0]) * 1000
    result["first_areas"] = len(first_sample)
    result["first_records"] = biofile.selectedFeatureCount()
    result["added_to_ok_ms"] = (ok_pressed[0] - added) * 1000
    result["added_to_first_ms"] = (settled - added) * 1000
    for p in profiler:
        p.send_signal(signal.SIGINT)
        p.wait()
    if NOWAIT:
        result["load"] = os.getloadavg()
        finish()
        return
    QTimer.singleShot(100, later)


waited = []


@guarded
def wait_for_map():
    # Drawn once after the layers came, and nothing being drawn now.
    if ("drawn" not in marks or canvas.isDrawing()
            or (WAIT_KEYS and "keys_ready" not in marks)):
        if time.perf_counter() - added > 120:
            finish("the map was not drawn within 120 s")
            return
        QTimer.singleShot(10, wait_for_map)
        return
    result["added_to_drawn_ms"] = (marks["drawn"] - added) * 1000
    start()


chosen = {}


@guarded
def later():
    for size, sets in samples.items():
        times = []
        for ids in sets:
            birds.removeSelection()
            settle()
            times.append(select(birds, ids))
            chosen.setdefault(size, []).append(sorted(biofile.selectedFeatureIds()))
        result["later"][size] = {"ms": [t * 1000 for t in times],
                                 "areas": len(sets[0]), "records": len(chosen[size][0])}
    with open(OUT + ".partial", "w") as f:
        json.dump(result, f, indent=1)
    QTimer.singleShot(100, all_rows)


def when(ready, then, limit_s=240, tell=lambda: ""):
    """Runs then() once ready() holds, the event loop turning meanwhile."""
    started = time.perf_counter()

    @guarded
    def poll():
        if ready():
            then()
        elif time.perf_counter() - started > limit_s:
            finish(f"waited {limit_s} s in vain {tell()}")
        else:
            QTimer.singleShot(20, poll)
    poll()


@guarded
def all_rows():
    window = dialog("tolvaneTableWindow_biofile")
    if window is None:
        finish("the link's table window is not open")
        return
    view = window.findChild(QWidget, "attributeTable")
    result["step"] = "every record listed"
    started = time.perf_counter()
    window.findChild(QCheckBox, "showSelected").setChecked(False)

    @guarded
    def listed():
        result["all_rows_listing_ms"] = (time.perf_counter() - started) * 1000
        times = []
        for ids in samples["1%"]:
            birds.removeSelection()
            settle()
            times.append(select(birds, ids))
        result["all_rows"] = {"ms": [t * 1000 for t in times]}
        QTimer.singleShot(100, fields)
    when(lambda: view.model().rowCount() == biofile.featureCount(), listed)


@guarded
def fields():
    # OK in the field dialog, opened from the Biology Search dialog, Birds linked again after.
    result["step"] = "field dialog"
    def in_search(d):
        on_dialog("frmTblPropPg", in_fields)
        d.findChild(QPushButton, "cmdSetFields").click()
        combo = d.findChild(QComboBox, "cmbxSelectLayer")
        combo.setCurrentIndex(combo.findText("Birds"))
        d.findChild(QPushButton, "cmdOK").click()

    def in_fields(d):
        box = d.findChild(QCheckBox, "bxDatePub")
        # A click, as the person's: setChecked alone never reaches the dialog's choice.
        shown = not box.isChecked()
        box.click()
        recording = []
        if PERF_FIELDS:
            recording.append(subprocess.Popen(["perf", "record", "-F", "4999", "-g", "-o",
                                              PERF_FIELDS, "-p", str(os.getpid())],
                                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            time.sleep(1)
        started = time.perf_counter()
        d.findChild(QPushButton, "cmdOK").click()
        settle()
        result["fields_ms"] = (time.perf_counter() - started) * 1000
        for p in recording:
            p.send_signal(signal.SIGINT)
            p.wait()
        result["fields_shown"] = box.isChecked()
        result["fields_changed"] = box.isChecked() == shown

    on_dialog("frmBiologySearch", in_search)
    action.trigger()
    settle()
    if "fields_ms" not in result:
        finish("the field dialog was not confirmed")
        return
    with open(OUT + ".partial", "w") as f:
        json.dump(result, f, indent=1)
    QTimer.singleShot(100, floor)


def floor_times(areas, records, sets, record_sets):
    """QGIS alone: each set of areas and the records the link chose for it selected, in ms."""
    times = []
    for ids, record_ids in zip(sets, record_sets):
        areas.removeSelection()
        records.removeSelection()
        settle()
        started = time.perf_counter()
        areas.selectByIds(ids)
        records.selectByIds(record_ids)
        settle()
        times.append((time.perf_counter() - started) * 1000)
    return times


@guarded
def floor():
    # No map tool: the link's map handler does nothing while QGIS works on the other layers.
    birds.removeSelection()
    canvas = iface.mapCanvas()
    canvas.unsetMapTool(canvas.mapTool())
    settle()
    areas = QgsVectorLayer(gdb + "|layername=BIRDS", "Birds (floor)", "ogr")
    records = QgsVectorLayer(gdb + "|layername=biofile", "biofile (floor)", "ogr")
    project.addMapLayers([areas, records])
    # QGIS's own "Open Attribute Table (Selected Features)": it lists the selected records only,
    # without loading all 1,000,000 first.
    iface.setActiveLayer(records)
    opener = iface.mainWindow().findChild(QAction, "mActionOpenTableSelected")
    if opener is None:
        finish("QGIS has no 'Open Attribute Table (Selected Features)' action")
        return
    opener.trigger()
    settle()
    result["floor_table_open"] = any(
        w.metaObject().className() == "QgsAttributeTableDialog" and w.isVisible()
        for w in QApplication.allWidgets())
    settle()
    for size, sets in samples.items():
        result["floor"][size] = {"ms": floor_times(areas, records, sets, chosen[size])}
    result["linked_untouched"] = biofile.selectedFeatureCount() == 0
    result["step"] = "floor"
    QTimer.singleShot(100, guarded(lambda: floor_all_rows(areas, records)))


def dual_views():
    # QGIS's attribute tables (Python sees them as their Qt base class).
    return [sip.cast(w, QgsDualView) for w in QApplication.allWidgets()
            if w.metaObject().className() == "QgsDualView"]


def floor_all_rows(areas, records):
    # QGIS's own attribute table of the records, every record listed (its default).
    areas.removeSelection()
    records.removeSelection()
    settle()
    result["step"] = "floor, every record listed"
    # QGIS's table of the selected records goes first: it would read them again at each selection.
    for w in QApplication.topLevelWidgets():
        if w.metaObject().className() == "QgsAttributeTableDialog" and w.isVisible():
            w.close()
    settle()
    iface.showAttributeTable(records)

    def tables():
        return [d.tableView() for d in dual_views() if d.masterModel() is not None
                and d.masterModel().layer().id() == records.id()]

    @guarded
    def listed():
        view = max(tables(), key=lambda v: v.model().rowCount())
        result["floor_all_rows_listed"] = view.model().rowCount()
        result["floor_all_rows"] = {"ms": floor_times(areas, records, samples["1%"], chosen["1%"])}
        # The same column shown in QGIS's own table, through its header (QGIS's cheap road).
        header = view.horizontalHeader()
        index = records.fields().lookupField("date_pub")
        column = next((c for c in range(header.count())
                       if view.model().headerData(c, Qt.Horizontal) ==
                       records.fields().at(index).displayName()), header.count() - 1)
        header.setSectionHidden(column, True)
        settle()
        started = time.perf_counter()
        header.setSectionHidden(column, False)
        settle()
        result["floor_fields_header_ms"] = (time.perf_counter() - started) * 1000
        # What a QGIS user does to choose the columns: "Organize Columns", OK (one layout apply).
        dual = next((d for d in dual_views() if d.tableView() is view), None)
        if dual is None:
            finish("QGIS's attribute table of the floor's records has no dual view")
            return
        config = records.attributeTableConfig()
        config.update(records.fields())
        position = next(i for i, c in enumerate(config.columns()) if c.name == "date_pub")
        config.setColumnHidden(position, not config.columnHidden(position))
        started = time.perf_counter()
        dual.setAttributeTableConfig(config)
        settle()
        result["floor_fields_ms"] = (time.perf_counter() - started) * 1000
        wrap_up()
    when(lambda: bool(tables()) and max(v.model().rowCount() for v in tables()) ==
         records.featureCount(), listed, 30 if REPEATS < 3 else 240,
         lambda: f"{[v.model().rowCount() for v in tables()]} of {records.featureCount()}: "
                 f"{[type(w).__name__ for w in QApplication.topLevelWidgets() if w.isVisible()]}")


def wrap_up():
    # Only a read-ahead over before OK says the keys were ready when the user turned to the tool.
    result["keys_ready_before_ok"] = "keys_ready" in marks and marks["keys_ready"] <= ok_pressed[0]
    if result["keys_ready_before_ok"]:
        result["added_to_keys_ready_ms"] = (marks["keys_ready"] - added) * 1000
    result["load"] = os.getloadavg()
    finish()


QTimer.singleShot(0, start if NOWAIT else wait_for_map)
QTimer.singleShot(int(os.environ.get("TOLVANE_BENCH_TIMEOUT", "600")) * 1000 - 20000,
                  lambda: finish("timed out"))
