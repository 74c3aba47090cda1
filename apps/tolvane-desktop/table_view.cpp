#include "apps/tolvane-desktop/table_view.h"

#include <QApplication>
#include <QHeaderView>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QToolTip>
#include <algorithm>

#include "apps/tolvane-desktop/table_model.h"

namespace tolvane::desktop {

TableView::TableView(TableModel* model, QWidget* parent) : QTableView(parent), model_(model) {
  setModel(model);
  // The records' selection is the table's, drawn by the model; Qt's own would be a second one.
  setSelectionMode(QAbstractItemView::NoSelection);
  setSortingEnabled(false);
  horizontalHeader()->setSectionsClickable(true);
  horizontalHeader()->setSortIndicatorShown(true);
  horizontalHeader()->setSortIndicator(-1, Qt::AscendingOrder);
  horizontalHeader()->setTextElideMode(Qt::ElideNone);
  QObject::connect(horizontalHeader(), &QHeaderView::sectionClicked, this, [this](int column) {
    // First click ascending, the next descending, the third back to table order.
    Qt::SortOrder order = Qt::AscendingOrder;
    int sorted = column;
    if (model_->SortColumn() == column) {
      if (model_->SortOrder() == Qt::AscendingOrder) {
        order = Qt::DescendingOrder;
      } else {
        sorted = -1;
      }
    }
    model_->sort(sorted, order);
    horizontalHeader()->setSortIndicator(sorted, order);
  });
  verticalHeader()->setDefaultSectionSize(20);
  verticalHeader()->setSectionsClickable(true);
  QObject::connect(verticalHeader(), &QHeaderView::sectionPressed, this,
                   [this](int row) { ClickRow(row, QApplication::keyboardModifiers()); });
  QObject::connect(model, &QAbstractItemModel::modelReset, this,
                   [this] { FitColumnsToHeadings(); });
  FitColumnsToHeadings();
}

void TableView::FitColumnsToHeadings() {
  QStringList headings;
  for (int c = 0; c < model_->columnCount(); ++c)
    headings << model_->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString();
  if (headings == fitted_) return;
  fitted_ = headings;
  const QFontMetrics metrics(horizontalHeader()->font());
  // Room for the margins and the sort arrow beside the text.
  const int extra = 2 * style()->pixelMetric(QStyle::PM_HeaderMargin) + 18;
  for (int c = 0; c < headings.size(); ++c)
    horizontalHeader()->resizeSection(c, metrics.horizontalAdvance(headings[c]) + extra);
}

int TableView::RowOfOid(int32_t oid) const {
  if (oid < 0) return -1;
  for (int row = 0; row < model_->rowCount(); ++row)
    if (model_->OidAt(row) == oid) return row;
  return -1;
}

void TableView::ClickRow(int row, Qt::KeyboardModifiers modifiers) {
  const int32_t oid = model_->OidAt(row);
  if (oid < 0) return;
  const bool shift = modifiers & Qt::ShiftModifier;
  const bool ctrl = modifiers & Qt::ControlModifier;
  std::vector<int32_t> ids;
  const auto& selection = model_->Table()->Selection();
  if (ctrl && selection) ids = selection->Ids();
  const int anchor_row = shift ? RowOfOid(anchor_) : -1;
  if (anchor_row >= 0) {
    const auto range = model_->OidsBetween(anchor_row, row);
    ids.insert(ids.end(), range.begin(), range.end());
  } else if (ctrl) {
    auto at = std::find(ids.begin(), ids.end(), oid);
    if (at != ids.end()) {
      ids.erase(at);
    } else {
      ids.push_back(oid);
    }
    anchor_ = oid;
  } else {
    ids = {oid};
    anchor_ = oid;
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (on_select) on_select(std::move(ids));
}

void TableView::mousePressEvent(QMouseEvent* event) {
  QTableView::mousePressEvent(event);
  if (event->button() != Qt::LeftButton) return;
#if QT_VERSION_MAJOR >= 6
  const QModelIndex index = indexAt(event->position().toPoint());
#else
  const QModelIndex index = indexAt(event->pos());
#endif
  if (index.isValid()) ClickRow(index.row(), event->modifiers());
}

bool TableView::viewportEvent(QEvent* event) {
  if (event->type() != QEvent::ToolTip) return QTableView::viewportEvent(event);
  auto* help = static_cast<QHelpEvent*>(event);
  const QModelIndex index = indexAt(help->pos());
  const QString text =
      index.isValid() ? model_->data(index, Qt::ToolTipRole).toString() : QString();
  const int room = index.isValid() ? columnWidth(index.column()) - 8 : 0;
  if (!text.isEmpty() && fontMetrics().horizontalAdvance(text) > room) {
    QToolTip::showText(help->globalPos(), text, viewport(), visualRect(index));
  } else {
    QToolTip::hideText();
  }
  return true;
}

}  // namespace tolvane::desktop
