#include "platform/qgis/qgis_host.h"

#include <qgsmapcanvas.h>
#include <qgsproject.h>
#include <qgsvectorlayer.h>

#include <QMessageBox>

namespace tolvane::qgis {

QgisHost::QgisHost(Options options)
    : ctx_(std::make_shared<Context>()),
      services_(ctx_, options.main_window),
      factory_(services_),
      guard_(std::make_unique<QObject>()) {
  ctx_->project = options.project;
  ctx_->canvas = options.canvas;
  ctx_->make_current = std::move(options.make_current);
  toolkit_.SetParentWindow(options.main_window);
  scope_ = std::make_unique<map::PlatformScope>(
      host::Platform{.objects = &factory_, .windows = &services_, .forms = &toolkit_});
  previous_reporter_ = host::SetFailedCallReporter([this](const host::Error& e) {
    if (on_failed_call) {
      on_failed_call(e);
      return;
    }
    QMessageBox::warning(
        services_.MainWindow(), QStringLiteral("Tolvane"),
        QStringLiteral("Error %1 (%2)\n%3")
            .arg(e.Number())
            .arg(QString::fromStdString(e.Source()), QString::fromStdString(e.Description())));
  });
  doc_ = host::MakeRef<Document>(ctx_);
  app_ = host::MakeRef<Application>(ctx_, doc_);
  NewMap();

  QgsProject* project = ctx_->project;
  for (QgsMapLayer* layer : project->mapLayers()) Watch(layer);
  QObject::connect(project, &QgsProject::layersAdded, guard_.get(),
                   [this](const QList<QgsMapLayer*>& layers) {
                     for (QgsMapLayer* layer : layers) Watch(layer);
                   });
  // A new or opened project is another map; an opened one is only complete once read.
  QObject::connect(project, &QgsProject::cleared, guard_.get(), [this] { NewMap(); });
  QObject::connect(project, &QgsProject::readProject, guard_.get(),
                   [this] { doc_->RaiseFocusMapChanged(); });
}

QgisHost::~QgisHost() {
  guard_.reset();
  app_.Reset();
  doc_.Reset();
  host::SetFailedCallReporter(std::move(previous_reporter_));
  scope_.reset();
}

void QgisHost::NewMap() {
  doc_->SetMap(host::MakeRef<Map>(
      ctx_, KeyTables::Listener{.warn =
                                    [this](const std::string& warning) {
                                      if (on_warning) on_warning(warning);
                                    },
                                .notice =
                                    [this](const std::string& notice) {
                                      if (on_notice) on_notice(notice);
                                    },
                                .progress =
                                    [this](const std::string& what, int percent) {
                                      if (on_progress) on_progress(what, percent);
                                    }}));
}

void QgisHost::Watch(QgsMapLayer* layer) {
  auto* vector = qobject_cast<QgsVectorLayer*>(layer);
  if (!vector) return;
  QObject::connect(vector, &QgsVectorLayer::selectionChanged, guard_.get(), [this, vector] {
    if (auto map = doc_ ? doc_->MapRef() : nullptr) map->OnSelectionChanged(vector);
  });
}

}  // namespace tolvane::qgis
