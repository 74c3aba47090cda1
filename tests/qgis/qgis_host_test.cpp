// The QGIS host in process, on QGIS's core and gui libraries offscreen: a project over the example
// atlas, the command loaded through the component runtime and driven by a widget script, and the
// selections QGIS holds checked against independent SQL over the same File Geodatabase.
#include <gtest/gtest.h>
#include <qgsapplication.h>
#include <qgsattributetablefiltermodel.h>
#include <qgsattributetableview.h>
#include <qgslayertree.h>
#include <qgsproject.h>
#include <qgsrelationmanager.h>
#include <qgsvectorlayer.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "platform/component/registry_file.h"
#include "platform/component/runtime.h"
#include "platform/qgis/qgis_host.h"
#include "tests/platform_data/atlas_environment.h"

namespace tolvane::qgis {
namespace {

namespace fs = std::filesystem;
using data::testing::AtlasDir;
using data::testing::ScratchDir;
using data::testing::SqlIntegers;

const fs::path& Registry() {
  static const fs::path path = [] {
    fs::path p = ScratchDir("qgis-registry") / "registry.reg";
    component::RegistryFile registry(p);
    component::Runtime runtime(registry);
    runtime.RegisterServer(TOLVANE_LIBRARY);
    return p;
  }();
  return path;
}

std::vector<int64_t> Ids(const QgsVectorLayer* layer) {
  std::vector<int64_t> out(layer->selectedFeatureIds().begin(), layer->selectedFeatureIds().end());
  std::sort(out.begin(), out.end());
  return out;
}

// Runs the event loop until done() or a minute has passed.
bool WaitFor(const std::function<bool()>& done) {
  QElapsedTimer waited;
  waited.start();
  while (!done() && waited.elapsed() < 60000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    QThread::msleep(5);
  }
  return done();
}

// A QGIS project with the host and the command loaded through the component runtime; the layers
// are added before Start.
class QgisSession : public ::testing::Test {
 protected:
  ~QgisSession() override {
    command_.Reset();
    runtime_.reset();
    host_.reset();
  }

  void Start() {
    host_ = std::make_unique<QgisHost>(
        QgisHost::Options{.project = &project_, .main_window = main_window_.get()});
    host_->on_failed_call = [this](const host::Error& e) { failures_.push_back(e.Description()); };
    // As the plugin does: the message for the message bar, and the command made afresh.
    host_->on_link_ended = [this](const std::string& message) {
      ended_.push_back(message);
      command_.Reset();
      command_ = host::As<host::ICommand>(runtime_->CreateInstance("Tolvane.cAoTolvane"));
      EXPECT_EQ(command_->OnCreate(host_->App()), host::kOk);
    };
    host_->on_notice = [this](const std::string& text) { notices_.push_back(text); };
    host_->on_notice_over = [this](const std::string& text) { notices_over_.push_back(text); };
    host_->on_warning = [this](const std::string& text) { warnings_.push_back(text); };
    host_->on_progress = [this](const std::string& what, int percent) {
      progress_.emplace_back(what, percent);
    };
    host_->on_read_ahead = [this](const std::string& what) { read_ahead_.push_back(what); };
    host_->Windows().show_message_box = [](const std::string&, const std::string&, int32_t) {
      return host::kMbAnswerOk;
    };
    registry_ = std::make_unique<component::RegistryFile>(Registry());
    runtime_ = std::make_unique<component::Runtime>(*registry_);
    command_ = host::As<host::ICommand>(runtime_->CreateInstance("Tolvane.cAoTolvane"));
    EXPECT_EQ(command_->OnCreate(host_->App()), host::kOk);
  }

  // Clicks the command with a script of dialog gestures; then, as a person turning to the map
  // would, waits until a link's key tables are read (a selection made sooner follows later).
  void Click(std::initializer_list<const char*> lines, bool wait_for_keys = true) {
    auto script = std::make_shared<forms::qt::WidgetScript>();
    for (const char* line : lines) script->Say(line);
    host_->Toolkit().SetScript(script);
    ASSERT_EQ(command_->OnClick(), host::kOk);
    EXPECT_TRUE(script->Empty());
    if (wait_for_keys) {
      ASSERT_TRUE(WaitFor([&] { return !host_->ReadingKeys(); }));
    }
  }

  QgsProject project_;
  std::unique_ptr<QMainWindow> main_window_;  // QGIS's; none: the windows are on their own
  std::unique_ptr<QgisHost> host_;
  std::unique_ptr<component::RegistryFile> registry_;
  std::unique_ptr<component::Runtime> runtime_;
  host::Ref<host::ICommand> command_;
  std::vector<std::string> failures_;
  std::vector<std::string> ended_;
  std::vector<std::string> notices_;
  std::vector<std::string> notices_over_;
  std::vector<std::string> warnings_;
  std::vector<std::pair<std::string, int>> progress_;
  std::vector<std::string> read_ahead_;
};

// A project like the example document's North map: a group of biology layers over
// north_atlas.gdb, the biofile table, and a raster-free extra so walks meet a non-feature layer.
class QgisHostTest : public QgisSession {
 protected:
  explicit QgisHostTest(std::unique_ptr<QMainWindow> main_window = nullptr) {
    main_window_ = std::move(main_window);
    QgsLayerTreeGroup* group = project_.layerTreeRoot()->addGroup("Biology");
    for (auto [cls, name] : {std::pair{"BIRDS", "Birds"},
                             {"FISH", "Fish"},
                             {"SHELLFISH", "Shellfish"},
                             {"HABITATS", "Habitats"}}) {
      auto* layer = Open(cls, name);
      project_.addMapLayer(layer, false);
      group->addLayer(layer);
      layers_[name] = layer;
    }
    biofile_ = Open("biofile", "biofile");
    project_.addMapLayer(biofile_);
    Start();
  }

  QgsVectorLayer* Open(const char* cls, const char* name) {
    const QString uri =
        QString::fromStdString((AtlasDir() / "north_atlas.gdb").string()) + "|layername=" + cls;
    return new QgsVectorLayer(uri, name, "ogr");
  }

  std::vector<int64_t> Sql(const std::string& sql) {
    return SqlIntegers(AtlasDir() / "north_atlas.gdb", sql);
  }

  std::map<std::string, QgsVectorLayer*> layers_;
  QgsVectorLayer* biofile_ = nullptr;
};

TEST_F(QgisHostTest, ListsTheBiologyLayersOfGroupsAndLinksBothWaysExactlyAsSqlRelates) {
  std::vector<std::string> listed;
  auto script = std::make_shared<forms::qt::WidgetScript>();
  script->Then(
      [&](forms::qt::FormDialog& d) {
        auto* combo = static_cast<QComboBox*>(d.Widget("cmbxSelectLayer"));
        for (int i = 0; i < combo->count(); ++i) listed.push_back(combo->itemText(i).toStdString());
      },
      "choose Birds");
  script->Say("press OK");
  host_->Toolkit().SetScript(script);
  ASSERT_EQ(command_->OnClick(), host::kOk);
  ASSERT_TRUE(WaitFor([&] { return !host_->ReadingKeys(); }));
  EXPECT_EQ(listed, (std::vector<std::string>{"<None>", "Birds", "Fish", "Shellfish"}));
  // "Selectable" is the plugin's own flag: QGIS's Identify tool still reaches every layer.
  for (const auto& [name, layer] : layers_)
    EXPECT_TRUE(layer->flags() & QgsMapLayer::Identifiable) << name;

  // What QGIS's rectangle select tool does on the current layer.
  QgsRectangle box(-70.5, 42.4, -70.33, 42.62);
  layers_["Birds"]->selectByRect(box);
  const auto records = Sql(
      "SELECT DISTINCT b.rowid FROM biofile b JOIN BIOREL m ON m.RARNUM = b.rarnum JOIN BIRDS a ON "
      "a.AREA_ID = m.AREA_ID WHERE ST_Intersects(a.SHAPE, BuildMbr(-70.5, 42.4, -70.33, 42.62, "
      "4326))");
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(Ids(biofile_), records);

  biofile_->selectByExpression("name = 'Roseate tern'");
  const auto areas =
      Sql("SELECT DISTINCT a.rowid FROM BIRDS a JOIN BIOREL m ON m.AREA_ID = a.AREA_ID JOIN "
          "biofile b ON b.rarnum = m.RARNUM WHERE b.name = 'Roseate tern'");
  ASSERT_FALSE(areas.empty());
  EXPECT_EQ(Ids(layers_["Birds"]), areas);
  EXPECT_TRUE(failures_.empty()) << failures_.front();

  // The table window: one, in front, showing the selected records under their aliases.
  auto windows = host_->Windows().TableWindows();
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_TRUE(windows[0]->IsVisible());
  EXPECT_TRUE(windows[0]->ShowSelected());
  EXPECT_EQ(host_->Windows().Record().Front(), windows[0]->WindowHandle());
  EXPECT_EQ(windows[0]->RowCount(),
            static_cast<int>(areas.empty() ? 0 : biofile_->selectedFeatureCount()));
}

TEST_F(QgisHostTest, KeyTablesAreReadAtOkOffTheGuiThreadWithProgress) {
  Click({"choose Birds", "press OK"});
  // OK started the reads; the GUI thread goes on and hears how far they are.
  ASSERT_FALSE(progress_.empty());
  // Every table the relationship needs, the mapping table no layer shows too.
  for (const char* table : {"BIRDS", "BIOREL", "biofile"})
    EXPECT_NE(progress_.front().first.find(table), std::string::npos) << progress_.front().first;
  QElapsedTimer waited;
  waited.start();
  while (progress_.back().second >= 0 && waited.elapsed() < 60000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    QThread::msleep(10);
  }
  EXPECT_EQ(progress_.back().second, -1);
  EXPECT_TRUE(warnings_.empty()) << warnings_.front();
  layers_["Birds"]->selectByIds({3, 4, 5});
  EXPECT_EQ(Ids(biofile_), Sql("SELECT DISTINCT b.rowid FROM biofile b JOIN BIOREL m ON m.RARNUM "
                               "= b.rarnum JOIN BIRDS a ON a.AREA_ID = m.AREA_ID WHERE a.rowid "
                               "IN (3, 4, 5)"));
}

// A selection made while the link's key tables are still read does not hold QGIS's GUI thread
// until they are: it follows once they are read, the latest selection of the layer only.
TEST_F(QgisHostTest, ASelectionRightAfterOkFollowsOnceTheKeysAreReadWithoutWaiting) {
  std::atomic<bool> go{false};
  // The read waits for the test; a GUI thread that waits for the read frees it after 20 s, so
  // the fault fails the test rather than hanging it.
  host::As<Map>(host_->FocusMap())->GetKeyTables().before_read = [&](bool) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!go && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  struct Release {
    std::atomic<bool>& go;
    ~Release() { go = true; }
  } release{go};
  Click({"choose Birds", "press OK"}, false);
  ASSERT_TRUE(host_->ReadingKeys());
  ASSERT_GE(progress_.back().second, 0);
  layers_["Birds"]->selectByIds({3, 4, 5});
  layers_["Birds"]->selectByIds({6, 7});
  EXPECT_TRUE(biofile_->selectedFeatureIds().isEmpty());  // returned before the read was done
  go = true;
  // By the time the records are selected, the line saying the keys are being read is gone.
  ASSERT_TRUE(WaitFor([&] { return !biofile_->selectedFeatureIds().isEmpty(); }));
  EXPECT_EQ(progress_.back().second, -1);
  EXPECT_FALSE(host_->ReadingKeys());
  EXPECT_EQ(Ids(biofile_), Sql("SELECT DISTINCT b.rowid FROM biofile b JOIN BIOREL m ON m.RARNUM "
                               "= b.rarnum JOIN BIRDS a ON a.AREA_ID = m.AREA_ID WHERE a.rowid "
                               "IN (6, 7)"));
  ASSERT_FALSE(biofile_->selectedFeatureIds().isEmpty());
  EXPECT_TRUE(failures_.empty()) << failures_.front();
}

// The feature layers of the map's Biology group, by name.
std::map<std::string, host::Ref<host::IFeatureLayer>> FeatureLayers(
    const host::Ref<host::IMap>& map) {
  std::map<std::string, host::Ref<host::IFeatureLayer>> out;
  for (int32_t i = 0; i < map->LayerCount(); ++i) {
    if (!host::Is<host::IGroupLayer>(map->Layer(i))) continue;
    auto group = host::As<host::ICompositeLayer>(map->Layer(i));
    for (int32_t j = 0; j < group->Count(); ++j) {
      auto layer = host::As<host::IFeatureLayer>(group->Layer(j));
      out[layer->Name()] = layer;
    }
  }
  return out;
}

TEST_F(QgisHostTest, SelectableIsThePluginsFlagAndTheTableWindowFollowsWithoutTakingFocus) {
  Click({"choose Birds", "press OK"});
  QWidget elsewhere;  // where the person works: the map, say
  elsewhere.show();
  elsewhere.activateWindow();
  QApplication::processEvents();
  ASSERT_EQ(QApplication::activeWindow(), &elsewhere);

  auto layers = FeatureLayers(host_->FocusMap());
  EXPECT_TRUE(layers["Birds"]->Selectable());
  EXPECT_FALSE(layers["Fish"]->Selectable());
  EXPECT_TRUE(layers_["Fish"]->flags() & QgsMapLayer::Identifiable);

  {
    QgsRectangle box(-70.5, 42.4, -70.33, 42.62);
    layers_["Birds"]->selectByRect(box);
  }
  QApplication::processEvents();
  auto windows = host_->Windows().TableWindows();
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_TRUE(windows[0]->IsVisible());
  EXPECT_EQ(host_->Windows().Record().Front(), windows[0]->WindowHandle());
  EXPECT_EQ(QApplication::activeWindow(), &elsewhere);

  // The person unticks "Show selected records only": later selections leave it so.
  auto* box = windows[0]->Widget()->findChild<QCheckBox*>("showSelected");
  ASSERT_TRUE(box && box->isChecked());
  box->setChecked(false);
  {
    QgsRectangle wider(-70.4, 42.4, -70.2, 42.7);
    layers_["Birds"]->selectByRect(wider);
  }
  QApplication::processEvents();
  EXPECT_FALSE(box->isChecked());
  EXPECT_TRUE(windows[0]->ShowSelected());  // the system's switch is as it set it
  EXPECT_EQ(windows[0]->RowCount(), static_cast<int>(biofile_->featureCount()));
  EXPECT_TRUE(failures_.empty()) << failures_.front();
}

// A link whose layer or table leaves, or whose project is cleared, ends as a cancelled run leaves
// it: its window closes, one line says so, and nothing the system holds nags or crashes after.
struct Departure {
  const char* name;
  std::function<void(QgsProject&, QgsVectorLayer* birds, QgsVectorLayer* biofile)> leave;
  const char* says;
};

void PrintTo(const Departure& departure, std::ostream* out) {
  *out << departure.name;
}

class QgisHostLinkEndsTest : public QgisHostTest,
                             public ::testing::WithParamInterface<Departure> {};

TEST_P(QgisHostLinkEndsTest, WhenAnEndLeavesTheWindowClosesOneLineSaysSoAndNothingNags) {
  Click({"choose Birds", "press OK"});
  QgsVectorLayer* birds = layers_["Birds"];
  {
    QgsRectangle box(-70.5, 42.4, -70.33, 42.62);
    birds->selectByRect(box);
  }
  auto windows = host_->Windows().TableWindows();
  ASSERT_EQ(windows.size(), 1u);
  auto window = windows[0];
  QPointer<QgsDockWidget> widget = window->Widget();
  auto table = host_->FocusMap()->StandaloneTable(0);
  const bool birds_stays = GetParam().name == std::string("table");
  const size_t boxes = host_->Windows().Record().Notices().size();

  GetParam().leave(project_, birds, biofile_);
  ASSERT_EQ(ended_.size(), 1u);
  EXPECT_NE(ended_[0].find(GetParam().says), std::string::npos) << ended_[0];
  EXPECT_TRUE(widget.isNull());
  EXPECT_TRUE(host_->Windows().TableWindows().empty());
  // The window the system still holds: its switch toggled, its rows read, no crash.
  window->SetShowSelected(false);
  window->SetShowSelected(true);
  EXPECT_EQ(window->RowCount(), 0);
  EXPECT_THROW(window->Show(true), host::Error);
  try {
    table->Name();
    ADD_FAILURE() << "a retired table answered";
  } catch (const host::Error& e) {
    EXPECT_NE(e.Description().find("'biofile' is no longer in the project"), std::string::npos)
        << e.Description();
  }

  // Selections go on without a link, a box or a failure, also once the table is back.
  if (birds_stays) {
    {
      QgsRectangle box(-70.4, 42.4, -70.2, 42.7);
      birds->selectByRect(box);
    }
    biofile_ = Open("biofile", "biofile");
    project_.addMapLayer(biofile_);
    birds->removeSelection();
    biofile_->selectByIds({1, 2, 3});
    EXPECT_TRUE(birds->selectedFeatureIds().isEmpty());
    EXPECT_EQ(host_->Windows().Record().Notices().size(), boxes);
    EXPECT_TRUE(failures_.empty()) << failures_.front();

    // A new run links the table that came back.
    Click({"choose Birds", "press OK"});
    birds->selectByIds({1});
    EXPECT_EQ(Ids(biofile_),
              Sql("SELECT DISTINCT b.rowid FROM biofile b JOIN BIOREL m ON m.RARNUM = b.rarnum "
                  "JOIN BIRDS a ON a.AREA_ID = m.AREA_ID WHERE a.rowid = 1"));
  }
  EXPECT_EQ(ended_.size(), 1u);
  EXPECT_TRUE(failures_.empty()) << failures_.front();
}

INSTANTIATE_TEST_SUITE_P(
    Departures, QgisHostLinkEndsTest,
    ::testing::Values(Departure{"table",
                                [](QgsProject& p, QgsVectorLayer*, QgsVectorLayer* biofile) {
                                  p.removeMapLayer(biofile);
                                },
                                "'biofile' was removed from the project"},
                      Departure{"layer",
                                [](QgsProject& p, QgsVectorLayer* birds, QgsVectorLayer*) {
                                  p.removeMapLayer(birds);
                                },
                                "'Birds' was removed from the project"},
                      Departure{"project",
                                [](QgsProject& p, QgsVectorLayer*, QgsVectorLayer*) { p.clear(); },
                                "the project was closed"}),
    [](const ::testing::TestParamInfo<Departure>& param) { return std::string(param.param.name); });

TEST_F(QgisHostTest, ATableTheLinkAddsLeavesTheChosenLayerCurrent) {
  // QGIS makes an added layer current, and its select tools on a table take QGIS down.
  std::vector<std::string> made_current;
  host_.reset();
  project_.removeMapLayer(biofile_);
  host_ = std::make_unique<QgisHost>(
      QgisHost::Options{.project = &project_, .make_current = [&](QgsMapLayer* layer) {
                          made_current.push_back(layer->name().toStdString());
                        }});
  host_->on_failed_call = [this](const host::Error& e) { failures_.push_back(e.Description()); };
  command_ = host::As<host::ICommand>(runtime_->CreateInstance("Tolvane.cAoTolvane"));
  ASSERT_EQ(command_->OnCreate(host_->App()), host::kOk);
  // What QGIS's layer tree does with a layer added to the project.
  QObject scope;
  QObject::connect(&project_, &QgsProject::layersAdded, &scope,
                   [&](const QList<QgsMapLayer*>& added) {
                     made_current.push_back(added.front()->name().toStdString());
                   });
  Click({"choose Birds", "press OK"});
  ASSERT_FALSE(project_.mapLayersByName("biofile").isEmpty());
  ASSERT_FALSE(made_current.empty());
  EXPECT_EQ(made_current.back(), "Birds");
  EXPECT_TRUE(failures_.empty()) << failures_.front();
}

TEST_F(QgisHostTest, ThePluginCanGoWhileKeyTablesAreRead) {
  Click({"choose Birds", "press OK"});
  ASSERT_FALSE(progress_.empty());
  // As the plugin unloads: the command, the libraries, then the host; the reads stop or end
  // with nobody left to tell.
  command_.Reset();
  runtime_.reset();
  host_.reset();
  QElapsedTimer waited;
  waited.start();
  while (waited.elapsed() < 500) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  EXPECT_TRUE(failures_.empty()) << failures_.front();
}

TEST_F(QgisHostTest, KeyTablesAreReadAheadQuietlyOnceARelatedLayerIsInTheProject) {
  // Only the table: nothing is read.
  for (const auto& [name, layer] : layers_) project_.removeMapLayer(layer);
  host_->SetReadAhead({"BIOFILE"});
  QElapsedTimer idle;
  idle.start();
  while (idle.elapsed() < 300) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  EXPECT_TRUE(read_ahead_.empty()) << read_ahead_.front();

  layers_["Birds"] = Open("BIRDS", "Birds");
  project_.addMapLayer(layers_["Birds"]);
  ASSERT_TRUE(WaitFor([&] { return !read_ahead_.empty(); }));
  ASSERT_EQ(read_ahead_.size(), 1u);
  for (const char* table : {"biofile", "BIOREL", "BIRDS"})
    EXPECT_NE(read_ahead_[0].find(table), std::string::npos) << read_ahead_[0];
  // Nobody uses the tool yet: no progress, no notice.
  EXPECT_TRUE(progress_.empty());
  EXPECT_TRUE(notices_.empty()) << notices_.front();

  // OK finds everything read: nothing more to read, and the link answers as SQL relates.
  Click({"choose Birds", "press OK"});
  EXPECT_TRUE(progress_.empty());
  layers_["Birds"]->selectByIds({3, 4, 5});
  EXPECT_EQ(Ids(biofile_), Sql("SELECT DISTINCT b.rowid FROM biofile b JOIN BIOREL m ON m.RARNUM "
                               "= b.rarnum JOIN BIRDS a ON a.AREA_ID = m.AREA_ID WHERE a.rowid "
                               "IN (3, 4, 5)"));
  EXPECT_TRUE(warnings_.empty()) << warnings_.front();
  EXPECT_TRUE(failures_.empty()) << failures_.front();
}

// A read ahead yields to everything QGIS does (drawing the map first) and cannot take its
// priority back: OK pressed while it has far to go reads the keys again beside it at the user's
// priority rather than waiting behind the map, and the read ahead stops.
TEST_F(QgisHostTest, OkDuringAReadAheadDoesNotWaitBehindIt) {
  std::atomic<bool> go{false}, gave_up{false};
  std::atomic<int> held{0}, left{0};
  host::As<Map>(host_->FocusMap())->GetKeyTables().before_read = [&](bool ahead) {
    if (!ahead) return;
    ++held;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!go && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!go) gave_up = true;
    ++left;  // nothing of the test is touched after this
  };
  struct Release {
    std::atomic<bool>& go;
    ~Release() { go = true; }
  } release{go};
  for (const auto& [name, layer] : layers_) project_.removeMapLayer(layer);
  host_->SetReadAhead({"biofile"});
  layers_["Birds"] = Open("BIRDS", "Birds");
  project_.addMapLayer(layers_["Birds"]);
  ASSERT_TRUE(WaitFor([&] { return held >= 2; }));  // two tables at a time

  Click({"choose Birds", "press OK"});
  layers_["Birds"]->selectByIds({3, 4, 5});
  EXPECT_EQ(Ids(biofile_), Sql("SELECT DISTINCT b.rowid FROM biofile b JOIN BIOREL m ON m.RARNUM "
                               "= b.rarnum JOIN BIRDS a ON a.AREA_ID = m.AREA_ID WHERE a.rowid "
                               "IN (3, 4, 5)"));
  EXPECT_FALSE(gave_up);  // the reads ahead were still held when the link was complete
  go = true;
  // The reads overtaken end on their own and leave nothing behind.
  ASSERT_TRUE(WaitFor([&] { return !host_->ReadingKeys() && left == held; }));
  layers_["Birds"]->selectByIds({6, 7});
  EXPECT_EQ(Ids(biofile_), Sql("SELECT DISTINCT b.rowid FROM biofile b JOIN BIOREL m ON m.RARNUM "
                               "= b.rarnum JOIN BIRDS a ON a.AREA_ID = m.AREA_ID WHERE a.rowid "
                               "IN (6, 7)"));
  EXPECT_TRUE(warnings_.empty()) << warnings_.front();
  EXPECT_TRUE(failures_.empty()) << failures_.front();
}

TEST_F(QgisHostTest, ReadingAheadStopsWithTheProjectAndStartsAgainForTheNextOne) {
  host_->SetReadAhead({"biofile"});
  QCoreApplication::processEvents();  // the reads start
  project_.clear();
  layers_.clear();
  QCoreApplication::processEvents();
  EXPECT_TRUE(read_ahead_.empty()) << read_ahead_.front();

  auto* birds = Open("BIRDS", "Birds");
  project_.addMapLayers({birds, Open("biofile", "biofile")});
  ASSERT_TRUE(WaitFor([&] { return !read_ahead_.empty(); }));
  EXPECT_NE(read_ahead_[0].find("biofile"), std::string::npos) << read_ahead_[0];
  EXPECT_TRUE(warnings_.empty()) << warnings_.front();

  // The plugin can go while a project's tables are read ahead: the reads stop with the host.
  project_.addMapLayer(Open("FISH", "Fish"));
  QCoreApplication::processEvents();
  command_.Reset();
  runtime_.reset();
  host_.reset();
  EXPECT_TRUE(failures_.empty()) << failures_.front();
}

TEST_F(QgisHostTest, OwnReplacementsAreSilentUnlessAnnouncedAndNeverRaiseTheMapsEvent) {
  auto map = host_->FocusMap();
  host::Ref<host::ILayer> birds;
  for (int32_t i = 0; i < map->LayerCount(); ++i)
    if (host::Is<host::IGroupLayer>(map->Layer(i)))
      birds = host::As<host::ICompositeLayer>(map->Layer(i))->Layer(0);
  ASSERT_EQ(birds->Name(), "Birds");
  std::string log;
  host::Sink<host::FeatureLayerSelectionEvents> layer_sink{
      {.FeatureLayerSelectionChanged = [&] { log += "layer;"; }}};
  host::Sink<host::ActiveViewEvents> map_sink{{.SelectionChanged = [&] { log += "map;"; }}};
  layer_sink = birds;
  map_sink = map;
  auto table = host::As<host::IAttributeTable>(birds)->AttributeTable();
  auto two =
      table->Select(nullptr, host::kSelectionTypeNormal, host::kSelectionOptionEmpty, nullptr);
  two->Add(2);
  two->Add(5);
  auto replace = [&] { host::As<host::ITableSelection>(birds)->SetSelectionSet(two); };

  replace();
  EXPECT_EQ(log, "");
  EXPECT_EQ(Ids(layers_["Birds"]), (std::vector<int64_t>{2, 5}));
  host_->SetAnnounceReplacements(true);
  layers_["Birds"]->removeSelection();  // the user's: the layer's event, then the map's
  replace();
  EXPECT_EQ(log, "layer;map;layer;");
  EXPECT_EQ(host::As<host::ITableSelection>(birds)->SelectionSet()->Count(), 2);
  // A set of another table is refused and the selection kept.
  auto other =
      host::As<host::IStandaloneTable>(map->StandaloneTable(0))
          ->Table()
          ->Select(nullptr, host::kSelectionTypeNormal, host::kSelectionOptionEmpty, nullptr);
  EXPECT_THROW(host::As<host::ITableSelection>(birds)->SetSelectionSet(other), host::Error);
  EXPECT_EQ(Ids(layers_["Birds"]), (std::vector<int64_t>{2, 5}));
  // One setting: the host's switch is the map application's, which the other hosts switch too.
  EXPECT_TRUE(map::AnnounceReplacements());
  map::SetAnnounceReplacements(false);
  log.clear();
  layers_["Birds"]->removeSelection();
  replace();
  EXPECT_EQ(log, "layer;map;");
}

// The field choice is the link's table window's: QGIS's stored layout of the table (and so the
// project) stays as the user left it, and QGIS's own attribute table still shows every column.
TEST_F(QgisHostTest, FieldChoiceHidesColumnsOfTheLinksWindowAndLeavesTheProjectAsItWas) {
  auto stored = [&] {
    std::vector<std::pair<std::string, bool>> out;
    for (const auto& c : biofile_->attributeTableConfig().columns())
      out.emplace_back(c.name.toStdString(), c.hidden);
    return out;
  };
  const auto before = stored();
  project_.setDirty(false);
  Click({"press Select the fields to display", "press btnClrAll", "check bxName", "check bxConc",
         "press OK", "choose Birds", "press OK"});
  auto windows = host_->Windows().TableWindows();
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0]->Headings(), (std::vector<std::string>{"Name", "Concentration"}));
  windows[0]->SetShowAliasNamesInColumnHeadings(false);
  EXPECT_EQ(windows[0]->Headings(), (std::vector<std::string>{"name", "conc"}));
  layers_["Birds"]->selectByIds({1, 2, 3});
  QApplication::processEvents();
  EXPECT_EQ(windows[0]->Headings(), (std::vector<std::string>{"name", "conc"}));
  EXPECT_EQ(stored(), before);
  EXPECT_FALSE(project_.isDirty());

  // The dialog opens on the window's columns, and a new choice reaches the open window.
  Click({"press Select the fields to display", "check bxElement", "press OK", "press OK"});
  EXPECT_EQ(windows[0]->Headings(), (std::vector<std::string>{"element", "name", "conc"}));
  EXPECT_EQ(stored(), before);
  EXPECT_TRUE(failures_.empty()) << failures_.front();
}

// Every record listed (the person unticked the box): a linked selection reads no rows again and
// leaves the columns as they are; the window counts the selection and brings it into view.
TEST_F(QgisHostTest, WithEveryRecordListedASelectionReadsNothingAgain) {
  Click({"choose Birds", "press OK"});
  QgsVectorLayer* birds = layers_["Birds"];
  birds->selectByIds({1});
  auto windows = host_->Windows().TableWindows();
  ASSERT_EQ(windows.size(), 1u);
  auto window = windows[0];
  auto* box = window->Widget()->findChild<QCheckBox*>("showSelected");
  ASSERT_TRUE(box);
  box->setChecked(false);
  ASSERT_EQ(window->RowCount(), static_cast<int>(biofile_->featureCount()));
  const int loads = window->Loads();
  const auto headings = window->Headings();

  int related = 0;
  for (QgsFeatureId area : {1, 2, 3, 5, 8, 13}) {
    birds->selectByIds({area});
    QApplication::processEvents();
    EXPECT_EQ(window->Loads(), loads);
    EXPECT_EQ(window->Headings(), headings);
    EXPECT_EQ(window->RowCount(), static_cast<int>(biofile_->featureCount()));
    if (biofile_->selectedFeatureCount() == 0) continue;
    ++related;
    // The first selected record is in view.
    const QgsFeatureId first = *std::min_element(biofile_->selectedFeatureIds().begin(),
                                                 biofile_->selectedFeatureIds().end());
    auto* view = window->View();
    const QModelIndex index =
        static_cast<QgsAttributeTableFilterModel*>(view->model())->fidToIndex(first);
    ASSERT_TRUE(index.isValid());
    EXPECT_GE(index.row(), view->rowAt(0));
    const int bottom = view->rowAt(view->viewport()->height() - 1);
    EXPECT_TRUE(bottom < 0 || index.row() <= bottom) << index.row() << " below " << bottom;
  }
  ASSERT_GE(related, 2);
  auto* status = window->Widget()->findChild<QLabel*>("status");
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->text().startsWith(QStringLiteral("%1 of %2 selected")
                                            .arg(biofile_->selectedFeatureCount())
                                            .arg(biofile_->featureCount())))
      << status->text().toStdString();
  EXPECT_TRUE(status->text().contains("linked with 'Birds'")) << status->text().toStdString();

  // Ticked again: only the selected records, read once.
  box->setChecked(true);
  EXPECT_EQ(window->RowCount(), biofile_->selectedFeatureCount());
  EXPECT_EQ(window->Loads(), loads + 1);
  EXPECT_TRUE(failures_.empty()) << failures_.front();
}

// "End link" ends it as a layer leaving does: one line, the window closed (it reopens where the
// person put it at the next link), selections no longer follow; a new run links again.
TEST_F(QgisHostTest, EndLinkEndsItAsALayerLeavingDoes) {
  EXPECT_FALSE(host_->EndLinkByUser());
  EXPECT_TRUE(ended_.empty());
  Click({"choose Birds", "press OK"});
  QgsVectorLayer* birds = layers_["Birds"];
  birds->selectByIds({1});
  ASSERT_EQ(host_->LinkedNames(), (std::vector<std::string>{"Birds", "biofile"}));
  auto windows = host_->Windows().TableWindows();
  ASSERT_EQ(windows.size(), 1u);
  QPointer<QgsDockWidget> widget = windows[0]->Widget();
  widget->setGeometry(60, 70, 500, 300);
  QApplication::processEvents();
  const QRect placed = widget->geometry();

  ASSERT_TRUE(host_->EndLinkByUser());
  ASSERT_EQ(ended_.size(), 1u);
  EXPECT_NE(ended_[0].find("'Birds' and 'biofile' ended"), std::string::npos) << ended_[0];
  EXPECT_TRUE(widget.isNull());
  EXPECT_TRUE(host_->LinkedNames().empty());
  biofile_->removeSelection();
  birds->selectByIds({2});
  EXPECT_TRUE(biofile_->selectedFeatureIds().isEmpty());

  Click({"choose Birds", "press OK"});
  birds->selectByIds({1});
  EXPECT_FALSE(biofile_->selectedFeatureIds().isEmpty());
  windows = host_->Windows().TableWindows();
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0]->Widget()->geometry().size(), placed.size());
  EXPECT_EQ(ended_.size(), 1u);
  EXPECT_TRUE(failures_.empty()) << failures_.front();
}

// QGIS's dialogs press OK on Enter; ours do too, unless the person chose otherwise: a focused
// button takes Enter itself, and Enter in an open list only chooses the entry.
TEST_F(QgisHostTest, EnterPressesOkUnlessAButtonHasTheFocusOrAListIsOpen) {
  auto enter = [](QWidget* w) {
    QKeyEvent key(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &key);
  };
  auto script = std::make_shared<forms::qt::WidgetScript>();
  bool ok_is_default = false;
  script->Then(
      [&](forms::qt::FormDialog& d) {
        auto* ok = qobject_cast<QPushButton*>(d.Widget("cmdOK"));
        ok_is_default = ok && ok->isDefault();
        auto* cancel = d.Widget("cmdCancel");
        cancel->setFocus(Qt::TabFocusReason);
        enter(cancel);
      },
      "pause");
  host_->Toolkit().SetScript(script);
  ASSERT_EQ(command_->OnClick(), host::kOk);
  EXPECT_TRUE(ok_is_default);
  EXPECT_TRUE(host_->LinkedNames().empty());  // Cancel, not the default

  script = std::make_shared<forms::qt::WidgetScript>();
  bool open_after_list = false;
  std::string chosen;
  script->Then(
      [&](forms::qt::FormDialog& d) {
        auto* combo = qobject_cast<QComboBox*>(d.Widget("cmbxSelectLayer"));
        combo->setFocus(Qt::TabFocusReason);
        combo->showPopup();
        combo->view()->setCurrentIndex(combo->model()->index(combo->findText("Birds"), 0));
        enter(combo->view());
        open_after_list = d.Model().IsShown() && !combo->view()->isVisible();
        chosen = combo->currentText().toStdString();
        enter(combo);  // the list closed: the dialog's OK
      },
      "pause");
  host_->Toolkit().SetScript(script);
  ASSERT_EQ(command_->OnClick(), host::kOk);
  EXPECT_TRUE(open_after_list);
  EXPECT_EQ(chosen, "Birds");
  EXPECT_EQ(host_->LinkedNames(), (std::vector<std::string>{"Birds", "biofile"}));
  EXPECT_TRUE(failures_.empty()) << failures_.front();
}

// The table window is a dock of QGIS's main window: it floats at first, the person docks, moves,
// sizes and floats it as QGIS's own attribute table, and each new window opens where and as the
// last one was left; a floating place no screen holds any more is dropped.
class QgisDockTest : public QgisHostTest {
 protected:
  QgisDockTest() : QgisHostTest(std::make_unique<QMainWindow>()) {
    main_window_->setCentralWidget(new QWidget());
    main_window_->setGeometry(20, 20, 760, 540);
    main_window_->show();
    Click({"choose Birds", "press OK"});
  }
  // The link's window after an end and a new link: a new window, placed afresh.
  QgsDockWidget* Relink() {
    EXPECT_TRUE(host_->EndLinkByUser());
    Click({"choose Birds", "press OK"});
    layers_["Birds"]->selectByIds({1});
    QApplication::processEvents();
    auto windows = host_->Windows().TableWindows();
    return windows.size() == 1 ? windows[0]->Widget() : nullptr;
  }
};

TEST_F(QgisDockTest, TheTableWindowDocksFloatsAndOpensWhereThePersonLeftIt) {
  QMainWindow& main = *main_window_;
  layers_["Birds"]->selectByIds({1});
  QApplication::processEvents();
  auto windows = host_->Windows().TableWindows();
  ASSERT_EQ(windows.size(), 1u);
  QgsDockWidget* dock = windows[0]->Widget();
  ASSERT_TRUE(dock && dock->isVisible());
  EXPECT_TRUE(dock->isFloating());
  EXPECT_EQ(dock->parentWidget(), &main);
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_TRUE(screen.contains(dock->geometry())) << dock->x() << "," << dock->y();

  // Docked (a double click on its title), dropped on the right edge and made narrower.
  dock->setFloating(false);
  EXPECT_EQ(main.dockWidgetArea(dock), Qt::BottomDockWidgetArea);
  main.addDockWidget(Qt::RightDockWidgetArea, dock);
  main.resizeDocks({dock}, {260}, Qt::Horizontal);
  QApplication::processEvents();
  const int width = dock->width();
  ASSERT_FALSE(dock->isFloating());
  dock = Relink();
  ASSERT_TRUE(dock && dock->isVisible());
  EXPECT_FALSE(dock->isFloating());
  EXPECT_EQ(main.dockWidgetArea(dock), Qt::RightDockWidgetArea);
  EXPECT_EQ(dock->width(), width);
  EXPECT_FALSE(dock->isAncestorOf(QApplication::focusWidget()));

  // Floated and put somewhere.
  dock->setFloating(true);
  const QRect placed(60, 80, 500, 300);
  dock->setGeometry(placed);
  QApplication::processEvents();
  dock = Relink();
  ASSERT_TRUE(dock && dock->isVisible());
  EXPECT_TRUE(dock->isFloating());
  EXPECT_EQ(dock->geometry(), placed);

  // A place from a larger screen than this one.
  host_->Windows().table_place.rect = QRect(screen.right() + 400, 100, 500, 300);
  dock = Relink();
  ASSERT_TRUE(dock && dock->isVisible());
  EXPECT_TRUE(dock->isFloating());
  EXPECT_TRUE(screen.contains(dock->geometry())) << dock->x() << "," << dock->y();
  EXPECT_TRUE(failures_.empty()) << failures_.front();
}

// A linked selection brings the floating table window forward over QGIS's main window only: over
// a dialog the person works in (Select by Expression, open beside the map) it stays where it is,
// and the keyboard stays with that dialog.
TEST_F(QgisDockTest, ASelectionBringsTheFloatingWindowForwardOnlyOverTheMainWindow) {
  layers_["Birds"]->selectByIds({1});
  QApplication::processEvents();
  auto windows = host_->Windows().TableWindows();
  ASSERT_EQ(windows.size(), 1u);
  QgsDockWidget* dock = windows[0]->Widget();
  ASSERT_TRUE(dock && dock->isVisible() && dock->isFloating());
  struct RaiseCount : QObject {
    int raised = 0;
    bool eventFilter(QObject*, QEvent* e) override {
      raised += e->type() == QEvent::ZOrderChange;
      return false;
    }
  } count;
  dock->installEventFilter(&count);
  QDialog expression(main_window_.get());
  expression.setWindowTitle("Select by Expression");
  expression.setGeometry(dock->geometry().adjusted(-20, -20, 20, 20));
  expression.show();

  struct Case {
    QWidget* active;
    bool raised;
  };
  QgsFeatureId area = 2;
  for (auto [active, raised] : {Case{&expression, false}, Case{main_window_.get(), true}}) {
    active->activateWindow();
    ASSERT_TRUE(WaitFor([&] { return QApplication::activeWindow() == active; }));
    count.raised = 0;
    layers_["Birds"]->selectByIds({area++});
    QApplication::processEvents();
    ASSERT_FALSE(biofile_->selectedFeatureIds().isEmpty());
    EXPECT_EQ(count.raised > 0, raised) << active->windowTitle().toStdString();
    EXPECT_EQ(QApplication::activeWindow(), active) << active->windowTitle().toStdString();
  }
  EXPECT_TRUE(failures_.empty()) << failures_.front();
}

TEST_F(QgisHostTest, AProjectRelationLinksALayerOfAnotherProvider) {
  // A scratch layer of survey areas, related to biofile by the project alone.
  auto* survey =
      new QgsVectorLayer("Polygon?crs=EPSG:4326&field=RARNUM:integer", "Survey", "memory");
  QgsFeatureList features;
  for (int rarnum : {3, 17, 17, 40}) {
    QgsFeature f(survey->fields());
    f.setAttribute(0, rarnum);
    f.setGeometry(QgsGeometry::fromRect(QgsRectangle(0, 0, 1, 1)));
    features.append(f);
  }
  survey->dataProvider()->addFeatures(features);
  project_.addMapLayer(survey);
  QgsRelation relation{QgsRelationContext(&project_)};
  relation.setId("survey_biofile");
  relation.setName("Biorel");
  relation.setReferencedLayer(survey->id());
  relation.setReferencingLayer(biofile_->id());
  relation.addFieldPair("rarnum", "RARNUM");
  ASSERT_TRUE(relation.isValid());
  project_.relationManager()->addRelation(relation);

  Click({"choose Survey", "press OK"});
  QgsFeatureIds some;
  QgsFeatureIterator it = survey->getFeatures();
  for (QgsFeature f; it.nextFeature(f);)
    if (f.attribute(0).toInt() == 17) some.insert(f.id());
  survey->selectByIds(some);
  EXPECT_EQ(Ids(biofile_), Sql("SELECT rowid FROM biofile WHERE rarnum = 17"));
  EXPECT_TRUE(failures_.empty()) << failures_.front();
}

TEST_F(QgisHostTest, AGeoPackageRelationshipLinksLayersOfThatFile) {
  // The same atlas as a GeoPackage: relationships from the related-tables extension, fid ids.
  const QString gpkg = QString::fromStdString((AtlasDir() / "north_atlas.gpkg").string());
  auto* birds = new QgsVectorLayer(gpkg + "|layername=BIRDS", "Birds (gpkg)", "ogr");
  auto* records = new QgsVectorLayer(gpkg + "|layername=biofile", "biofile", "ogr");
  project_.removeMapLayer(biofile_);
  project_.addMapLayer(birds);
  project_.addMapLayer(records);
  Click({"choose Birds (gpkg)", "press OK"});
  QgsRectangle box(-70.5, 42.4, -70.33, 42.62);
  birds->selectByRect(box);
  std::string areas;
  for (int64_t id : Ids(birds)) areas += (areas.empty() ? "" : ",") + std::to_string(id);
  ASSERT_FALSE(areas.empty());
  const auto expected =
      SqlIntegers(AtlasDir() / "north_atlas.gpkg",
                  "SELECT DISTINCT b.fid + 0 FROM biofile b JOIN BIOREL m ON m.related_id = "
                  "b.rarnum JOIN BIRDS a ON a.AREA_ID = m.base_id WHERE a.fid IN (" +
                      areas + ")");
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(Ids(records), expected);
  EXPECT_TRUE(failures_.empty()) << failures_.front();
}

// Birds and a biofile of 200,000 records, linked: listing every record outlasts QGIS's first
// progress report (a second), so events run while the rows are read.
// (A view painted during the read once cost a row on a real screen; offscreen, nothing of the
// view is painted then, so that is left to the try-out.)
class QgisLargeTableTest : public QgisSession {
 protected:
  QgisLargeTableTest() {
    static const fs::path atlas = [] {
      const fs::path dir = ScratchDir("qgis-large-atlas");
      const std::string command = std::string("'") + TOLVANE_EXAMPLE_ATLAS + "' --scale 20000 '" +
                                  dir.string() + "' >/dev/null";
      EXPECT_EQ(std::system(command.c_str()), 0) << command;
      return dir / "north_atlas.gdb";
    }();
    const QString gdb = QString::fromStdString(atlas.string());
    birds_ = new QgsVectorLayer(gdb + "|layername=BIRDS", "Birds", "ogr");
    biofile_ = new QgsVectorLayer(gdb + "|layername=biofile", "biofile", "ogr");
    project_.addMapLayer(birds_);
    project_.addMapLayer(biofile_);
    Start();
    Click({"choose Birds", "press OK"});
    birds_->selectByIds({1});
    auto windows = host_->Windows().TableWindows();
    EXPECT_EQ(windows.size(), 1u);
    if (!windows.empty()) window_ = windows[0];
  }

  // Unticks "Show selected records only" and runs `at_report` whenever events run during the
  // listing that follows (QGIS's progress reports; the view is not painted then), until done();
  // returns how often.
  int ListEveryRecord(const std::function<void()>& at_report, const std::function<bool()>& done) {
    const QPointer<QgsAttributeTableView> view = window_->View();
    auto* box = window_->Widget()->findChild<QCheckBox*>("showSelected");
    EXPECT_TRUE(box);
    if (!box) return 0;
    int reports = 0;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
      if (!view || view->updatesEnabled()) return;
      ++reports;
      at_report();
    });
    watch.start(20);
    box->setChecked(false);
    EXPECT_TRUE(WaitFor(done));
    return reports;
  }

  QgsVectorLayer* birds_ = nullptr;
  QgsVectorLayer* biofile_ = nullptr;
  host::Ref<TableWindow> window_;
};

// The layer deleted by code while every record is read (a line in the Python console): the read
// stops, the window closes, one line says the link ended, and QGIS goes on.
TEST_F(QgisLargeTableTest, TheLayerDeletedDuringTheReadEndsTheLinkAndClosesTheWindow) {
  ASSERT_TRUE(window_);
  const QPointer<QgsDockWidget> widget = window_->Widget();
  const QString id = biofile_->id();
  const int reports = ListEveryRecord(
      [&] {
        // The link's hold on the window is the only one left, as in QGIS.
        window_.Reset();
        if (project_.mapLayer(id)) project_.removeMapLayer(id);
      },
      [&] { return widget.isNull(); });
  ASSERT_GT(reports, 0) << "no events ran during the listing";
  EXPECT_TRUE(host_->Windows().TableWindows().empty());
  ASSERT_EQ(ended_.size(), 1u);
  EXPECT_NE(ended_[0].find("'biofile' was removed"), std::string::npos) << ended_[0];
  EXPECT_TRUE(failures_.empty()) << failures_.front();
}

// Birds and biofile over a copy of the GeoPackage atlas, linked, with the key tables read. The
// copy is edited through QGIS as a user would, and what the link selects is compared with SQL
// over the file after each commit.
class QgisEditsTest : public QgisSession {
 protected:
  explicit QgisEditsTest(bool link = true) {
    const fs::path dir =
        ScratchDir(std::string("qgis-edits-") +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
    gpkg_ = dir / "atlas.gpkg";
    fs::copy_file(AtlasDir() / "north_atlas.gpkg", gpkg_);
    birds_ = new QgsVectorLayer(Uri("BIRDS"), "Birds", "ogr");
    biofile_ = new QgsVectorLayer(Uri("biofile"), "biofile", "ogr");
    project_.addMapLayer(birds_);
    project_.addMapLayer(biofile_);
    Start();
    rarnum_ = biofile_->fields().lookupField("rarnum");
    if (!link) return;
    Click({"choose Birds", "press OK"});
    EXPECT_EQ(LinkRecords({1}), RecordsOf({1}));  // reads the key tables
  }

  QString Uri(const char* table) const {
    return QString::fromStdString(gpkg_.string()) + "|layername=" + table;
  }
  static std::string List(const std::vector<int64_t>& ids) {
    std::string out;
    for (int64_t id : ids) out += (out.empty() ? "" : ",") + std::to_string(id);
    return out;
  }
  std::vector<int64_t> Sql(const std::string& sql) const { return SqlIntegers(gpkg_, sql); }
  // Gives the first of records the key, deletes the second, adds a record with the key, and
  // commits; touched: those three records.
  void CommitEdits(const std::vector<int64_t>& records, int64_t key,
                   std::vector<int64_t>& touched) {
    ASSERT_GE(records.size(), 2u);
    ASSERT_GT(key, 0);
    ASSERT_TRUE(biofile_->startEditing());
    ASSERT_TRUE(biofile_->changeAttributeValue(records[0], rarnum_, qlonglong{key}));
    ASSERT_TRUE(biofile_->deleteFeature(records[1]));
    QgsFeature added(biofile_->fields());
    added.setAttribute(rarnum_, qlonglong{key});
    ASSERT_TRUE(biofile_->addFeature(added));
    ASSERT_TRUE(biofile_->commitChanges()) << biofile_->commitErrors().join("; ").toStdString();
    touched = {records[0], records[1], Sql("SELECT max(fid) FROM biofile").at(0)};
  }
  std::vector<int64_t> RecordsOf(const std::vector<int64_t>& areas) const {
    return Sql(
        "SELECT DISTINCT b.fid + 0 FROM biofile b JOIN BIOREL m ON m.related_id = "
        "b.rarnum JOIN BIRDS a ON a.AREA_ID = m.base_id WHERE a.fid IN (" +
        List(areas) + ")");
  }
  std::vector<int64_t> AreasOf(const std::vector<int64_t>& records) const {
    return Sql(
        "SELECT DISTINCT a.fid + 0 FROM BIRDS a JOIN BIOREL m ON m.base_id = a.AREA_ID "
        "JOIN biofile b ON b.rarnum = m.related_id WHERE b.fid IN (" +
        List(records) + ")");
  }
  // A rarnum of area 2 that no record of area 1 has.
  int64_t KeyOfAnotherArea() const {
    const auto keys = Sql(
        "SELECT m.related_id FROM BIOREL m JOIN BIRDS a ON a.AREA_ID = m.base_id WHERE a.fid = 2 "
        "AND m.related_id NOT IN (SELECT m2.related_id FROM BIOREL m2 JOIN BIRDS a2 ON "
        "a2.AREA_ID = m2.base_id WHERE a2.fid = 1)");
    return keys.empty() ? -1 : keys.front();
  }
  // What the link selects for areas the user selects, and for records.
  std::vector<int64_t> LinkRecords(const std::vector<int64_t>& areas) {
    birds_->selectByIds(QgsFeatureIds(areas.begin(), areas.end()));
    return Ids(biofile_);
  }
  std::vector<int64_t> LinkAreas(const std::vector<int64_t>& records) {
    biofile_->selectByIds(QgsFeatureIds(records.begin(), records.end()));
    return Ids(birds_);
  }

  fs::path gpkg_;
  QgsVectorLayer* birds_ = nullptr;
  QgsVectorLayer* biofile_ = nullptr;
  int rarnum_ = -1;
};

TEST_F(QgisEditsTest, CommittedKeyChangesAdditionsAndDeletionsAreFollowedBothWays) {
  const auto before = RecordsOf({1});
  std::vector<int64_t> touched;
  ASSERT_NO_FATAL_FAILURE(CommitEdits(before, KeyOfAnotherArea(), touched));

  // Areas to records, and records to areas, exactly as the saved file relates them.
  const auto now = RecordsOf({1});
  EXPECT_NE(now, before);
  EXPECT_EQ(LinkRecords({1}), now);
  EXPECT_EQ(LinkRecords({2}), RecordsOf({2}));
  EXPECT_EQ(LinkRecords({1, 2}), RecordsOf({1, 2}));
  for (const auto& records :
       {std::vector<int64_t>{touched[0]}, std::vector<int64_t>{touched[2]}, touched}) {
    ASSERT_FALSE(AreasOf(records).empty());
    EXPECT_EQ(LinkAreas(records), AreasOf(records)) << List(records);
  }
  EXPECT_TRUE(failures_.empty()) << failures_.front();
  EXPECT_EQ(notices_.size(), 1u);  // when editing started
}

TEST_F(QgisEditsTest, UnsavedEditsAreLeftOutWithOneNoticeUntilSaved) {
  const auto saved = RecordsOf({1});
  const int64_t changed = saved[0];
  ASSERT_TRUE(biofile_->startEditing());
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_NE(notices_[0].find("'biofile'"), std::string::npos) << notices_[0];
  ASSERT_TRUE(biofile_->changeAttributeValue(changed, rarnum_, qlonglong{KeyOfAnotherArea()}));
  QgsFeature added(biofile_->fields());
  added.setAttribute(rarnum_, 1);
  ASSERT_TRUE(biofile_->addFeature(added));
  EXPECT_EQ(LinkRecords({1}), saved);
  EXPECT_EQ(LinkAreas({changed}), AreasOf({changed}));

  EXPECT_TRUE(notices_over_.empty());
  ASSERT_TRUE(biofile_->commitChanges()) << biofile_->commitErrors().join("; ").toStdString();
  EXPECT_EQ(notices_.size(), 1u);
  EXPECT_EQ(notices_over_, notices_);  // saved: the line no longer holds
  EXPECT_NE(RecordsOf({1}), saved);
  EXPECT_EQ(LinkRecords({1}), RecordsOf({1}));
  EXPECT_EQ(LinkAreas({changed}), AreasOf({changed}));
  EXPECT_TRUE(failures_.empty()) << failures_.front();
}

TEST_F(QgisEditsTest, AFilterOnTheLayerLimitsTheLinkToTheFeaturesShown) {
  ASSERT_TRUE(biofile_->setSubsetString("rarnum % 2 = 0"));
  const auto shown =
      Sql("SELECT DISTINCT b.fid + 0 FROM biofile b JOIN BIOREL m ON m.related_id = "
          "b.rarnum JOIN BIRDS a ON a.AREA_ID = m.base_id WHERE a.fid IN (1, 2) "
          "AND b.rarnum % 2 = 0");
  ASSERT_FALSE(shown.empty());
  ASSERT_NE(shown, RecordsOf({1, 2}));
  EXPECT_EQ(LinkRecords({1, 2}), shown);
  ASSERT_TRUE(biofile_->setSubsetString(QString()));
  EXPECT_EQ(LinkRecords({1, 2}), RecordsOf({1, 2}));
  EXPECT_TRUE(failures_.empty()) << failures_.front();
}

TEST_F(QgisEditsTest, AReloadReadsWhatAnotherProgramSaved) {
  const int64_t changed = RecordsOf({1})[0];
  const auto areas_before = AreasOf({changed});
  {
    // Another program: a layer outside the project, saving to the same file.
    QgsVectorLayer other(Uri("biofile"), "other", "ogr");
    ASSERT_TRUE(other.startEditing());
    ASSERT_TRUE(other.changeAttributeValue(changed, rarnum_, qlonglong{KeyOfAnotherArea()}));
    ASSERT_TRUE(other.commitChanges());
  }
  ASSERT_NE(AreasOf({changed}), areas_before);
  biofile_->reload();
  EXPECT_EQ(LinkAreas({changed}), AreasOf({changed}));
  EXPECT_EQ(LinkRecords({1}), RecordsOf({1}));
  EXPECT_TRUE(failures_.empty()) << failures_.front();
}

// The key tables read ahead before anyone links, then the file edited through QGIS: the link made
// afterwards answers as the saved file relates, and nobody was told about edits before linking.
class QgisReadAheadEditsTest : public QgisEditsTest {
 protected:
  QgisReadAheadEditsTest() : QgisEditsTest(false) {}
};

TEST_F(QgisReadAheadEditsTest, EditsCommittedAfterReadingAheadAreInTheLink) {
  host_->SetReadAhead({"biofile"});
  ASSERT_TRUE(WaitFor([&] { return !read_ahead_.empty(); }));
  const auto before = RecordsOf({1});
  std::vector<int64_t> touched;
  ASSERT_NO_FATAL_FAILURE(CommitEdits(before, KeyOfAnotherArea(), touched));
  EXPECT_TRUE(notices_.empty()) << notices_.front();  // not linked: nothing to say

  Click({"choose Birds", "press OK"});
  EXPECT_NE(RecordsOf({1}), before);
  EXPECT_EQ(LinkRecords({1}), RecordsOf({1}));
  EXPECT_EQ(LinkRecords({1, 2}), RecordsOf({1, 2}));
  EXPECT_EQ(LinkAreas(touched), AreasOf(touched));
  EXPECT_TRUE(progress_.empty());
  EXPECT_TRUE(notices_.empty()) << notices_.front();
  EXPECT_TRUE(failures_.empty()) << failures_.front();
}

}  // namespace
}  // namespace tolvane::qgis

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // No screen: test discovery runs this program too.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QgsApplication app(argc, argv, true);
  QgsApplication::setPrefixPath("/usr", true);
  QgsApplication::initQgis();
  const int status = RUN_ALL_TESTS();
  QgsApplication::exitQgis();
  return status;
}
