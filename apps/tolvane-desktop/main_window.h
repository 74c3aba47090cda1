// The desktop host's main window: the table of contents of the focus map (visibility boxes, colour
// key, selectable boxes, selected counts, the linked layer and table), a switcher for the
// document's maps, the map canvas with its tools, the registered commands on toolbars and in
// menus named after their categories, and the windows of the window manager as docks: table
// windows below the map (tabbed, or floating where the user puts them), the call-stack window
// beside it, brought forward in the manager's z-order. The status bar names the current link.
// Every change of a selection, whoever made it, repaints the canvas and refreshes the table
// windows.
#pragma once

#include <QMainWindow>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "apps/tolvane-desktop/desktop_platform.h"
#include "apps/tolvane-desktop/map_canvas.h"

class QCloseEvent;
class QComboBox;
class QDockWidget;
class QLabel;
class QTreeWidget;
class QTreeWidgetItem;
class QToolBar;
class QMenu;
class QActionGroup;

namespace tolvane::desktop {

class ReadProgress;
class TableDock;
class TableModel;
class TableView;

class MainWindow final : public QMainWindow {
 public:
  // interactive: message boxes wait for an answer; otherwise they answer OK unseen and are noted
  // in the status bar (screenshots, tests).
  MainWindow(DesktopPlatform& platform, bool interactive);
  ~MainWindow() override;

  // Opens a dataset or map document with a progress dialog; a failure is shown in a message box
  // naming the file and the problem. False on failure.
  bool OpenPath(const QString& path);
  // Opens the document again when a dataset of it changed on disk (checked every few seconds).
  void ReopenIfChanged();
  // The focus map, its contents and the windows on the desk read again.
  void RefreshAll();
  // Table windows and the call-stack window follow the window manager: shown, hidden, their
  // content, their order.
  void SyncWindows();
  // The selection tools, as the canvas hands them over.
  void SelectRectangle(const map::Envelope& box, map::Combination how = map::Combination::kReplace);
  void SelectPolygon(const std::string& wkt, map::Combination how = map::Combination::kReplace);
  // Records picked in a table window, selected through the table's own selection tool; the
  // window picked from (if any) keeps the list it shows.
  void SelectRecords(map::StandaloneTable& table, const std::vector<int32_t>& ids,
                     TableModel* picked_in = nullptr);
  // The features under a point of the map, listed in the Identify window.
  void Identify(const QPointF& world, double tolerance);
  // Fits the selection into the part of the canvas no floating window covers.
  void ZoomToSelection();
  QRect VisibleMapRect() const;
  // Keeps the map usable after a layout was restored or dragged: floating windows off every
  // screen dock again, docked ones shrink until the map has its minimum size.
  void KeepMapUsable();
  // Writes the selected records of a table window (its shown fields) to a .csv or .gpkg file;
  // false, with the reason shown, when nothing is selected or the file cannot be written.
  bool ExportSelected(int64_t handle, const QString& path);
  // Switches the focus map (as the Map box does).
  void SwitchMap(int index);
  void ClearSelection();
  // Clicks the loaded command at that position (as its toolbar button does).
  void ClickCommand(std::size_t index);

  MapCanvas& Canvas() { return *canvas_; }
  // The dock showing a window manager handle; nullptr when none.
  QDockWidget* WindowOf(int64_t handle) const;
  TableDock* TableDockOf(int64_t handle) const;
  // The records view of a table window; nullptr when none.
  TableView* TableViewOf(int64_t handle) const;
  QTreeWidget& Toc() { return *toc_; }
  QDockWidget* IdentifyWindow() const { return identify_; }
  // The current link as the status bar shows it.
  QString LinkStatus() const;
  // The folder File > Open starts in: the open document's.
  QString StartFolder() const;
  // The folder the export's file dialog starts in: the last one exported to, else a writable
  // data folder, else the documents folder.
  QString ExportStartFolder() const;
  // The progress of reads after the open, and their Cancel.
  ReadProgress& LaterReads() { return *read_progress_; }
  // Messages shown (or, not interactive, noted) so far: "title: text".
  const std::vector<std::string>& ShownMessages() const { return shown_messages_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  // What the selection link ties together, as the host sees it: the layers and tables whose
  // selection events someone watches.
  struct LinkView {
    QString map;
    QStringList layers;
    QStringList tables;
    std::set<const void*> objects;
    QString Text() const;
  };
  void BuildMenus();
  // Message boxes, failed calls, call-stack texts and the "Reading" dialog of later reads.
  void ConnectMessagesAndReads();
  void RebuildCommands();
  void RebuildMapSwitcher();
  void RebuildToc();
  void OpenTableWindow(const host::Ref<map::StandaloneTable>& table);
  TableDock* DockFor(const map::StandaloneTable& table);
  void ChooseExport(int64_t handle);
  // A yes/no question; not interactive, answered Yes unseen and noted like a message.
  bool Confirm(const QString& title, const QString& text);
  LinkView CurrentLink() const;
  void ShowLink(const LinkView& link);
  void ShowFailure(const QString& title, const QString& text);
  // A read the person cancelled is told in the status bar, not as a failure: true when e was one.
  // Every cancel comes here, whichever way it travelled (a caught error, a failed call, the
  // kCancelled notice of a command member's trap).
  bool TellIfCancelled(const std::exception& e);
  void TellCancelled(const std::string& description);
  int32_t ShowMessageBox(const std::string& text, const std::string& title, int32_t style);
  void ChooseOpen(bool folder);
  void AfterChange();
  // The change a selection tool made: repaint, refresh, count.
  void AfterSelection();
  void BringLinkedTablesForward();
  std::string SelectionSignature() const;
  QString TableTitle(const map::TableWindow& window) const;
  void CloseDocumentWindows();
  void Guarded(const std::function<void()>& fn);

  DesktopPlatform& platform_;
  bool interactive_;
  MapCanvas* canvas_ = nullptr;
  QTreeWidget* toc_ = nullptr;
  QDockWidget* toc_dock_ = nullptr;
  QComboBox* maps_ = nullptr;
  QLabel* coordinates_ = nullptr;
  QLabel* link_label_ = nullptr;
  QMenu* commands_menu_anchor_ = nullptr;
  std::vector<QToolBar*> command_bars_;
  std::vector<QMenu*> command_menus_;
  // One dock per table, kept hidden while its table has no window; the visible table windows.
  std::map<QString, TableDock*> table_docks_;
  std::map<int64_t, TableDock*> table_windows_;
  // Other windows of the manager (the call-stack window).
  std::map<int64_t, QDockWidget*> other_windows_;
  std::vector<int64_t> applied_order_;
  bool syncing_ = false;
  std::string toc_signature_;
  QString opened_;  // the document open now
  // The items of the table of contents with a selected count, and how to read it.
  std::vector<std::pair<QTreeWidgetItem*, std::function<int32_t()>>> toc_counts_;
  // The items of the layers and tables, by the object they show.
  std::vector<std::pair<QTreeWidgetItem*, const void*>> toc_objects_;
  std::string selection_signature_;
  // The selection set each table held when its window was last brought forward for it.
  std::map<const void*, const void*> seen_selections_;
  QDockWidget* identify_ = nullptr;
  std::string call_stack_text_;
  std::vector<std::string> shown_messages_;
  std::string last_guarded_failure_;
  QString current_path_;
  QString last_export_folder_;
  QString last_export_format_ = QStringLiteral("csv");  // "csv" or "gpkg": the next starts on it
  bool map_room_pending_ = false;
  ReadProgress* read_progress_ = nullptr;
};

}  // namespace tolvane::desktop
