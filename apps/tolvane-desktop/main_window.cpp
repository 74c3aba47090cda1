#include "apps/tolvane-desktop/main_window.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QDockWidget>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressDialog>
#include <QSettings>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTabBar>
#include <QTableView>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <set>

#include "apps/tolvane-desktop/read_progress.h"
#include "apps/tolvane-desktop/table_dock.h"
#include "apps/tolvane-desktop/table_model.h"
#include "apps/tolvane-desktop/table_view.h"
#include "platform/data/dataset.h"
#include "platform/data/record_export.h"
#include "platform/map/layers.h"
#include "platform/map/tools.h"
#include "platform/qt_host/message_box.h"

namespace tolvane::desktop {

namespace {

// A window of the manager other than a table window (the call-stack window, Identify).
class NoticeDock final : public QDockWidget {
 public:
  NoticeDock(const QString& title, QWidget* content, QWidget* parent) : QDockWidget(title, parent) {
    setWidget(content);
    setFeatures(QDockWidget::DockWidgetClosable | QDockWidget::DockWidgetMovable |
                QDockWidget::DockWidgetFloatable);
  }
  std::function<void()> on_close;

 protected:
  void closeEvent(QCloseEvent* event) override {
    if (on_close) on_close();
    event->accept();
  }
};

QString Q(const std::string& s) {
  return QString::fromStdString(s);
}

const char* KindOf(const host::Ref<host::ILayer>& layer) {
  if (host::Is<host::IGroupLayer>(layer)) return "group";
  if (host::Is<host::IFeatureLayer>(layer)) return "feature";
  return "image";
}

QIcon Swatch(const QColor& colour) {
  QPixmap pixmap(14, 14);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  QColor fill = colour;
  fill.setAlpha(110);
  p.setPen(colour.darker(140));
  p.setBrush(fill);
  p.drawRect(1, 1, 11, 11);
  return QIcon(pixmap);
}

enum TocColumn { kLayerColumn, kKindColumn, kSelectableColumn, kSelectedColumn, kLinkColumn };

using qt_host::PlainText;

}  // namespace

MainWindow::MainWindow(DesktopPlatform& platform, bool interactive)
    : platform_(platform), interactive_(interactive) {
  setWindowTitle(QStringLiteral("Tolvane"));
  resize(1280, 800);

  canvas_ = new MapCanvas(this);
  setCentralWidget(canvas_);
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
    auto* layer = static_cast<map::FeatureLayerBase*>(item->data(0, Qt::UserRole).value<void*>());
    if (!layer) return;
    Guarded([&] {
      if (col == kSelectableColumn) layer->SetSelectable(item->checkState(col) == Qt::Checked);
      if (col == kLayerColumn)
        canvas_->SetLayerVisible(layer, item->checkState(col) == Qt::Checked);
    });
  });
  QObject::connect(toc_, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item, int) {
    const int index = item->data(0, Qt::UserRole + 1).toInt() - 1;
    auto focus = platform_.FocusMap();
    if (focus && index >= 0 && index < static_cast<int>(focus->Tables().size()))
      OpenTableWindow(focus->Tables()[static_cast<std::size_t>(index)]);
  });
  auto* dock = new QDockWidget(QStringLiteral("Table of contents"), this);
  toc_dock_ = dock;
  dock->setObjectName(QStringLiteral("toc"));
  dock->setWidget(toc_);
  dock->setFeatures(QDockWidget::DockWidgetMovable | QDockWidget::DockWidgetFloatable);
  addDockWidget(Qt::LeftDockWidgetArea, dock);
  resizeDocks({dock}, {420}, Qt::Horizontal);

  BuildMenus();

  platform_.Services().show_message_box = [this](const std::string& text, const std::string& title,
                                                 int32_t style) {
    return ShowMessageBox(text, title, style);
  };
  platform_.Services().order_changed = [this] { Guarded([this] { SyncWindows(); }); };
  read_progress_ = new ReadProgress(this);
  platform_.later_reads = read_progress_->Reads();
  platform_.on_failed_call = [this](const host::Error& e) {
    if (TellIfCancelled(e)) return;
    ShowFailure(QStringLiteral("Failed call"),
                QStringLiteral("Error %1: %2").arg(e.Number()).arg(PlainText(e.Description())));
  };
  platform_.on_call_stack = [this](const std::string& text) {
    call_stack_text_ = text;
    SyncWindows();
  };
  platform_.Toolkit().SetParentWindow(this);

  // A click into a table window brings it to the front of the manager's order.
  QObject::connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
    for (QWidget* w = now; w; w = w->parentWidget()) {
      auto* focused = dynamic_cast<TableDock*>(w);
      if (!focused) continue;
      for (const auto& [h, d] : table_windows_)
        if (d == focused) platform_.Windows().SetWindowPos(h, host::kHwndTop, 0, 0, 0, 0, 3);
      return;
    }
  });
  if (interactive_) {
    QSettings settings;
    restoreGeometry(settings.value(QStringLiteral("window/geometry")).toByteArray());
    restoreState(settings.value(QStringLiteral("window/state")).toByteArray());
    QTimer::singleShot(0, this, [this] { KeepMapUsable(); });
    last_export_folder_ = settings.value(QStringLiteral("export/folder")).toString();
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
  platform_.Services().show_message_box = nullptr;
  platform_.Services().order_changed = nullptr;
  platform_.on_failed_call = nullptr;
  platform_.on_call_stack = nullptr;
  platform_.Toolkit().SetParentWindow(nullptr);
  canvas_->SetMap(nullptr);
}

void MainWindow::BuildMenus() {
  QMenu* file = menuBar()->addMenu(QStringLiteral("&File"));
  QAction* open = file->addAction(QStringLiteral("&Open map document or GeoPackage..."));
  open->setShortcut(QKeySequence::Open);
  QObject::connect(open, &QAction::triggered, this, [this] { ChooseOpen(false); });
  QAction* open_gdb = file->addAction(QStringLiteral("Open File &Geodatabase folder..."));
  QObject::connect(open_gdb, &QAction::triggered, this, [this] { ChooseOpen(true); });
  file->addSeparator();
  QAction* quit = file->addAction(QStringLiteral("&Quit"));
  quit->setShortcut(QKeySequence::Quit);
  QObject::connect(quit, &QAction::triggered, this, [this] { close(); });

  QToolBar* tools = addToolBar(QStringLiteral("Tools"));
  tools->setObjectName(QStringLiteral("tools"));
  QMenu* menu = menuBar()->addMenu(QStringLiteral("&Map"));
  tools->addWidget(new QLabel(QStringLiteral(" Map: ")));
  maps_ = new QComboBox(this);
  maps_->setMinimumContentsLength(16);
  maps_->setToolTip(QStringLiteral("The document's maps: the chosen one becomes the focus map"));
  // The box's current entry, however it was chosen (mouse, keys, a program).
  QObject::connect(maps_, qOverload<int>(&QComboBox::currentIndexChanged), this,
                   [this](int index) { SwitchMap(index); });
  tools->addWidget(maps_);
  tools->addSeparator();

  auto* group = new QActionGroup(this);
  auto add_tool = [&](const QString& text, const QString& tip, MapCanvas::Tool tool) {
    QAction* a = tools->addAction(text);
    a->setCheckable(true);
    a->setToolTip(tip);
    a->setStatusTip(tip);
    group->addAction(a);
    menu->addAction(a);
    QObject::connect(a, &QAction::triggered, this, [this, tool] { canvas_->SetTool(tool); });
    return a;
  };
  add_tool(QStringLiteral("Select"),
           QStringLiteral("Select features of the selectable layers with a rectangle"),
           MapCanvas::Tool::kSelectRectangle)
      ->setChecked(true);
  add_tool(QStringLiteral("Select by polygon"),
           QStringLiteral("Select features of the selectable layers that meet a polygon: click the "
                          "corners, double-click to finish"),
           MapCanvas::Tool::kSelectPolygon);
  add_tool(QStringLiteral("Pan"), QStringLiteral("Drag the map (the middle button pans too)"),
           MapCanvas::Tool::kPan);
  add_tool(QStringLiteral("Zoom box"),
           QStringLiteral("Drag a box to zoom to it; a click zooms in around the point"),
           MapCanvas::Tool::kZoomBox);
  add_tool(QStringLiteral("Identify"), QStringLiteral("Click a feature to list its attributes"),
           MapCanvas::Tool::kIdentify);
  menu->addSeparator();
  QAction* full = tools->addAction(QStringLiteral("Full extent"));
  full->setStatusTip(QStringLiteral("Zoom to all layers of the map"));
  menu->addAction(full);
  // A layer's rows may be read here first, and a read can fail.
  QObject::connect(full, &QAction::triggered, this,
                   [this] { Guarded([this] { canvas_->ZoomToFull(); }); });
  QAction* to_selection = tools->addAction(QStringLiteral("Zoom to selection"));
  to_selection->setStatusTip(QStringLiteral("Zoom to the selected features"));
  menu->addAction(to_selection);
  QObject::connect(to_selection, &QAction::triggered, this,
                   [this] { Guarded([this] { ZoomToSelection(); }); });
  QAction* clear = tools->addAction(QStringLiteral("Clear selection"));
  clear->setStatusTip(QStringLiteral("Empty the selection of every layer of the map"));
  menu->addAction(clear);
  QObject::connect(clear, &QAction::triggered, this, [this] { ClearSelection(); });
}

void MainWindow::RebuildCommands() {
  for (QToolBar* bar : command_bars_) {
    removeToolBar(bar);
    bar->deleteLater();
  }
  for (QMenu* m : command_menus_) {
    menuBar()->removeAction(m->menuAction());
    m->deleteLater();
  }
  command_bars_.clear();
  command_menus_.clear();
  std::map<std::string, std::pair<QToolBar*, QMenu*>> by_category;
  const auto& commands = platform_.Commands();
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const LoadedCommand& c = commands[i];
    const std::string category = c.category.empty() ? "Commands" : c.category;
    auto& place = by_category[category];
    if (!place.first) {
      place.first = addToolBar(Q(category));
      place.first->setObjectName(Q(category));
      place.first->setIconSize(QSize(24, 24));
      place.first->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
      place.second = menuBar()->addMenu(Q(category));
      command_bars_.push_back(place.first);
      command_menus_.push_back(place.second);
    }
    QAction* action = new QAction(Q(c.caption.empty() ? c.name : c.caption), this);
    if (!c.icon.isNull()) action->setIcon(QIcon(QPixmap::fromImage(c.icon)));
    action->setToolTip(Q(c.tooltip));
    action->setStatusTip(Q(c.message));
    action->setEnabled(c.enabled);
    QObject::connect(action, &QAction::triggered, this, [this, i] { ClickCommand(i); });
    place.first->addAction(action);
    place.second->addAction(action);
  }
  if (commands.empty() && platform_.Doc()) {
    statusBar()->showMessage(
        QStringLiteral("No command is registered in %1: run 'tolvane register --registry %1'")
            .arg(Q(platform_.RegistryPath().string())));
  }
  for (const std::string& problem : platform_.LoadProblems())
    std::cerr << "tolvane-desktop: " << problem << '\n';
}

void MainWindow::ClickCommand(std::size_t index) {
  if (!platform_.Click(index))
    ShowFailure(QStringLiteral("Command"), QStringLiteral("The command's click failed"));
  RefreshAll();
}

void MainWindow::RebuildMapSwitcher() {
  const QSignalBlocker block(maps_);
  maps_->clear();
  map::Document* doc = platform_.Doc();
  if (!doc) return;
  for (const auto& m : doc->Maps()) maps_->addItem(Q(m->Name()));
  const auto& all = doc->Maps();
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
    signature = focus->Name() + "#" + std::to_string(reinterpret_cast<uintptr_t>(focus.Get()));
    for (const auto& l : focus->Layers()) sign(l);
    for (const auto& t : focus->Tables()) signature += "T" + t->Name();
  }
  const QSignalBlocker block(toc_);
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
    const int missing = toc_->header()->length() - toc_->viewport()->width();
    if (missing > 0)
      resizeDocks({toc_dock_}, {std::min(toc_dock_->width() + missing + 4, width() / 3)},
                  Qt::Horizontal);
  }
  for (const auto& [item, count] : toc_counts_) {
    const int32_t n = count();
    const QString text = n ? QString::number(n) : QString();
    if (item->text(kSelectedColumn) != text) item->setText(kSelectedColumn, text);
  }
}

void MainWindow::RefreshAll() {
  auto focus = platform_.FocusMap();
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
    last_guarded_failure_.clear();
  } catch (const std::exception& e) {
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
  RebuildToc();
  SyncWindows();
}

void MainWindow::KeepMapUsable() {
  // Places restored from another session (another screen, another window size) or dragged to
  // the limit: a floating window off every screen docks again, and docked windows give back room
  // until the map has its minimum size.
  for (QDockWidget* d : findChildren<QDockWidget*>(QString(), Qt::FindDirectChildrenOnly))
    if (d->isVisible() && d->isFloating() && !QGuiApplication::screenAt(d->geometry().center()))
      d->setFloating(false);
  const int short_w = canvas_->minimumWidth() - canvas_->width();
  const int short_h = canvas_->minimumHeight() - canvas_->height();
  if (short_w <= 0 && short_h <= 0) return;
  QList<QDockWidget*> across, down;
  QList<int> widths, heights;
  for (QDockWidget* d : findChildren<QDockWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
    if (!d->isVisible() || d->isFloating()) continue;
    const Qt::DockWidgetArea area = dockWidgetArea(d);
    if (short_w > 0 && (area == Qt::LeftDockWidgetArea || area == Qt::RightDockWidgetArea)) {
      across << d;
      widths << std::max(d->minimumSizeHint().width(), d->width() - short_w);
    }
    if (short_h > 0 && (area == Qt::TopDockWidgetArea || area == Qt::BottomDockWidgetArea)) {
      down << d;
      heights << std::max(d->minimumSizeHint().height(), d->height() - short_h);
    }
  }
  if (!across.isEmpty()) resizeDocks(across, widths, Qt::Horizontal);
  if (!down.isEmpty()) resizeDocks(down, heights, Qt::Vertical);
}

void MainWindow::BringLinkedTablesForward() {
  // A new selection of a linked table is read in its window: the tab comes to the front, ahead
  // of windows whose link has ended. Picks in another table's window leave that one in front.
  const LinkView link = CurrentLink();
  map::WindowManager& wm = platform_.Windows();
  for (const auto& tw : wm.TableWindows()) {
    if (!tw->IsVisible()) continue;
    const auto table = host::As<map::StandaloneTable>(tw->StandaloneTable());
    const void* selection = table->Selection().Get();
    const void*& seen = seen_selections_[static_cast<const void*>(table.Get())];
    const bool changed = seen != selection;
    seen = selection;
    if (!changed || !link.objects.count(static_cast<const void*>(table.Get()))) continue;
    if (wm.Front() != tw->WindowHandle())
      platform_.Services().SetWindowPos(tw->WindowHandle(), host::kHwndTop, 0, 0, 0, 0,
                                        host::kSwpNoSize | host::kSwpNoMove);
    // Already first in the manager's order, yet another tab may have been clicked to the front.
    if (QDockWidget* dock = WindowOf(tw->WindowHandle())) dock->raise();
  }
}

QDockWidget* MainWindow::WindowOf(int64_t handle) const {
  if (TableDock* dock = TableDockOf(handle)) return dock;
  auto it = other_windows_.find(handle);
  return it == other_windows_.end() ? nullptr : it->second;
}

TableDock* MainWindow::TableDockOf(int64_t handle) const {
  auto it = table_windows_.find(handle);
  return it == table_windows_.end() ? nullptr : it->second;
}

TableView* MainWindow::TableViewOf(int64_t handle) const {
  TableDock* dock = TableDockOf(handle);
  return dock ? dock->View() : nullptr;
}

QString MainWindow::TableTitle(const map::TableWindow& window) const {
  // The table's name and the map it belongs to (a table of no map of the document: none).
  const auto table = host::As<map::StandaloneTable>(window.StandaloneTable());
  QString map_name;
  if (map::Document* doc = platform_.Doc()) {
    for (const auto& m : doc->Maps())
      for (const auto& t : m->Tables())
        if (map_name.isEmpty() && t.Get() == table.Get()) map_name = Q(m->Name());
  }
  const QString name = Q(table->Name());
  return map_name.isEmpty() ? name : QStringLiteral("%1 - map %2").arg(name, map_name);
}

QString MainWindow::LinkView::Text() const {
  const QStringList ends = layers + tables;
  if (ends.isEmpty()) return {};
  // Layer to table, or (no table end) layer to layer.
  const QStringList left = tables.isEmpty() ? QStringList(ends.mid(0, 1)) : layers;
  const QStringList right = tables.isEmpty() ? QStringList(ends.mid(1)) : tables;
  QString text = left.join(QStringLiteral(", "));
  if (!right.isEmpty())
    text += (text.isEmpty() ? QString() : QStringLiteral(" \u2194 ")) +
            right.join(QStringLiteral(", "));
  return map.isEmpty() ? text : QStringLiteral("%1 (map %2)").arg(text, map);
}

MainWindow::LinkView MainWindow::CurrentLink() const {
  // The command watches the selection events of the two ends it links; nothing else of this
  // host does, so the watched objects are the link.
  LinkView link;
  map::Document* doc = platform_.Doc();
  if (!doc) return link;
  for (const auto& m : doc->Maps()) {
    bool here = false;
    map::ForEachFeatureLayer(m->Layers(), [&](const host::Ref<map::FeatureLayerBase>& layer) {
      const map::FeatureLayerBase& l = *layer;
      if (l.host::EventSource<host::FeatureLayerSelectionEvents>::SinkCount() == 0 &&
          l.host::EventSource<host::TableSelectionEvents>::SinkCount() == 0)
        return;
      if (link.objects.insert(static_cast<const void*>(layer.Get())).second)
        link.layers << Q(layer->Name());
      here = true;
    });
    for (const auto& t : m->Tables()) {
      if (t->host::EventSource<host::TableSelectionEvents>::SinkCount() == 0) continue;
      if (link.objects.insert(static_cast<const void*>(t.Get())).second)
        link.tables << Q(t->Name());
      here = true;
    }
    if (here && link.map.isEmpty()) link.map = Q(m->Name());
  }
  return link;
}

QString MainWindow::LinkStatus() const {
  return link_label_->text();
}

void MainWindow::ShowLink(const LinkView& link) {
  const QString text = link.Text();
  const QString shown =
      text.isEmpty() ? QStringLiteral("Not linked") : QStringLiteral("Linked: %1").arg(text);
  if (link_label_->text() != shown) link_label_->setText(shown);
  // In the table of contents: each linked layer or table names the other end.
  for (const auto& [item, object] : toc_objects_) {
    QString other;
    if (link.objects.count(object)) {
      QStringList ends = link.layers + link.tables;
      ends.removeOne(item->text(kLayerColumn));
      other = QStringLiteral("\u2194 ") + ends.join(QStringLiteral(", "));
    }
    if (item->text(kLinkColumn) != other) {
      item->setText(kLinkColumn, other);
      QFont font = item->font(kLayerColumn);
      font.setBold(!other.isEmpty());
      item->setFont(kLayerColumn, font);
    }
  }
}

TableDock* MainWindow::DockFor(const map::StandaloneTable& table) {
  // Keyed by the table and its map, so that the same table of a document opened again finds
  // its place too.
  QString map_name;
  if (map::Document* doc = platform_.Doc())
    for (const auto& m : doc->Maps())
      for (const auto& t : m->Tables())
        if (map_name.isEmpty() && t.Get() == &table) map_name = Q(m->Name());
  const QString key = QStringLiteral("table %1 / %2").arg(map_name, Q(table.Name()));
  TableDock*& dock = table_docks_[key];
  if (dock) return dock;
  dock = new TableDock(key, this);
  if (interactive_ && restoreDockWidget(dock)) {
    // Shown by the caller; its place is checked once it is.
    QTimer::singleShot(0, this, [this] { KeepMapUsable(); });
  } else {
    TableDock* beside = nullptr;
    for (const auto& [k, other] : table_docks_)
      if (other && other != dock && other->isVisible() && !other->isFloating() &&
          dockWidgetArea(other) == Qt::BottomDockWidgetArea)
        beside = other;
    addDockWidget(Qt::BottomDockWidgetArea, dock);
    if (beside) {
      tabifyDockWidget(beside, dock);
    } else {
      resizeDocks({dock}, {std::max(220, height() * 2 / 5)}, Qt::Vertical);
    }
  }
  return dock;
}

void MainWindow::SyncWindows() {
  // Raising a dock can come back here through the window order; one pass at a time.
  if (syncing_) return;
  syncing_ = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{syncing_};
  map::WindowManager& wm = platform_.Windows();
  const LinkView link = CurrentLink();
  ShowLink(link);
  std::set<int64_t> wanted;
  for (const auto& tw : wm.TableWindows())
    if (tw->IsVisible()) wanted.insert(tw->WindowHandle());
  // Closed windows first: a table's dock may show its next window at once.
  for (auto it = table_windows_.begin(); it != table_windows_.end();) {
    if (wanted.count(it->first)) {
      ++it;
      continue;
    }
    // The dock stays, hidden, holding the table's place.
    it->second->hide();
    it->second->Detach();
    it = table_windows_.erase(it);
  }
  for (const auto& tw : wm.TableWindows()) {
    if (!tw->IsVisible()) continue;
    auto table = host::As<map::StandaloneTable>(tw->StandaloneTable());
    const int64_t h = tw->WindowHandle();
    TableDock*& dock = table_windows_[h];
    if (!dock) {
      dock = DockFor(*table);
      dock->Attach(table, tw);
      dock->on_close = [this, tw] {
        tw->Close();
        Guarded([this] { SyncWindows(); });
      };
      dock->on_show_selected = [this, tw](bool only_selected) {
        tw->SetShowSelected(only_selected);
        Guarded([this] { SyncWindows(); });
      };
      dock->on_select = [this, table, dock](std::vector<int32_t> ids) {
        SelectRecords(*table, ids, dock->Model());
      };
      dock->on_export = [this, h] { ChooseExport(h); };
      dock->on_busy = [this](const QString& what) {
        if (what.isEmpty()) {
          statusBar()->clearMessage();
          return;
        }
        statusBar()->showMessage(what);
        statusBar()->repaint();
      };
      dock->show();
      applied_order_.clear();
    }
    dock->SetLinked(link.objects.count(static_cast<const void*>(table.Get())) > 0, link.Text());
    dock->Update(TableTitle(*tw));
  }
  // Other visible windows of the manager: the call-stack window.
  for (int64_t h : wm.ZOrder()) {
    if (wanted.count(h)) continue;
    bool is_table = false;
    for (const auto& tw : wm.TableWindows()) is_table = is_table || tw->WindowHandle() == h;
    if (is_table) continue;
    wanted.insert(h);
    QDockWidget*& dock = other_windows_[h];
    if (!dock) {
      auto* text = new QPlainTextEdit;
      text->setReadOnly(true);
      text->setLineWrapMode(QPlainTextEdit::NoWrap);
      auto* notice = new NoticeDock(Q(wm.Title(h)), text, this);
      notice->setObjectName(QStringLiteral("window %1").arg(Q(wm.Title(h))));
      notice->on_close = [&wm, h] { wm.ShowWindow(h, false); };
      addDockWidget(Qt::RightDockWidgetArea, notice);
      if (identify_ && identify_->isVisible() && !identify_->isFloating())
        tabifyDockWidget(identify_, notice);
      dock = notice;
      dock->show();
      applied_order_.clear();
    }
    auto* text = static_cast<QPlainTextEdit*>(dock->widget());
    const QString shown = PlainText(call_stack_text_);
    if (text->toPlainText() != shown) text->setPlainText(shown);
  }
  for (auto it = other_windows_.begin(); it != other_windows_.end();) {
    if (wanted.count(it->first)) {
      ++it;
      continue;
    }
    it->second->hide();
    it->second->deleteLater();
    it = other_windows_.erase(it);
  }
  // The manager's order, front first: raise from the back so the front ends on top (a tabbed
  // dock shows its tab). The keyboard focus stays where it is.
  const std::vector<int64_t>& order = wm.ZOrder();
  if (order != applied_order_) {
    for (auto it = order.rbegin(); it != order.rend(); ++it)
      if (QDockWidget* dock = WindowOf(*it)) dock->raise();
    applied_order_ = order;
  }
  // Tabs carry the whole title (table, map, link ended), scrolling when there are many: two
  // windows of tables of one name differ only after the name.
  for (QTabBar* bar : findChildren<QTabBar*>(QString(), Qt::FindDirectChildrenOnly)) {
    if (bar->elideMode() == Qt::ElideNone) continue;
    bar->setElideMode(Qt::ElideNone);
    bar->setUsesScrollButtons(true);
  }
}

void MainWindow::OpenTableWindow(const host::Ref<map::StandaloneTable>& table) {
  try {
    auto probe = host::Objects().NewTableWindow();
    if (auto existing = probe->FindViaStandaloneTable(table)) {
      if (!existing->IsVisible()) existing->Show(true);
      platform_.Services().SetWindowPos(existing->WindowHandle(), host::kHwndTop, 0, 0, 0, 0,
                                        host::kSwpNoSize | host::kSwpNoMove);
    } else {
      // As the command opens it: a click selects whole records, headings show the aliases.
      probe->SetStandaloneTable(table);
      probe->SetApplication(platform_.AppRef());
      probe->SetTableSelectionAction(2);
      probe->SetShowAliasNamesInColumnHeadings(true);
      probe->Show(true);
    }
  } catch (const host::Error& e) {
    if (!TellIfCancelled(e))
      ShowFailure(QStringLiteral("Table window"), PlainText(e.Description()));
  }
  Guarded([this] { SyncWindows(); });  // its rows are read here when first shown
}

void MainWindow::SelectRectangle(const map::Envelope& box, map::Combination how) {
  auto focus = platform_.FocusMap();
  if (!focus) return;
  try {
    map::SelectByRectangle(*focus, box, how);
  } catch (const host::Error& e) {
    if (!TellIfCancelled(e)) ShowFailure(QStringLiteral("Select"), PlainText(e.Description()));
  }
  AfterSelection();
}

void MainWindow::SelectPolygon(const std::string& wkt, map::Combination how) {
  auto focus = platform_.FocusMap();
  if (!focus) return;
  try {
    map::SelectByLocation(*focus, wkt, map::SpatialRelation::kIntersects, how);
  } catch (const host::Error& e) {
    if (!TellIfCancelled(e))
      ShowFailure(QStringLiteral("Select by polygon"), PlainText(e.Description()));
  }
  AfterSelection();
}

void MainWindow::SelectRecords(map::StandaloneTable& table, const std::vector<int32_t>& ids,
                               TableModel* picked_in) {
  try {
    map::SelectByIds(table, ids);
    if (picked_in) picked_in->KeepRows(table.Selection());
  } catch (const host::Error& e) {
    if (!TellIfCancelled(e))
      ShowFailure(QStringLiteral("Select records"), PlainText(e.Description()));
  }
  AfterSelection();
}

void MainWindow::ClearSelection() {
  auto focus = platform_.FocusMap();
  if (!focus) return;
  try {
    map::ClearSelection(*focus);
  } catch (const host::Error& e) {
    if (!TellIfCancelled(e))
      ShowFailure(QStringLiteral("Clear selection"), PlainText(e.Description()));
  }
  AfterSelection();
}

void MainWindow::SwitchMap(int index) {
  map::Document* doc = platform_.Doc();
  if (!doc || index < 0 || index >= static_cast<int>(doc->Maps().size())) return;
  try {
    doc->SetFocusMap(doc->Maps()[static_cast<std::size_t>(index)]);
  } catch (const host::Error& e) {
    if (!TellIfCancelled(e)) ShowFailure(QStringLiteral("Focus map"), PlainText(e.Description()));
  }
  Guarded([this] { RefreshAll(); });
}

void MainWindow::AfterSelection() {
  canvas_->SelectionChanged();
  selection_signature_ = SelectionSignature();
  Guarded([this] {
    BringLinkedTablesForward();
    RebuildToc();
    SyncWindows();
  });
}

std::string MainWindow::SelectionSignature() const {
  // Which set each layer and table of the focus map holds: a replaced set is a new object.
  std::string signature;
  auto focus = platform_.FocusMap();
  if (!focus) return signature;
  map::ForEachFeatureLayer(focus->Layers(), [&](const host::Ref<map::FeatureLayerBase>& layer) {
    signature += std::to_string(reinterpret_cast<uintptr_t>(layer->Selection().Get())) + ",";
  });
  for (const auto& t : focus->Tables())
    signature += std::to_string(reinterpret_cast<uintptr_t>(t->Selection().Get())) + ",";
  return signature;
}

void MainWindow::ZoomToSelection() {
  const map::Envelope extent = canvas_->SelectionExtent();
  if (extent.IsEmpty()) {
    statusBar()->showMessage(QStringLiteral("Nothing is selected"), 5000);
    return;
  }
  canvas_->FitExtent(extent, VisibleMapRect());
}

QRect MainWindow::VisibleMapRect() const {
  // The canvas but what floating windows cover: each takes away the side of the rest it lies
  // on, leaving the largest strip beside it.
  QRect rest = canvas_->rect();
  auto area = [](const QRect& r) { return r.isEmpty() ? 0LL : 1LL * r.width() * r.height(); };
  for (QDockWidget* dock : findChildren<QDockWidget*>()) {
    if (!dock->isVisible() || !dock->isFloating()) continue;
    const QRect frame = dock->frameGeometry();
    const QRect over =
        QRect(canvas_->mapFromGlobal(frame.topLeft()), frame.size()).intersected(rest);
    if (over.isEmpty()) continue;
    const QRect strips[] = {
        QRect(QPoint(rest.left(), rest.top()), QPoint(rest.right(), over.top() - 1)),
        QRect(QPoint(rest.left(), over.bottom() + 1), QPoint(rest.right(), rest.bottom())),
        QRect(QPoint(rest.left(), rest.top()), QPoint(over.left() - 1, rest.bottom())),
        QRect(QPoint(over.right() + 1, rest.top()), QPoint(rest.right(), rest.bottom()))};
    QRect best;
    for (const QRect& strip : strips)
      if (area(strip) > area(best)) best = strip;
    rest = best;
  }
  // Too little left to show anything: the whole canvas.
  if (rest.width() < 80 || rest.height() < 60) return canvas_->rect();
  return rest;
}

QString MainWindow::StartFolder() const {
  if (current_path_.isEmpty()) return QString();
  // A File Geodatabase is a folder: start beside it, as for a file.
  return QFileInfo(current_path_).absolutePath();
}

QString MainWindow::ExportStartFolder() const {
  // The folder of the last export, else the data's own folder when it can be written to (data
  // often sits on read-only shares), else the person's documents.
  for (const QString& folder : {last_export_folder_, StartFolder()}) {
    const QFileInfo info(folder);
    if (!folder.isEmpty() && info.isDir() && info.isWritable()) return info.absoluteFilePath();
  }
  const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  return QFileInfo(documents).isDir() ? documents : QDir::homePath();
}

bool MainWindow::Confirm(const QString& title, const QString& text) {
  shown_messages_.push_back(title.toStdString() + ": " + text.toStdString());
  if (!interactive_) {
    statusBar()->showMessage(title + QStringLiteral(": ") + text.simplified(), 10000);
    return true;
  }
  return QMessageBox::question(this, title, text, QMessageBox::Yes | QMessageBox::No,
                               QMessageBox::No) == QMessageBox::Yes;
}

void MainWindow::ChooseExport(int64_t handle) {
  TableDock* dock = TableDockOf(handle);
  if (!dock || !dock->Table()) return;
  const QString csv = QStringLiteral("CSV files (*.csv)");
  const QString gpkg = QStringLiteral("GeoPackage (*.gpkg)");
  QString name = QStringLiteral("%1-selected.csv").arg(Q(dock->Table()->Name()));
  QString filter = csv;
  QString folder = ExportStartFolder();
  QString path;
  // The dialog's own "replace it?" would be asked of a GeoPackage too, which is never replaced:
  // asked here instead, and only where Yes is honoured.
  for (;;) {
    QFileDialog dialog(this, QStringLiteral("Export selected records"), folder,
                       csv + QStringLiteral(";;") + gpkg);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setOption(QFileDialog::DontConfirmOverwrite);
    dialog.selectNameFilter(filter);
    dialog.selectFile(name);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
    path = dialog.selectedFiles().front();
    filter = dialog.selectedNameFilter();
    if (QFileInfo(path).suffix().isEmpty())
      path += filter == gpkg ? QStringLiteral(".gpkg") : QStringLiteral(".csv");
    const QFileInfo target(path);
    folder = target.absolutePath();
    name = target.fileName();
    if (!target.exists()) break;
    if (target.suffix().compare(QStringLiteral("gpkg"), Qt::CaseInsensitive) == 0) {
      ShowFailure(QStringLiteral("Export"),
                  QStringLiteral("%1 exists, and a GeoPackage is never replaced (it may hold "
                                 "other layers): choose a new name.")
                      .arg(path));
      continue;
    }
    if (target.isFile() && Confirm(QStringLiteral("Export"),
                                   QStringLiteral("%1 exists. Replace it?").arg(target.fileName())))
      break;
    if (!target.isFile()) break;  // refused, with its reason, by the export itself
  }
  if (ExportSelected(handle, path)) {
    last_export_folder_ = QFileInfo(path).absolutePath();
    if (interactive_) QSettings().setValue(QStringLiteral("export/folder"), last_export_folder_);
  }
}

bool MainWindow::ExportSelected(int64_t handle, const QString& path) {
  TableDock* dock = TableDockOf(handle);
  if (!dock || !dock->Model() || !dock->Table()->TableRef()) return false;
  const map::StandaloneTable& table = *dock->Table();
  const std::vector<std::size_t> rows = dock->Model()->SelectedRows();
  if (rows.empty()) {
    ShowFailure(
        QStringLiteral("Export"),
        QStringLiteral("No record of %1 is selected: nothing to export.").arg(Q(table.Name())));
    return false;
  }
  namespace fs = std::filesystem;
  std::error_code ec;
  // The open document is read-only to us, whatever name the export is given.
  if (!current_path_.isEmpty() &&
      fs::equivalent(fs::path(path.toStdString()), fs::path(current_path_.toStdString()), ec)) {
    ShowFailure(QStringLiteral("Export"),
                QStringLiteral("Could not export to %1:\n\nit is the open document; choose "
                               "another name.")
                    .arg(path));
    return false;
  }
  QApplication::setOverrideCursor(Qt::WaitCursor);
  try {
    data::ExportRecords(*table.TableRef(), rows, table.ShownFields(), path.toStdString(),
                        table.Name());
  } catch (const host::Error& e) {
    QApplication::restoreOverrideCursor();
    if (!TellIfCancelled(e))
      ShowFailure(QStringLiteral("Export"),
                  QStringLiteral("Could not export the selected records of %1:\n\n%2")
                      .arg(Q(table.Name()), PlainText(e.Description())));
    return false;
  }
  QApplication::restoreOverrideCursor();
  statusBar()->showMessage(QStringLiteral("Exported %L1 records of %2 to %3")
                               .arg(rows.size())
                               .arg(Q(table.Name()), path),
                           10000);
  return true;
}

void MainWindow::Identify(const QPointF& world, double tolerance) {
  auto focus = platform_.FocusMap();
  if (!focus) return;
  if (!identify_) {
    auto* tree = new QTreeWidget;
    tree->setColumnCount(2);
    tree->setHeaderLabels({QStringLiteral("Field"), QStringLiteral("Value")});
    tree->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    identify_ = new NoticeDock(QStringLiteral("Identify"), tree, this);
    identify_->setObjectName(QStringLiteral("identify"));
    addDockWidget(Qt::RightDockWidgetArea, identify_);
    resizeDocks({identify_}, {360}, Qt::Horizontal);
  }
  auto* tree = static_cast<QTreeWidget*>(identify_->widget());
  tree->clear();
  const map::Envelope near = map::Box(world.x() - tolerance, world.y() - tolerance,
                                      world.x() + tolerance, world.y() + tolerance);
  int found = 0;
  // The layers drawn on top first; in each, the features under the point.
  map::ForEachFeatureLayer(focus->Layers(), [&](const host::Ref<map::FeatureLayerBase>& layer) {
    if (!layer->Class() || !canvas_->LayerVisible(layer.Get())) return;
    const map::FeatureClass& fc = *layer->Class();
    for (std::size_t row : fc.RowsIntersecting(near)) {
      if (!canvas_->Covers(fc, row, world, tolerance)) continue;
      auto* item = new QTreeWidgetItem(tree);
      item->setText(0, Q(layer->Name()));
      item->setText(
          1, QStringLiteral("%1 %2").arg(Q(fc.FieldsList().At(0).NameRef())).arg(fc.OidAt(row)));
      item->setIcon(0, Swatch(canvas_->ColourOf(layer.Get())));
      for (int32_t f = 1; f < fc.FieldCount(); ++f) {
        if (fc.TypeOf(f) == map::FieldType::kGeometry) continue;
        auto* field = new QTreeWidgetItem(item);
        const map::Field& info = fc.FieldsList().At(f);
        field->setText(0, Q(info.AliasRef().empty() ? info.NameRef() : info.AliasRef()));
        field->setText(1, Q(fc.ValueAt(row, f).ToString()));
      }
      item->setExpanded(++found == 1);
    }
  });
  if (found == 0) new QTreeWidgetItem(tree, {QStringLiteral("(nothing here)")});
  identify_->setWindowTitle(QStringLiteral("Identify: %1 feature(s)").arg(found));
  identify_->show();
  identify_->raise();
}

void MainWindow::CloseDocumentWindows() {
  // The windows of the document going away: its table windows leave the window manager too.
  const auto windows = platform_.Windows().TableWindows();
  for (const auto& tw : windows) tw->Close();
  seen_selections_.clear();
  if (identify_) identify_->hide();
  SyncWindows();
}

int32_t MainWindow::ShowMessageBox(const std::string& text, const std::string& title,
                                   int32_t style) {
  shown_messages_.push_back(title + ": " + text);
  if (!interactive_) {
    statusBar()->showMessage(Q(title) + QStringLiteral(": ") + PlainText(text).simplified(), 10000);
    std::cerr << "[message] " << title << ": " << PlainText(text).simplified().toStdString()
              << '\n';
    return qt_host::MessageBoxButtons(style).front().answer;
  }
  return qt_host::ShowMessageBox(this, text, title, style);
}

void MainWindow::ShowFailure(const QString& title, const QString& text) {
  shown_messages_.push_back(title.toStdString() + ": " + text.toStdString());
  if (!interactive_) {
    statusBar()->showMessage(title + QStringLiteral(": ") + text.simplified(), 10000);
    std::cerr << "[failure] " << title.toStdString() << ": " << text.simplified().toStdString()
              << '\n';
    return;
  }
  QMessageBox::warning(this, title, text);
}

bool MainWindow::TellIfCancelled(const std::exception& e) {
  if (!dynamic_cast<const data::LaterReadCancelled*>(&e)) return false;
  statusBar()->showMessage(
      PlainText(dynamic_cast<const data::LaterReadCancelled&>(e).Description()), 10000);
  return true;
}

void MainWindow::ChooseOpen(bool folder) {
  const QString path =
      folder ? QFileDialog::getExistingDirectory(this, QStringLiteral("Open a File Geodatabase"),
                                                 StartFolder())
             : QFileDialog::getOpenFileName(
                   this, QStringLiteral("Open a map document or GeoPackage"), StartFolder(),
                   QStringLiteral("Map documents and GeoPackages (*.json *.gpkg);;All files (*)"));
  if (!path.isEmpty()) OpenPath(path);
}

bool MainWindow::OpenPath(const QString& path) {
  QProgressDialog progress(QStringLiteral("Loading %1...").arg(path), QStringLiteral("Cancel"), 0,
                           1000, this);
  progress.setWindowTitle(QStringLiteral("Opening"));
  progress.setWindowModality(Qt::ApplicationModal);
  progress.setMinimumDuration(400);
  progress.setValue(0);
  std::atomic<bool> cancel{false};
  try {
    platform_.Open(
        path.toStdString(),
        [&](uint64_t done, uint64_t total) {
          progress.setValue(total ? static_cast<int>(1000 * done / total) : 1000);
          QCoreApplication::processEvents();
          if (progress.wasCanceled()) cancel = true;
        },
        &cancel);
  } catch (const data::ReadCancelled&) {
    progress.close();
    statusBar()->showMessage(QStringLiteral("Opening %1 was cancelled").arg(path), 5000);
    return false;
  } catch (const host::Error& e) {
    progress.close();
    ShowFailure(QStringLiteral("Cannot open"),
                QStringLiteral("Could not open %1:\n\n%2").arg(path, PlainText(e.Description())));
    return false;
  } catch (const std::exception& e) {
    progress.close();
    ShowFailure(QStringLiteral("Cannot open"),
                QStringLiteral("Could not open %1:\n\n%2").arg(path, QString::fromUtf8(e.what())));
    return false;
  }
  progress.setValue(1000);
  CloseDocumentWindows();
  canvas_->ForgetShapes();
  canvas_->SetMap(nullptr);
  toc_signature_.clear();
  RebuildCommands();
  current_path_ = QFileInfo(path).absoluteFilePath();
  Guarded([this] { RefreshAll(); });
  opened_ = path;
  statusBar()->showMessage(QStringLiteral("Opened %1").arg(path), 5000);
  return true;
}

// Columns not read yet are never read from a file that changed since the open: the document is
// opened again, and the status bar says why. Not while a dialog is up (it works on the document).
void MainWindow::ReopenIfChanged() {
  if (opened_.isEmpty() || QApplication::activeModalWidget()) return;
  const std::string changed = platform_.ChangedDataset();
  if (changed.empty()) return;
  const QString path = opened_;
  if (OpenPath(path))
    statusBar()->showMessage(QStringLiteral("%1 changed since it was opened: opened %2 again")
                                 .arg(QString::fromStdString(changed), path));
}

}  // namespace tolvane::desktop
