/*
 * Dock that shows one standalone table through a TableModel and TableView, under a toolbar for
 * showing all records or only selected ones and for exporting. It also holds a note that appears
 * once the table's link has ended. Attach builds every child widget afresh and forwards its clicks
 * and the view's callbacks to the dock's public callbacks. Detach takes them down again. Update
 * pushes the remembered show-selected choice into the table window and refreshes the buttons and
 * the title. Update and SetLinked do nothing while nothing is attached.
 */
#include "apps/tolvane-desktop/table_dock.h"

#include <QCloseEvent>
#include <QLabel>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "apps/tolvane-desktop/table_model.h"
#include "apps/tolvane-desktop/table_view.h"

namespace tolvane::desktop {

TableDock::TableDock(const QString& key, QWidget* parent) : QDockWidget(parent) {
  // The key becomes the object name, which tells docks of different tables apart.
  setObjectName(key);
  setFeatures(QDockWidget::DockWidgetClosable | QDockWidget::DockWidgetMovable |
              QDockWidget::DockWidgetFloatable);
}

QToolButton* TableDock::Button(const QString& text) const {
  // Finds a toolbar button by its visible text; returns null when detached or when no button
  // matches.
  for (QToolButton* b : {all_, selected_, export_})
    if (b && b->text() == text) return b;
  return nullptr;
}

void TableDock::Attach(host::Ref<map::StandaloneTable> table, host::Ref<map::TableWindow> window) {
  // Attaching replaces any previous table and its widgets.
  Detach();
  table_ = std::move(table);
  window_ = std::move(window);
  content_ = new QWidget(this);
  auto* layout = new QVBoxLayout(content_);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* bar = new QToolBar(content_);
  bar->setIconSize(QSize(16, 16));
  bar->addWidget(new QLabel(QStringLiteral(" Show: ")));
  auto button = [&](const QString& text, bool checkable) {
    auto* b = new QToolButton(bar);
    b->setText(text);
    b->setCheckable(checkable);
    b->setAutoRaise(true);
    bar->addWidget(b);
    return b;
  };
  // Both buttons are checkable, but Update sets both check marks from the window's state, so they
  // behave as a pair.
  all_ = button(QStringLiteral("All records"), true);
  selected_ = button(QStringLiteral("Selected records"), true);
  bar->addSeparator();
  export_ = button(QStringLiteral("Export selected records..."), false);
  export_->setToolTip(
      QStringLiteral("Write the selected records to a CSV file or a GeoPackage (Ctrl+C copies "
                     "them as text)"));
  layout->addWidget(bar);
  note_ = new QLabel(content_);
  note_->setWordWrap(true);
  note_->setMargin(4);
  note_->setStyleSheet(
      QStringLiteral("background: #fff3c4; color: #5a4300; border-bottom: 1px solid #d9b84a;"));
  note_->hide();
  layout->addWidget(note_);
  model_ = new TableModel(table_, window_, content_);
  view_ = new TableView(model_, content_);
  layout->addWidget(view_, 1);
  setWidget(content_);
  // The first window of this table lists what the system asked for; after that the dock keeps
  // what the person last chose, whatever the system sets on its windows.
  if (!only_selected_) only_selected_ = window_->ShowSelected();
  // A click only records the choice and reports it; the table window takes it on the next Update.
  QObject::connect(all_, &QToolButton::clicked, this, [this] {
    only_selected_ = false;
    if (on_show_selected) on_show_selected(false);
  });
  QObject::connect(selected_, &QToolButton::clicked, this, [this] {
    only_selected_ = true;
    if (on_show_selected) on_show_selected(true);
  });
  QObject::connect(export_, &QToolButton::clicked, this, [this] {
    if (on_export) on_export();
  });
  // The view's callbacks look up the dock's callbacks when they fire, so those can be set after
  // Attach.
  view_->on_select = [this](std::vector<int32_t> ids) {
    if (on_select) on_select(std::move(ids));
  };
  view_->on_busy = [this](const QString& what) {
    if (on_busy) on_busy(what);
  };
  view_->on_read = [this](ColumnRead& read) {
    if (on_read) on_read(read);
  };
  view_->on_failed = [this](const std::exception& e) {
    if (on_failed) on_failed(e);
  };
  // A fresh attachment starts with no link history, so no note shows until it has been linked and
  // then unlinked.
  was_linked_ = false;
  link_ended_ = false;
}

void TableDock::Detach() {
  if (content_) {
    // The content is taken out of the dock first, and then deleted later.
    setWidget(nullptr);
    content_->deleteLater();
  }
  content_ = nullptr;
  model_ = nullptr;
  view_ = nullptr;
  all_ = selected_ = export_ = nullptr;
  note_ = nullptr;
  table_.Reset();
  window_.Reset();
}

void TableDock::Update(const QString& title) {
  if (!model_) return;
  // The dock's choice wins: if the system sets ShowSelected to true after the person chose All
  // records, it is set back to false here.
  if (only_selected_ && window_->ShowSelected() != *only_selected_)
    window_->SetShowSelected(*only_selected_);
  model_->Update();
  all_->setChecked(!window_->ShowSelected());
  selected_->setChecked(window_->ShowSelected());
  // Export is enabled only while at least one record is selected.
  export_->setEnabled(model_->SelectedCount() > 0);
  title_ = title;
  // For example, a table titled Parcels, whose link has ended, with 3 of 120 rows selected, gets
  // "Parcels (link ended)  (3 of 120 selected)".
  const QString full =
      (link_ended_ ? QStringLiteral("%1 (link ended)") : QStringLiteral("%1")).arg(title) +
      QStringLiteral("  (%1 of %2 selected)").arg(model_->SelectedCount()).arg(model_->TableSize());
  // The title is set only when the text differs.
  if (windowTitle() != full) setWindowTitle(full);
}

void TableDock::SetLinked(bool linked, const QString& link) {
  if (!note_) return;
  // was_linked_ latches once it is set, so a later unlink can be told apart from a table that was
  // never linked.
  if (linked) was_linked_ = true;
  // The note shows only when the table was linked once and is not linked now.
  link_ended_ = was_linked_ && !linked;
  note_->setVisible(link_ended_);
  if (link_ended_) {
    const QString now = link.isEmpty() ? QStringLiteral("Nothing is linked now.")
                                       : QStringLiteral("The link now is %1.").arg(link);
    note_->setText(
        QStringLiteral("The link of this table has ended: records picked here no longer select "
                       "areas on the map. %1")
            .arg(now));
  }
}

void TableDock::closeEvent(QCloseEvent* event) {
  // on_close runs before the close is accepted, and the close is always accepted.
  if (on_close) on_close();
  event->accept();
}

}  // namespace tolvane::desktop
