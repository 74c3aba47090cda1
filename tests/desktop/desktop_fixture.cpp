/*
 * Runs a command against a map model built by `b_`, with either the Qt forms toolkit (offscreen,
 * worked by a widget script) or the headless toolkit (worked by a scripted user). The constructor
 * picks the toolkit, makes it the platform's forms within a `PlatformScope`, and collects
 * failed-call reports into `failures_` until the destructor restores the previous reporter. `Say`
 * and `Then` queue script lines for that toolkit, and `Click` drives the command. `TearDown`
 * checks that the script was used up and releases the command and dialogs.
 */
#include "tests/desktop/desktop_fixture.h"

#include <QApplication>
#include <algorithm>
#include <ostream>

#include "command/modGlobals.h"
#include "field_display/BiofileCatalogue.h"
#include "platform/forms/qt/fonts.h"

namespace desktoptest {

// Gives each parameterised test instance a readable suffix from its kit.
std::string KitName(const ::testing::TestParamInfo<Kit>& info) {
  return info.param == Kit::kQt ? "Qt" : "Headless";
}

void PrintTo(Kit kit, std::ostream* out) {
  *out << (kit == Kit::kQt ? "Qt" : "headless");
}

void EnsureApplication() {
  if (QApplication::instance()) return;
  // An existing `QT_QPA_PLATFORM` choice is kept; offscreen is only the fallback.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // Static because `QApplication` keeps references to `argc` and `argv` for as long as it lives.
  static int argc = 1;
  static char name[] = "desktop_tests";
  static char* argv[] = {name, nullptr};
  // Lives for the whole program: dialogs made by one test may be deleted by a later one.
  new QApplication(argc, argv);
  qtforms::LoadDialogFonts();
}

DesktopTest::DesktopTest(Kit kit) : kit_(kit) {
  host::Platform platform = b_.Platform();
  if (kit_ == Kit::kQt) {
    EnsureApplication();
    qt_ = std::make_unique<qtforms::QtToolkit>();
    qt_->SetScript(script_);
    platform.forms = qt_.get();
  } else {
    headless_.SetUser(user_);
    platform.forms = &headless_;
  }
  // Emplaced only after `platform.forms` is set, so the scope is built with the chosen toolkit.
  scope_.emplace(platform);
  // Each failed host call lands in `failures_`; the returned reporter is put back by the
  // destructor.
  previous_reporter_ =
      host::SetFailedCallReporter([this](const host::Error& e) { failures_.push_back(e); });
}

DesktopTest::~DesktopTest() {
  host::SetFailedCallReporter(std::move(previous_reporter_));
}

void DesktopTest::TearDown() {
  EXPECT_EQ(Pending(), 0u) << "the script did not run to its end";
  command_.Reset();
  // The dialogs go before the toolkit they were made by.
  modGlobals::ReleaseAll();
  QApplication::processEvents();
}

Atlas DesktopTest::BuildAtlas() {
  Atlas a;
  auto ws = b_.Workspace("atlas");
  a.birds = ws.FeatureClass("BIRDS", {{"RARNUM", map::kInteger}},
                            {{map::Box(0, 0, 1, 1), {101}},
                             {map::Box(2, 0, 3, 1), {102}},
                             {map::Box(4, 0, 5, 1), {103}},
                             {map::Box(6, 0, 7, 1), {101}}});
  auto roads = ws.FeatureClass("ROADS", {{"KIND", map::kString}}, {{map::Box(0, 0, 9, 9), {"A"}}});
  std::vector<map::FieldSpec> fields = {{"notes", map::kString}, {"rarnum", map::kInteger}};
  // Every catalogue field but `rarnum`, which is already the second field, is added as a string.
  for (const auto& e : BiofileCatalogue::kEntries)
    if (e.field != "rarnum") fields.emplace_back(std::string(e.field), map::kString);
  std::vector<std::vector<map::Cell>> rows;
  // Rarnum 999 matches no bird, so the fourth record relates to none; 101 matches birds 1 and 4.
  for (int rarnum : {101, 101, 102, 999}) {
    std::vector<map::Cell> row(fields.size());
    // Index 1 is `rarnum`; every other cell keeps its default value.
    row[1] = rarnum;
    rows.push_back(row);
  }
  auto biofile = ws.Table("biofile", fields, rows);
  ws.Relate("BIOREL", a.birds, biofile, "RARNUM", "rarnum");
  a.map = b_.Map("Layers");
  a.birds_layer = a.map.Layer(a.birds, "Birds");
  a.map.Image("Relief");
  a.roads_layer = a.map.Layer(roads, "Roads");
  a.biofile_table = a.map.Table(biofile);
  return a;
}

DesktopTest& DesktopTest::Say(std::string_view line) {
  if (kit_ == Kit::kQt) {
    script_->Say(line);
  } else {
    user_->Add(forms::ParseUserAction(line));
  }
  return *this;
}

DesktopTest& DesktopTest::Then(std::function<void(qtforms::FormDialog&)> before,
                               std::string_view line) {
  if (kit_ == Kit::kQt) {
    script_->Then(std::move(before), line);
  } else {
    user_->Add(forms::ParseUserAction(line));
  }
  return *this;
}

void DesktopTest::Click() {
  if (!command_) {
    // Made on the first click only, so later clicks reuse the same command and whatever it holds.
    command_ = host::MakeRef<cAoTolvane>();
    ASSERT_EQ(command_->OnCreate(host::Ref<host::Object>(b_.App())), host::kOk);
  }
  ASSERT_EQ(command_->OnClick(), host::kOk);
}

std::size_t DesktopTest::Pending() const {
  return kit_ == Kit::kQt ? script_->Pending() : user_->Pending();
}

const std::vector<std::string>& DesktopTest::UnattendedCloses() {
  return kit_ == Kit::kQt ? qt_->Model().UnattendedCloses() : headless_.UnattendedCloses();
}

std::vector<int32_t> Ids(const map::FeatureLayerBase& layer) {
  // A layer with no selection set yields an empty list.
  return layer.Selection() ? layer.Selection()->Ids() : std::vector<int32_t>{};
}

std::vector<int32_t> Ids(const map::StandaloneTable& table) {
  return table.Selection() ? table.Selection()->Ids() : std::vector<int32_t>{};
}

std::set<std::string> ShownNames(const map::StandaloneTable& table) {
  std::set<std::string> names;
  for (int32_t f : table.ShownFields())
    names.insert(table.TableRef()->FieldsList().At(f).NameRef());
  return names;
}

std::set<std::string> CheckedBoxes(host::IForm& form) {
  std::set<std::string> boxes;
  for (const auto& c : form.Layout().controls)
    if (c.kind == host::ControlKind::kCheckBox && form.CheckBox(c.name).Value())
      boxes.insert(c.name);
  return boxes;
}

}  // namespace desktoptest
