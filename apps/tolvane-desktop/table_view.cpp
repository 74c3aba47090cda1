#include "apps/tolvane-desktop/table_view.h"

#include <QApplication>
#include <QClipboard>
#include <QHeaderView>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QProxyStyle>
#include <QStyleOptionHeader>
#include <QTimer>
#include <QToolTip>
#include <algorithm>

#include "apps/tolvane-desktop/table_model.h"

namespace tolvane::desktop {

namespace {

// Qt hands the styles "sort down" for an ascending sort, which most draw as a downward arrow;
// a GIS table's ascending arrow points up.
class HeaderStyle final : public QProxyStyle {
 public:
  explicit HeaderStyle(QStyle* base) : QProxyStyle(base) {}
  void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
    const auto* header = qobject_cast<const QHeaderView*>(widget);
    if (element != PE_IndicatorHeaderArrow || !header)
      return QProxyStyle::drawPrimitive(element, option, painter, widget);
    QStyleOption arrow(*option);
    const int side = std::min(option->rect.width(), option->rect.height());
    arrow.rect = QRect(0, 0, side, side);
    arrow.rect.moveCenter(option->rect.center());
    QProxyStyle::drawPrimitive(header->sortIndicatorOrder() == Qt::AscendingOrder
                                   ? PE_IndicatorArrowUp
                                   : PE_IndicatorArrowDown,
                               &arrow, painter, widget);
  }
};

constexpr int kBusyRows = 50000;
// A column fitted to its values grows no wider than this; a longer value shows in a tool tip.
constexpr int kMaxFittedWidth = 320;

}  // namespace

TableView::TableView(TableModel* model, QWidget* parent) : QTableView(parent), model_(model) {
  setModel(model);
  // The records' selection is the table's, drawn by the model; Qt's own would be a second one.
  setSelectionMode(QAbstractItemView::NoSelection);
  setSortingEnabled(false);
  auto* style = new HeaderStyle(nullptr);
  style->setParent(horizontalHeader());
  horizontalHeader()->setStyle(style);
  horizontalHeader()->setSectionsClickable(true);
  horizontalHeader()->setSortIndicatorShown(true);
  horizontalHeader()->setSortIndicator(-1, Qt::AscendingOrder);
  horizontalHeader()->setTextElideMode(Qt::ElideNone);
  QObject::connect(horizontalHeader(), &QHeaderView::sectionClicked, this,
                   [this](int column) { SortOn(column); });
  QObject::connect(horizontalHeader(), &QHeaderView::sectionResized, this,
                   [this](int column, int, int size) {
                     if (fitting_) return;
                     const int32_t field = model_->FieldOf(column);
                     if (field < 0) return;
                     widths_[field] = size;
                     settled_.insert(field);
                   });
  verticalHeader()->setDefaultSectionSize(20);
  verticalHeader()->setSectionsClickable(true);
  QObject::connect(verticalHeader(), &QHeaderView::sectionPressed, this,
                   [this](int row) { ClickRow(row, QApplication::keyboardModifiers()); });
  model_->on_read = [this](ColumnRead& read) {
    // Working, yet the table can still be scrolled, picked from and sorted otherwise.
    viewport()->setCursor(Qt::BusyCursor);
    horizontalHeader()->setCursor(Qt::BusyCursor);
    if (on_read) on_read(read);
  };
  model_->on_read_ended = [this](std::exception_ptr failure) { ReadEnded(failure); };
  QObject::connect(model, &QAbstractItemModel::modelReset, this, [this] {
    // The arrow stays over the sorted field, or goes when the sort ended with its field hidden.
    horizontalHeader()->setSortIndicator(model_->SortColumn(), model_->SortOrder());
    FitColumns();
    // Under X the record ids beside the rows were seen left as they were before a sort, the row
    // header's own repaint lost within the reset: it is drawn again once the reset's events ran.
    QWidget* ids = verticalHeader()->viewport();
    QTimer::singleShot(0, ids, [ids] { ids->update(); });
  });
  FitColumns();
}

void TableView::SortOn(int column) {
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
  // Long when there are many rows, or when the column is still to be read from its file (a
  // whole column of a large table, however few rows are listed).
  const int32_t field = model_->FieldOf(sorted);
  const map::Table* records = model_->Table()->TableRef().Get();
  const bool unread = sorted >= 0 && records && field >= 0 && !records->IsRead(field);
  const bool busy = sorted >= 0 && (model_->rowCount() >= kBusyRows || unread);
  const QString what = QStringLiteral("Sorting %L1 records by %2...")
                           .arg(model_->rowCount())
                           .arg(model_->headerData(column, Qt::Horizontal).toString());
  if (busy && !unread) {
    QApplication::setOverrideCursor(Qt::WaitCursor);
    if (on_busy) on_busy(what);
  }
  model_->sort(sorted, order);
  // The arrow shows the sort the rows are in: the old one while a column is read.
  horizontalHeader()->setSortIndicator(model_->SortColumn(), model_->SortOrder());
  if (model_->Reading()) {
    if (on_busy) on_busy(what);
    return;
  }
  if (busy && !unread) {
    QApplication::restoreOverrideCursor();
    if (on_busy) on_busy(QString());
  }
}

void TableView::ReadEnded(const std::exception_ptr& failure) {
  viewport()->unsetCursor();
  horizontalHeader()->unsetCursor();
  horizontalHeader()->setSortIndicator(model_->SortColumn(), model_->SortOrder());
  // Cells the read kept from being read meanwhile are read now.
  viewport()->update();
  if (on_busy) on_busy(QString());
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    if (on_failed) on_failed(e);
  }
}

void TableView::FitColumns() {
  const QFontMetrics metrics(horizontalHeader()->font());
  // Room for the margins and the sort arrow beside the text.
  const int extra = 2 * style()->pixelMetric(QStyle::PM_HeaderMargin) + 18;
  fitting_ = true;
  for (int c = 0; c < model_->columnCount(); ++c) {
    const int32_t field = model_->FieldOf(c);
    auto kept = widths_.find(field);
    if (kept == widths_.end()) {
      const QString heading = model_->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString();
      kept = widths_.emplace(field, metrics.horizontalAdvance(heading) + extra).first;
    }
    // The first rows set the width once (Qt reads only the rows in view), so that later pages
    // and selections never make columns jump.
    if (!settled_.count(field) && model_->rowCount() > 0) {
      kept->second = std::max(kept->second, std::min(sizeHintForColumn(c), kMaxFittedWidth));
      settled_.insert(field);
    }
    if (horizontalHeader()->sectionSize(c) != kept->second)
      horizontalHeader()->resizeSection(c, kept->second);
  }
  fitting_ = false;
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

bool TableView::CopySelected() {
  const QString text = model_->SelectedAsText();
  if (text.isEmpty()) return false;
  QApplication::clipboard()->setText(text);
  return true;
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

void TableView::keyPressEvent(QKeyEvent* event) {
  if (event == QKeySequence::SelectAll) {
    if (model_->rowCount() > 0 && on_select) {
      auto ids = model_->OidsBetween(0, model_->rowCount() - 1);
      std::sort(ids.begin(), ids.end());
      on_select(std::move(ids));
    }
    return;
  }
  if (event == QKeySequence::Copy) {
    CopySelected();
    return;
  }
  const Qt::KeyboardModifiers keys = event->modifiers();
  if (event->key() == Qt::Key_Space) {
    if (currentIndex().isValid()) ClickRow(currentIndex().row(), keys & Qt::ControlModifier);
    return;
  }
  const bool moves = event->key() == Qt::Key_Up || event->key() == Qt::Key_Down ||
                     event->key() == Qt::Key_PageUp || event->key() == Qt::Key_PageDown ||
                     event->key() == Qt::Key_Home || event->key() == Qt::Key_End;
  if (!moves || !(keys & Qt::ShiftModifier)) {
    QTableView::keyPressEvent(event);
    return;
  }
  // Shift+move: the current row moves as without Shift, and the records from the last picked
  // one to it are selected.
  const int before = currentIndex().isValid() ? currentIndex().row() : -1;
  const QModelIndex to = moveCursor(event->key() == Qt::Key_Up         ? MoveUp
                                    : event->key() == Qt::Key_Down     ? MoveDown
                                    : event->key() == Qt::Key_PageUp   ? MovePageUp
                                    : event->key() == Qt::Key_PageDown ? MovePageDown
                                    : event->key() == Qt::Key_Home     ? MoveHome
                                                                       : MoveEnd,
                                    keys & ~Qt::ShiftModifier);
  if (!to.isValid()) return;
  if (RowOfOid(anchor_) < 0 && before >= 0) anchor_ = model_->OidAt(before);
  setCurrentIndex(to);
  ClickRow(to.row(), keys);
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
