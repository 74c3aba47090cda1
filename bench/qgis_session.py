# Runs inside the real QGIS (qgis --code): times the plugin's link on the large atlas against what
# QGIS itself needs for the same selections, and writes the numbers to $TOLVANE_BENCH_OUT (JSON).
#
# first: from pressing OK in the Biology Search dialog (Birds) to the end of the first selection of
#   1% of the areas with its records selected and the table window shown (the key tables are read
#   at OK; the selection waits for whatever of that is left).
# later: the same for other 1% and 10% selections once everything is read, REPEATS times each.
# floor: QGIS alone on a second pair of layers over the same tables, unlinked: select the same
#   areas and the same records the link chose, with QGIS's attribute table of the records open and
#   showing only the selected ones (what QGIS needs to select the ids and show them).
# Wall times of the GUI thread, ending with the events the selection posted processed.
import json
import os
import signal
import subprocess
import time
import traceback

from qgis.core import QgsProject, QgsVectorLayer
from qgis.PyQt.QtCore import QTimer, Qt
from qgis.PyQt.QtTest import QTest
from qgis.PyQt.QtWidgets import QAction, QApplication, QComboBox, QPushButton
from qgis.utils import iface

OUT = os.environ["TOLVANE_BENCH_OUT"]
ATLAS = os.environ["TOLVANE_BENCH_ATLAS"]
REPEATS = int(os.environ.get("TOLVANE_BENCH_REPEATS", "5"))
# A file name: perf records this process from just before OK to the end of the first selection.
PERF = os.environ.get("TOLVANE_BENCH_PERF", "")
result = {"later": {}, "floor": {}}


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
    return None


project = QgsProject.instance()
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
action = iface.mainWindow().findChild(QAction, "ArcObjects Tools_cAoTolvane")

area_ids = sorted(birds.allFeatureIds())
# Fixed samples spread over the layer: 1% and 10% of the areas, a few different ones of each.
samples = {"1%": [area_ids[k::100] for k in range(1, 1 + REPEATS)],
           "10%": [area_ids[k::10] for k in range(1, 1 + REPEATS)]}
first_sample = area_ids[0::100]
ok_pressed = []
profiler = []


@guarded
def in_dialog():
    d = dialog("frmBiologySearch")
    if d is None:
        QTimer.singleShot(50, in_dialog)
        return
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
    if PERF:
        profiler.append(subprocess.Popen(["perf", "record", "-F", "499", "-g", "-o", PERF,
                                          "-p", str(os.getpid())],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        time.sleep(1)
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
    iface.mapCanvas().setExtent(birds.extent())
    iface.actionSelectRectangle().trigger()
    QTimer.singleShot(50, in_dialog)
    action.trigger()
    if not ok_pressed:
        finish("the dialog was not confirmed")
        return
    # The user's first selection right after OK.
    select(birds, first_sample)
    result["first_ms"] = (time.perf_counter() - ok_pressed[0]) * 1000
    result["first_areas"] = len(first_sample)
    result["first_records"] = biofile.selectedFeatureCount()
    for p in profiler:
        p.send_signal(signal.SIGINT)
        p.wait()
    QTimer.singleShot(100, later)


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
    QTimer.singleShot(100, floor)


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
        times = []
        for ids, record_ids in zip(sets, chosen[size]):
            areas.removeSelection()
            records.removeSelection()
            settle()
            started = time.perf_counter()
            areas.selectByIds(ids)
            records.selectByIds(record_ids)
            settle()
            times.append(time.perf_counter() - started)
        result["floor"][size] = {"ms": [t * 1000 for t in times]}
    result["linked_untouched"] = biofile.selectedFeatureCount() == 0
    result["load"] = os.getloadavg()
    finish()


QTimer.singleShot(0, start)
QTimer.singleShot(int(os.environ.get("TOLVANE_BENCH_TIMEOUT", "600")) * 1000 - 20000,
                  lambda: finish("timed out"))
