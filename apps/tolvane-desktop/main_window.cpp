/*
 * Runs the main window: the map canvas in the centre, a table-of-contents dock on the left, status
 * labels, and table windows below. Canvas callbacks feed selections and identify requests back
 * into this window. Every 200 ms, AfterChange checks whether the focus map, the selection or the
 * manager's windows changed and rebuilds only what did, while a 2 s timer looks for the document
 * changing on disk. Work started from slots runs through Guarded, which turns an exception into
 * one message box per distinct failure and shares last_guarded_failure_ with the canvas's failure
 * callback.
 */
#include "apps/tolvane-desktop/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDockWidget>
#include <QHeaderView>
#include <QLabel>
#include <QSettings>
#include <QStatusBar>
#include <QTimer>
#include <QTreeWidget>
#include <algorithm>
#include <functional>

#include "apps/tolvane-desktop/main_window_internal.h"
#include "apps/tolvane-desktop/table_dock.h"
#include "platform/map/layers.h"
#include "platform/map/tools.h"
#include "platform/qt_host/message_box.h"

namespace tolvane::desktop {

namespace {

// Group is tested before feature, and any layer that is neither is reported as an image layer.
const char* KindOf(const host::Ref<host::ILayer>& layer) {
  if (host::Is<host::IGroupLayer>(layer)) return "group";
  if (host::Is<host::IFeatureLayer>(layer)) return "feature";
  return "image";
}

}  // namespace

using namespace main_window_internal;

MainWindow::MainWindow(DesktopPlatform& platform, bool interactive)
    : platform_(platform), interactive_(interactive) {
  setWindowTitle(QStringLiteral("Tolvane"));
  resize(1280, 800);

  canvas_ = new MapCanvas(this);
  setCentralWidget(canvas_);
  // Acts only when the canvas has shrunk below its minimum size; map_room_pending_ makes a burst
  // of resizes schedule a single deferred KeepMapUsable.
  canvas_->on_resized = [this] {
    if (map_room_pending_ || (canvas_->width() >= canvas_->minimumWidth() &&
                              canvas_->height() >= canvas_->minimumHeight()))
      return;
    map_room_pending_ = true;
    QTimer::singleShot(0, this, [this] {
      map_room_pending_ = false;
      KeepMapUsable();
    });
  };
  setDockOptions(QMainWindow::AnimatedDocks | QMainWindow::AllowTabbedDocks |
                 QMainWindow::GroupedDragging);
  // Table windows take the whole width below the map; the table of contents keeps its column.
  setCorner(Qt::BottomLeftCorner, Qt::BottomDockWidgetArea);
  setCorner(Qt::BottomRightCorner, Qt::BottomDockWidgetArea);
  canvas_->on_rectangle = [this](const map::Envelope& box, map::Combination how) {
    SelectRectangle(box, how);
  };
  canvas_->on_polygon = [this](const std::string& wkt, map::Combination how) {
    SelectPolygon(wkt, how);
  };
  canvas_->on_identify = [this](const QPointF& at, double tolerance) { Identify(at, tolerance); };
  link_label_ = new QLabel(this);
  link_label_->setObjectName(QStringLiteral("link"));
  link_label_->setToolTip(
      QStringLiteral("The layer and table whose selections are kept in step, and their map"));
  statusBar()->addPermanentWidget(link_label_);
  coordinates_ = new QLabel(this);
  statusBar()->addPermanentWidget(coordinates_);
  canvas_->on_status = [this](const QString& text) { coordinates_->setText(text); };
  // Uses the same check as Guarded: a failure identical to the last one shown is dropped, so a map
  // that fails on every paint shows a single box.
  canvas_->on_failure = [this](const std::exception& e) {
    if (TellIfCancelled(e)) return;
    // Told after the paint (no message box inside one), once per failure.
    const auto* error = dynamic_cast<const host::Error*>(&e);
    const std::string text = error ? error->Description() : std::string(e.what());
    if (text == last_guarded_failure_) return;
    last_guarded_failure_ = text;
    QTimer::singleShot(0, this,
                       [this, text] { ShowFailure(QStringLiteral("Map"), PlainText(text)); });
  };

  toc_ = new QTreeWidget(this);
  toc_->setColumnCount(5);
  // Names are never cut off: every column as wide as its content, scrolling when needed.
  toc_->header()->setStretchLastSection(false);
  toc_->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
  toc_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  toc_->setHeaderLabels({QStringLiteral("Layer"), QStringLiteral("Kind"),
                         QStringLiteral("Selectable"), QStringLiteral("Selected"),
                         QStringLiteral("Linked to")});
  toc_->headerItem()->setToolTip(kLayerColumn, QStringLiteral("Tick to draw the layer"));
  toc_->headerItem()->setToolTip(
      kLinkColumn,
      QStringLiteral("The other end of the selection link: selecting here selects there"));
  QObject::connect(toc_, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* item, int col) {
    // Only feature-layer items carry a layer pointer under UserRole; table and group items give
    // null and are ignored.
    auto* layer = static_cast<map::FeatureLayerBase*>(item->data(0, Qt::UserRole).value<void*>());
    if (!layer) return;
    // The tree's signals are blocked while RebuildToc sets check states, so this runs only for
    // ticks the person makes.
    Guarded([&] {
      if (col == kSelectableColumn) layer->SetSelectable(item->checkState(col) == Qt::Checked);
      if (col == kLayerColumn)
        canvas_->SetLayerVisible(layer, item->checkState(col) == Qt::Checked);
    });
  });
  QObject::connect(toc_, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item, int) {
    // Table items store their index plus one, so items without it read 0 and become -1. For
    // example, the first table stores 1 and opens Tables()[0].
    const int index = item->data(0, Qt::UserRole + 1).toInt() - 1;
    auto focus = platform_.FocusMap();
    if (focus && index >= 0 && index < static_cast<int>(focus->Tables().size()))
      OpenTableWindow(focus->Tables()[static_cast<std::size_t>(index)]);
  });
  auto* dock = new QDockWidget(QStringLiteral("Table of contents"), this);
  toc_dock_ = dock;
  dock->setObjectName(QStringLiteral("toc"));
  dock->setWidget(toc_);
  // The dock cannot be closed, so the table of contents cannot be lost.
  dock->setFeatures(QDockWidget::DockWidgetMovable | QDockWidget::DockWidgetFloatable);
  addDockWidget(Qt::LeftDockWidgetArea, dock);
  resizeDocks({dock}, {420}, Qt::Horizontal);

  BuildMenus();

  platform_.Services().order_changed = [this] { Guarded([this] { SyncWindows(); }); };
  ConnectMessagesAndReads();
  platform_.Toolkit().SetParentWindow(this);

  // A click into a table window brings it to the front of the manager's order.
  QObject::connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
    // Walks up from the newly focused widget to the first TableDock and moves the matching handle
    // to the top of the manager's order; focus outside any table window does nothing.
    for (QWidget* w = now; w; w = w->parentWidget()) {
      auto* focused = dynamic_cast<TableDock*>(w);
      if (!focused) continue;
      for (const auto& [h, d] : table_windows_)
        if (d == focused) platform_.Windows().SetWindowPos(h, host::kHwndTop, 0, 0, 0, 0, 3);
      return;
    }
  });
  // Saved geometry and export choices are used only in interactive sessions, and KeepMapUsable is
  // deferred to the event loop, after the restored layout has taken effect.
  if (interactive_) {
    QSettings settings;
    restoreGeometry(settings.value(QStringLiteral("window/geometry")).toByteArray());
    restoreState(settings.value(QStringLiteral("window/state")).toByteArray());
    QTimer::singleShot(0, this, [this] { KeepMapUsable(); });
    last_export_folder_ = settings.value(QStringLiteral("export/folder")).toString();
    // Only gpkg is taken from the settings; any other stored value leaves the default format.
    if (settings.value(QStringLiteral("export/format")).toString() == QStringLiteral("gpkg"))
      last_export_format_ = QStringLiteral("gpkg");
  }

  // Windows the system opens or closes while it works are picked up here too.
  auto* timer = new QTimer(this);
  QObject::connect(timer, &QTimer::timeout, this, [this] { Guarded([this] { AfterChange(); }); });
  timer->start(200);
  auto* watch = new QTimer(this);
  QObject::connect(watch, &QTimer::timeout, this, [this] { ReopenIfChanged(); });
  watch->start(2000);
  RefreshAll();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (interactive_) {
    QSettings settings;
    settings.setValue(QStringLiteral("window/geometry"), saveGeometry());
    settings.setValue(QStringLiteral("window/state"), saveState());
  }
  QMainWindow::closeEvent(event);
}

MainWindow::~MainWindow() {
  // Widgets deleted below may move the focus; the handler must not see this window half gone.
  QObject::disconnect(qApp, &QApplication::focusChanged, this, nullptr);
  // Every hook the platform holds into this window is cleared, so the platform calls nothing of
  // this window once it is gone.
  platform_.Services().show_message_box = nullptr;
  platform_.Services().order_changed = nullptr;
  platform_.on_failed_call = nullptr;
  platform_.on_call_stack = nullptr;
  platform_.on_cancelled = nullptr;
  platform_.Toolkit().SetParentWindow(nullptr);
  canvas_->SetMap(nullptr);
}

void MainWindow::RebuildMapSwitcher() {
  // Blocks the combo box's signals, so that clearing and refilling it does not switch the focus
  // map.
  const QSignalBlocker block(maps_);
  maps_->clear();
  map::Document* doc = platform_.Doc();
  if (!doc) return;
  for (const auto& m : doc->Maps()) maps_->addItem(Q(m->Name()));
  const auto& all = doc->Maps();
  // Selects the entry that is the focus map; if none is, the combo box keeps whichever entry
  // adding left current.
  for (std::size_t i = 0; i < all.size(); ++i)
    if (host::SameObject(all[i], doc->Focus())) maps_->setCurrentIndex(static_cast<int>(i));
}

void MainWindow::RebuildToc() {
  auto focus = platform_.FocusMap();
  // The tree is built again only when its layers or boxes changed, so that it keeps its scroll
  // and current item; a selection changes the counts in place.
  std::string signature;
  std::function<void(const host::Ref<host::ILayer>&)> sign = [&](const host::Ref<host::ILayer>& l) {
    signature += l->Name() + "|";
    if (auto* fl = dynamic_cast<map::FeatureLayerBase*>(l.Get()))
      signature +=
          std::to_string(fl->Selectable()) + std::to_string(canvas_->LayerVisible(fl)) + ";";
    if (auto* g = dynamic_cast<host::ICompositeLayer*>(l.Get()))
      for (int32_t i = 0; i < g->Count(); ++i) sign(g->Layer(i));
  };
  if (focus) {
    // The map's address is part of the signature, so switching to another map with the same name
    // and layers still rebuilds. Each feature layer adds its selectable and visible flags as
    // digits, for example "Birds|11;".
    signature = focus->Name() + "#" + std::to_string(reinterpret_cast<uintptr_t>(focus.Get()));
    for (const auto& l : focus->Layers()) sign(l);
    for (const auto& t : focus->Tables()) signature += "T" + t->Name();
  }
  const QSignalBlocker block(toc_);
  // With no focus map the signature is empty; once the tree has been cleared for that, nothing
  // happens until a map has focus.
  if (signature != toc_signature_) {
    toc_signature_ = signature;
    toc_->clear();
    toc_counts_.clear();
    toc_objects_.clear();
    if (!focus) return;
    std::function<void(const host::Ref<host::ILayer>&, QTreeWidgetItem*)> add =
        [&](const host::Ref<host::ILayer>& layer, QTreeWidgetItem* parent) {
          auto* item = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(toc_);
          item->setText(kLayerColumn, Q(layer->Name()));
          item->setToolTip(kLayerColumn, Q(layer->Name()));
          item->setText(kKindColumn, QString::fromLatin1(KindOf(layer)));
          if (auto* fl = dynamic_cast<map::FeatureLayerBase*>(layer.Get())) {
            item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
            item->setCheckState(kLayerColumn,
                                canvas_->LayerVisible(fl) ? Qt::Checked : Qt::Unchecked);
            item->setIcon(kLayerColumn, Swatch(canvas_->ColourOf(fl)));
            item->setCheckState(kSelectableColumn, fl->Selectable() ? Qt::Checked : Qt::Unchecked);
            item->setData(0, Qt::UserRole, QVariant::fromValue(static_cast<void*>(fl)));
            toc_counts_.push_back(
                {item, [fl] { return fl->Selection() ? fl->Selection()->Count() : 0; }});
            toc_objects_.push_back({item, static_cast<const void*>(fl)});
          }
          if (auto* g = dynamic_cast<host::ICompositeLayer*>(layer.Get()))
            for (int32_t i = 0; i < g->Count(); ++i) add(g->Layer(i), item);
        };
    for (const auto& layer : focus->Layers()) add(layer, nullptr);
    if (!focus->Tables().empty()) {
      auto* tables = new QTreeWidgetItem(toc_);
      tables->setText(0, QStringLiteral("Stand-alone tables"));
      for (std::size_t i = 0; i < focus->Tables().size(); ++i) {
        const auto& t = focus->Tables()[i];
        auto* item = new QTreeWidgetItem(tables);
        item->setText(0, Q(t->Name()));
        item->setText(1, QStringLiteral("table"));
        item->setToolTip(0, QStringLiteral("Double-click to open its table window"));
        item->setData(0, Qt::UserRole + 1, static_cast<int>(i) + 1);
        map::StandaloneTable* table = t.Get();
        toc_counts_.push_back({item, [table] { return table->Selection()->Count(); }});
        toc_objects_.push_back({item, static_cast<const void*>(t.Get())});
      }
    }
    toc_->expandAll();
    // Widen the dock so that every column shows, up to a third of the window.
    for (int c = 0; c < toc_->columnCount(); ++c) toc_->resizeColumnToContents(c);
    // Example: with a header 500 wide and a viewport 400 wide, 100 pixels are missing, so a
    // 420-wide dock would grow to 524, but in a 1280-wide window it stops at 426.
    const int missing = toc_->header()->length() - toc_->viewport()->width();
    if (missing > 0)
      resizeDocks({toc_dock_}, {std::min(toc_dock_->width() + missing + 4, width() / 3)},
                  Qt::Horizontal);
  }
  for (const auto& [item, count] : toc_counts_) {
    const int32_t n = count();
    // A count of zero shows as an empty cell, and the text is set only when it changed.
    const QString text = n ? QString::number(n) : QString();
    if (item->text(kSelectedColumn) != text) item->setText(kSelectedColumn, text);
  }
}

void MainWindow::RefreshAll() {
  auto focus = platform_.FocusMap();
  // The canvas gets the map only when it holds a different map object, so a refresh does not reset
  // the canvas for the same map.
  if (!host::SameObject(canvas_->Map(), focus)) canvas_->SetMap(focus);
  map::Document* doc = platform_.Doc();
  setWindowTitle(doc ? QStringLiteral("%1 - Tolvane").arg(Q(doc->Title()))
                     : QStringLiteral("Tolvane"));
  RebuildMapSwitcher();
  RebuildToc();
  SyncWindows();
  canvas_->SelectionChanged();
}

void MainWindow::Guarded(const std::function<void()>& fn) {
  // Nothing may leave a slot of the event loop; a failure is shown once, not at every tick.
  try {
    fn();
    // Success clears the remembered failure, so the same failure happening again later is shown
    // again.
    last_guarded_failure_.clear();
  } catch (const std::exception& e) {
    // A cancelled read is told through TellIfCancelled instead of a failure box.
    if (TellIfCancelled(e)) return;
    const host::Error* error = dynamic_cast<const host::Error*>(&e);
    const std::string text = error ? error->Description() : std::string(e.what());
    if (text == last_guarded_failure_) return;
    last_guarded_failure_ = text;
    ShowFailure(QStringLiteral("Desktop"), PlainText(text));
  }
}

void MainWindow::AfterChange() {
  auto focus = platform_.FocusMap();
  // A focus switch needs the full refresh, which already repaints the selection and syncs the
  // windows.
  if (!host::SameObject(canvas_->Map(), focus)) {
    RefreshAll();
    return;
  }
  // A selection the system changed on its own (a dialog's OK) is repainted here too.
  std::string signature = SelectionSignature();
  if (signature != selection_signature_) {
    selection_signature_ = std::move(signature);
    canvas_->SelectionChanged();
    BringLinkedTablesForward();
  }
  // Cheap when nothing changed: only the selected counts are compared and updated.
  RebuildToc();
  SyncWindows();
}

void MainWindow::SwitchMap(int index) {
  map::Document* doc = platform_.Doc();
  if (!doc || index < 0 || index >= static_cast<int>(doc->Maps().size())) return;
  try {
    doc->SetFocusMap(doc->Maps()[static_cast<std::size_t>(index)]);
  } catch (const host::Error& e) {
    if (!TellIfCancelled(e)) ShowFailure(QStringLiteral("Focus map"), PlainText(e.Description()));
  }
  // Refreshes even after a failed switch, so the switcher and the tree show the map that actually
  // has focus.
  Guarded([this] { RefreshAll(); });
}

}  // namespace tolvane::desktop
