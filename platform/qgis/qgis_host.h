// The system's platform inside QGIS: the host objects over the project, the window services, the
// Qt forms toolkit, installed for this (QGIS's GUI) thread while the host lives.
//
//   QgisHost host({.project = QgsProject::instance(), .canvas = iface->mapCanvas(),
//                  .main_window = iface->mainWindow(),
//                  .make_current = [iface](QgsMapLayer* l) { iface->setActiveLayer(l); }});
//   command->OnCreate(host.App());
//
// Opening or clearing a project gives the document a new map (FocusMapChanged).
//
// When a layer or table the system watches leaves the project, or the project is cleared, the
// link is over: the objects the system holds for it are retired (they raise nothing again), the
// table windows close, and on_link_ended hears it once, with a line for the user. The owner of the
// commands then ends them as a cancelled run leaves them (the plugin makes them afresh).
#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "host/host.h"
#include "platform/forms/qt/qt_toolkit.h"
#include "platform/map/object_factory.h"
#include "platform/qgis/host_objects.h"
#include "platform/qgis/windows.h"

class QgsMapCanvas;
class QgsMapLayer;
class QgsProject;
class QDockWidget;
class QTimer;
class QWidget;

namespace tolvane::qgis {

class QgisHost {
 public:
  struct Options {
    QgsProject* project = nullptr;
    QgsMapCanvas* canvas = nullptr;
    QWidget* main_window = nullptr;
    std::function<void(QgsMapLayer*)> make_current{};
    // How a table window's dock joins and leaves the main window (WindowServices::add_dock).
    std::function<void(Qt::DockWidgetArea, QDockWidget*)> add_dock{};
    std::function<void(QDockWidget*)> remove_dock{};
  };
  explicit QgisHost(Options options);
  ~QgisHost();
  QgisHost(const QgisHost&) = delete;
  QgisHost& operator=(const QgisHost&) = delete;

  const host::Ref<Application>& App() const { return app_; }
  host::Ref<Map> FocusMap() const { return doc_->MapRef(); }
  WindowServices& Windows() { return services_; }
  forms::qt::QtToolkit& Toolkit() { return toolkit_; }
  Context& Ctx() { return *ctx_; }
  // The host's own setting switches the map application's one (off when the host starts).
  void SetAnnounceReplacements(bool on) { map::SetAnnounceReplacements(on); }

  // Failed calls of event handlers and dialog buttons; unset: a message box.
  std::function<void(const host::Error&)> on_failed_call;
  // What was skipped while reading the project's data (to QGIS's message log in the plugin).
  std::function<void(const std::string&)> on_warning;
  // What the map's user should know now, in one line (to QGIS's message bar in the plugin).
  std::function<void(const std::string&)> on_notice;
  // A line given to on_notice no longer holds (the same text): taken off the message bar.
  std::function<void(const std::string&)> on_notice_over;
  // Key tables being read after OK: what and how far (0 .. 100), -1 once done (a progress bar in
  // QGIS's message bar in the plugin).
  std::function<void(const std::string& what, int percent)> on_progress;
  // Reading ahead is over: what was read and how long it took (QGIS's message log in the plugin).
  std::function<void(const std::string&)> on_read_ahead;
  // A link ended because its layer or table left, or the project was cleared: what to tell.
  std::function<void(const std::string& message)> on_link_ended;

  // Key tables of tables with these names (any case) are read ahead, in the background, as soon
  // as the project holds a layer with shapes related to one of them (see KeyTables::ReadAhead);
  // none: nothing is read before a link asks. Reads stop when their layers leave, the project
  // closes or the host goes.
  void SetReadAhead(std::set<std::string> destinations);

  // Runs fn for a Qt slot: nothing it throws gets past (it goes to on_warning).
  void Trap(const char* what, const std::function<void()>& fn) noexcept;

  // The names of the linked layers and tables, layers first; empty: no link.
  std::vector<std::string> LinkedNames() const;
  // The link may have begun or changed (after a click): the table windows say so again.
  void LinkChanged() { services_.LinkChanged(); }
  // Ends the link as a layer leaving does (on_link_ended hears it); false when there is none.
  bool EndLinkByUser();
  // A link waits for its key tables, and selections made meanwhile follow once they are read.
  bool ReadingKeys() const;

 private:
  void Watch(QgsMapLayer* layer);
  void NewMap();
  void Leaving(const QList<QgsMapLayer*>& layers);
  void EndLink(const std::vector<std::string>& ends, const std::string& why);
  void ScheduleReadAhead();

  std::shared_ptr<Context> ctx_;
  WindowServices services_;
  ObjectFactory factory_;
  forms::qt::QtToolkit toolkit_;
  std::unique_ptr<map::PlatformScope> scope_;
  host::FailedCallReporter previous_reporter_;
  host::Ref<Document> doc_;
  host::Ref<Application> app_;
  std::unique_ptr<QObject> guard_;  // context of the signal connections
  bool clearing_ = false;
  std::set<std::string> read_ahead_;
  QTimer* read_ahead_timer_ = nullptr;                                      // a child of guard_
  std::shared_ptr<const char> alive_ = std::make_shared<const char>('\0');  // held by this alone
};

}  // namespace tolvane::qgis
