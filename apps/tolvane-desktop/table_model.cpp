/*
 * Implements the table window's model over a stand-alone table and its window settings. Read takes
 * a Signature of everything shown, and Update compares it with the last one: either only the
 * highlight is repainted, or the model is reset and Arrange rebuilds the mapping from shown rows
 * to table rows. That mapping is either none (all records in table order), a cached sort of the
 * whole table, or the selection's rows, optionally sorted. A sort on a column not yet read waits
 * for a ColumnRead and is applied in EndReading. Cells are read on demand through CellText, and a
 * host::Error from the data shows as empty text.
 */
#include "apps/tolvane-desktop/table_model.h"

#include <QBrush>
#include <QColor>
#include <algorithm>
#include <climits>
#include <string_view>

#include "apps/tolvane-desktop/column_read.h"
#include "platform/data/dataset.h"

namespace tolvane::desktop {

namespace {

// The explicit length means the view's bytes are read only up to its size, so the text need not
// end in a null.
QString FromUtf8(std::string_view text) {
#if QT_VERSION_MAJOR >= 6
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
#else
  // Qt 5 counts in int; a longer cell is cut rather than wrapped round.
  return QString::fromUtf8(text.data(),
                           static_cast<int>(std::min<std::size_t>(text.size(), INT_MAX)));
#endif
}

}  // namespace

TableModel::TableModel(host::Ref<map::StandaloneTable> table, host::Ref<map::TableWindow> window,
                       QObject* parent)
    : QAbstractTableModel(parent), table_(std::move(table)), window_(std::move(window)) {
  shown_.refreshes = -1;  // never read yet
  // Fills shown_ and the row mapping before any view asks for rows.
  Update();
}

TableModel::~TableModel() = default;

// The selection is compared by object address, so a new selection set with the same records still
// counts as a change; the count and the refresh count catch changes made inside the same set.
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

void TableModel::KeepRows(host::Ref<map::SelectionSet> selection) {
  // Kept only while the selected records are listed; Update drops it at the first change where the
  // kept set is no longer the table's selection.
  if (shown_.show_selected) kept_for_ = std::move(selection);
}

bool TableModel::Update() {
  Signature now = Read();
  if (now == shown_) return false;
  // The list a record was picked from stays until something else replaces the selection.
  const bool keep =
      now.show_selected && shown_.show_selected && kept_for_ && kept_for_.Get() == now.selection;
  if (!keep) kept_for_.Reset();
  // The sort follows its field to wherever the field's column now is, and ends when it is hidden.
  const int32_t sorted_field = FieldOf(sort_column_);
  // Example: all 1000 records are listed and a pick on the map changes only the selection and its
  // count, so same_rows holds and only the backgrounds are repainted.
  const bool same_rows = (keep || (!now.show_selected && !shown_.show_selected)) &&
                         now.rows == shown_.rows && now.fields == shown_.fields &&
                         now.aliases == shown_.aliases;
  // Replaced before rowCount and columnCount are called below, which read shown_.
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
  const auto at = std::find(shown_.fields.begin(), shown_.fields.end(), sorted_field);
  // The sort follows its field: field 7 sorted in column 2, with the fields now {3, 7}, becomes
  // column 1; if field 7 is gone it becomes -1, table order.
  sort_column_ = sorted_field >= 0 && at != shown_.fields.end()
                     ? static_cast<int>(at - shown_.fields.begin())
                     : -1;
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
      // No vector at all: RowOf maps a shown row to the same table row.
      identity_ = true;
      return;
    }
    // The cached whole-table sort is reused while its field, order and row count match, so a reset
    // that leaves the sort alone costs a copy, not a sort.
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
  // Listing the selected records: the rows come in the selection's own order, then are sorted if a
  // field is sorted on.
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
  // Nulls first, then by value; ties keep table order. Each key is read once, beside its row,
  // rather than twice per comparison.
  auto by = [&](auto key) {
    using Key = decltype(key(uint32_t{}));
    // Each row keeps its key beside it, so stable_sort compares pairs and never reads the table
    // during the sort.
    std::vector<std::pair<Key, uint32_t>> keyed;
    keyed.reserve(rows.size());
    for (uint32_t r : rows) keyed.emplace_back(key(r), r);
    std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
      // Descending swaps the operands rather than reversing the result, so ties still keep their
      // input order.
      return descending ? b.first < a.first : a.first < b.first;
    });
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = keyed[i].second;
  };
  try {
    // Loads the whole column before any key is read; on failure the rows stay in the order they
    // came in.
    data->ReadColumn(field);  // every row's value: the column at once, not page by page
  } catch (const host::Error&) {
    return;  // unreadable now (its file changed): table order until the document is reopened
  }
  // Object ids and integers compare as integers and doubles as reals; every other type compares by
  // the value TextAt returns.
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
  const int32_t field = FieldOf(column);
  if (reading_) {
    // The same sort asked for again leaves the pending read running.
    if (field == reading_field_ && order == reading_order_) return;  // asked again: still reading
    reading_.reset();  // replaced: its read stops, and nothing of it applies
    // Reported with a null failure, meaning that another sort replaced it.
    if (on_read_ended) on_read_ended(nullptr);
  }
  // Checked after any pending read is dropped, so asking for the current sort during a read stops
  // that read and keeps the rows as they are.
  if (column == sort_column_ && order == sort_order_) return;
  const map::Table* data = table_->TableRef().Get();
  // A read is started only for a valid field of a table with a source whose column is not read
  // yet; otherwise the sort applies at once.
  if (field >= 0 && data && !data->IsRead(field) && data->Source()) {
    reading_field_ = field;
    reading_order_ = order;
    reading_ = std::make_unique<ColumnRead>(table_->TableRef(), std::vector<int32_t>{field});
    reading_->on_end = [this] { EndReading(); };
    if (on_read) on_read(*reading_);
    return;
  }
  Apply(column, order);
}

void TableModel::EndReading() {
  // Released first so that Reading() is already null when on_read_ended runs; deleteLater defers
  // the deletion, so Failure can still be read below.
  ColumnRead* read = reading_.release();
  read->deleteLater();  // its own timer called here
  std::exception_ptr failure = read->Failure();
  if (!failure) {
    // On its field wherever the field is shown now, over the records listed now.
    const auto at = std::find(shown_.fields.begin(), shown_.fields.end(), reading_field_);
    // A field hidden during the read gets no sort, and on_read_ended still receives a null
    // failure.
    if (at != shown_.fields.end())
      Apply(static_cast<int>(at - shown_.fields.begin()), reading_order_);
  }
  if (on_read_ended) on_read_ended(failure);
}

void TableModel::Apply(int column, Qt::SortOrder order) {
  beginResetModel();
  // A column past the shown fields falls back to table order.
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
  // Also -1 when a mapped row lies beyond the table's current size.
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
  // Clamped to the shown rows: with first 5, last 2 and 4 rows, the ids of rows 2 and 3 are
  // returned.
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
    // A translucent cyan, so that the row's own colours still show beneath it.
    if (selection && selection->Contains(data.OidAt(row))) return QBrush(QColor(0, 230, 255, 110));
    return {};
  }
  const int32_t field = FieldOf(index.column());
  if (field < 0 || field >= data.FieldCount()) return {};
  try {
    // The tool tip role gets the full cell text too; the view shows it only when the text is wider
    // than its column.
    return CellText(row, field);
  } catch (const host::Error& e) {
    // A value not read yet whose file changed since the open: none until it is opened again.
    if (role == Qt::ToolTipRole) return QString::fromStdString(e.Description());
    return QString();
  }
}

QString TableModel::CellText(std::size_t row, int32_t field) const {
  const map::Table& data = *table_->TableRef();
  // Straight from the columns: a cell is read each time it is drawn.
  switch (data.TypeOf(field)) {
    case map::FieldType::kObjectId:
    case map::FieldType::kInteger:
      if (const auto v = data.IntegerAt(row, field)) return QString::number(*v);
      return QString();
    case map::FieldType::kString:
      if (const auto v = data.TextAt(row, field)) return FromUtf8(*v);
      return QString();
    default:
      // Types other than integers and strings go through ValueAt and its ToString.
      return QString::fromStdString(data.ValueAt(row, field).ToString());
  }
}

std::vector<std::size_t> TableModel::SelectedRows() const {
  std::vector<std::size_t> rows;
  const map::Table* data = table_->TableRef().Get();
  const auto& selection = table_->Selection();
  // Empty when there is no table or no selection, or the selection is empty; SelectedAsText then
  // returns empty text.
  if (!data || !selection || selection->Count() == 0) return rows;
  const int n = rowCount();
  // Walks the shown rows, so the result follows the current sort and listing.
  for (int i = 0; i < n; ++i) {
    const std::size_t r = RowOf(i);
    if (r < data->Size() && selection->Contains(data->OidAt(r))) rows.push_back(r);
  }
  return rows;
}

QString TableModel::SelectedAsText() const {
  const std::vector<std::size_t> rows = SelectedRows();
  if (rows.empty()) return {};
  // Tab-separated, as spreadsheets paste it: a tab or line break inside a value becomes a blank.
  auto clean = [](QString text) {
    for (QChar& c : text)
      if (c == QLatin1Char('\t') || c == QLatin1Char('\n') || c == QLatin1Char('\r'))
        c = QLatin1Char(' ');
    return text;
  };
  QString out;
  const int columns = columnCount();
  for (int c = 0; c < columns; ++c) {
    if (c) out += QLatin1Char('\t');
    // Headings as shown, aliases included; a value with a tab, such as "a<tab>b", comes out as "a
    // b".
    out += clean(headerData(c, Qt::Horizontal, Qt::DisplayRole).toString());
  }
  out += QLatin1Char('\n');
  for (std::size_t r : rows) {
    for (int c = 0; c < columns; ++c) {
      if (c) out += QLatin1Char('\t');
      try {
        // A cell whose value throws is left empty, and its tabs still keep the columns aligned.
        out += clean(CellText(r, FieldOf(c)));
      } catch (const host::Error&) {
        // as drawn: nothing for a value whose file changed since the open
      }
    }
    out += QLatin1Char('\n');
  }
  return out;
}

QVariant TableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (role != Qt::DisplayRole && role != Qt::ToolTipRole) return {};
  if (!table_->TableRef()) return {};
  if (orientation == Qt::Vertical) {
    const int32_t oid = OidAt(section);
    // The row headings show each record's object identifier, not its position.
    return oid < 0 ? QVariant() : QVariant(oid);
  }
  const int32_t field = FieldOf(section);
  const map::Table& data = *table_->TableRef();
  if (field < 0 || field >= data.FieldCount()) return {};
  const map::Field& f = data.FieldsList().At(field);
  // The alias is used only when the window shows aliases and the field has a non-empty one.
  const bool alias = shown_.aliases && !f.AliasRef().empty();
  if (role == Qt::ToolTipRole)  // the other name, and a hint
    return QStringLiteral("%1 (field %2) - click to sort")
        .arg(QString::fromStdString(alias ? f.AliasRef() : f.NameRef()),
             QString::fromStdString(f.NameRef()));
  return QString::fromStdString(alias ? f.AliasRef() : f.NameRef());
}

}  // namespace tolvane::desktop
