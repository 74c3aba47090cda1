#include "apps/tolvane-desktop/table_model.h"

#include <QBrush>
#include <QColor>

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
  beginResetModel();
  shown_ = std::move(now);
  fields_ = shown_.fields;
  rows_.clear();
  selected_rows_.assign(shown_.rows, 0);
  selected_ = 0;
  if (const auto& selection = table_->Selection()) {
    for (std::size_t row : selection->Rows()) {
      if (row < selected_rows_.size()) selected_rows_[row] = 1;
      ++selected_;
    }
  }
  for (std::size_t row = 0; row < shown_.rows; ++row)
    if (!shown_.show_selected || selected_rows_[row]) rows_.push_back(row);
  endResetModel();
  return true;
}

int TableModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int TableModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(fields_.size());
}

QVariant TableModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || !table_->TableRef()) return {};
  const auto r = static_cast<std::size_t>(index.row());
  const auto c = static_cast<std::size_t>(index.column());
  if (r >= rows_.size() || c >= fields_.size()) return {};
  const std::size_t row = rows_[r];
  if (role == Qt::DisplayRole) {
    const map::Table& data = *table_->TableRef();
    if (row >= data.Size() || fields_[c] >= data.FieldCount()) return {};
    return QString::fromStdString(data.ValueAt(row, fields_[c]).ToString());
  }
  if (role == Qt::BackgroundRole && row < selected_rows_.size() && selected_rows_[row])
    return QBrush(QColor(0, 230, 255, 110));
  return {};
}

QVariant TableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (role != Qt::DisplayRole) return {};
  if (orientation == Qt::Vertical) {
    const auto r = static_cast<std::size_t>(section);
    if (r >= rows_.size() || !table_->TableRef()) return {};
    return table_->TableRef()->OidAt(rows_[r]);
  }
  const auto c = static_cast<std::size_t>(section);
  if (c >= fields_.size() || !table_->TableRef()) return {};
  const map::Table& data = *table_->TableRef();
  if (fields_[c] >= data.FieldCount()) return {};
  const map::Field& field = data.FieldsList().At(fields_[c]);
  const bool alias = shown_.aliases && !field.AliasRef().empty();
  return QString::fromStdString(alias ? field.AliasRef() : field.NameRef());
}

}  // namespace tolvane::desktop
