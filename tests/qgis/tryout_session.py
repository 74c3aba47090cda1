# Runs inside the real QGIS (qgis --code) under a window manager: a working day with the plugin on
# a large atlas, every record listed, driven where it matters with real X input (xdotool): Enter in
# the dialogs, the field dialog beside Select by Expression, an edit saved, the table window docked
# and floated, a layer deleted from code while every record is being read, a removed layer,
# another project, the plugin switched off and on. Writes what it saw to $TOLVANE_TRYOUT_OUT
# (JSON), the longest time QGIS's event loop went without turning per step among it.
import json
import os
import signal
import subprocess
import time
import traceback

from qgis.core import QgsApplication, QgsProject, QgsVectorLayer
from qgis.PyQt.QtCore import QPoint, Qt, QTimer
from qgis.PyQt.QtTest import QTest
from qgis.PyQt.QtWidgets import (QAbstractButton, QApplication, QCheckBox, QComboBox, QDialog,
                                 QDockWidget, QListView, QPushButton, QToolBar, QWidget)
import qgis.utils
from qgis.utils import iface

OUT = os.environ["TOLVANE_TRYOUT_OUT"]
GPKG = os.environ["TOLVANE_TRYOUT_GPKG"]  # a copy: the session saves an edit into it
SHOTS = os.environ.get("TOLVANE_TRYOUT_SHOTS", "")
result = {"steps": [], "stalls": {}, "notes": [], "boxes": [], "log": []}
recording = []  # perf, while a step is recorded
project = QgsProject.instance()
layers = {}
chain = []


def note(text):
    result["notes"].append(text)
    save()


def save():
    with open(OUT, "w") as f:
        json.dump(result, f, indent=1)


def finish(error=None):
    if error:
        result["error"] = error
    for p in recording:
        p.send_signal(signal.SIGINT)
        p.wait()
    save()
    QApplication.instance().exit(0)
    os._exit(0)


def python_error(etype, value, tb, *rest, **kw):
    finish("".join(traceback.format_exception(etype, value, tb)))


qgis.utils.showException = python_error
QgsApplication.messageLog().messageReceived.connect(
    lambda message, tag, level: result["log"].append(message) if tag == "Tolvane" else None)

# The event loop's longest pause in each step.
stall = {"last": None, "step": "start"}


def tick_loop():
    now = time.perf_counter()
    if stall["last"] is not None:
        gap = (now - stall["last"]) * 1000
        if gap > result["stalls"].get(stall["step"], 0):
            result["stalls"][stall["step"]] = round(gap)
    stall["last"] = now


ticker = QTimer()
ticker.timeout.connect(tick_loop)
ticker.start(20)


# TOLVANE_TRYOUT_PERF=STEP:FILE records that step with perf (until the next step begins).
PERF_STEP, _, PERF_FILE = os.environ.get("TOLVANE_TRYOUT_PERF", "").partition(":")


def step(name):
    while recording:
        recording.pop().send_signal(signal.SIGINT)
    if name == PERF_STEP:
        recording.append(subprocess.Popen(["perf", "record", "-F", "999", "-g", "-o", PERF_FILE,
                                           "-p", str(os.getpid())], stderr=subprocess.DEVNULL))
        time.sleep(0.3)
    result["steps"].append(name)
    stall["step"] = name
    stall["last"] = time.perf_counter()
    save()


def run_next():
    if not chain:
        finish()
        return
    fn = chain.pop(0)

    def go():
        try:
            step(fn.__name__)
            fn()
        except Exception:
            finish(traceback.format_exc())
    QTimer.singleShot(300, go)


def then(fn):
    chain.append(fn)
    return fn


def wait(ready, done, limit_s=300, what=""):
    started = time.perf_counter()

    def poll():
        try:
            if ready():
                done()
            elif time.perf_counter() - started > limit_s:
                finish(f"waited {limit_s} s in vain for {what() if callable(what) else what}")
            else:
                QTimer.singleShot(50, poll)
        except Exception:
            finish(traceback.format_exc())
    poll()


def settle(ms=300):
    end = time.perf_counter() + ms / 1000
    while time.perf_counter() < end:
        QApplication.processEvents()
        time.sleep(0.01)


def xdo(*args):
    subprocess.run(["xdotool", *[str(a) for a in args]], check=True)


def click_at(widget, pos=None, double=False):
    p = widget.mapToGlobal(pos if pos is not None else widget.rect().center())
    xdo("mousemove", p.x(), p.y())
    settle(100)
    xdo("click", "--repeat", 2 if double else 1, "--delay", 80, 1)
    settle(200)


def key(name):
    xdo("key", name)
    settle(200)


def select_linked(ids, limit_s=120):
    """Selects areas and runs QGIS's loop until their records follow (a selection made while the
    link's keys are still read follows once they are)."""
    before = set(layers["biofile"].selectedFeatureIds())
    layers["Birds"].selectByIds(ids)
    end = time.perf_counter() + limit_s
    while set(layers["biofile"].selectedFeatureIds()) == before and time.perf_counter() < end:
        settle(50)


def uncovered_point(widget, cover):
    """A point of widget a window over it leaves free, as a person aims at what they see."""
    for x, y in ((30, 40), (widget.width() - 30, 40), (30, widget.height() - 30)):
        if not cover.frameGeometry().contains(widget.mapToGlobal(QPoint(x, y))):
            return QPoint(x, y)
    return None


def active_name():
    w = QApplication.activeWindow()
    return w.objectName() if w is not None else None


def stacking():
    """X window ids bottom to top, as the window manager stacks them."""
    out = subprocess.run(["xprop", "-root", "_NET_CLIENT_LIST_STACKING"], capture_output=True,
                         text=True).stdout
    return [int(x.strip().rstrip(","), 16) for x in out.split("#")[-1].split() if x.strip()]


def top_of(widgets):
    order = stacking()
    ids = {int(w.winId()): w.objectName() or w.windowTitle() for w in widgets}
    return [ids[i] for i in order if i in ids]


def shoot(name):
    if SHOTS:
        QApplication.primaryScreen().grabWindow(0).save(os.path.join(SHOTS, name))


def table_window():
    return iface.mainWindow().findChild(QDockWidget, "tolvaneTableWindow_biofile")


def action():
    for a in iface.mainWindow().findChildren(QToolBar, "mTolvaneToolBar"):
        for x in a.actions():
            if x.objectName() != "mActionTolvaneEndLink":
                return a, x
    return None, None


def box_watch():
    for top in QApplication.topLevelWidgets():
        if top.isVisible() and top.inherits("QMessageBox"):
            result["boxes"].append(top.text())
            top.done(0)
    QTimer.singleShot(200, box_watch)


def open_layers():
    for table, name in [("BIRDS", "Birds"), ("biofile", "biofile")]:
        layers[name] = QgsVectorLayer(GPKG + "|layername=" + table, name, "ogr")
        project.addMapLayer(layers[name])
    iface.setActiveLayer(layers["Birds"])


def dialog(name):
    for top in QApplication.topLevelWidgets():
        if top.objectName() == name and top.isVisible():
            return top
    return None


def link(keys=True, extra=None):
    """Clicks the toolbar button; Birds is chosen and OK pressed with real keys."""
    bar, act = action()

    def in_dialog():
        d = dialog("frmBiologySearch")
        # Once the window manager has put it up and given it the keyboard, as a person sees it.
        if d is None or QApplication.activeWindow() is not d:
            QTimer.singleShot(100, in_dialog)
            return
        try:
            combo = d.findChild(QComboBox, "cmbxSelectLayer")
            note("dialog: click the list")
            click_at(combo)  # opens the list
            listed = combo.view().isVisible()
            note(f"dialog: list open {listed}")
            if listed:
                key("Escape")  # closes it again; the dialog stays
                result.setdefault("dialog_open_after_escape_in_list", d.isVisible())
            for _ in range(combo.count()):
                if combo.currentText() == "Birds":
                    break
                note("dialog: Down")
                key("Down")
            if extra:
                extra(d)
                # The button that opened the field dialog keeps the focus, and Enter would press
                # it again: the person goes back to the list first.
                click_at(combo)
                if combo.view().isVisible():
                    key("Escape")
            if d.isVisible():
                note("dialog: Return")
                key("Return")  # Enter: OK
            note("dialog: done")
        except Exception:
            finish(traceback.format_exc())
    QTimer.singleShot(200, in_dialog)
    started = time.perf_counter()
    click_at(bar.widgetForAction(act))
    return time.perf_counter() - started


@then
def first_link():
    open_layers()
    iface.mapCanvas().setExtent(layers["Birds"].extent())
    iface.mapCanvas().refresh()
    wait(lambda: not iface.mapCanvas().isDrawing(), lambda: (
        result.__setitem__("link_s", link()), linked()), what="the map")


def linked():
    bar, act = action()
    result["linked_after_enter"] = act.isChecked()
    ids = sorted(layers["Birds"].allFeatureIds())[::100]
    started = time.perf_counter()
    select_linked(ids)
    result["first_selection_s"] = round(time.perf_counter() - started, 2)
    settle()
    tw = table_window()
    result["first"] = {"areas": len(ids), "records": layers["biofile"].selectedFeatureCount(),
                       "window": tw is not None and tw.isVisible(),
                       "floating": tw is not None and tw.isFloating(),
                       "active": active_name()}
    run_next()


SKIP = set(os.environ.get("TOLVANE_TRYOUT_SKIP", "").split(","))


@then
def list_every_record():
    if "listing" in SKIP:
        chain.remove(select_with_every_record_listed)
        run_next()
        return
    tw = table_window()
    box = tw.findChild(QCheckBox, "showSelected")
    view = tw.findChild(QWidget, "attributeTable")
    started = time.perf_counter()
    click_at(box, QPoint(8, box.height() // 2))
    shoot("tryout-untick.png")
    result["untick_by_click"] = not box.isChecked()
    if box.isChecked():
        note(f"the click at {box.mapToGlobal(QPoint(8, box.height() // 2))} missed the box of "
             f"the window at {tw.geometry()}; ticked through the box")
        box.setChecked(False)
    total = layers["biofile"].featureCount()

    def listed():
        result["listing_s"] = round(time.perf_counter() - started, 2)
        result["listed_rows"] = view.model().rowCount()
        run_next()
    def done():
        # The read is over (its progress gone) and the rows are in; whether all of them came is
        # what listed_rows says.
        return (view.model().rowCount() >= total * 0.99 and not any(
            w.isVisible() and w.objectName() == "listingProgress"
            for w in QApplication.topLevelWidgets()))
    wait(done, listed,
         what=lambda: f"every record listed: {view.model().rowCount()} rows of {total}, box "
                      f"{box.isChecked()}, dialogs {[w.objectName() for w in QApplication.topLevelWidgets() if w.isVisible() and isinstance(w, QDialog)]}")


@then
def select_with_every_record_listed():
    times = []
    ids = sorted(layers["Birds"].allFeatureIds())
    for sample in (ids[1::100], ids[2::100], ids[3::100]):
        started = time.perf_counter()
        layers["Birds"].selectByIds(sample)
        settle(0)
        times.append(round((time.perf_counter() - started) * 1000))
    result["all_rows_ms"] = times
    run_next()


@then
def field_dialog_beside_select_by_expression():
    # Select by Expression stays open (QGIS shows it without blocking); the person then opens the
    # field dialog, ticks a box with the mouse and presses Enter.
    iface.setActiveLayer(layers["biofile"])
    iface.mainWindow().findChild(type(iface.actionSelectRectangle()),
                                 "mActionSelectByExpression").trigger()
    settle(500)
    expr = next((w for w in QApplication.topLevelWidgets() if w.isVisible() and isinstance(
        w, QDialog) and "Expression" in w.windowTitle()), None)
    result["select_by_expression_open"] = expr is not None
    iface.setActiveLayer(layers["Birds"])

    def in_fields(d):
        box = d.findChild(QCheckBox, "bxDatePub")
        before = box.isChecked()
        click_at(box, QPoint(6, box.height() // 2))
        result["field_box_toggled"] = box.isChecked() != before
        step("fields_enter")
        started = time.perf_counter()
        key("Return")
        result["fields_enter_s"] = round(time.perf_counter() - started, 2)
        result["field_dialog_closed_by_enter"] = not d.isVisible()

    def extra(search):
        def poll():
            d = dialog("frmTblPropPg")
            if d is None:
                QTimer.singleShot(100, poll)
                return
            try:
                in_fields(d)
            except Exception:
                finish(traceback.format_exc())
        QTimer.singleShot(200, poll)
        click_at(search.findChild(QPushButton, "cmdSetFields"))

    step("fields_link")
    link(extra=extra)
    step("fields_after_link")
    settle(500)
    tw = table_window()
    header = tw.findChild(QWidget, "attributeTable").horizontalHeader()
    model = tw.findChild(QWidget, "attributeTable").model()
    result["columns_after_fields"] = [model.headerData(header.logicalIndex(i), Qt.Horizontal)
                                      for i in range(header.count())
                                      if not header.isSectionHidden(header.logicalIndex(i))]
    if expr is not None:
        # A new selection raises the table window: Select by Expression, where the person works,
        # stays above it and keeps the keyboard.
        # Where the person sees it: the table window may be over part of it.
        spot = uncovered_point(expr, tw)
        result["expression_clicked"] = spot is not None
        click_at(expr, spot)
        result["active_before_selection"] = QApplication.activeWindow() is expr
        step("selection_beside_expression")
        select_linked(sorted(layers["Birds"].allFeatureIds())[5::100])
        settle(500)
        result["stack_after_selection"] = top_of([expr, tw])
        result["active_after_selection"] = QApplication.activeWindow() is expr
        shoot("tryout-beside-expression.png")
        expr.close()
    run_next()


@then
def after_an_edit():
    biofile = layers["biofile"]
    biofile.startEditing()
    fid = next(iter(biofile.selectedFeatureIds()), None)
    field = biofile.fields().lookupField("name")
    biofile.changeAttributeValue(fid, field, "Tried out")
    result["commit"] = biofile.commitChanges()
    ids = sorted(layers["Birds"].allFeatureIds())[7::100]
    started = time.perf_counter()
    layers["Birds"].selectByIds(ids)
    settle(0)
    result["after_edit"] = {"ms": round((time.perf_counter() - started) * 1000),
                            "records": biofile.selectedFeatureCount()}
    run_next()


@then
def dock_and_float():
    tw = table_window()
    main = iface.mainWindow()
    # A double click on its title docks it (Qt's own title bar on X11).
    step("dock_by_double_click")
    click_at(tw, QPoint(tw.width() // 3, 8), double=True)
    settle(500)
    result["docked_by_double_click"] = not tw.isFloating()
    result["dock_area"] = int(main.dockWidgetArea(tw))
    shoot("tryout-docked.png")
    # The link ends, with every record listed, and comes back: the window opens docked again.
    step("dock_end_link")
    result["listed_at_end"] = tw.findChild(QWidget, "attributeTable").model().rowCount()
    main.findChild(type(iface.actionSelectRectangle()), "mActionTolvaneEndLink").trigger()
    settle()
    result["window_after_end"] = table_window() is not None and table_window().isVisible()
    step("dock_relink")
    link()
    layers["Birds"].selectByIds(sorted(layers["Birds"].allFeatureIds())[9::100])
    settle(500)
    tw = table_window()
    result["reopened_docked"] = tw is not None and tw.isVisible() and not tw.isFloating()
    # The float button undocks it.
    step("dock_float_by_button")
    button = tw.findChild(QAbstractButton, "qt_dockwidget_floatbutton")
    click_at(button)
    settle(300)
    result["floated_by_button"] = tw.isFloating()
    tw.setGeometry(200, 150, 640, 360)
    settle(300)
    placed = tw.geometry()
    step("dock_relink_floating")
    main.findChild(type(iface.actionSelectRectangle()), "mActionTolvaneEndLink").trigger()
    settle()
    link()
    layers["Birds"].selectByIds(sorted(layers["Birds"].allFeatureIds())[11::100])
    settle(500)
    tw = table_window()
    result["reopened_floating_where_left"] = (tw is not None and tw.isFloating()
                                              and tw.geometry() == placed)
    run_next()


@then
def delete_layer_while_every_record_is_read():
    tw = table_window()
    box = tw.findChild(QCheckBox, "showSelected")
    if not box.isChecked():
        box.setChecked(True)
        settle(300)
    victim = layers["biofile"]
    # What a line in the Python console or a processing step does, half a second into the read.
    QTimer.singleShot(500, lambda: project.removeMapLayer(victim.id()))
    started = time.perf_counter()
    click_at(box, QPoint(8, box.height() // 2))
    settle(1500)
    result["deleted_while_reading"] = {
        "s": round(time.perf_counter() - started, 2),
        "window_left": table_window() is None,
        "bar": [i.text() for i in iface.messageBar().items()]}
    # Back, and linked again.
    layers["biofile"] = QgsVectorLayer(GPKG + "|layername=biofile", "biofile", "ogr")
    project.addMapLayer(layers["biofile"])
    iface.setActiveLayer(layers["Birds"])
    link()
    select_linked(sorted(layers["Birds"].allFeatureIds())[13::100])
    settle(300)
    result["relinked_records"] = layers["biofile"].selectedFeatureCount()
    run_next()


@then
def remove_linked_layer():
    project.removeMapLayer(layers["Birds"].id())
    settle(300)
    result["after_removal"] = {"bar": [i.text() for i in iface.messageBar().items()],
                               "window": table_window() is not None}
    run_next()


@then
def another_project():
    iface.newProject(False)
    settle(300)
    open_layers()
    # Adding layers is QGIS's own change (the map takes them in at the next turn of the loop,
    # and QGIS marks that too); what the link does after a save is the question.
    settle(500)
    project.setDirty(False)
    dirtied = []
    changes = result.setdefault("new_project_layer_changes", [])
    for lyr in layers.values():
        for sig in ("configChanged", "flagsChanged", "nameChanged", "styleChanged",
                    "layerModified", "dataSourceChanged", "subsetStringChanged"):
            if hasattr(lyr, sig):
                getattr(lyr, sig).connect(
                    lambda *a, n=lyr.name(), s=sig: changes.append(f"{n}.{s} dirty={project.isDirty()}"))
    project.layersAdded.connect(lambda added: changes.append(f"added {[l.name() for l in added]}"))
    project.isDirtyChanged.connect(
        lambda dirty: dirtied.append("".join(traceback.format_stack(limit=6))) if dirty else None)
    link()
    select_linked(sorted(layers["Birds"].allFeatureIds())[15::100])
    settle(300)
    result["new_project_records"] = layers["biofile"].selectedFeatureCount()
    result["new_project_dirty"] = project.isDirty()
    result["new_project_dirtied_by"] = dirtied[:1]
    run_next()


@then
def plugin_off_and_on():
    def drive():
        manager = next((w for w in QApplication.topLevelWidgets()
                        if isinstance(w, QDialog) and w.isVisible()
                        and w.findChild(QListView, "vwPlugins") is not None), None)
        if manager is None:
            QTimer.singleShot(100, drive)
            return
        try:
            view = manager.findChild(QListView, "vwPlugins")
            model = view.model()
            row = next((model.index(i, 0) for i in range(model.rowCount())
                        if model.index(i, 0).data() == "Tolvane"), None)
            for on in (False, True):
                view.setCurrentIndex(row)
                if (row.data(Qt.CheckStateRole) == Qt.Checked) != on:
                    view.setFocus()
                    QTest.keyClick(view.viewport(), Qt.Key_Space)
                QApplication.processEvents()
                result.setdefault("plugin_ticks", []).append(
                    row.data(Qt.CheckStateRole) == Qt.Checked)
                if not on:
                    result["window_after_unload"] = table_window() is not None
        finally:
            manager.reject()
    QTimer.singleShot(300, drive)
    iface.actionManagePlugins().trigger()
    settle(300)
    link()
    select_linked(sorted(layers["Birds"].allFeatureIds())[17::100])
    settle(500)
    tw = table_window()
    result["after_reload"] = {"records": layers["biofile"].selectedFeatureCount(),
                              "window": tw is not None and tw.isVisible(),
                              "floating": tw is not None and tw.isFloating()}
    run_next()


box_watch()
QTimer.singleShot(500, run_next)
QTimer.singleShot(int(os.environ.get("TOLVANE_TRYOUT_TIMEOUT", "900")) * 1000 - 20000,
                  lambda: finish("timed out"))
