#include "apps/tolvane-desktop/table_model.h"

#include <QBrush>
#include <QColor>
#include <algorithm>

namespace tolvane::desktop {

TableModel::TableModel(host::Ref<map::StandaloneTable> table, host::Ref<map::TableWindow> window,
                       QObject* parent)
    : QAbstractTableModel(parent), table_(std::move(table)), window_(std::move(window)) {
  shown_.refreshes = -1;  // never read yet
  Update();
}

TableModel::Signature TableModel::Read() const {
  Signature s;
  s.fields = table_->ShownFields();
  const auto& selection = table_->Selection();
  s.selection = selection.Get();
  s.selected = selection ? selection->Count() : 0;
  s.show_selected = window_->ShowSelected();
  s.aliases = window_->ShowAliasNamesInColumnHeadings();
  s.refreshes = window_->RefreshCount();
  s.rows = table_->TableRef() ? table_->TableRef()->Size() : 0;
  return s;
}

bool TableModel::Update() {
  Signature now = Read();
  if (now == shown_) return false;
  const bool same_rows = !now.show_selected && !shown_.show_selected && now.rows == shown_.rows &&
                         now.fields == shown_.fields && now.aliases == shown_.aliases;
  shown_ = std::move(now);
  selected_ = shown_.selected;
  if (same_rows) {
    // Every record stays where it is: only the highlight changes, on the rows drawn.
    if (rowCount() > 0 && columnCount() > 0)
      Q_EMIT dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1),
                         {Qt::BackgroundRole});
    return true;
  }
  beginResetModel();
  if (sort_column_ >= static_cast<int>(shown_.fields.size())) sort_column_ = -1;
  Arrange();
  endResetModel();
  return true;
}

void TableModel::Arrange() {
  order_.clear();
  identity_ = false;
  const int32_t field = FieldOf(sort_column_);
  if (!shown_.show_selected) {
    if (field < 0) {
      identity_ = true;
      return;
    }
    if (sorted_all_field_ != field || sorted_all_order_ != sort_order_ ||
        sorted_all_rows_ != shown_.rows) {
      sorted_all_.resize(shown_.rows);
      for (std::size_t r = 0; r < shown_.rows; ++r) sorted_all_[r] = static_cast<uint32_t>(r);
      SortRows(sorted_all_);
      sorted_all_field_ = field;
      sorted_all_order_ = sort_order_;
      sorted_all_rows_ = shown_.rows;
    }
    order_ = sorted_all_;
    return;
  }
  if (const auto& selection = table_->Selection()) {
    for (std::size_t r : selection->Rows()) order_.push_back(static_cast<uint32_t>(r));
  }
  if (field >= 0) SortRows(order_);
}

void TableModel::SortRows(std::vector<uint32_t>& rows) const {
  const map::Table* data = table_->TableRef().Get();
  const int32_t field = FieldOf(sort_column_);
  if (!data || field < 0) return;
  const bool descending = sort_order_ == Qt::DescendingOrder;
  // Nulls first, then by value; ties keep table order.
  auto by = [&](auto key) {
    std::stable_sort(rows.begin(), rows.end(), [&](uint32_t a, uint32_t b) {
      const auto ka = key(a), kb = key(b);
      return descending ? kb < ka : ka < kb;
    });
  };
  try {
    data->ReadColumn(field);  // every row's value: the column at once, not page by page
  } catch (const host::Error&) {
    return;  // unreadable now (its file changed): table order until the document is reopened
  }
  switch (data->TypeOf(field)) {
    case map::FieldType::kObjectId:
    case map::FieldType::kInteger:
      by([&](uint32_t r) { return data->IntegerAt(r, field); });
      break;
    case map::FieldType::kDouble:
      by([&](uint32_t r) { return data->RealAt(r, field); });
      break;
    default:
      by([&](uint32_t r) { return data->TextAt(r, field); });
      break;
  }
}

void TableModel::sort(int column, Qt::SortOrder order) {
  if (column == sort_column_ && order == sort_order_) return;
  beginResetModel();
  sort_column_ = column < static_cast<int>(shown_.fields.size()) ? column : -1;
  sort_order_ = order;
  Arrange();
  endResetModel();
}

int32_t TableModel::FieldOf(int column) const {
  if (column < 0 || column >= static_cast<int>(shown_.fields.size())) return -1;
  return shown_.fields[static_cast<std::size_t>(column)];
}

int TableModel::rowCount(const QModelIndex& parent) const {
  if (parent.isValid()) return 0;
  return static_cast<int>(identity_ ? shown_.rows : order_.size());
}

int TableModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(shown_.fields.size());
}

int32_t TableModel::OidAt(int row) const {
  if (row < 0 || row >= rowCount() || !table_->TableRef()) return -1;
  const std::size_t r = RowOf(row);
  return r < table_->TableRef()->Size() ? table_->TableRef()->OidAt(r) : -1;
}

bool TableModel::IsSelected(int row) const {
  const int32_t oid = OidAt(row);
  const auto& selection = table_->Selection();
  return oid >= 0 && selection && selection->Contains(oid);
}

std::vector<int32_t> TableModel::OidsBetween(int first, int last) const {
  if (first > last) std::swap(first, last);
  first = std::max(first, 0);
  last = std::min(last, rowCount() - 1);
  std::vector<int32_t> ids;
  for (int row = first; row <= last; ++row) ids.push_back(OidAt(row));
  return ids;
}

QVariant TableModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || !table_->TableRef()) return {};
  if (role != Qt::DisplayRole && role != Qt::BackgroundRole && role != Qt::ToolTipRole) return {};
  if (index.row() >= rowCount() || index.column() >= columnCount()) return {};
  const map::Table& data = *table_->TableRef();
  const std::size_t row = RowOf(index.row());
  if (row >= data.Size()) return {};
  if (role == Qt::BackgroundRole) {
    const auto& selection = table_->Selection();
    if (selection && selection->Contains(data.OidAt(row))) return QBrush(QColor(0, 230, 255, 110));
    return {};
  }
  const int32_t field = FieldOf(index.column());
  if (field < 0 || field >= data.FieldCount()) return {};
  try {
    return Cell(data, row, field);
  } catch (const host::Error& e) {
    // A value not read yet whose file changed since the open: none until it is opened again.
    if (role == Qt::ToolTipRole) return QString::fromStdString(e.Description());
    return QString();
  }
}

QVariant TableModel::Cell(const map::Table& data, std::size_t row, int32_t field) {
  // Straight from the columns: a cell is read each time it is drawn.
  switch (data.TypeOf(field)) {
    case map::FieldType::kObjectId:
    case map::FieldType::kInteger:
      if (const auto v = data.IntegerAt(row, field)) return QString::number(*v);
      return QString();
    case map::FieldType::kString:
      if (const auto v = data.TextAt(row, field))
        return QString::fromUtf8(v->data(), static_cast<qsizetype>(v->size()));
      return QString();
    default:
      return QString::fromStdString(data.ValueAt(row, field).ToString());
  }
}

QVariant TableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (role != Qt::DisplayRole && role != Qt::ToolTipRole) return {};
  if (!table_->TableRef()) return {};
  if (orientation == Qt::Vertical) {
    const int32_t oid = OidAt(section);
    return oid < 0 ? QVariant() : QVariant(oid);
  }
  const int32_t field = FieldOf(section);
  const map::Table& data = *table_->TableRef();
  if (field < 0 || field >= data.FieldCount()) return {};
  const map::Field& f = data.FieldsList().At(field);
  const bool alias = shown_.aliases && !f.AliasRef().empty();
  if (role == Qt::ToolTipRole)  // the other name, and a hint
    return QStringLiteral("%1 (field %2) - click to sort")
        .arg(QString::fromStdString(alias ? f.AliasRef() : f.NameRef()),
             QString::fromStdString(f.NameRef()));
  return QString::fromStdString(alias ? f.AliasRef() : f.NameRef());
}

}  // namespace tolvane::desktop
