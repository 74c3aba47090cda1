# Runs inside the real QGIS (qgis --code): builds a project over the example atlas, clicks the
# command's toolbar button, links Birds through the Biology Search dialog by object names, selects
# areas with QGIS's select tool, selects records in the attribute table window, and writes what
# was selected to $TOLVANE_E2E_OUT (JSON). Every outcome, failures too, ends in that file.
import json
import time
import os
import traceback

from qgis.core import QgsProject, QgsVectorLayer, QgsRectangle, QgsPointXY
from qgis.PyQt.QtCore import QTimer, Qt, QPoint, QEvent, QItemSelection, QItemSelectionModel
from qgis.PyQt.QtGui import QMouseEvent
from qgis.PyQt.QtWidgets import QApplication, QComboBox, QPushButton, QToolBar
from qgis.PyQt.QtTest import QTest
from qgis.gui import QgsAttributeTableModel
from qgis.utils import iface

OUT = os.environ["TOLVANE_E2E_OUT"]
ATLAS = os.environ["TOLVANE_E2E_ATLAS"]
SHOT = os.environ.get("TOLVANE_E2E_SHOT", "")
result = {"steps": [], "seconds": {}}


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


def widget(name, kind=None):
    for top in QApplication.topLevelWidgets():
        if top.objectName() == name and top.isVisible():
            return top
        found = top.findChild(kind or object, name) if kind else None
        if found is not None:
            return found
    return None


def dialog(name):
    for top in QApplication.topLevelWidgets():
        if top.objectName() == name and top.isVisible():
            return top
    return None


project = QgsProject.instance()
gdb = os.path.join(ATLAS, "north_atlas.gdb")
root = project.layerTreeRoot()
group = root.addGroup("Biology")
layers = {}
for cls, name in [("BIRDS", "Birds"), ("FISH", "Fish"), ("SHELLFISH", "Shellfish"),
                  ("REPTILES", "Reptiles")]:
    layer = QgsVectorLayer(gdb + "|layername=" + cls, name, "ogr")
    project.addMapLayer(layer, False)
    group.addLayer(layer)
    layers[name] = layer
biofile = QgsVectorLayer(gdb + "|layername=biofile", "biofile", "ogr")
project.addMapLayer(biofile)
project.setTitle("North")

action = iface.mainWindow().findChild(object, "ArcObjects Tools_cAoTolvane")
bars = [b.objectName() for b in iface.mainWindow().findChildren(QToolBar)
        if action is not None and action in b.actions()]
result["toolbars"] = bars
result["caption"] = action.text() if action else None


@guarded
def in_dialog():
    d = dialog("frmBiologySearch")
    if d is None:
        QTimer.singleShot(100, in_dialog)
        return
    result["dialog_title"] = d.windowTitle()
    combo = d.findChild(QComboBox, "cmbxSelectLayer")
    entries = [combo.itemText(i) for i in range(combo.count())]
    result["listed"] = entries
    combo.activated[int].emit(entries.index("Birds"))
    d.findChild(QPushButton, "cmdOK").click()


@guarded
def select_areas():
    canvas = iface.mapCanvas()
    result["current_layer"] = iface.activeLayer().name()
    canvas.setExtent(QgsRectangle(-71.2, 41.9, -69.8, 43.1))
    canvas.refresh()
    canvas.waitWhileRendering()
    iface.actionSelectRectangle().trigger()
    result["tool"] = canvas.mapTool().action().objectName() if canvas.mapTool().action() else ""
    xform = canvas.getCoordinateTransform()
    a = xform.transform(QgsPointXY(-70.5, 42.4))
    b = xform.transform(QgsPointXY(-70.33, 42.62))
    p1, p2 = QPoint(int(a.x()), int(a.y())), QPoint(int(b.x()), int(b.y()))
    m1, m2 = xform.toMapCoordinates(p1), xform.toMapCoordinates(p2)
    result["rectangle"] = [min(m1.x(), m2.x()), min(m1.y(), m2.y()),
                           max(m1.x(), m2.x()), max(m1.y(), m2.y())]
    vp = canvas.viewport()

    def drag():
        # A drag as a mouse makes it: moves with the button held.
        started = time.perf_counter()
        for kind, pos, button, buttons in [
                (QEvent.MouseButtonPress, p1, Qt.LeftButton, Qt.LeftButton),
                (QEvent.MouseMove, (p1 + p2) / 2, Qt.NoButton, Qt.LeftButton),
                (QEvent.MouseMove, p2, Qt.NoButton, Qt.LeftButton),
                (QEvent.MouseButtonRelease, p2, Qt.LeftButton, Qt.NoButton)]:
            QApplication.sendEvent(vp, QMouseEvent(kind, pos, button, buttons, Qt.NoModifier))
        QApplication.processEvents()
        return time.perf_counter() - started

    # The first selection reads the key tables; the second is what each later one costs.
    result["seconds"]["select areas, first"] = drag()
    result["seconds"]["select areas, again"] = drag()
    if os.environ.get("TOLVANE_E2E_ATLAS_DIR_TIMING"):
        # The same selection made through the layer's API: QGIS's query and the link, no tool.
        birds = layers["Birds"]
        started = time.perf_counter()
        birds.selectByRect(QgsRectangle(*result["rectangle"]))
        result["seconds"]["selectByRect with the link"] = time.perf_counter() - started
        started = time.perf_counter()
        ids = birds.selectedFeatureIds()
        birds.removeSelection()
        result["seconds"]["removeSelection with the link"] = time.perf_counter() - started
        fish = layers["Fish"]
        started = time.perf_counter()
        fish.selectByRect(QgsRectangle(*result["rectangle"]))
        result["seconds"]["selectByRect on another layer"] = time.perf_counter() - started
    result["areas_selected"] = sorted(layers["Birds"].selectedFeatureIds())
    result["records_after_areas"] = sorted(biofile.selectedFeatureIds())
    window = dialog("tolvaneTableWindow_biofile")
    result["table_window_front"] = window is not None and window.isVisible()
    view = window.findChild(object, "attributeTable") if window else None
    if view is not None:
        header = view.horizontalHeader()
        model = view.model()
        result["columns"] = [model.headerData(header.logicalIndex(i), Qt.Horizontal)
                             for i in range(header.count())
                             if not header.isSectionHidden(header.logicalIndex(i))]
    QTimer.singleShot(200, select_records)


@guarded
def select_records():
    window = dialog("tolvaneTableWindow_biofile")
    window.findChild(object, "showSelected").setChecked(False)
    view = window.findChild(object, "attributeTable")
    model = view.model()
    wanted = {f.id() for f in biofile.getFeatures() if f["name"] == "Roseate tern"}
    selection = QItemSelection()
    for row in range(model.rowCount()):
        index = model.index(row, 0)
        if model.data(index, QgsAttributeTableModel.FeatureIdRole) in wanted:
            selection.select(index, model.index(row, model.columnCount() - 1))
    result["table_rows"] = model.rowCount()
    result["rows_chosen"] = len(selection.indexes())
    # What a click and shift-click on the rows does: the view's feature selection model.
    started = time.perf_counter()
    view.selectionModel().selectFeatures(selection, QItemSelectionModel.ClearAndSelect |
                                         QItemSelectionModel.Rows)
    result["seconds"]["select records"] = time.perf_counter() - started
    result["records_selected"] = sorted(biofile.selectedFeatureIds())
    result["areas_after_records"] = sorted(layers["Birds"].selectedFeatureIds())
    if SHOT:
        QTimer.singleShot(300, shoot)
    else:
        finish()


@guarded
def shoot():
    window = dialog("tolvaneTableWindow_biofile")
    window.findChild(object, "showSelected").setChecked(True)
    main = iface.mainWindow()
    main.showMaximized()
    iface.mapCanvas().zoomToSelected(layers["Birds"])
    iface.mapCanvas().zoomScale(iface.mapCanvas().scale() * 1.6)
    window.resize(600, 260)
    window.move(main.width() - 620, main.height() - 320)
    window.raise_()
    QApplication.processEvents()
    iface.mapCanvas().refresh()
    iface.mapCanvas().waitWhileRendering()
    QApplication.processEvents()
    screen = QApplication.primaryScreen()
    screen.grabWindow(0).save(SHOT)
    finish()


@guarded
def start():
    if action is None:
        finish("the command's action is not in the main window")
        return
    QTimer.singleShot(100, in_dialog)
    started = time.perf_counter()
    action.trigger()
    result["seconds"]["click to link"] = time.perf_counter() - started
    result["steps"].append("clicked")
    QTimer.singleShot(100, select_areas)


QTimer.singleShot(0, start)
QTimer.singleShot(int(os.environ.get("TOLVANE_E2E_TIMEOUT", "240")) * 1000 - 20000, lambda: finish("timed out"))
