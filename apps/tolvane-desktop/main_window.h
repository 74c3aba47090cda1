// The desktop host's main window: the table of contents of the focus map (visibility boxes, colour
// key, selectable boxes, selected counts), a switcher for the document's maps, the map canvas with
// its tools, the registered commands on toolbars and in menus named after their categories, and
// the windows of the window manager (table windows, the call-stack window) on the desk above the
// map, in the manager's z-order. Every change of a selection, whoever made it, repaints the
// canvas and refreshes the table windows.
#pragma once

#include <QMainWindow>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "apps/tolvane-desktop/desktop_platform.h"
#include "apps/tolvane-desktop/map_canvas.h"

class QComboBox;
class QDockWidget;
class QLabel;
class QTreeWidget;
class QTreeWidgetItem;
class QToolBar;
class QMenu;
class QActionGroup;

namespace tolvane::desktop {

class FloatingWindow;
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
  // Records picked in a table window, selected through the table's own selection tool.
  void SelectRecords(map::StandaloneTable& table, const std::vector<int32_t>& ids);
  // The features under a point of the map, listed in the Identify window.
  void Identify(const QPointF& world, double tolerance);
  void ZoomToSelection();
  // Switches the focus map (as the Map box does).
  void SwitchMap(int index);
  void ClearSelection();
  // Clicks the loaded command at that position (as its toolbar button does).
  void ClickCommand(std::size_t index);

  MapCanvas& Canvas() { return *canvas_; }
  // The desk window showing a window manager handle; nullptr when none.
  FloatingWindow* WindowOf(int64_t handle) const;
  // The records view of a table window on the desk; nullptr when none.
  TableView* TableViewOf(int64_t handle) const;
  QTreeWidget& Toc() { return *toc_; }
  FloatingWindow* IdentifyWindow() const { return identify_; }
  // Messages shown (or, not interactive, noted) so far: "title: text".
  const std::vector<std::string>& ShownMessages() const { return shown_messages_; }

 private:
  struct DeskWindow {
    FloatingWindow* frame = nullptr;
    TableModel* model = nullptr;  // table windows only
    TableView* view = nullptr;
    QWidget* all = nullptr;  // the all / selected toggle
    QWidget* selected = nullptr;
  };

  void BuildMenus();
  void RebuildCommands();
  void RebuildMapSwitcher();
  void RebuildToc();
  void OpenTableWindow(const host::Ref<map::StandaloneTable>& table);
  void ShowFailure(const QString& title, const QString& text);
  int32_t ShowMessageBox(const std::string& text, const std::string& title, int32_t style);
  void ChooseOpen(bool folder);
  void AfterChange();
  // The change a selection tool made: repaint, refresh, count.
  void AfterSelection();
  std::string SelectionSignature() const;
  QString TableTitle(const map::TableWindow& window) const;
  void CloseDocumentWindows();
  void Guarded(const std::function<void()>& fn);

  DesktopPlatform& platform_;
  bool interactive_;
  QWidget* desk_ = nullptr;
  MapCanvas* canvas_ = nullptr;
  QTreeWidget* toc_ = nullptr;
  QDockWidget* toc_dock_ = nullptr;
  QComboBox* maps_ = nullptr;
  QLabel* coordinates_ = nullptr;
  QMenu* commands_menu_anchor_ = nullptr;
  std::vector<QToolBar*> command_bars_;
  std::vector<QMenu*> command_menus_;
  std::map<int64_t, DeskWindow> desk_windows_;
  std::vector<int64_t> applied_order_;
  std::string toc_signature_;
  QString opened_;  // the document open now
  // The items of the table of contents with a selected count, and how to read it.
  std::vector<std::pair<QTreeWidgetItem*, std::function<int32_t()>>> toc_counts_;
  std::string selection_signature_;
  FloatingWindow* identify_ = nullptr;
  std::string call_stack_text_;
  std::vector<std::string> shown_messages_;
  int cascade_ = 0;
  std::string last_guarded_failure_;
};

}  // namespace tolvane::desktop
