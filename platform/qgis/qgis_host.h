// The system's platform inside QGIS: the host objects over the project, the window services, the
// Qt forms toolkit, installed for this (QGIS's GUI) thread while the host lives.
//
//   QgisHost host({.project = QgsProject::instance(), .canvas = iface->mapCanvas(),
//                  .main_window = iface->mainWindow(),
//                  .make_current = [iface](QgsMapLayer* l) { iface->setActiveLayer(l); }});
//   command->OnCreate(host.App());
//
// Opening or clearing a project gives the document a new map (FocusMapChanged).
#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <string>

#include "host/host.h"
#include "platform/forms/qt/qt_toolkit.h"
#include "platform/map/object_factory.h"
#include "platform/qgis/host_objects.h"
#include "platform/qgis/windows.h"

class QgsMapCanvas;
class QgsMapLayer;
class QgsProject;
class QWidget;

namespace tolvane::qgis {

class QgisHost {
 public:
  struct Options {
    QgsProject* project = nullptr;
    QgsMapCanvas* canvas = nullptr;
    QWidget* main_window = nullptr;
    std::function<void(QgsMapLayer*)> make_current{};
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

 private:
  void Watch(QgsMapLayer* layer);
  void NewMap();

  std::shared_ptr<Context> ctx_;
  WindowServices services_;
  ObjectFactory factory_;
  forms::qt::QtToolkit toolkit_;
  std::unique_ptr<map::PlatformScope> scope_;
  host::FailedCallReporter previous_reporter_;
  host::Ref<Document> doc_;
  host::Ref<Application> app_;
  std::unique_ptr<QObject> guard_;  // context of the signal connections
};

}  // namespace tolvane::qgis
