#include "platform/qgis/windows.h"

#include <qgsattributetablefiltermodel.h>
#include <qgsattributetablemodel.h>
#include <qgsattributetableview.h>
#include <qgsfeaturerequest.h>
#include <qgsmapcanvas.h>
#include <qgsvectorlayer.h>
#include <qgsvectorlayercache.h>

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QScreen>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>
#include <utility>

#include "host/error.h"

namespace tolvane::qgis {

namespace {

QString Q(const std::string& s) {
  return QString::fromStdString(s);
}

// For a slot: QGIS's event loop must never see an exception; what failed goes to QGIS's log.
template <class Fn>
void Trapped(const char* what, Fn&& fn) noexcept {
  try {
    fn();
  } catch (const std::exception& e) {
    qWarning("Tolvane: %s: %s", what, e.what());
  } catch (...) {
    qWarning("Tolvane: %s failed", what);
  }
}

// The attribute table's filter model with a choice of headings: the field's alias (QGIS's own
// heading, its display name) or its name. Sections are the configuration's shown columns in order,
// as the filter model maps them.
class HeadingModel final : public QgsAttributeTableFilterModel {
 public:
  HeadingModel(QgsMapCanvas* canvas, QgsAttributeTableModel* source, QObject* parent)
      : QgsAttributeTableFilterModel(canvas, source, parent) {}
  bool aliases = true;
  std::vector<QString> shown;  // field name per section; empty for the actions column
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || !layer() || section < 0 ||
        static_cast<size_t>(section) >= shown.size())
      return QgsAttributeTableFilterModel::headerData(section, orientation, role);
    const QString& name = shown[static_cast<size_t>(section)];
    const int idx = layer()->fields().lookupField(name);
    if (name.isEmpty() || idx < 0) return QStringLiteral("Actions");
    return aliases ? layer()->fields().at(idx).displayName() : name;
  }
};

}  // namespace

// ---- WindowServices

WindowServices::WindowServices(std::shared_ptr<Context> ctx, QWidget* main_window)
    : qt_host::WindowServices(std::make_shared<map::WindowManager>(), main_window),
      ctx_(std::move(ctx)) {
  ctx_->fields_changed = [this](const QString& layer_id) {
    auto it = tables_.find(layer_id);
    if (it == tables_.end()) return;
    if (auto window = it->second.lock()) window->ColumnsChanged();
  };
}

WindowServices::~WindowServices() {
  ctx_->fields_changed = nullptr;
  // Their docks leave QGIS's main window (and its Panels menu) the way they came.
  CloseTableWindows();
  // QGIS's main window outlives the plugin: no window of ours may stay behind.
  DeleteRegisteredWidgets();
}

void WindowServices::LinkChanged() {
  for (auto& window : TableWindows()) window->UpdateStatus();
}

void WindowServices::KeepActiveOnTop(QWidget* ours) {
  QWidget* active = QApplication::activeWindow();
  if (!active || active == ours || active == MainWindow() || !active->isVisible()) return;
  active->raise();
}

void WindowServices::Raise(QWidget& widget) {
  // A modal dialog or an open menu is what the person is doing now: nothing comes up over it.
  if (QApplication::activeModalWidget() || QApplication::activePopupWidget()) return;
  // A window of its own comes forward only while QGIS's main window or one of ours has the
  // keyboard. Over a dialog the person works in (Select by Expression) or another program it would
  // be where the next click lands, and a window manager may hand it the activation too.
  if (widget.isWindow()) {
    QWidget* active = QApplication::activeWindow();
    if (!active || (active != MainWindow() && !IsRegistered(active))) return;
  }
  widget.raise();
}

host::Ref<TableWindow> WindowServices::FindTableWindow(const QgsVectorLayer* layer) const {
  if (!layer) return {};
  auto it = tables_.find(layer->id());
  if (it == tables_.end()) return {};
  return host::Ref<TableWindow>(it->second.lock());
}

void WindowServices::Attach(QgsVectorLayer* layer, const host::Ref<TableWindow>& window) {
  if (FindTableWindow(layer))
    throw host::Error::HostFailure(
        "ITableWindow.StandaloneTable",
        "the table '" + layer->name().toStdString() + "' has a table window already");
  tables_[layer->id()] = window.Shared();
}

void WindowServices::Detach(const QString& layer_id) {
  tables_.erase(layer_id);
}

void WindowServices::CloseTableWindow(const QgsVectorLayer* layer) {
  if (auto window = FindTableWindow(layer)) window->Close();
}

void WindowServices::CloseTableWindows() {
  for (auto& window : TableWindows()) window->Close();
}

std::vector<host::Ref<TableWindow>> WindowServices::TableWindows() const {
  std::vector<host::Ref<TableWindow>> out;
  for (const auto& [layer, window] : tables_)
    if (auto w = window.lock()) out.emplace_back(w);
  return out;
}

// ---- TableWindow

TableWindow::TableWindow(WindowServices& services) : services_(services) {}

TableWindow::~TableWindow() {
  Close();
}

void TableWindow::Close() {
  if (!layer_id_.isEmpty()) services_.Detach(layer_id_);
  if (handle_) services_.Record().DestroyWindow(handle_);
  handle_ = 0;
  closed_ = !layer_id_.isEmpty();
  if (loading_) {
    // The model is reading rows further up the stack: it stops at its next report and the window
    // goes once it has returned.
    close_after_load_ = true;
    if (window_) window_->hide();
    return;
  }
  // The model and the layer cache go with the window, before the layer does.
  delete progress_.data();
  if (window_) {
    if (services_.remove_dock) {
      services_.remove_dock(window_);
    } else if (auto* main = qobject_cast<QMainWindow*>(services_.MainWindow())) {
      main->removeDockWidget(window_);
    }
  }
  delete window_.data();
  model_ = nullptr;
  filter_ = nullptr;
  rows_pending_ = columns_pending_ = false;
  loaded_filtered_.reset();
  layer_ = nullptr;
}

host::Ref<host::ITableWindow> TableWindow::FindViaStandaloneTable(
    const host::Ref<host::IStandaloneTable>& table) const {
  auto ours = host::As<tolvane::qgis::StandaloneTable>(table);
  if (!ours || !ours->Layer()) return {};
  return services_.FindTableWindow(ours->Layer());
}

void TableWindow::SetStandaloneTable(const host::Ref<host::IStandaloneTable>& table) {
  auto ours = host::As<tolvane::qgis::StandaloneTable>(table);
  if (layer_ || closed_)
    throw host::Error::HostFailure("ITableWindow.StandaloneTable",
                                   "the window shows a table already");
  if (!ours) {
    table_ = nullptr;
    return;
  }
  QgsVectorLayer& layer = ours->Require("ITableWindow.StandaloneTable");
  services_.Attach(&layer, host::Ref<TableWindow>(shared_from_this()));
  table_ = table;
  layer_ = &layer;
  layer_id_ = layer.id();
  handle_ = services_.Record().CreateWindow("Attributes of " + layer.name().toStdString());
}

namespace {

// Remembers where the person puts the window as they dock, float, move or size it.
class PlacementKeeper final : public QObject {
 public:
  PlacementKeeper(QDockWidget* dock, WindowServices::TablePlace& place)
      : QObject(dock), dock_(dock), place_(place) {
    dock->installEventFilter(this);
    QObject::connect(dock, &QDockWidget::topLevelChanged, this, [this] { Keep(); });
    QObject::connect(dock, &QDockWidget::dockLocationChanged, this, [this] { Keep(); });
  }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == dock_ && (event->type() == QEvent::Move || event->type() == QEvent::Resize))
      Keep();
    return false;
  }

 private:
  void Keep() {
    if (!dock_->isVisible()) return;
    if (dock_->isFloating()) {
      place_.area = Qt::NoDockWidgetArea;
      place_.rect = dock_->geometry();
      return;
    }
    auto* main = qobject_cast<QMainWindow*>(dock_->parentWidget());
    const Qt::DockWidgetArea area = main ? main->dockWidgetArea(dock_) : Qt::NoDockWidgetArea;
    if (area == Qt::NoDockWidgetArea) return;
    place_.area = area;
    place_.extent = area == Qt::LeftDockWidgetArea || area == Qt::RightDockWidgetArea
                        ? dock_->width()
                        : dock_->height();
  }

  QDockWidget* dock_;
  WindowServices::TablePlace& place_;
};

// A floating place fits when one screen holds its size and the corner the person grabs it by.
bool Fits(const QRect& rect) {
  if (!rect.isValid()) return false;
  const QRect grip(rect.topLeft(), QSize(std::min(rect.width(), 120), std::min(rect.height(), 40)));
  for (const QScreen* screen : QGuiApplication::screens()) {
    const QRect area = screen->availableGeometry();
    if (rect.width() <= area.width() && rect.height() <= area.height() && area.contains(grip))
      return true;
  }
  return false;
}

}  // namespace

void TableWindow::Build() {
  if (window_) return;
  if (closed_)
    throw host::Error::HostFailure("ITableWindow.Show",
                                   "the window was closed: its table left the project");
  if (!layer_) throw host::Error::HostFailure("ITableWindow.Show", "the window shows no table");
  window_ =
      new QgsDockWidget(QStringLiteral("Attributes of ") + layer_->name(), services_.MainWindow());
  window_->setObjectName(QStringLiteral("tolvaneTableWindow_") + layer_->name());
  window_->setAttribute(Qt::WA_DeleteOnClose, false);
  window_->setAttribute(Qt::WA_ShowWithoutActivating, true);
  window_->setFocusPolicy(Qt::NoFocus);
  window_->setFeatures(QDockWidget::DockWidgetClosable | QDockWidget::DockWidgetMovable |
                       QDockWidget::DockWidgetFloatable);
  // The close box hides the window; the system shows it again at its next apply.
  auto* panel = new QWidget(window_);
  window_->setWidget(panel);
  auto* box = new QVBoxLayout(panel);
  auto* top = new QHBoxLayout();
  selected_box_ = new QCheckBox(QStringLiteral("Show selected records only"), window_);
  selected_box_->setObjectName(QStringLiteral("showSelected"));
  selected_box_->setChecked(Filtered());
  // toggled, not clicked: the person's choice however it was made (mouse, key, a program), while
  // the display switch sets the box with its signals blocked.
  QObject::connect(selected_box_.data(), &QCheckBox::toggled, window_, [this](bool on) {
    Trapped("show selected records only", [&] {
      user_filter_ = on;
      ScheduleRows();
    });
  });
  top->addWidget(selected_box_);
  top->addStretch(1);
  if (layer_->isSpatial() || services_.zoom_to_link) {
    auto* zoom = new QPushButton(QStringLiteral("Zoom Map to Selection"), window_);
    zoom->setObjectName(QStringLiteral("zoomToSelection"));
    zoom->setAutoDefault(false);
    QObject::connect(zoom, &QPushButton::clicked, window_, [this] {
      Trapped("zoom map to selection", [&] {
        QgsMapCanvas* canvas = services_.Ctx()->canvas;
        if (layer_ && layer_->isSpatial() && canvas)
          canvas->zoomToSelected(layer_);
        else if (services_.zoom_to_link)
          services_.zoom_to_link();
      });
    });
    top->addWidget(zoom);
  }
  status_ = new QLabel(window_);
  status_->setObjectName(QStringLiteral("status"));
  view_ = new QgsAttributeTableView(window_);
  view_->setObjectName(QStringLiteral("attributeTable"));
  box->addLayout(top);
  box->addWidget(view_);
  box->addWidget(status_);
  auto* cache = new QgsVectorLayerCache(layer_, 10000, window_);
  model_ = new QgsAttributeTableModel(cache, window_);
  QObject::connect(model_, &QgsAttributeTableModel::progress, window_,
                   [this](int done, bool& cancel) { Progress(done, cancel); });
  ScheduleRows();
  auto* filter = new HeadingModel(services_.Ctx()->canvas, model_, window_);
  filter->aliases = aliases_;
  filter_ = filter;
  filter_->setFilterMode(Filtered() ? QgsAttributeTableFilterModel::ShowSelected
                                    : QgsAttributeTableFilterModel::ShowAll);
  view_->setModel(filter_);
  // Every field is a column of the model once; hiding is the header's (see ApplyColumns).
  QgsAttributeTableConfig config = layer_->attributeTableConfig();
  config.update(layer_->fields());
  for (int i = 0; i < config.columns().size(); ++i)
    if (config.columns()[i].type == QgsAttributeTableConfig::Field)
      config.setColumnHidden(i, false);
  filter->shown.clear();
  for (const auto& c : config.columns())
    if (!c.hidden)
      filter->shown.push_back(c.type == QgsAttributeTableConfig::Field ? c.name : QString());
  filter_->setAttributeTableConfig(config);
  view_->setAttributeTableConfig(config);
  ApplyColumns();
  QObject::connect(layer_.data(), &QgsVectorLayer::selectionChanged, window_, [this] {
    Trapped("the selection changed", [&] {
      if (Filtered()) {
        selection_stale_ = true;
        ScheduleRows();
      }
      UpdateStatus();
      if (!reveal_pending_) {
        reveal_pending_ = true;
        QTimer::singleShot(0, window_,
                           [this] { Trapped("showing the selection", [&] { Reveal(); }); });
      }
    });
  });
  QObject::connect(layer_.data(), &QgsVectorLayer::featureAdded, window_,
                   [this] { Trapped("a record was added", [&] { UpdateStatus(); }); });
  QObject::connect(layer_.data(), &QgsVectorLayer::featureDeleted, window_,
                   [this] { Trapped("a record was deleted", [&] { UpdateStatus(); }); });
  // Whoever deletes the layer, the window and its cache of the layer go first.
  QObject::connect(layer_.data(), &QgsMapLayer::willBeDeleted, window_,
                   [this] { Trapped("closing the table window", [&] { Close(); }); });
  UpdateStatus();
  services_.Register(handle_, window_);
}

void TableWindow::Place() {
  // Floating first, then handed to the main window: a window that floats never lands in a dock
  // area on the way, and the map does not shrink and grow again.
  WindowServices::TablePlace& place = services_.table_place;
  auto* main = qobject_cast<QMainWindow*>(services_.MainWindow());
  const bool docked = place.area != Qt::NoDockWidgetArea && (main || services_.add_dock);
  if (!docked) {
    window_->setFloating(true);
    QRect rect = place.rect;
    if (!Fits(rect)) {
      // Bottom right of QGIS's window, off the middle of the map.
      const QSize size(720, 420);
      QWidget* parent = services_.MainWindow();
      const QScreen* screen = QGuiApplication::primaryScreen();
      const QRect area = parent && parent->isVisible() ? parent->geometry()
                         : screen                      ? screen->availableGeometry()
                                                       : QRect(QPoint(0, 0), size);
      rect = QRect(area.bottomRight() - QPoint(size.width() + 24, size.height() + 24), size);
      rect.moveTopLeft(
          QPoint(std::max(rect.left(), area.left()), std::max(rect.top(), area.top())));
    }
    window_->setGeometry(rect);
  }
  const Qt::DockWidgetArea area = docked ? place.area : Qt::BottomDockWidgetArea;
  if (services_.add_dock) {
    services_.add_dock(area, window_);
  } else if (main) {
    main->addDockWidget(area, window_);
  }
  if (docked && place.extent > 0 && main)
    main->resizeDocks({window_.data()}, {place.extent},
                      area == Qt::LeftDockWidgetArea || area == Qt::RightDockWidgetArea
                          ? Qt::Horizontal
                          : Qt::Vertical);
  new PlacementKeeper(window_, place);
}

void TableWindow::UpdateStatus() {
  if (!status_ || !layer_) return;
  QString text = QStringLiteral("%1 of %2 selected")
                     .arg(layer_->selectedFeatureCount())
                     .arg(layer_->featureCount());
  const std::string link = services_.link_line ? services_.link_line() : std::string();
  if (!link.empty()) text += QStringLiteral("  —  ") + Q(link);
  status_->setText(text);
}

void TableWindow::Reveal() {
  reveal_pending_ = false;
  Flush();
  if (!view_ || !filter_ || !layer_ || layer_->selectedFeatureCount() == 0) return;
  // The first selected record in the view's order comes into view, unless one is in view already.
  const QgsFeatureIds& ids = layer_->selectedFeatureIds();
  const int top = view_->rowAt(0);
  const int bottom = view_->rowAt(view_->viewport()->height() - 1);
  int first = -1;
  for (QgsFeatureId id : ids) {
    const QModelIndex index = filter_->fidToIndex(id);
    if (!index.isValid()) continue;
    if (top >= 0 && index.row() >= top && (bottom < 0 || index.row() <= bottom)) return;
    if (first < 0 || index.row() < first) first = index.row();
  }
  // The view scrolls only to a cell of a shown column.
  QHeaderView* header = view_->horizontalHeader();
  int column = -1;
  for (int visual = 0; visual < header->count() && column < 0; ++visual)
    if (!header->isSectionHidden(header->logicalIndex(visual)))
      column = header->logicalIndex(visual);
  if (first >= 0 && column >= 0)
    view_->scrollTo(filter_->index(first, column), QAbstractItemView::PositionAtTop);
}

void TableWindow::ColumnsChanged() {
  if (!model_) return;
  columns_pending_ = true;
  ScheduleRows();
}

void TableWindow::ScheduleRows() {
  // The system switches show-selected off and on again and hides every field before showing the
  // chosen ones: the window follows once it is done, not once per step.
  if (!model_ || rows_pending_) return;
  rows_pending_ = true;
  QTimer::singleShot(0, window_, [this] { Trapped("reading the rows", [&] { Flush(); }); });
}

void TableWindow::Progress(int done, bool& cancel) {
  if (close_after_load_) {
    cancel = true;
    return;
  }
  if (!progress_) {
    progress_ = new QProgressDialog(
        QStringLiteral("Listing the records of %1…").arg(layer_ ? layer_->name() : QString()),
        QStringLiteral("Cancel"), 0, 0, window_);
    progress_->setObjectName(QStringLiteral("listingProgress"));
    progress_->setWindowModality(Qt::ApplicationModal);
    progress_->setMinimumDuration(0);
  }
  const long long total = layer_ ? layer_->featureCount() : 0;
  if (total > 0) {
    progress_->setMaximum(static_cast<int>(std::min<long long>(total, INT_MAX)));
    progress_->setValue(std::min(done, progress_->maximum()));
  }
  // Painting and the Cancel button between two reports: QGIS reports about once a second.
  QCoreApplication::processEvents();
  if (progress_->wasCanceled() || close_after_load_) cancel = true;
}

void TableWindow::LoadRows() {
  rows_pending_ = false;
  if (!layer_ || !model_ || !filter_) return;
  const bool filtered = Filtered();
  // Every record listed: the model follows the layer's edits and selection by itself; a new
  // selection reads nothing.
  const bool read = loaded_filtered_ != filtered || (filtered && selection_stale_);
  if (read) {
    // Showing the selected records reads only those: a table of a million records opens at once.
    QgsFeatureRequest request;
    if (filtered) request.setFilterFids(layer_->selectedFeatureIds());
    selection_stale_ = false;
    model_->setRequest(request);
    loading_ = true;
    bool cancelled = false;
    // The read lets events through at each progress report: the layer may go then (a line in the
    // Python console, a processing step), the link with it, and with the link the system's last
    // hold on this window. It stays until the read has returned.
    const auto keep = shared_from_this();
    // The model reads each record into one member and adds it after reporting progress: a view
    // painted meanwhile (the events the progress lets through) loads the rows it shows into that
    // member, and the record being read was lost. Nothing of the table is painted until the end.
    QPointer<QgsAttributeTableView> view = view_;
    const bool painting = view && view->updatesEnabled();
    if (painting) view->setUpdatesEnabled(false);
    try {
      model_->loadLayer();
      cancelled = progress_ && progress_->wasCanceled();
    } catch (...) {
      loading_ = false;
      if (painting && view) view->setUpdatesEnabled(true);
      throw;
    }
    loading_ = false;
    if (painting && view) view->setUpdatesEnabled(true);
    ++loads_;
    delete progress_.data();
    if (close_after_load_) {
      close_after_load_ = false;
      Close();
      return;
    }
    loaded_filtered_ = filtered;
    if (cancelled && !filtered) {
      // Listing every record was cancelled: back to the selected ones, as before the box changed.
      user_filter_ = true;
      if (selected_box_) {
        const QSignalBlocker quiet(selected_box_.data());
        selected_box_->setChecked(true);
      }
      rows_pending_ = true;
    }
    // What changed while the rows were read is read next, once control is back in the loop.
    if (std::exchange(rows_pending_, false) || columns_pending_) ScheduleRows();
  }
  const auto mode =
      filtered ? QgsAttributeTableFilterModel::ShowSelected : QgsAttributeTableFilterModel::ShowAll;
  if (filter_->filterMode() != mode) filter_->setFilterMode(mode);
}

void TableWindow::ApplyColumns() {
  columns_pending_ = false;
  if (!view_ || !layer_ || !filter_) return;
  // One header section at a time: QGIS's one-call layout apply sorts every row again.
  const std::set<QString>& hidden = services_.Ctx()->HiddenFields(*layer_);
  const auto* headings = dynamic_cast<HeadingModel*>(filter_);
  if (!headings) return;
  QHeaderView* header = view_->horizontalHeader();
  for (std::size_t section = 0; section < headings->shown.size(); ++section) {
    const QString& name = headings->shown[section];
    const bool hide = name.isEmpty() || hidden.contains(name);
    if (header->isSectionHidden(static_cast<int>(section)) != hide)
      header->setSectionHidden(static_cast<int>(section), hide);
  }
}

void TableWindow::SetShowSelected(bool on) {
  if (show_selected_ == on) return;
  show_selected_ = on;
  if (selected_box_ && selected_box_->isChecked() != Filtered()) {
    const QSignalBlocker quiet(selected_box_.data());
    selected_box_->setChecked(Filtered());
  }
  ScheduleRows();  // the filter follows with the rows
}

void TableWindow::SetShowAliasNamesInColumnHeadings(bool on) {
  aliases_ = on;
  if (auto* headings = dynamic_cast<HeadingModel*>(filter_)) {
    headings->aliases = on;
    const int columns = filter_->columnCount(QModelIndex());
    if (columns > 0) emit filter_->headerDataChanged(Qt::Horizontal, 0, columns - 1);
  }
}

bool TableWindow::IsVisible() const {
  return window_ && window_->isVisible();
}

void TableWindow::Show(bool show) {
  if (show) {
    const bool placed = !window_.isNull();
    Build();
    if (!placed) Place();
    if (!window_->isVisible()) {
      window_->show();
      services_.KeepActiveOnTop(window_);
    }
  } else if (window_) {
    window_->hide();
  }
  if (handle_) services_.Record().ShowWindow(handle_, show);
}

void TableWindow::Refresh() {
  if (!window_) return;
  columns_pending_ = true;
  if (Filtered()) selection_stale_ = true;
  ScheduleRows();
}

void TableWindow::Flush() const {
  // The model is being reset further up the stack (a read reporting progress): after it.
  if (loading_) return;
  auto* self = const_cast<TableWindow*>(this);
  // The field dialog's choice arrives as one change per field: applied once.
  if (columns_pending_) self->ApplyColumns();
  if (rows_pending_) self->LoadRows();
}

std::vector<std::string> TableWindow::Headings() const {
  Flush();
  std::vector<std::string> out;
  if (!view_ || !filter_) return out;
  QHeaderView* header = view_->horizontalHeader();
  for (int visual = 0; visual < header->count(); ++visual) {
    const int column = header->logicalIndex(visual);
    if (header->isSectionHidden(column)) continue;
    out.push_back(
        filter_->headerData(column, Qt::Horizontal, Qt::DisplayRole).toString().toStdString());
  }
  return out;
}

int TableWindow::RowCount() const {
  Flush();
  return filter_ ? filter_->rowCount() : 0;
}

// ---- CallStackWindow

CallStackWindow::~CallStackWindow() {
  delete window_.data();
}

void CallStackWindow::Show(bool show) {
  if (!show) {
    if (window_) window_->hide();
    return;
  }
  services_.Record().RecordCallStack(text_);
  if (!window_) {
    window_ = new QDialog(services_.MainWindow(), Qt::Window);
    window_->setObjectName(QStringLiteral("tolvaneCallStack"));
    window_->setWindowTitle(QStringLiteral("Call stack"));
    auto* layout = new QVBoxLayout(window_);
    auto* text = new QPlainTextEdit(window_);
    text->setObjectName(QStringLiteral("callStackText"));
    text->setReadOnly(true);
    layout->addWidget(text);
    window_->resize(560, 320);
  }
  window_->findChild<QPlainTextEdit*>()->setPlainText(Q(text_));
  window_->show();
  window_->raise();
}

// ---- ObjectFactory

host::Ref<host::IFeatureLayer> ObjectFactory::NewFeatureLayer() {
  return host::MakeRef<FeatureLayer>(services_.Ctx(), nullptr, nullptr);
}

host::Ref<host::IStandaloneTable> ObjectFactory::NewStandaloneTable() {
  return host::MakeRef<tolvane::qgis::StandaloneTable>(services_.Ctx(), nullptr, nullptr);
}

host::Ref<host::ITableWindow> ObjectFactory::NewTableWindow() {
  return host::MakeRef<TableWindow>(services_);
}

host::Ref<host::ICallStackWindow> ObjectFactory::NewCallStackWindow() {
  return host::MakeRef<CallStackWindow>(services_);
}

}  // namespace tolvane::qgis
