// The view of a table window: the records a TableModel shows, selected as in any GIS table.
// A click on a row (or its header) selects that record, Shift-click the records from the last
// clicked one to this one, Ctrl-click adds or removes one record, Ctrl+Shift-click adds a range.
// The keyboard does the same: the arrows move the current row, Shift+arrows select from the last
// picked record to it, Space picks the current row (Ctrl+Space adds or removes it), Ctrl+A picks
// every listed record, Ctrl+C copies the selected records as tab-separated text with headings.
// The view only works out the identifiers; the host makes the selection (on_select) through its
// table selection, whose event carries it to the map. Headings sort on a click (the arrow points
// up for ascending); columns start as wide as their headings, widen to the rows in view when the
// window first has rows, and keep a width once given, also when the shown fields change; a value
// wider than its column shows whole in a tool tip.
#pragma once

#include <QTableView>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <set>
#include <vector>

namespace tolvane::desktop {

class ColumnRead;
class TableModel;

class TableView final : public QTableView {
 public:
  explicit TableView(TableModel* model, QWidget* parent = nullptr);

  // A click on a shown row with these keys held, as the mouse gives it.
  void ClickRow(int row, Qt::KeyboardModifiers modifiers);
  // New columns as wide as their heading (and the sort arrow), and, the first time there are
  // rows, as their values in view (up to a limit); columns of fields given a width before keep
  // it.
  void FitColumns();
  // The selected records to the clipboard; false when none is selected.
  bool CopySelected();
  TableModel* Model() const { return model_; }

  // The identifiers the person selected, ascending.
  std::function<void(std::vector<int32_t> ids)> on_select;
  // Long work begins (a text for the status bar) and ends (empty text).
  std::function<void(const QString& what)> on_busy;
  // A sort reads its column on a thread of its own (the view shows a busy cursor meanwhile and
  // stays usable); failed: that read failed or was cancelled, the sort left as it was.
  std::function<void(ColumnRead& read)> on_read;
  std::function<void(const std::exception& e)> on_failed;

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool viewportEvent(QEvent* event) override;

 private:
  int RowOfOid(int32_t oid) const;
  void SortOn(int column);
  void ReadEnded(const std::exception_ptr& failure);

  TableModel* model_;
  int32_t anchor_ = -1;            // the record last picked without Shift
  std::map<int32_t, int> widths_;  // column width by field position
  std::set<int32_t> settled_;      // fields whose width no longer follows their values
  bool fitting_ = false;
};

}  // namespace tolvane::desktop
