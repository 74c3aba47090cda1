#include "apps/tolvane-desktop/main_window.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QComboBox>
#include <QDockWidget>
#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressDialog>
#include <QStatusBar>
#include <QTableView>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <functional>
#include <iostream>
#include <set>

#include "apps/tolvane-desktop/floating_window.h"
#include "apps/tolvane-desktop/table_model.h"
#include "apps/tolvane-desktop/table_view.h"
#include "platform/map/layers.h"
#include "platform/map/tools.h"
#include "platform/qt_host/message_box.h"

namespace tolvane::desktop {

namespace {

// The area under the menus: the map canvas filling it, the floating windows above.
class Desk final : public QWidget {
 public:
  explicit Desk(QWidget* parent) : QWidget(parent) {}
  QWidget* ground = nullptr;

 protected:
  void resizeEvent(QResizeEvent*) override {
    if (ground) ground->setGeometry(rect());
    for (QObject* child : children())
      if (auto* window = dynamic_cast<FloatingWindow*>(child)) window->KeepInside();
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

enum TocColumn { kLayerColumn, kKindColumn, kSelectableColumn, kSelectedColumn };

using qt_host::PlainText;

}  // namespace

MainWindow::MainWindow(DesktopPlatform& platform, bool interactive)
    : platform_(platform), interactive_(interactive) {
  setWindowTitle(QStringLiteral("Tolvane"));
  resize(1280, 800);

  auto* desk = new Desk(this);
  desk_ = desk;
  canvas_ = new MapCanvas(desk);
  desk->ground = canvas_;
  setCentralWidget(desk);
  canvas_->on_rectangle = [this](const map::Envelope& box, map::Combination how) {
    SelectRectangle(box, how);
  };
  canvas_->on_polygon = [this](const std::string& wkt, map::Combination how) {
    SelectPolygon(wkt, how);
  };
  canvas_->on_identify = [this](const QPointF& at, double tolerance) { Identify(at, tolerance); };
  coordinates_ = new QLabel(this);
  statusBar()->addPermanentWidget(coordinates_);
  canvas_->on_status = [this](const QString& text) { coordinates_->setText(text); };

  toc_ = new QTreeWidget(this);
  toc_->setColumnCount(4);
  toc_->setHeaderLabels({QStringLiteral("Layer"), QStringLiteral("Kind"),
                         QStringLiteral("Selectable"), QStringLiteral("Selected")});
  // Names are never cut off: every column as wide as its content, scrolling when needed.
  toc_->header()->setStretchLastSection(false);
  toc_->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
  toc_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  toc_->setHeaderLabels({QStringLiteral("Layer"), QStringLiteral("Kind"),
                         QStringLiteral("Selectable"), QStringLiteral("Selected")});
  toc_->headerItem()->setToolTip(kLayerColumn, QStringLiteral("Tick to draw the layer"));
  QObject::connect(toc_, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* item, int col) {
    auto* layer = static_cast<map::FeatureLayerBase*>(item->data(0, Qt::UserRole).value<void*>());
    if (!layer) return;
    if (col == kSelectableColumn) layer->SetSelectable(item->checkState(col) == Qt::Checked);
    if (col == kLayerColumn) canvas_->SetLayerVisible(layer, item->checkState(col) == Qt::Checked);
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
  platform_.on_failed_call = [this](const host::Error& e) {
    ShowFailure(QStringLiteral("Failed call"),
                QStringLiteral("Error %1: %2").arg(e.Number()).arg(PlainText(e.Description())));
  };
  platform_.on_call_stack = [this](const std::string& text) {
    call_stack_text_ = text;
    SyncWindows();
  };
  platform_.Toolkit().SetParentWindow(this);

  // Windows the system opens or closes while it works are picked up here too.
  auto* timer = new QTimer(this);
  QObject::connect(timer, &QTimer::timeout, this, [this] { Guarded([this] { AfterChange(); }); });
  timer->start(200);
  RefreshAll();
}

MainWindow::~MainWindow() {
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
  QObject::connect(maps_, qOverload<int>(&QComboBox::activated), this,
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
  QObject::connect(full, &QAction::triggered, this, [this] { canvas_->ZoomToFull(); });
  QAction* to_selection = tools->addAction(QStringLiteral("Zoom to selection"));
  to_selection->setStatusTip(QStringLiteral("Zoom to the selected features"));
  menu->addAction(to_selection);
  QObject::connect(to_selection, &QAction::triggered, this, [this] { ZoomToSelection(); });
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
  }
  RebuildToc();
  SyncWindows();
}

FloatingWindow* MainWindow::WindowOf(int64_t handle) const {
  auto it = desk_windows_.find(handle);
  return it == desk_windows_.end() ? nullptr : it->second.frame;
}

TableView* MainWindow::TableViewOf(int64_t handle) const {
  auto it = desk_windows_.find(handle);
  return it == desk_windows_.end() ? nullptr : it->second.view;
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

void MainWindow::SyncWindows() {
  map::WindowManager& wm = platform_.Windows();
  std::set<int64_t> wanted;
  for (const auto& tw : wm.TableWindows()) {
    if (!tw->IsVisible()) continue;
    auto table = host::As<map::StandaloneTable>(tw->StandaloneTable());
    const int64_t h = tw->WindowHandle();
    wanted.insert(h);
    DeskWindow& w = desk_windows_[h];
    if (!w.frame) {
      auto* content = new QWidget;
      auto* layout = new QVBoxLayout(content);
      layout->setContentsMargins(0, 0, 0, 0);
      layout->setSpacing(0);
      auto* bar = new QToolBar(content);
      bar->setIconSize(QSize(16, 16));
      bar->addWidget(new QLabel(QStringLiteral(" Show: ")));
      auto* all = new QToolButton(bar);
      all->setText(QStringLiteral("All records"));
      all->setCheckable(true);
      all->setAutoRaise(true);
      auto* selected = new QToolButton(bar);
      selected->setText(QStringLiteral("Selected records"));
      selected->setCheckable(true);
      selected->setAutoRaise(true);
      bar->addWidget(all);
      bar->addWidget(selected);
      layout->addWidget(bar);
      w.model = new TableModel(table, tw, content);
      w.view = new TableView(w.model, content);
      layout->addWidget(w.view, 1);
      w.all = all;
      w.selected = selected;
      auto show = [this, tw](bool only_selected) {
        tw->SetShowSelected(only_selected);
        Guarded([this] { SyncWindows(); });
      };
      QObject::connect(all, &QToolButton::clicked, this, [show] { show(false); });
      QObject::connect(selected, &QToolButton::clicked, this, [show] { show(true); });
      w.view->on_select = [this, table](std::vector<int32_t> ids) { SelectRecords(*table, ids); };
      w.frame = new FloatingWindow(TableTitle(*tw), content, desk_);
      w.frame->resize(std::min(760, desk_->width() - 60), std::min(320, desk_->height() - 60));
      w.frame->move(40 + 28 * (cascade_ % 6),
                    desk_->height() - w.frame->height() - 30 - 28 * (cascade_ % 6));
      w.frame->KeepInside();
      ++cascade_;
      w.frame->on_close = [tw] { tw->Close(); };
      w.frame->on_activate = [&wm, h] { wm.SetWindowPos(h, host::kHwndTop, 0, 0, 0, 0, 3); };
      w.frame->show();
      applied_order_.clear();
    } else {
      w.model->Update();
    }
    static_cast<QToolButton*>(w.all)->setChecked(!tw->ShowSelected());
    static_cast<QToolButton*>(w.selected)->setChecked(tw->ShowSelected());
    w.frame->SetTitle(TableTitle(*tw) + QStringLiteral("  (%1 of %2 selected)")
                                            .arg(w.model->SelectedCount())
                                            .arg(w.model->TableSize()));
  }
  // Other visible windows of the manager: the call-stack window.
  for (int64_t h : wm.ZOrder()) {
    if (wanted.count(h)) continue;
    bool is_table = false;
    for (const auto& tw : wm.TableWindows()) is_table = is_table || tw->WindowHandle() == h;
    if (is_table) continue;
    wanted.insert(h);
    DeskWindow& w = desk_windows_[h];
    if (!w.frame) {
      auto* text = new QPlainTextEdit;
      text->setReadOnly(true);
      text->setLineWrapMode(QPlainTextEdit::NoWrap);
      w.frame = new FloatingWindow(Q(wm.Title(h)), text, desk_);
      w.frame->resize(560, 280);
      w.frame->move(std::max(0, desk_->width() - 600), 30);
      w.frame->on_close = [&wm, h] { wm.ShowWindow(h, false); };
      w.frame->on_activate = [&wm, h] { wm.SetWindowPos(h, host::kHwndTop, 0, 0, 0, 0, 3); };
      w.frame->show();
      applied_order_.clear();
    }
    auto* text = static_cast<QPlainTextEdit*>(w.frame->Content());
    const QString shown = PlainText(call_stack_text_);
    if (text->toPlainText() != shown) text->setPlainText(shown);
  }
  for (auto it = desk_windows_.begin(); it != desk_windows_.end();) {
    if (wanted.count(it->first)) {
      ++it;
      continue;
    }
    it->second.frame->hide();
    it->second.frame->deleteLater();
    it = desk_windows_.erase(it);
  }
  // The manager's order, front first: raise from the back so the front ends on top.
  const std::vector<int64_t>& order = wm.ZOrder();
  if (order != applied_order_) {
    for (auto it = order.rbegin(); it != order.rend(); ++it)
      if (FloatingWindow* frame = WindowOf(*it)) frame->raise();
    if (!order.empty())
      if (FloatingWindow* front = WindowOf(order.front())) front->activateWindow();
    applied_order_ = order;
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
    ShowFailure(QStringLiteral("Table window"), PlainText(e.Description()));
  }
  SyncWindows();
}

void MainWindow::SelectRectangle(const map::Envelope& box, map::Combination how) {
  auto focus = platform_.FocusMap();
  if (!focus) return;
  try {
    map::SelectByRectangle(*focus, box, how);
  } catch (const host::Error& e) {
    ShowFailure(QStringLiteral("Select"), PlainText(e.Description()));
  }
  AfterSelection();
}

void MainWindow::SelectPolygon(const std::string& wkt, map::Combination how) {
  auto focus = platform_.FocusMap();
  if (!focus) return;
  try {
    map::SelectByLocation(*focus, wkt, map::SpatialRelation::kIntersects, how);
  } catch (const host::Error& e) {
    ShowFailure(QStringLiteral("Select by polygon"), PlainText(e.Description()));
  }
  AfterSelection();
}

void MainWindow::SelectRecords(map::StandaloneTable& table, const std::vector<int32_t>& ids) {
  try {
    map::SelectByIds(table, ids);
  } catch (const host::Error& e) {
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
    ShowFailure(QStringLiteral("Focus map"), PlainText(e.Description()));
  }
  RefreshAll();
}

void MainWindow::AfterSelection() {
  canvas_->SelectionChanged();
  selection_signature_ = SelectionSignature();
  Guarded([this] {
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
  canvas_->SetViewExtent(extent);
}

void MainWindow::Identify(const QPointF& world, double tolerance) {
  auto focus = platform_.FocusMap();
  if (!focus) return;
  if (!identify_) {
    auto* tree = new QTreeWidget;
    tree->setColumnCount(2);
    tree->setHeaderLabels({QStringLiteral("Field"), QStringLiteral("Value")});
    tree->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    identify_ = new FloatingWindow(QStringLiteral("Identify"), tree, desk_);
    identify_->resize(360, 300);
    identify_->move(std::max(0, desk_->width() - 400), 40);
    identify_->on_close = [this] { identify_->hide(); };
  }
  auto* tree = static_cast<QTreeWidget*>(identify_->Content());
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
  identify_->SetTitle(QStringLiteral("Identify: %1 feature(s)").arg(found));
  identify_->show();
  identify_->raise();
}

void MainWindow::CloseDocumentWindows() {
  // The windows of the document going away: its table windows leave the window manager too.
  const auto windows = platform_.Windows().TableWindows();
  for (const auto& tw : windows) tw->Close();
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

void MainWindow::ChooseOpen(bool folder) {
  const QString path =
      folder ? QFileDialog::getExistingDirectory(this, QStringLiteral("Open a File Geodatabase"))
             : QFileDialog::getOpenFileName(
                   this, QStringLiteral("Open a map document or GeoPackage"), QString(),
                   QStringLiteral("Map documents and GeoPackages (*.json *.gpkg);;All files (*)"));
  if (!path.isEmpty()) OpenPath(path);
}

bool MainWindow::OpenPath(const QString& path) {
  QProgressDialog progress(QStringLiteral("Loading %1...").arg(path), QString(), 0, 1000, this);
  progress.setWindowTitle(QStringLiteral("Opening"));
  progress.setWindowModality(Qt::ApplicationModal);
  progress.setMinimumDuration(400);
  progress.setValue(0);
  try {
    platform_.Open(path.toStdString(), [&](uint64_t done, uint64_t total) {
      progress.setValue(total ? static_cast<int>(1000 * done / total) : 1000);
      QCoreApplication::processEvents();
    });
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
  RefreshAll();
  statusBar()->showMessage(QStringLiteral("Opened %1").arg(path), 5000);
  return true;
}

}  // namespace tolvane::desktop
