// The window side of the seam inside QGIS: table windows (a QGIS attribute table over the layer),
// the call-stack window, message boxes and the beep, all Qt widgets parented to QGIS's main
// window. Every box, beep, call-stack text and the window order are also recorded by a
// map::WindowManager (qt_host::WindowServices), so tests read them as they do for the other hosts.
#pragma once

#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "host/carto.h"
#include "host/platform.h"
#include "platform/map/object_factory.h"
#include "platform/map/windows.h"
#include "platform/qgis/host_objects.h"
#include "platform/qt_host/window_services.h"

#include <qgsattributetableview.h>
#include <qgsdockwidget.h>

class QgsAttributeTableFilterModel;
class QgsAttributeTableModel;
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QProgressDialog>
#include <QRect>

namespace tolvane::qgis {

class TableWindow;

// Message boxes go over QGIS's main window unless show_message_box answers them.
class WindowServices final : public qt_host::WindowServices {
 public:
  WindowServices(std::shared_ptr<Context> ctx, QWidget* main_window);
  ~WindowServices() override;

  QWidget* MainWindow() const { return Parent(); }
  const std::shared_ptr<Context>& Ctx() const { return ctx_; }
  // The table window of a layer; null when it has none.
  host::Ref<TableWindow> FindTableWindow(const QgsVectorLayer* layer) const;
  void Attach(QgsVectorLayer* layer, const host::Ref<TableWindow>& window);
  void Detach(const QString& layer_id);
  // Closes the layer's table window for good (its layer is leaving), or every one.
  void CloseTableWindow(const QgsVectorLayer* layer);
  void CloseTableWindows();
  // Every table window, for tests.
  std::vector<host::Ref<TableWindow>> TableWindows() const;
  // The link began, changed or ended: the table windows say so again.
  void LinkChanged();
  // A dialog or window the person works in (active, not QGIS's main window, not ours) is put
  // back above a window of ours just shown; the keyboard stays with it.
  void KeepActiveOnTop(QWidget* ours);

  // Where the person last put a table window: docked in an area of QGIS's main window, so many
  // pixels across, or floating as a window of its own at `rect`. Every table window opens there;
  // a floating place no screen holds any longer is dropped. The plugin keeps it between sessions.
  struct TablePlace {
    Qt::DockWidgetArea area = Qt::NoDockWidgetArea;  // none: floating
    int extent = 0;                                  // docked: height or width; 0: Qt's choice
    QRect rect;                                      // floating; null: not placed yet
    bool operator==(const TablePlace&) const = default;
  };
  TablePlace table_place;
  // How a table window's dock joins and leaves QGIS's main window (the plugin: through QGIS's
  // interface, which also lists it under View > Panels); unset: the main window's own when it is
  // a QMainWindow, else the dock is a window of its own.
  std::function<void(Qt::DockWidgetArea, QDockWidget*)> add_dock;
  std::function<void(QDockWidget*)> remove_dock;
  // The table window's line about the link ("Linked to Birds"); empty or unset: no link.
  std::function<std::string()> link_line;
  // Zooms the map to what the link selected, for a table without shapes; unset: no button.
  std::function<void()> zoom_to_link;

 protected:
  void Raise(QWidget& widget) override;

 private:
  std::shared_ptr<Context> ctx_;
  std::map<QString, std::weak_ptr<TableWindow>> tables_;  // by layer id
};

// One window per table: QGIS's attribute table view over the layer, the fields the link hides
// hidden (Context::HiddenFields), a box to show only the selected records, "N of M selected",
// the link's line and a button to zoom the map to the selection. The system's display switch sets
// that box until the person changes it; from then on the person's choice holds for this window.
// Rows are read again only when what is listed changes: the selection while only selected records
// are listed, or the box; listing every record reads them with progress and a Cancel. Columns are
// hidden one at a time (QGIS re-sorts the whole table when handed a layout). Shown and raised
// without taking the keyboard focus, where the person last put a table window: a dock of QGIS's
// main window that the person docks and floats as QGIS's own attribute table. Closed for good
// when its layer leaves the project.
class TableWindow final : public virtual host::ITableWindow,
                          public std::enable_shared_from_this<TableWindow> {
 public:
  explicit TableWindow(WindowServices& services);
  ~TableWindow() override;

  host::Ref<host::ITableWindow> FindViaStandaloneTable(
      const host::Ref<host::IStandaloneTable>& table) const override;
  host::Ref<host::IStandaloneTable> StandaloneTable() const override { return table_; }
  // Error when the table already has a window.
  void SetStandaloneTable(const host::Ref<host::IStandaloneTable>& table) override;
  void SetApplication(const host::Ref<host::IApplication>& app) override { app_ = app; }
  int32_t TableSelectionAction() const override { return action_; }
  void SetTableSelectionAction(int32_t action) override { action_ = action; }
  bool ShowSelected() const override { return show_selected_; }
  void SetShowSelected(bool on) override;
  bool ShowAliasNamesInColumnHeadings() const override { return aliases_; }
  void SetShowAliasNamesInColumnHeadings(bool on) override;
  bool IsVisible() const override;
  void Show(bool show) override;
  // Columns again from the hidden fields, the selected rows again from the layer (once control
  // returns to the event loop, or at the next read below). Every record listed: the model follows
  // the layer itself, nothing is read.
  void Refresh() override;
  int64_t WindowHandle() const override { return handle_; }
  // Destroys the window and lets go of the layer; it cannot be shown again.
  void Close();

  // The window (made on first show); null before.
  QgsDockWidget* Widget() const { return window_.data(); }
  QgsAttributeTableView* View() const { return view_.data(); }
  // The headings shown, left to right, hidden columns left out.
  std::vector<std::string> Headings() const;
  // Rows the view shows.
  int RowCount() const;
  // How often the rows were read from the layer, for tests.
  int Loads() const { return loads_; }
  // The hidden fields changed (Context::fields_changed).
  void ColumnsChanged();
  // The status line again ("N of M selected", the link).
  void UpdateStatus();

 private:
  void Build();
  void Place();
  void ApplyColumns();
  void LoadRows();
  void ScheduleRows();
  void Reveal();
  void Progress(int done, bool& cancel);
  // Reads rows still scheduled, for the readers below.
  void Flush() const;
  // What the box shows: the person's choice once made, else the display switch.
  bool Filtered() const { return user_filter_.value_or(show_selected_); }

  WindowServices& services_;
  host::Ref<host::IStandaloneTable> table_;
  QPointer<QgsVectorLayer> layer_;
  QString layer_id_;
  bool closed_ = false;
  host::Ref<host::IApplication> app_;
  int32_t action_ = 2;
  bool show_selected_ = false;
  std::optional<bool> user_filter_;
  bool aliases_ = true;
  int64_t handle_ = 0;
  QPointer<QgsDockWidget> window_;
  QPointer<QgsAttributeTableView> view_;
  QPointer<QCheckBox> selected_box_;
  QPointer<QLabel> status_;
  QPointer<QProgressDialog> progress_;
  QgsAttributeTableModel* model_ = nullptr;
  QgsAttributeTableFilterModel* filter_ = nullptr;
  bool rows_pending_ = false;
  bool columns_pending_ = false;
  // What the model holds: every record (false), the selection (true), nothing read yet.
  std::optional<bool> loaded_filtered_;
  // The selection changed since the selected records were read.
  bool selection_stale_ = false;
  bool loading_ = false;
  bool close_after_load_ = false;
  bool reveal_pending_ = false;
  int loads_ = 0;
};

class CallStackWindow final : public virtual host::ICallStackWindow {
 public:
  explicit CallStackWindow(WindowServices& services) : services_(services) {}
  ~CallStackWindow() override;
  void SetText(const std::string& text) override { text_ = text; }
  void Show(bool show) override;
  QDialog* Widget() const { return window_.data(); }

 private:
  WindowServices& services_;
  std::string text_;
  QPointer<QDialog> window_;
};

class ObjectFactory final : public map::ObjectFactoryBase {
 public:
  explicit ObjectFactory(WindowServices& services) : services_(services) {}
  host::Ref<host::IFeatureLayer> NewFeatureLayer() override;
  host::Ref<host::IStandaloneTable> NewStandaloneTable() override;
  host::Ref<host::ITableWindow> NewTableWindow() override;
  host::Ref<host::ICallStackWindow> NewCallStackWindow() override;

 private:
  WindowServices& services_;
};

}  // namespace tolvane::qgis
