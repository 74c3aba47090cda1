/*
 * Provides the system-test fixture and its helpers. A scripted Person is handed each dialog the
 * toolkit shows; it removes one queued step, runs that step's optional hook, then performs the
 * action, recording captions and Biology Search list snapshots. SystemTest routes the host
 * platform's forms to the toolkit, collects failed-call reports, and in TearDown expects every
 * queued step to have been used. Tests queue steps with Say or Then before calling the command,
 * and build their data with BuildAtlas.
 */
#include "system_fixture.h"

#include <utility>

namespace systest {

Person& Person::Say(std::string_view line) {
  steps_.push_back({nullptr, forms::ParseUserAction(line)});
  return *this;
}

Person& Person::Then(std::function<void(forms::Form&)> before, std::string_view line) {
  steps_.push_back({std::move(before), forms::ParseUserAction(line)});
  return *this;
}

void Person::Act(forms::Form& form) {
  // The list snapshot is taken before the empty check, so a dialog closed by the toolkit with no
  // step left adds to Lists but not to Captions.
  if (form.Caption() == "Biology Search") {
    auto& combo = form.ComboBox("cmbxSelectLayer");
    ListView view;
    for (int32_t i = 0; i < combo.ListCount(); ++i) view.entries.push_back(combo.List(i));
    view.value = combo.Value();
    lists_.push_back(std::move(view));
  }
  if (steps_.empty()) return;  // nothing more to do: the toolkit closes the dialog
  // Steps run first in, first out, one per dialog shown; the hook sees the same form just before
  // the action.
  Step step = std::move(steps_.front());
  steps_.pop_front();
  captions_.push_back(form.Caption());
  if (step.before) step.before(form);
  forms::Perform(form, step.action);
}

std::vector<map::FieldSpec> BiofileFields() {
  // Cells follow this order, so notes is 0 and rarnum 1, then 30 catalogue fields, 32 in all.
  std::vector<map::FieldSpec> fields = {{"notes", map::kString}, {"rarnum", map::kInteger}};
  for (const char* name :
       {"seassum",  "element", "subelement", "name",     "gen_spec", "s_f",  "t_e",    "nhp",
        "date_pub", "conc",    "jan",        "feb",      "mar",      "apr",  "may",    "jun",
        "jul",      "aug",     "sep",        "oct",      "nov",      "dec_", "breed1", "breed2",
        "breed3",   "breed4",  "breed5",     "g_source", "s_source", "breed"})
    fields.emplace_back(name, map::kString);
  return fields;
}

std::vector<map::Cell> BioRow(map::Cell rarnum) {
  std::vector<map::Cell> row(BiofileFields().size());
  // Only the key cell is set; the other 31 stay default-constructed.
  row[1] = rarnum;
  return row;
}

SystemTest::SystemTest() {
  host::Platform platform = b_.Platform();
  // Setting forms before the scope is entered sends every dialog the command opens to the toolkit
  // and so to the scripted user.
  platform.forms = &toolkit_;
  scope_.emplace(platform);
  // The rules of the two copies (busy flags, one copy answering the other, the map handler's
  // nested run) show only when replacements are announced.
  map::SetAnnounceReplacements(true);
  toolkit_.SetUser(user_);
  // The previous reporter is kept so the destructor can restore it after the test.
  previous_reporter_ =
      host::SetFailedCallReporter([this](const host::Error& e) { failures_.push_back(e); });
}

SystemTest::~SystemTest() {
  host::SetFailedCallReporter(std::move(previous_reporter_));
}

void SystemTest::TearDown() {
  // Every script ran to its end, and no dialog was left for the toolkit to close.
  EXPECT_EQ(user_->Pending(), 0u);
  EXPECT_TRUE(toolkit_.UnattendedCloses().empty());
  commands_.clear();
  modGlobals::ReleaseAll();
}

Atlas SystemTest::BuildAtlas() {
  Atlas a;
  auto ws = b_.Workspace("atlas");
  a.ws = ws.Get();
  // Key 101 appears on ids 1 and 4, so the relate from either reaches biofile ids 1 and 2; 103
  // reaches none.
  a.birds = ws.FeatureClass("BIRDS", {{"RARNUM", map::kInteger}},
                            {{map::Box(0, 0, 1, 1), {101}},
                             {map::Box(2, 0, 3, 1), {102}},
                             {map::Box(4, 0, 5, 1), {103}},
                             {map::Box(6, 0, 7, 1), {101}}});
  auto roads = ws.FeatureClass("ROADS", {{"KIND", map::kString}}, {{map::Box(0, 0, 9, 9), {"A"}}});
  a.biofile = ws.Table("biofile", BiofileFields(),
                       {BioRow(101), BioRow(101), BioRow(102), BioRow(999), BioRow(nullptr)});
  a.biorel = ws.Relate("BIOREL", a.birds, a.biofile, "RARNUM", "rarnum");
  a.map = b_.Map("Layers");
  a.birds_layer = a.map.Layer(a.birds, "Birds");
  a.map.Image("Relief");
  a.roads_layer = a.map.Layer(roads, "Roads");
  a.biofile_table = a.map.Table(a.biofile);
  return a;
}

host::Ref<cAoTolvane> SystemTest::NewCommand(bool on_create) {
  auto cmd = host::MakeRef<cAoTolvane>();
  // Held here so each command lives until TearDown clears the list.
  commands_.push_back(cmd);
  if (on_create) {
    // With on_create false the command is returned without OnCreate having run.
    EXPECT_EQ(cmd->OnCreate(host::Ref<host::Object>(b_.App())), host::kOk);
  }
  return cmd;
}

std::vector<map::Notice> SystemTest::Notices(map::Notice::Kind kind) const {
  std::vector<map::Notice> out;
  for (const auto& n : b_.Windows()->Notices())
    if (n.kind == kind) out.push_back(n);
  return out;
}

std::vector<std::string> SystemTest::CallStackTexts() const {
  std::vector<std::string> out;
  for (const auto& n : Notices(map::Notice::Kind::kCallStack)) out.push_back(n.text);
  return out;
}

std::vector<int32_t> Ids(const map::FeatureLayerBase& layer) {
  // No selection set and an empty one both give an empty vector.
  return layer.Selection() ? layer.Selection()->Ids() : std::vector<int32_t>{};
}

std::vector<int32_t> Ids(const map::StandaloneTable& table) {
  return table.Selection() ? table.Selection()->Ids() : std::vector<int32_t>{};
}

std::set<std::string> ShownNames(const map::StandaloneTable& table) {
  std::set<std::string> out;
  // ShownFields yields field positions, turned into names through the table's field list; the set
  // drops their order.
  for (int32_t p : table.ShownFields()) out.insert(table.TableRef()->FieldsList().At(p).Name());
  return out;
}

const std::vector<std::string>& AllBoxes() {
  // Built once, on first call, and shared by every later caller.
  static const std::vector<std::string> boxes = {
      "bxElement",       "bxSubelement", "bxName",   "bxGen_Spec", "bxS_F",     "bxT_E",
      "bxNHP",           "bxDatePub",    "bxConc",   "bxJan",      "bxFeb",     "bxMar",
      "bxApr",           "bxMay",        "bxJun",    "bxJul",      "bxAug",     "bxSep",
      "bxOct",           "bxNov",        "bxDec",    "bxBreed1",   "bxBreed2",  "bxBreed3",
      "bxBreed4",        "bxBreed5",     "bxRARNUM", "bxGSource",  "bxSSource", "bxBreed",
      "bxSeasonalitySum"};
  return boxes;
}

std::set<std::string> CheckedBoxes(host::IForm& form) {
  std::set<std::string> out;
  for (const auto& box : AllBoxes())
    if (form.CheckBox(box).Value()) out.insert(box);
  return out;
}

}  // namespace systest
