# Runs inside the real QGIS (qgis --code) with the installed package: enables the plugin in the
# Plugin Manager, builds a project over the example atlas, clicks the command's toolbar button,
# links Birds through the Biology Search dialog, selects areas with QGIS's select tool and records
# in the attribute table window, then removes the linked table, replaces the project, and unloads
# and loads the plugin again. What it saw goes to $TOLVANE_E2E_OUT (JSON), failures too.
import json
import os
import time
import traceback

from qgis.core import QgsProject, QgsVectorLayer, QgsRectangle, QgsPointXY
from qgis.PyQt.QtCore import QTimer, Qt, QPoint, QEvent, QItemSelection, QItemSelectionModel
from qgis.PyQt.QtGui import QMouseEvent
from qgis.PyQt.QtWidgets import (QApplication, QComboBox, QDialog, QMessageBox, QPushButton,
                                 QToolBar, QListView, QWidget)
from qgis.PyQt.QtTest import QTest
from qgis.gui import QgsAttributeTableModel
from qgis.utils import iface

OUT = os.environ["TOLVANE_E2E_OUT"]
ATLAS = os.environ["TOLVANE_E2E_ATLAS"]
SHOTS = os.environ.get("TOLVANE_E2E_SHOTS", "")
ACTION = "ArcObjects Tools_cAoTolvane"
result = {"steps": [], "seconds": {}, "boxes": []}
project = QgsProject.instance()
gdb = os.path.join(ATLAS, "north_atlas.gdb")
layers = {}
biofile = None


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


def later(ms, fn):
    QTimer.singleShot(ms, guarded(fn))


# QGIS's event loop is watched from the link on: the longest time it went without turning, and in
# which step (the plugin may not keep QGIS from repainting for a second).
stall = {"last": None, "step": None}


def tick_loop():
    now = time.perf_counter()
    if stall["last"] is not None and stall["step"] is not None:
        gap = (now - stall["last"]) * 1000
        if gap > result.get("max_stall_ms", 0):
            result["max_stall_ms"] = gap
            result["max_stall_step"] = stall["step"]
    stall["last"] = now


loop_timer = QTimer()
loop_timer.timeout.connect(tick_loop)
loop_timer.start(20)


def step(name):
    # Also on disk at once: a crash of QGIS still tells where it was.
    result["steps"].append(name)
    # The Plugin Manager and QGIS taking in a project's layers are QGIS's own work.
    stall["step"] = None if name in ("reload_plugin", "link_first", "after_reload") else name
    stall["last"] = time.perf_counter()
    with open(OUT + ".steps", "a") as f:
        f.write(name + "\n")


def dialog(name):
    for top in QApplication.topLevelWidgets():
        if top.objectName() == name and top.isVisible():
            return top
    # The table window docked in QGIS's main window.
    docked = iface.mainWindow().findChild(QWidget, name)
    return docked if docked is not None and docked.isVisible() else None


def shoot(name, widget=None):
    if not SHOTS:
        return
    QApplication.processEvents()
    screen = QApplication.primaryScreen()
    pixmap = widget.grab() if widget is not None else screen.grabWindow(0)
    pixmap.save(os.path.join(SHOTS, name))


def close_boxes():
    # A modal box the plugin might raise (an error that nags): note it and close it.
    for top in QApplication.topLevelWidgets():
        if isinstance(top, QMessageBox) and top.isVisible():
            result["boxes"].append(top.text())
            top.done(0)


def box_watch():
    close_boxes()
    QTimer.singleShot(100, box_watch)


def actions():
    return [a for a in iface.mainWindow().findChildren(object, ACTION)]


def toolbars():
    return [b for b in iface.mainWindow().findChildren(QToolBar, "mTolvaneToolBar")]


def plugin_menu_entries():
    menu = iface.pluginMenu()
    for a in menu.actions():
        if a.menu() is not None and a.text().replace("&", "") == "Tolvane":
            return [x.text() for x in a.menu().actions()]
    return None


def build_project():
    global biofile
    root = project.layerTreeRoot()
    group = root.addGroup("Biology")
    for cls, name in [("BIRDS", "Birds"), ("FISH", "Fish"), ("SHELLFISH", "Shellfish"),
                      ("REPTILES", "Reptiles")]:
        layer = QgsVectorLayer(gdb + "|layername=" + cls, name, "ogr")
        project.addMapLayer(layer, False)
        group.addLayer(layer)
        layers[name] = layer
    biofile = QgsVectorLayer(gdb + "|layername=biofile", "biofile", "ogr")
    project.addMapLayer(biofile)
    project.setTitle("North")


def bar_messages():
    return [item.text() for item in iface.messageBar().items()]


# ---- The Plugin Manager: the entry, and the tick that loads or unloads the plugin.

def with_plugin_manager(work):
    """Opens QGIS's Plugin Manager (modal) and runs work(manager, view, row) on it."""
    def drive():
        manager = next((w for w in QApplication.topLevelWidgets()
                        if isinstance(w, QDialog) and w.isVisible()
                        and w.findChild(QListView, "vwPlugins") is not None),
                       None)
        if manager is None:
            later(100, drive)
            return
        view = manager.findChild(QListView, "vwPlugins")
        model = view.model()
        row = next((model.index(i, 0) for i in range(model.rowCount())
                    if model.index(i, 0).data() == "Tolvane"), None)
        try:
            work(manager, view, row)
        finally:
            manager.reject()
    later(300, drive)
    iface.actionManagePlugins().trigger()


def plugin_details(manager):
    # The details pane is a web view, or a text browser where QGIS is built without QtWebKit.
    try:
        from qgis.PyQt.QtWebKitWidgets import QWebView
        view = manager.findChild(QWebView, "wvDetails")
        if view is not None:
            return view.page().mainFrame().toPlainText()
    except ImportError:
        pass
    from qgis.PyQt.QtWidgets import QTextBrowser
    browser = manager.findChild(QTextBrowser, "wvDetails")
    return browser.toPlainText() if browser is not None else ""


def tick(view, index, on):
    """What a person does: the entry made current, the space bar toggles its box."""
    view.setCurrentIndex(index)
    if (index.data(Qt.CheckStateRole) == Qt.Checked) != on:
        view.setFocus()
        QTest.keyClick(view.viewport(), Qt.Key_Space)
    QApplication.processEvents()
    return index.data(Qt.CheckStateRole) == Qt.Checked


@guarded
def start():
    result["actions_before"] = len(actions())

    def enable(manager, view, row):
        result["listed"] = row is not None
        if row is None:
            return
        view.setCurrentIndex(row)
        QApplication.processEvents()
        result["details"] = plugin_details(manager)
        icon = row.data(Qt.DecorationRole)
        result["icon"] = bool(icon is not None and not icon.isNull())
        manager.resize(900, 560)
        shoot("qgis-plugin-manager.png", manager)
        result["ticked"] = tick(view, row, True)
    with_plugin_manager(enable)
    later(0, link_first)


def click_button(then):
    """Clicks the toolbar button; the dialog's gestures run in `then` while it is open."""
    bars = toolbars()
    action = actions()[0]
    button = bars[0].widgetForAction(action)

    def in_dialog():
        d = dialog("frmBiologySearch")
        if d is None:
            later(100, in_dialog)
            return
        then(d)
    later(100, in_dialog)
    started = time.perf_counter()
    QTest.mouseClick(button, Qt.LeftButton)
    return time.perf_counter() - started


def choose_birds(d):
    result["dialog_title"] = d.windowTitle()
    combo = d.findChild(QComboBox, "cmbxSelectLayer")
    result["listed_layers"] = [combo.itemText(i) for i in range(combo.count())]
    # The entry set through the widget, as a script or an accessibility tool sets it.
    combo.setCurrentIndex(combo.findText("Birds"))
    QTest.mouseClick(d.findChild(QPushButton, "cmdOK"), Qt.LeftButton)


@guarded
def link_first():
    step('link_first')
    result["actions_after_enable"] = len(actions())
    result["toolbars"] = [b.windowTitle() for b in toolbars()]
    result["menu"] = plugin_menu_entries()
    result["bar_at_start"] = bar_messages()
    if not actions():
        finish("the command's action is not in the main window")
        return
    result["caption"] = actions()[0].text()
    build_project()
    box_watch()
    # QGIS finishes taking the layers in (it marks the project modified as it does) and draws.
    QApplication.processEvents()
    iface.mapCanvas().refresh()
    iface.mapCanvas().waitWhileRendering()
    QApplication.processEvents()
    step('click_to_link')
    # Saved as it is now: the link must leave it so.
    project.setDirty(False)
    result["seconds"]["click to link"] = click_button(choose_birds)
    later(100, select_areas)


def rectangle(p1, p2):
    """The map rectangle the canvas maps the two pixels to now."""
    xform = iface.mapCanvas().getCoordinateTransform()
    m1, m2 = xform.toMapCoordinates(p1), xform.toMapCoordinates(p2)
    return [min(m1.x(), m2.x()), min(m1.y(), m2.y()), max(m1.x(), m2.x()), max(m1.y(), m2.y())]


dragged = []  # the map rectangle of every drag, as the select tool saw it


def drag(p1, p2):
    vp = iface.mapCanvas().viewport()
    # Taken when the events go: the canvas's size (a message-bar line above it) or extent may
    # have changed since the pixels were chosen, and the tool maps them as the canvas is now.
    dragged.append(rectangle(p1, p2))
    started = time.perf_counter()
    for kind, pos, button, buttons in [
            (QEvent.MouseButtonPress, p1, Qt.LeftButton, Qt.LeftButton),
            (QEvent.MouseMove, (p1 + p2) / 2, Qt.NoButton, Qt.LeftButton),
            (QEvent.MouseMove, p2, Qt.NoButton, Qt.LeftButton),
            (QEvent.MouseButtonRelease, p2, Qt.LeftButton, Qt.NoButton)]:
        QApplication.sendEvent(vp, QMouseEvent(kind, pos, button, buttons, Qt.NoModifier))
    QApplication.processEvents()
    return time.perf_counter() - started


def drag_followed(p1, p2):
    """A drag right after a link: while the link's key tables are still read the records follow
    once they are, the bar saying so meanwhile; waits for that, as a person watching the bar."""
    seconds = drag(p1, p2)
    started = time.perf_counter()
    while time.perf_counter() - started < 120 and (
            any(t.startswith("Reading the keys") for t in bar_messages())
            or not biofile.selectedFeatureCount()):
        QApplication.processEvents()
        time.sleep(0.01)
    return seconds + time.perf_counter() - started


def pixels(x0, y0, x1, y1):
    xform = iface.mapCanvas().getCoordinateTransform()
    a = xform.transform(QgsPointXY(x0, y0))
    b = xform.transform(QgsPointXY(x1, y1))
    return QPoint(int(a.x()), int(a.y())), QPoint(int(b.x()), int(b.y()))


@guarded
def select_areas():
    step('select_areas')
    canvas = iface.mapCanvas()
    result["current_layer"] = iface.activeLayer().name()
    result["dirty_after_ok"] = project.isDirty()
    canvas.setExtent(QgsRectangle(-71.2, 41.9, -69.8, 43.1))
    canvas.refresh()
    canvas.waitWhileRendering()
    # Moving the map is the person's change of the project, not the link's.
    project.setDirty(False)
    iface.actionSelectRectangle().trigger()
    result["tool"] = canvas.mapTool().action().objectName() if canvas.mapTool().action() else ""
    p1, p2 = pixels(-70.5, 42.4, -70.33, 42.62)
    result["rectangle"] = rectangle(p1, p2)
    # The person works in the map: the table window must not take the keyboard from it.
    iface.mainWindow().activateWindow()
    QApplication.processEvents()
    # The first selection may come while the key tables are still read: the records follow
    # once they are, QGIS turning meanwhile. The second is what each later one costs.
    result["seconds"]["select areas, first"] = drag_followed(p1, p2)
    result["seconds"]["select areas, again"] = drag(p1, p2)
    result["rectangle"] = dragged[-1]
    if os.environ.get("TOLVANE_E2E_ATLAS_DIR_TIMING"):
        # The same selection made through the layer's API: QGIS's query and the link, no tool.
        birds = layers["Birds"]
        started = time.perf_counter()
        birds.selectByRect(QgsRectangle(*result["rectangle"]))
        result["seconds"]["selectByRect with the link"] = time.perf_counter() - started
        started = time.perf_counter()
        birds.removeSelection()
        result["seconds"]["removeSelection with the link"] = time.perf_counter() - started
        fish = layers["Fish"]
        started = time.perf_counter()
        fish.selectByRect(QgsRectangle(*result["rectangle"]))
        result["seconds"]["selectByRect on another layer"] = time.perf_counter() - started
        finish()
        return
    result["dirty_after_link"] = [result["dirty_after_ok"], project.isDirty()]
    end_link = iface.mainWindow().findChild(object, "mActionTolvaneEndLink")
    result["link_state"] = {"checked": actions()[0].isChecked(),
                            "end_link": end_link is not None and end_link.isEnabled()}
    result["active_after_selection"] = (QApplication.activeWindow().objectName()
                                        if QApplication.activeWindow() else None)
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
    later(200, select_records)


@guarded
def select_records():
    step('select_records')
    # Show every record, and pick rows once the table has them, as a person would.
    dialog("tolvaneTableWindow_biofile").findChild(object, "showSelected").setChecked(False)
    later(300, pick_rows)


@guarded
def pick_rows():
    step('pick_rows')
    window = dialog("tolvaneTableWindow_biofile")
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
    # Another selection of areas: the box the person unticked stays unticked.
    drag(*pixels(-70.45, 42.45, -70.3, 42.6))
    result["show_selected_after_untick"] = window.findChild(object, "showSelected").isChecked()
    if SHOTS:
        later(300, shoot_link)
    else:
        later(0, remove_table)


@guarded
def shoot_link():
    step('shoot_link')
    window = dialog("tolvaneTableWindow_biofile")
    window.findChild(object, "showSelected").setChecked(True)
    drag(*pixels(-70.5, 42.4, -70.33, 42.62))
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
    shoot("tolvane-qgis.png")
    later(0, remove_table)


@guarded
def remove_table():
    step('remove_table')
    # What the layer tree's "Remove Layer" does to the linked table.
    window = dialog("tolvaneTableWindow_biofile")
    box = window.findChild(object, "showSelected") if window else None
    project.removeMapLayer(biofile.id())
    QApplication.processEvents()
    result["bar_after_removal"] = bar_messages()
    result["window_after_removal"] = dialog("tolvaneTableWindow_biofile") is not None
    result["box_alive_after_removal"] = False
    try:
        if box is not None:
            box.setChecked(not box.isChecked())  # the toggle that once crashed
            result["box_alive_after_removal"] = True
    except RuntimeError:
        pass  # deleted with its window
    shoot("qgis-link-ended.png")
    # Selections go on without nagging, also once the table is back.
    drag(*pixels(-70.5, 42.4, -70.33, 42.62))
    readd()


def readd():
    step('readd')
    global biofile
    biofile = QgsVectorLayer(gdb + "|layername=biofile", "biofile", "ogr")
    project.addMapLayer(biofile)
    # QGIS makes the added table the current layer; the person picks Birds again to select.
    iface.setActiveLayer(layers["Birds"])
    drag(*pixels(-70.45, 42.45, -70.3, 42.6))
    QApplication.processEvents()
    result["records_without_link"] = len(biofile.selectedFeatureIds())
    result["seconds"]["relink"] = click_button(choose_birds)
    later(100, after_relink)


@guarded
def after_relink():
    step('after_relink')
    drag_followed(*pixels(-70.5, 42.4, -70.33, 42.62))
    result["rectangle_relinked"] = dragged[-1]
    result["areas_relinked"] = sorted(layers["Birds"].selectedFeatureIds())
    result["records_relinked"] = sorted(biofile.selectedFeatureIds())
    # Project > New: the link ends with the project.
    iface.messageBar().clearWidgets()
    iface.newProject(False)
    QApplication.processEvents()
    result["bar_after_new_project"] = bar_messages()
    result["windows_after_new_project"] = dialog("tolvaneTableWindow_biofile") is not None
    later(0, reload_plugin)


@guarded
def reload_plugin():
    step('reload_plugin')
    def off_and_on(manager, view, row):
        result["unticked"] = not tick(view, row, False)
        result["after_unload"] = {"actions": len(actions()), "toolbars": len(toolbars()),
                                  "menu": plugin_menu_entries(),
                                  "windows": dialog("tolvaneTableWindow_biofile") is not None}
        result["reticked"] = tick(view, row, True)
    with_plugin_manager(off_and_on)
    later(0, after_reload)


@guarded
def after_reload():
    step('after_reload')
    result["after_reload"] = {"actions": len(actions()), "toolbars": len(toolbars()),
                              "menu": plugin_menu_entries()}
    build_project()
    step('link_after_reload')
    iface.messageBar().clearWidgets()
    result["seconds"]["link after reload"] = click_button(choose_birds)
    later(100, select_after_reload)


@guarded
def select_after_reload():
    step('select_after_reload')
    canvas = iface.mapCanvas()
    canvas.setExtent(QgsRectangle(-71.2, 41.9, -69.8, 43.1))
    canvas.refresh()
    canvas.waitWhileRendering()
    iface.actionSelectRectangle().trigger()
    drag_followed(*pixels(-70.5, 42.4, -70.33, 42.62))
    result["rectangle_after_reload"] = dragged[-1]
    result["areas_after_reload"] = sorted(layers["Birds"].selectedFeatureIds())
    result["records_after_reload"] = sorted(biofile.selectedFeatureIds())
    result["bar_at_end"] = bar_messages()
    close_boxes()
    finish()


QTimer.singleShot(0, start)
QTimer.singleShot(int(os.environ.get("TOLVANE_E2E_TIMEOUT", "240")) * 1000 - 20000,
                  lambda: finish("timed out"))
