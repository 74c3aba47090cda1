// The view of a table window: the records a TableModel shows, selected as in any GIS table.
// A click on a row (or its header) selects that record, Shift-click the records from the last
// clicked one to this one, Ctrl-click adds or removes one record, Ctrl+Shift-click adds a range.
// The view only works out the identifiers; the host makes the selection (on_select) through its
// table selection, whose event carries it to the map. Headings sort on a click; columns start as
// wide as their headings, and a value wider than its column shows whole in a tool tip.
#pragma once

#include <QTableView>
#include <cstdint>
#include <functional>
#include <vector>

namespace tolvane::desktop {

class TableModel;

class TableView final : public QTableView {
 public:
  explicit TableView(TableModel* model, QWidget* parent = nullptr);

  // A click on a shown row with these keys held, as the mouse gives it.
  void ClickRow(int row, Qt::KeyboardModifiers modifiers);
  // Every column as wide as its heading (and the sort arrow); kept until the headings change.
  void FitColumnsToHeadings();
  TableModel* Model() const { return model_; }

  // The identifiers the person selected, ascending.
  std::function<void(std::vector<int32_t> ids)> on_select;

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  bool viewportEvent(QEvent* event) override;

 private:
  int RowOfOid(int32_t oid) const;

  TableModel* model_;
  int32_t anchor_ = -1;  // the record last clicked without Shift
  QStringList fitted_;   // headings the widths were fitted to
};

}  // namespace tolvane::desktop
