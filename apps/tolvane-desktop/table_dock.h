// A table window of the window manager as a dock of the main window: below or beside the map,
// tabbed with the other table windows, or floating as a window of its own. One dock per table:
// a closed table window's dock is hidden, not destroyed, so the window opens again where it was.
//
// Above the records: what to list (all or the selected records; the dock keeps the person's
// choice when the system or a reopening sets the window otherwise), "Export selected records...",
// and, when the table was linked to a layer and no longer is, a line saying so (picks in this
// window then select records only).
#pragma once

#include <QDockWidget>
#include <exception>
#include <functional>
#include <optional>

#include "host/ref.h"
#include "platform/map/standalone_table.h"
#include "platform/map/windows.h"

class QLabel;
class QToolButton;

namespace tolvane::desktop {

class ColumnRead;
class TableModel;
class TableView;

class TableDock final : public QDockWidget {
 public:
  // key: the table's lasting name (its object name, by which the main window keeps its place).
  TableDock(const QString& key, QWidget* parent);

  // Shows this table window's records (a new model and view); Detach drops them.
  void Attach(host::Ref<map::StandaloneTable> table, host::Ref<map::TableWindow> window);
  void Detach();
  const host::Ref<map::TableWindow>& Window() const { return window_; }
  const host::Ref<map::StandaloneTable>& Table() const { return table_; }
  TableModel* Model() const { return model_; }
  TableView* View() const { return view_; }

  // Reads the records and settings again; title is the table and its map.
  void Update(const QString& title);
  // Whether the table is an end of the current link; link: the current link in words (empty:
  // none). A table that was linked and is no longer says so.
  void SetLinked(bool linked, const QString& link);
  bool LinkEnded() const { return link_ended_; }
  QLabel* LinkNote() const { return note_; }
  QToolButton* Button(const QString& text) const;

  // The dock's close box; the owner decides what closing means.
  std::function<void()> on_close;
  std::function<void(bool only_selected)> on_show_selected;
  std::function<void()> on_export;
  std::function<void(std::vector<int32_t> ids)> on_select;
  std::function<void(const QString& what)> on_busy;
  std::function<void(ColumnRead& read)> on_read;
  std::function<void(const std::exception& e)> on_failed;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  host::Ref<map::StandaloneTable> table_;
  host::Ref<map::TableWindow> window_;
  QWidget* content_ = nullptr;
  TableModel* model_ = nullptr;
  TableView* view_ = nullptr;
  QToolButton* all_ = nullptr;
  QToolButton* selected_ = nullptr;
  QToolButton* export_ = nullptr;
  QLabel* note_ = nullptr;
  QString title_;
  bool was_linked_ = false;
  bool link_ended_ = false;
  // All or the selected records, as last chosen here; kept while the dock waits hidden.
  std::optional<bool> only_selected_;
};

}  // namespace tolvane::desktop
