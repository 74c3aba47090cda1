#include "platform/qgis/windows.h"

#include <qgsattributetablefiltermodel.h>
#include <qgsattributetablemodel.h>
#include <qgsattributetableview.h>
#include <qgsfeaturerequest.h>
#include <qgsmapcanvas.h>
#include <qgsvectorlayer.h>
#include <qgsvectorlayercache.h>

#include <QCheckBox>
#include <QDialog>
#include <QHeaderView>
#include <QPlainTextEdit>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>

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
      ctx_(std::move(ctx)) {}

WindowServices::~WindowServices() {
  // QGIS's main window outlives the plugin: no window of ours may stay behind.
  DeleteRegisteredWidgets();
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
  // The model and the layer cache go with the window, before the layer does.
  delete window_.data();
  model_ = nullptr;
  filter_ = nullptr;
  rows_pending_ = columns_pending_ = false;
  closed_ = !layer_id_.isEmpty();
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

void TableWindow::Build() {
  if (window_) return;
  if (closed_)
    throw host::Error::HostFailure("ITableWindow.Show",
                                   "the window was closed: its table left the project");
  if (!layer_) throw host::Error::HostFailure("ITableWindow.Show", "the window shows no table");
  window_ = new QDialog(services_.MainWindow(), Qt::Window);
  window_->setObjectName(QStringLiteral("tolvaneTableWindow_") + layer_->name());
  window_->setWindowTitle(QStringLiteral("Attributes of ") + layer_->name());
  window_->setAttribute(Qt::WA_DeleteOnClose, false);
  window_->setAttribute(Qt::WA_ShowWithoutActivating, true);
  auto* box = new QVBoxLayout(window_);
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
  view_ = new QgsAttributeTableView(window_);
  view_->setObjectName(QStringLiteral("attributeTable"));
  box->addWidget(selected_box_);
  box->addWidget(view_);
  auto* cache = new QgsVectorLayerCache(layer_, 10000, window_);
  model_ = new QgsAttributeTableModel(cache, window_);
  ScheduleRows();
  auto* filter = new HeadingModel(services_.Ctx()->canvas, model_, window_);
  filter->aliases = aliases_;
  filter_ = filter;
  filter_->setFilterMode(Filtered() ? QgsAttributeTableFilterModel::ShowSelected
                                    : QgsAttributeTableFilterModel::ShowAll);
  view_->setModel(filter_);
  ApplyColumns();
  QObject::connect(layer_.data(), &QgsVectorLayer::configChanged, window_, [this] {
    columns_pending_ = true;
    ScheduleRows();
  });
  QObject::connect(layer_.data(), &QgsVectorLayer::selectionChanged, window_, [this] {
    if (Filtered()) ScheduleRows();
  });
  // Whoever deletes the layer, the window and its cache of the layer go first.
  QObject::connect(layer_.data(), &QgsMapLayer::willBeDeleted, window_,
                   [this] { Trapped("closing the table window", [&] { Close(); }); });
  window_->resize(720, 420);
  services_.Register(handle_, window_);
}

void TableWindow::ScheduleRows() {
  // The system switches show-selected off and on again around each refresh: the rows are read
  // once it is done, not once per switch.
  if (!model_ || rows_pending_) return;
  rows_pending_ = true;
  QTimer::singleShot(0, window_, [this] { Trapped("reading the rows", [&] { Flush(); }); });
}

void TableWindow::LoadRows() {
  rows_pending_ = false;
  if (!layer_ || !model_ || !filter_) return;
  // Showing the selected records reads only those: a table of a million records opens at once.
  QgsFeatureRequest request;
  if (Filtered()) request.setFilterFids(layer_->selectedFeatureIds());
  model_->setRequest(request);
  model_->loadLayer();
  filter_->setFilterMode(Filtered() ? QgsAttributeTableFilterModel::ShowSelected
                                    : QgsAttributeTableFilterModel::ShowAll);
}

void TableWindow::ApplyColumns() {
  columns_pending_ = false;
  if (!view_ || !layer_) return;
  QgsAttributeTableConfig config = layer_->attributeTableConfig();
  config.update(layer_->fields());
  if (auto* headings = dynamic_cast<HeadingModel*>(filter_)) {
    headings->shown.clear();
    for (const auto& c : config.columns())
      if (!c.hidden)
        headings->shown.push_back(c.type == QgsAttributeTableConfig::Field ? c.name : QString());
  }
  filter_->setAttributeTableConfig(config);
  view_->setAttributeTableConfig(config);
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
    Build();
    window_->show();
  } else if (window_) {
    window_->hide();
  }
  if (handle_) services_.Record().ShowWindow(handle_, show);
}

void TableWindow::Refresh() {
  if (!window_) return;
  columns_pending_ = true;
  ScheduleRows();
}

void TableWindow::Flush() const {
  auto* self = const_cast<TableWindow*>(this);
  // The field dialog's choice arrives as one configuration change per field: applied once.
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
