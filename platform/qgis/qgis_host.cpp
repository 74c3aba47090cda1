/*
 * Connects the QGIS project to the system's document and its map. The constructor fills the shared
 * context and window services, and installs the factory, services and forms toolkit as the
 * platform. It hooks failed calls, then makes the Document and Application, gives the document a
 * first map and watches every layer already in the project. Each project and layer signal runs
 * through Trap on guard_, so Qt never sees an exception. Layers leaving, or a project clearing,
 * end the link once through EndLink, which reports to on_link_ended. The destructor stops
 * background reads before anything else goes, and undoes the setup in reverse order.
 */
#include "platform/qgis/qgis_host.h"

#include <qgsmapcanvas.h>
#include <qgsproject.h>
#include <qgsvectorlayer.h>

#include <QMessageBox>
#include <QTimer>
#include <utility>

#include "platform/text/text.h"

namespace tolvane::qgis {

// Members are built in declaration order: services_ takes ctx_, and factory_ takes services_, so
// that order in the header must hold.
QgisHost::QgisHost(Options options)
    : ctx_(std::make_shared<Context>()),
      services_(ctx_, options.main_window),
      factory_(services_),
      guard_(std::make_unique<QObject>()) {
  ctx_->project = options.project;
  ctx_->canvas = options.canvas;
  ctx_->make_current = std::move(options.make_current);
  services_.add_dock = std::move(options.add_dock);
  services_.remove_dock = std::move(options.remove_dock);
  toolkit_.SetParentWindow(options.main_window);
  // QGIS's dialogs press OK on Enter; both of ours name theirs cmdOK. A focused button still
  // takes Enter itself, and an open list uses it to choose its entry.
  toolkit_.SetAcceptButton("cmdOK");
  // The platform stays installed until scope_ is reset, which is the destructor's last step.
  scope_ = std::make_unique<map::PlatformScope>(
      host::Platform{.objects = &factory_, .windows = &services_, .forms = &toolkit_});
  // The replaced reporter is kept so the destructor can put it back.
  previous_reporter_ = host::SetFailedCallReporter([this](const host::Error& e) {
    if (on_failed_call) {
      on_failed_call(e);
      return;
    }
    // The second arg fills %2 and %3 together, so Number 5, Source "Sel" and Description "bad"
    // give "Error 5 (Sel)\nbad".
    QMessageBox::warning(
        services_.MainWindow(), QStringLiteral("Tolvane"),
        QStringLiteral("Error %1 (%2)\n%3")
            .arg(e.Number())
            .arg(QString::fromStdString(e.Source()), QString::fromStdString(e.Description())));
  });
  doc_ = host::MakeRef<Document>(ctx_);
  app_ = host::MakeRef<Application>(ctx_, doc_);
  NewMap();
  services_.link_line = [this] {
    std::string names;
    // Only spatial layers count: with 'roads' and 'rivers' watched this gives "linked with
    // 'roads', 'rivers'", and with none it gives an empty line.
    for (QgsVectorLayer* layer : doc_->MapRef()->WatchedLayers())
      if (layer->isSpatial())
        names += (names.empty() ? "'" : ", '") + layer->name().toStdString() + "'";
    return names.empty() ? std::string() : "linked with " + names;
  };
  services_.zoom_to_link = [this] {
    if (!ctx_->canvas) return;
    // Only the first spatial watched layer with a selection is zoomed to.
    for (QgsVectorLayer* layer : doc_->MapRef()->WatchedLayers())
      if (layer->isSpatial() && layer->selectedFeatureCount() > 0) {
        ctx_->canvas->zoomToSelected(layer);
        return;
      }
  };

  QgsProject* project = ctx_->project;
  // No read-ahead is scheduled here, because read_ahead_ is still empty during construction.
  for (QgsMapLayer* layer : project->mapLayers()) Watch(layer);
  QObject::connect(project, &QgsProject::layersAdded, guard_.get(),
                   [this](const QList<QgsMapLayer*>& layers) {
                     Trap("layersAdded", [&] {
                       for (QgsMapLayer* layer : layers) Watch(layer);
                       ScheduleReadAhead();
                     });
                   });
  QObject::connect(project, qOverload<const QList<QgsMapLayer*>&>(&QgsProject::layersWillBeRemoved),
                   guard_.get(), [this](const QList<QgsMapLayer*>& layers) {
                     Trap("layersWillBeRemoved", [&] { Leaving(layers); });
                   });
  // Clearing the project removes all its layers, and says so first.
  QObject::connect(project, &QgsProject::removeAll, guard_.get(), [this] { clearing_ = true; });
  // A new or opened project is another map; an opened one is only complete once read.
  QObject::connect(project, &QgsProject::cleared, guard_.get(), [this] {
    Trap("cleared", [&] {
      // The names are taken before the map is replaced, and the old map's reads are cancelled
      // before NewMap drops it.
      const auto ends = doc_->MapRef()->WatchedNames();
      if (!ends.empty()) EndLink(ends, "the project was closed");
      services_.CloseTableWindows();
      doc_->MapRef()->GetKeyTables().CancelReads();
      ctx_->unselectable.clear();
      ctx_->hidden_fields.clear();
      NewMap();
    });
  });
  QObject::connect(project, &QgsProject::readProject, guard_.get(),
                   [this] { Trap("readProject", [&] { doc_->RaiseFocusMapChanged(); }); });
}

void QgisHost::Trap(const char* what, const std::function<void()>& fn) noexcept {
  // The outer try catches a throw from on_warning itself or from building its text.
  try {
    try {
      fn();
    } catch (const host::Error& e) {
      if (on_warning) on_warning(std::string(what) + ": " + e.Description());
    } catch (const std::exception& e) {
      if (on_warning) on_warning(std::string(what) + ": " + e.what());
    } catch (...) {
      if (on_warning) on_warning(std::string(what) + ": an unknown failure");
    }
  } catch (...) {
    // Reporting failed too (no memory for the text): Qt must not see it either.
  }
}

void QgisHost::Leaving(const QList<QgsMapLayer*>& layers) {
  const auto map = doc_->MapRef();
  // What was read ahead for the leaving layers alone stops.
  if (!read_ahead_.empty()) map->ReadAhead(read_ahead_, layers);
  const auto ends = map->WatchedNames();
  for (QgsMapLayer* layer : layers) {
    if (auto* vector = qobject_cast<QgsVectorLayer*>(layer)) services_.CloseTableWindow(vector);
    ctx_->hidden_fields.erase(layer->id());
  }
  const auto gone = map->Release(layers);
  // Clearing the flag on every removal limits "closed" to the first removal after removeAll.
  const bool clearing = std::exchange(clearing_, false);
  if (gone.empty()) return;
  std::string why;
  if (clearing) {
    why = "the project was closed";
  } else {
    // If gone is {"a", "b"}, why becomes "'a', 'b' were removed from the project".
    for (const auto& name : gone) why += (why.empty() ? "'" : ", '") + name + "'";
    why += gone.size() == 1 ? " was removed from the project" : " were removed from the project";
  }
  EndLink(ends, why);
}

std::vector<std::string> QgisHost::LinkedNames() const {
  return doc_->MapRef()->WatchedNames();
}

bool QgisHost::EndLinkByUser() {
  const auto ends = doc_->MapRef()->WatchedNames();
  if (ends.empty()) return false;
  EndLink(ends, "you ended it from the Tolvane menu");
  return true;
}

void QgisHost::EndLink(const std::vector<std::string>& ends, const std::string& why) {
  // The other end stays in the project but must not answer hooks of the ended link either.
  doc_->MapRef()->ReleaseWatched();
  services_.CloseTableWindows();
  std::string names;
  for (std::size_t i = 0; i < ends.size(); ++i)
    names += (i == 0 ? "'" : i + 1 == ends.size() ? " and '" : ", '") + ends[i] + "'";
  const std::string message = "The link of " + names + " ended: " + why + ".";
  if (on_link_ended) on_link_ended(message);
}

void QgisHost::SetReadAhead(std::set<std::string> destinations) {
  read_ahead_.clear();
  // Names are lowered so that destinations match in any case; an empty set cancels the map's
  // pending reads instead.
  for (const std::string& name : destinations) read_ahead_.insert(text::Lower(name));
  if (read_ahead_.empty()) {
    doc_->MapRef()->GetKeyTables().CancelReads();
    return;
  }
  ScheduleReadAhead();
}

void QgisHost::ScheduleReadAhead() {
  if (read_ahead_.empty()) return;
  // Once the layers added together (a project being read) are all in.
  if (!read_ahead_timer_) {
    // The timer is made once, as a child of guard_, so it goes when the connections go.
    read_ahead_timer_ = new QTimer(guard_.get());
    read_ahead_timer_->setSingleShot(true);
    // A zero-interval single shot restarted by several layersAdded batches fires once, after
    // control returns to the event loop.
    read_ahead_timer_->setInterval(0);
    QObject::connect(read_ahead_timer_, &QTimer::timeout, guard_.get(), [this] {
      // An empty layer list here starts reading rather than stopping it.
      Trap("reading ahead", [&] { doc_->MapRef()->ReadAhead(read_ahead_, {}); });
    });
  }
  read_ahead_timer_->start();
}

QgisHost::~QgisHost() {
  // No thread of this library may outlive it (the plugin is unloaded next).
  Trap("stopping reads", [&] { doc_->MapRef()->GetKeyTables().CancelReads(); });
  guard_.reset();
  app_.Reset();
  doc_.Reset();
  // The reporter is restored while the platform scope is still installed.
  host::SetFailedCallReporter(std::move(previous_reporter_));
  scope_.reset();
}

void QgisHost::NewMap() {
  // Key tables may outlive this host (their reads end on a timer): they reach it only while it
  // lives.
  std::weak_ptr<const char> alive = alive_;
  doc_->SetMap(host::MakeRef<Map>(
      ctx_, KeyTables::Listener{.warn =
                                    [this, alive](const std::string& warning) {
                                      if (!alive.expired() && on_warning) on_warning(warning);
                                    },
                                .notice =
                                    [this, alive](const std::string& notice) {
                                      if (!alive.expired() && on_notice) on_notice(notice);
                                    },
                                .notice_over =
                                    [this, alive](const std::string& notice) {
                                      if (!alive.expired() && on_notice_over)
                                        on_notice_over(notice);
                                    },
                                .progress =
                                    [this, alive](const std::string& what, int percent) {
                                      if (!alive.expired() && on_progress)
                                        on_progress(what, percent);
                                    },
                                .read_ahead =
                                    [this, alive](const std::string& what) {
                                      if (!alive.expired() && on_read_ahead) on_read_ahead(what);
                                    }}));
}

bool QgisHost::ReadingKeys() const {
  // doc_ is checked because it is reset in the destructor.
  auto map = doc_ ? doc_->MapRef() : nullptr;
  return map && (map->GetKeyTables().Reading() || map->HoldsSelections());
}

void QgisHost::Watch(QgsMapLayer* layer) {
  auto* vector = qobject_cast<QgsVectorLayer*>(layer);
  if (!vector) return;
  // The connection lives until the layer or guard_ is destroyed; a layer added twice would get a
  // second connection.
  QObject::connect(vector, &QgsVectorLayer::selectionChanged, guard_.get(), [this, vector] {
    Trap("selectionChanged", [&] {
      if (auto map = doc_ ? doc_->MapRef() : nullptr) map->OnSelectionChanged(vector);
    });
  });
}

}  // namespace tolvane::qgis
