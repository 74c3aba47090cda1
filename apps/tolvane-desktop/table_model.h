// The records of a stand-alone table as its table window shows them: the shown fields only, with
// aliases in the headings when the window says so, all records or only the selected ones, in
// table order or sorted by one column, and the selected records highlighted.
//
// The model reads the map model as the view asks: a cell is read when it is drawn, and the rows
// shown are a mapping onto the table's rows (none at all for every record in table order), so a
// window over a million records costs what its visible rows cost.
#pragma once

#include <QAbstractTableModel>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "host/ref.h"
#include "platform/map/selection.h"
#include "platform/map/standalone_table.h"
#include "platform/map/windows.h"

namespace tolvane::desktop {

class ColumnRead;

class TableModel final : public QAbstractTableModel {
 public:
  TableModel(host::Ref<map::StandaloneTable> table, host::Ref<map::TableWindow> window,
             QObject* parent = nullptr);
  ~TableModel() override;

  // Reads the table and the window's settings again when anything shown changed; true if so.
  bool Update();
  // While the window lists the selected records, keeps the rows it lists now for as long as the
  // table's selection is this one (a record picked from the list leaves the list in place).
  void KeepRows(host::Ref<map::SelectionSet> selection);
  int SelectedCount() const { return selected_; }
  int TableSize() const { return static_cast<int>(shown_.rows); }
  const host::Ref<map::StandaloneTable>& Table() const { return table_; }
  const host::Ref<map::TableWindow>& Window() const { return window_; }

  // The identifier of the record at a shown row (-1 outside).
  int32_t OidAt(int row) const;
  bool IsSelected(int row) const;
  // The identifiers of the shown rows first .. last (either order), in shown order.
  std::vector<int32_t> OidsBetween(int first, int last) const;
  // The table rows of the selected records among the shown rows, in shown order.
  std::vector<std::size_t> SelectedRows() const;
  // Those records as text: the headings, then one line a record, tab-separated.
  QString SelectedAsText() const;
  // The field position shown in a column; -1 outside.
  int32_t FieldOf(int column) const;
  // The column sorted on (-1: table order) and its order.
  int SortColumn() const { return sort_column_; }
  Qt::SortOrder SortOrder() const { return sort_order_; }

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation,
                      int role = Qt::DisplayRole) const override;
  // column -1 puts the table order back. A column not read yet is read first, on a thread of its
  // own (see ColumnRead): the rows stay as they are until it has been read, and then the sort
  // applies to the records listed then (on its field wherever it is shown; none if hidden). A
  // sort asked for meanwhile replaces it (its read stops); Cancel keeps the sort as it was.
  void sort(int column, Qt::SortOrder order) override;
  // The read a sort waits for; null when none.
  const ColumnRead* Reading() const { return reading_.get(); }
  // A sort's read starts (the host shows its progress, and its Cancel calls ColumnRead::Cancel).
  std::function<void(ColumnRead& read)> on_read;
  // That read ended; failure: what stopped it (data::ReadCancelled when cancelled), null when
  // the sort applied or another sort replaced it.
  std::function<void(std::exception_ptr failure)> on_read_ended;

 private:
  struct Signature {
    std::vector<int32_t> fields;
    const void* selection = nullptr;
    int32_t selected = 0;
    bool show_selected = false;
    bool aliases = false;
    int32_t refreshes = 0;
    std::size_t rows = 0;
    friend bool operator==(const Signature&, const Signature&) = default;
  };
  Signature Read() const;
  // The table row of a shown row.
  std::size_t RowOf(int row) const {
    return identity_ ? static_cast<std::size_t>(row) : order_[row];
  }
  void Arrange();
  // The text of one cell; every cell shown or copied is read here.
  QString CellText(std::size_t row, int32_t field) const;
  void SortRows(std::vector<uint32_t>& rows) const;
  void Apply(int column, Qt::SortOrder order);
  void EndReading();

  host::Ref<map::StandaloneTable> table_;
  host::Ref<map::TableWindow> window_;
  Signature shown_;
  host::Ref<map::SelectionSet> kept_for_;
  int selected_ = 0;
  // Shown rows: every row in table order when identity_, else order_.
  bool identity_ = true;
  std::vector<uint32_t> order_;
  int sort_column_ = -1;
  Qt::SortOrder sort_order_ = Qt::AscendingOrder;
  // Every row sorted, kept while the sort key and the table stay (the "all" view re-sorted for
  // each selection change would cost a sort of the whole table).
  std::vector<uint32_t> sorted_all_;
  int32_t sorted_all_field_ = -1;
  Qt::SortOrder sorted_all_order_ = Qt::AscendingOrder;
  std::size_t sorted_all_rows_ = 0;
  // The sort waiting for its column.
  std::unique_ptr<ColumnRead> reading_;
  int32_t reading_field_ = -1;
  Qt::SortOrder reading_order_ = Qt::AscendingOrder;
};

}  // namespace tolvane::desktop
