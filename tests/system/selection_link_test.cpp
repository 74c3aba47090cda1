// The selection link: the Biology Search list, what OK writes, the ways out of the dialog, and the
// two copies of the propagation the link drives.
#include <algorithm>
#include <numeric>

#include "search_dialog/frmBiologySearch.h"
#include "system_fixture.h"

namespace systest {
namespace {

using namespace modGlobals;
using Ints = std::vector<int32_t>;

using SelectionLinkTest = SystemTest;

// A focus map with biology layers at every depth and every kind of near miss.
struct ListAtlas {
  host::Ref<map::FeatureLayer> birds;               // top level, biology layer
  host::Ref<map::FeatureLayer> fish;                // in group "Fauna", biology layer
  host::Ref<map::FeatureLayer> eels;                // in group "Deep" inside "Fauna": never walked
  host::Ref<map::FeatureLayer> plants;              // in "Fauna", no relationship
  host::Ref<map::FeatureLayer> lower_birds;         // in "Fauna", named "birds"
  host::Ref<map::FeatureLayer> mammals;             // related by "BioRel"
  host::Ref<map::FeatureLayer> reptiles;            // related by "BIORELX"
  host::Ref<map::NoSelectionFeatureLayer> insects;  // biology class, no table selection
  host::Ref<map::FeatureLayer> birds_again;         // top level, same name as the first
  map::MapBuilder map{nullptr};
  host::Ref<map::FeatureClass> birds_class;
};

ListAtlas BuildListAtlas(map::Builder& b) {
  ListAtlas a;
  auto ws = b.Workspace("atlas");
  auto fc = [&](const char* name) {
    return ws.FeatureClass(name, {{"KEY", map::kInteger}}, {{map::Box(0, 0, 1, 1), {1}}});
  };
  auto biofile = ws.Table("biofile", {{"key", map::kInteger}}, {{1}});
  a.birds_class = fc("BIRDS");
  auto fish = fc("FISH"), eels = fc("EELS"), plants = fc("PLANTS"), mammals = fc("MAMMALS"),
       reptiles = fc("REPTILES");
  ws.Relate("BIOREL", a.birds_class, biofile, "KEY", "key");
  ws.Relate("biorel", fish, biofile, "KEY", "key");
  ws.Relate("Biorel", eels, biofile, "KEY", "key");
  ws.Relate("BioRel", mammals, biofile, "KEY", "key");
  ws.Relate("BIORELX", reptiles, biofile, "KEY", "key");
  auto ws2 = b.Workspace("second");
  auto insects = ws2.FeatureClass("INSECTS", {{"KEY", map::kInteger}});
  auto biofile2 = ws2.Table("biofile", {{"key", map::kInteger}});
  ws2.Relate("BIOREL", insects, biofile2, "KEY", "key");

  a.map = b.Map("Layers");
  a.birds = a.map.Layer(a.birds_class, "Birds");
  a.map.Image("Relief");
  a.fish = map::NewLayer(fish, "Fish");
  a.eels = map::NewLayer(eels, "Eels");
  a.plants = map::NewLayer(plants, "Plants");
  a.lower_birds = map::NewLayer(a.birds_class, "birds");
  a.map.Group("Fauna", {a.fish, map::NewGroup("Deep", {a.eels}), a.plants, a.lower_birds});
  a.mammals = a.map.Layer(mammals, "Mammals");
  a.reptiles = a.map.Layer(reptiles, "Reptiles");
  a.insects = a.map.LayerWithoutSelection(insects, "Insects");
  a.birds_again = a.map.Layer(a.birds_class, "Birds", /*selectable=*/false);
  a.map.Table(biofile);
  return a;
}

const std::vector<std::string> kFullList = {"<None>", "Birds", "Fish", "birds", "Birds"};

TEST_F(SelectionLinkTest, LayerListWalksTopLevelAndOneGroupLevelWithExactNames) {
  ListAtlas a = BuildListAtlas(b_);
  auto cmd = NewCommand();
  user_->Say("press Cancel");
  ASSERT_EQ(cmd->OnClick(), host::kOk);
  ASSERT_EQ(user_->Lists().size(), 1u);
  EXPECT_EQ(user_->Lists()[0].entries, kFullList);
  EXPECT_EQ(user_->Lists()[0].value, "<None>");
  EXPECT_TRUE(failures_.empty());
  EXPECT_TRUE(CallStackTexts().empty());
}

TEST_F(SelectionLinkTest, LayerListOfAMapWithoutBiologyLayersHoldsOnlyNone) {
  auto ws = b_.Workspace("atlas");
  auto plants = ws.FeatureClass("PLANTS", {{"KEY", map::kInteger}});
  auto m = b_.Map("Layers");
  m.Layer(plants, "Plants");
  m.Image("Relief");
  auto cmd = NewCommand();
  user_->Say("press OK");
  ASSERT_EQ(cmd->OnClick(), host::kOk);
  ASSERT_EQ(user_->Lists().size(), 1u);
  EXPECT_EQ(user_->Lists()[0].entries, std::vector<std::string>{"<None>"});
  EXPECT_EQ(user_->Lists()[0].value, "<None>");
  EXPECT_TRUE(g_bCancel);
}

TEST_F(SelectionLinkTest, OkMakesExactlyTheChosenNameSelectableAndTheLaterOneTheOrigin) {
  ListAtlas a = BuildListAtlas(b_);
  auto cmd = NewCommand();
  user_->Say("choose Birds").Say("press OK");
  ASSERT_EQ(cmd->OnClick(), host::kOk);
  EXPECT_TRUE(failures_.empty());

  const struct {
    const char* what;
    const map::FeatureLayerBase* layer;
    bool selectable;
  } cases[] = {
      {"first Birds", a.birds.Get(), true},
      {"second Birds (was not selectable)", a.birds_again.Get(), true},
      {"group member Fish", a.fish.Get(), false},
      {"group member Plants", a.plants.Get(), false},
      {"group member birds (other case)", a.lower_birds.Get(), false},
      {"Mammals", a.mammals.Get(), false},
      {"Reptiles", a.reptiles.Get(), false},
      {"Insects (no table selection)", a.insects.Get(), false},
      {"Eels, in a nested group, not walked", a.eels.Get(), true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.layer->Selectable(), c.selectable) << c.what;
  EXPECT_TRUE(host::SameObject(g_pSelOrig, a.birds_again));
  EXPECT_FALSE(g_bCancel);
}

TEST_F(SelectionLinkTest, NewRunOpensOnNoneAndFocusMapChangesAfterOkRebuildTheList) {
  ListAtlas a = BuildListAtlas(b_);
  auto other = b_.Map("Other");  // a same-named biology layer, but not the linked one
  other.Layer(a.birds_class, "Birds");
  auto holder = b_.Map("Holder");  // holds the linked layer itself
  holder->AddLayer(host::Ref<host::ILayer>(a.birds_again));
  auto bare = b_.Map("Bare");
  auto cmd = NewCommand();

  // Before the first OK nothing follows the focus map.
  user_->Say("press Cancel");
  cmd->OnClick();
  b_.Focus(other);
  EXPECT_FALSE(g_frmBiologySearch().Form().IsLoaded());
  b_.Focus(a.map);

  user_->Say("choose Birds").Say("press OK");
  cmd->OnClick();
  ASSERT_TRUE(host::SameObject(g_pSelOrig, a.birds_again));
  user_->Say("press Cancel");
  cmd->OnClick();  // the link stays; the new run still opens on "<None>"
  EXPECT_EQ(user_->Lists().back().entries, kFullList);
  EXPECT_EQ(user_->Lists().back().value, "<None>");
  ASSERT_TRUE(host::SameObject(g_pSelOrig, a.birds_again));

  auto& combo = g_frmBiologySearch().Form().ComboBox("cmbxSelectLayer");
  auto list = [&] {
    std::vector<std::string> entries;
    for (int32_t i = 0; i < combo.ListCount(); ++i) entries.push_back(combo.List(i));
    return entries;
  };
  const struct {
    const char* what;
    map::MapBuilder* focus;
    std::vector<std::string> entries;
    std::string value;
  } cases[] = {
      {"same name, other layer", &other, {"<None>", "Birds"}, "<None>"},
      {"the linked layer itself", &holder, {"<None>", "Birds"}, "Birds"},
      {"no biology layer", &bare, {"<None>"}, "<None>"},
      {"back to the first map", &a.map, kFullList, "Birds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    b_.Focus(*c.focus);
    EXPECT_TRUE(host::SameObject(g_pMap, c.focus->Get()));
    EXPECT_FALSE(g_frmBiologySearch().Form().IsShown());  // rebuilt hidden
    EXPECT_EQ(list(), c.entries);
    EXPECT_EQ(combo.Value(), c.value);
  }
  EXPECT_TRUE(failures_.empty());
}

TEST_F(SelectionLinkTest, OkLinksThroughTheFirstRelationshipWhoseNameContainsTheWord) {
  auto ws = b_.Workspace("atlas");
  auto birds = ws.FeatureClass("BIRDS", {{"KEY", map::kInteger}}, {{map::Box(0, 0, 1, 1), {1}}});
  auto old_file = ws.Table("oldfile", {{"key", map::kInteger}}, {{1}});
  auto biofile = ws.Table("biofile", {{"key", map::kInteger}}, {{1}});
  auto loose = ws.Relate("OLD_BIOREL_2019", birds, old_file, "KEY", "key");
  ws.Relate("BIOREL", birds, biofile, "KEY", "key");  // the exact name that gets it listed
  auto m = b_.Map("Layers");
  m.Layer(birds, "Birds");
  auto biofile_table = m.Table(biofile);
  auto cmd = NewCommand();
  user_->Say("choose Birds").Say("press OK");
  ASSERT_EQ(cmd->OnClick(), host::kOk);
  EXPECT_EQ(user_->Lists()[0].entries, (std::vector<std::string>{"<None>", "Birds"}));
  EXPECT_TRUE(host::SameObject(g_pBioRel, loose));
  // oldfile was not in the map: it is added as a stand-alone table without a name of its own.
  ASSERT_EQ(m->StandaloneTableCount(), 2);
  EXPECT_TRUE(host::SameObject(g_pSelDest, m->StandaloneTable(1)));
  EXPECT_TRUE(host::SameObject(m->Tables()[1]->TableRef(), old_file));
  EXPECT_EQ(m->StandaloneTable(1)->Name(), "oldfile");
}

TEST_F(SelectionLinkTest, OkFindsTheFirstStandaloneTableOfTheRelatedClass) {
  Atlas a = BuildAtlas();
  auto second = a.map.Table(a.biofile, "biofile (copy)");
  auto cmd = NewCommand();
  user_->Say("choose Birds").Say("press OK");
  ASSERT_EQ(cmd->OnClick(), host::kOk);
  EXPECT_TRUE(host::SameObject(g_pSelDest, a.biofile_table));
  EXPECT_TRUE(host::SameObject(g_pBioRel, a.biorel));
  EXPECT_EQ(a.map->StandaloneTableCount(), 2);
}

TEST_F(SelectionLinkTest, OkAddsTheMissingRelatedTableAndLinksToIt) {
  Atlas a = BuildAtlas();
  auto bare = b_.Map("Bare");
  bare->AddLayer(host::Ref<host::ILayer>(a.birds_layer));
  b_.Focus(bare);
  auto cmd = NewCommand();
  user_->Say("choose Birds").Say("press OK");
  ASSERT_EQ(cmd->OnClick(), host::kOk);
  ASSERT_EQ(bare->StandaloneTableCount(), 1);
  auto added = bare->Tables()[0];
  EXPECT_TRUE(host::SameObject(g_pSelDest, added));
  EXPECT_TRUE(host::SameObject(added->TableRef(), a.biofile));
  EXPECT_EQ(added->Name(), "biofile");

  map::SelectByIds(*bare.Get(), *a.birds_layer, Ints{2});
  EXPECT_EQ(Ids(*added), Ints{3});
  EXPECT_TRUE(Ids(*a.biofile_table).empty());  // the other map's table is another object
}

// Birds related by "BIOREL" to a feature class: nests 1, 2, 3 with RARNUM 101, 101, 102.
struct NestsAtlas {
  host::Ref<map::FeatureClass> birds;
  host::Ref<map::FeatureClass> nests;
  map::MapBuilder map{nullptr};
  host::Ref<map::FeatureLayer> birds_layer;
  host::Ref<map::FeatureLayer> nests_in_group;  // empty when the map shows no nests
};

NestsAtlas BuildNestsAtlas(map::Builder& b, bool nests_in_group) {
  NestsAtlas n;
  auto ws = b.Workspace("atlas");
  n.birds = ws.FeatureClass("BIRDS", {{"RARNUM", map::kInteger}},
                            {{map::Box(0, 0, 1, 1), {101}},
                             {map::Box(2, 0, 3, 1), {102}},
                             {map::Box(4, 0, 5, 1), {103}},
                             {map::Box(6, 0, 7, 1), {101}}});
  n.nests = ws.FeatureClass("NESTS", {{"RARNUM", map::kInteger}},
                            {{map::Box(0, 0, 1, 1), {101}},
                             {map::Box(0, 0, 1, 1), {101}},
                             {map::Box(0, 0, 1, 1), {102}}});
  ws.Relate("BIOREL", n.birds, n.nests, "RARNUM", "RARNUM");
  auto biofile = ws.Table("biofile", BiofileFields());
  n.map = b.Map("Layers");
  n.birds_layer = n.map.Layer(n.birds, "Birds");
  if (nests_in_group) {
    n.nests_in_group = map::NewLayer(n.nests, "Nest sites");
    n.map.Group("Sites", {n.nests_in_group});
  }
  n.map.Table(biofile);
  return n;
}

TEST_F(SelectionLinkTest, RelatedFeatureClassShownInAGroupIsFound) {
  NestsAtlas n = BuildNestsAtlas(b_, /*nests_in_group=*/true);
  auto cmd = NewCommand();
  user_->Say("choose Birds").Say("press OK");
  ASSERT_EQ(cmd->OnClick(), host::kOk);
  EXPECT_TRUE(failures_.empty());
  EXPECT_TRUE(host::SameObject(g_pSelDest, n.nests_in_group));
  EXPECT_EQ(n.map->LayerCount(), 2);
}

TEST_F(SelectionLinkTest, RelatedFeatureClassWithoutALayerGetsANewLayerNamedAfterIt) {
  NestsAtlas n = BuildNestsAtlas(b_, /*nests_in_group=*/false);
  auto cmd = NewCommand();
  user_->Say("choose Birds").Say("press OK");
  ASSERT_EQ(cmd->OnClick(), host::kOk);
  EXPECT_TRUE(failures_.empty());
  ASSERT_EQ(n.map->LayerCount(), 2);
  auto added = host::As<map::FeatureLayer>(n.map->Layer(1));
  EXPECT_EQ(added->Name(), "NESTS");
  EXPECT_TRUE(host::SameObject(added->FeatureClass(), n.nests));
  EXPECT_TRUE(host::SameObject(g_pSelDest, added));
  EXPECT_FALSE(g_bCancel);
}

// A feature layer at the far end: the platform raises a layer's table selection event too, so
// the dialog's destination hook follows it. With the dialog's copy alone, the link works both ways.
// With both copies, nest 1 (RARNUM 101) gives birds 1 and 4, whose nests are 1 and 2.
TEST_F(SelectionLinkTest, FeatureLayerDestinationWorksBothWays) {
  NestsAtlas n = BuildNestsAtlas(b_, /*nests_in_group=*/false);
  auto cmd = NewCommand();
  user_->Say("choose Birds").Say("press OK");
  ASSERT_EQ(cmd->OnClick(), host::kOk);
  auto nests = host::As<map::FeatureLayer>(n.map->Layer(1));
  auto replace = [](map::FeatureLayer& layer, const host::Ref<map::FeatureClass>& fc, Ints ids) {
    layer.SetSelectionSet(host::MakeRef<map::SelectionSet>(fc, std::move(ids)));
  };

  const struct {
    const char* what;
    const char* tool;
    std::function<void()> select;
    Ints birds;
    Ints nests;
  } cases[] = {
      {"bird 2, dialog's copy", "", [&] { replace(*n.birds_layer, n.birds, {2}); }, {2}, {3}},
      {"nest 1, dialog's copy", "", [&] { replace(*nests, n.nests, {1}); }, {1, 4}, {1}},
      {"nest 1, both copies",
       map::kSelectToolName,
       [&] { replace(*nests, n.nests, {1}); },
       {1, 4},
       {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetTool("");
    map::ClearSelection(*n.map.Get());
    SetTool(c.tool);
    c.select();
    EXPECT_EQ(Ids(*n.birds_layer), c.birds);
    EXPECT_EQ(Ids(*nests), c.nests);
  }
  EXPECT_TRUE(failures_.empty());
}

// The command's copy on its own (the dialog's copy held off by raising its busy flag by hand):
// into a feature layer it redraws the selection phase twice and replaces the changed end's
// selection with that end's own set, which raises that end's event again; into a table it redraws
// nothing and leaves the changed end alone.
TEST_F(SelectionLinkTest, CommandCopyIntoAFeatureLayerRedrawsTwiceAndGivesTheChangedEndItsSetBack) {
  Atlas a = BuildAtlas();
  auto cmd = NewCommand();
  user_->Say("choose Birds").Say("press OK");
  ASSERT_EQ(cmd->OnClick(), host::kOk);
  int table_events = 0, layer_events = 0;
  host::Sink<host::TableSelectionEvents> table_watch{{.SelectionChanged = [&] { ++table_events; }}};
  host::Sink<host::FeatureLayerSelectionEvents> layer_watch{
      {.FeatureLayerSelectionChanged = [&] { ++layer_events; }}};
  table_watch = a.biofile_table;
  layer_watch = a.birds_layer;
  g_frmBiologySearch().m_bBusy = true;

  auto records = host::MakeRef<map::SelectionSet>(a.biofile, Ints{1});
  a.biofile_table->SetSelectionSet(records);
  EXPECT_EQ(Ids(*a.birds_layer), (Ints{1, 4}));
  EXPECT_TRUE(host::SameObject(a.biofile_table->Selection(), records));
  EXPECT_EQ(a.map->Refreshes(), (Ints{host::kPhaseSelection, host::kPhaseSelection}));
  EXPECT_EQ(table_events, 2);  // the change, and the set given back
  EXPECT_EQ(layer_events, 1);

  a.map->ClearRefreshes();
  table_events = layer_events = 0;
  auto birds = host::MakeRef<map::SelectionSet>(a.birds, Ints{2});
  a.birds_layer->SetSelectionSet(birds);
  EXPECT_EQ(Ids(*a.biofile_table), Ints{3});
  EXPECT_TRUE(host::SameObject(a.birds_layer->Selection(), birds));
  EXPECT_TRUE(a.map->Refreshes().empty());
  EXPECT_EQ(table_events, 1);
  EXPECT_EQ(layer_events, 1);
  EXPECT_FALSE(cmd->BusyForTesting());
  EXPECT_TRUE(failures_.empty());
}

TEST_F(SelectionLinkTest, OkOnANameTheFocusMapLacksOrWithoutABiorelRaisesAndTheDialogStaysOpen) {
  Atlas a = BuildAtlas();
  auto plain = map::WorkspaceBuilder(a.ws).FeatureClass("PLAIN", {{"RARNUM", map::kInteger}});
  a.map.Layer(plain, "Birds");  // the later "Birds" has no biorel relationship
  auto other = b_.Map("Other");
  const struct {
    const char* what;
    std::function<void(forms::Form&)> before_ok;
    std::string message_part;
  } cases[] = {
      {"no such layer in the new focus map", [&](forms::Form&) { b_.Focus(other); },
       "No feature layer named 'Birds'"},
      {"the origin has no biorel relationship", nullptr, "has no biorel relationship class"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    b_.Focus(a.map);
    failures_.clear();
    auto cmd = NewCommand();
    user_->Say("choose Birds").Then(c.before_ok, "press OK").Say("press Cancel");
    ASSERT_EQ(cmd->OnClick(), host::kOk);
    ASSERT_EQ(failures_.size(), 1u);
    EXPECT_NE(failures_[0].Description().find(c.message_part), std::string::npos)
        << failures_[0].Description();
    // The dialog stayed open for the Cancel that followed.
    EXPECT_EQ(user_->Captions().back(), "Biology Search");
    EXPECT_EQ(user_->Pending(), 0u);
    EXPECT_TRUE(g_bCancel);
    EXPECT_TRUE(CallStackTexts().empty());
    // Nothing of the half-written link is left to be taken for an earlier link by the next run.
    EXPECT_FALSE(g_pSelOrig);
    EXPECT_FALSE(g_pSelDest);
    EXPECT_FALSE(g_pBioRel);
    b_.Focus(a.map);
    user_->Say("press Cancel");
    ASSERT_EQ(cmd->OnClick(), host::kOk);
    map::SelectByIds(*a.map.Get(), *a.birds_layer, Ints{1});
    EXPECT_EQ(failures_.size(), 1u);
    EXPECT_TRUE(Ids(*a.biofile_table).empty());
  }
}

// An OK that cannot link checks before it writes: the earlier link's origin stays selectable and
// the Cancel that follows wires that link again as it was.
TEST_F(SelectionLinkTest, FailedOkChangesNoFlagsAndCancelRestoresTheEarlierLink) {
  Atlas a = BuildAtlas();
  map::WorkspaceBuilder ws(a.ws);
  auto fish = ws.FeatureClass("FISH", {{"RARNUM", map::kInteger}});
  ws.Relate("biorel", fish, a.biofile, "RARNUM", "rarnum");
  auto fish_layer = a.map.Layer(fish, "Fish");
  // The later "Fish" has no biorel relationship, so OK on "Fish" cannot link.
  auto plain_fish = a.map.Layer(ws.FeatureClass("PLAIN", {{"RARNUM", map::kInteger}}), "Fish",
                                /*selectable=*/false);
  auto cmd = NewCommand();
  user_->Say("choose Birds").Say("press OK");
  ASSERT_EQ(cmd->OnClick(), host::kOk);
  user_->Say("press Cancel");
  ASSERT_EQ(cmd->OnClick(), host::kOk);
  ASSERT_TRUE(g_bCancel);

  const auto flags = [&] {
    return std::vector<bool>{a.birds_layer->Selectable(), a.roads_layer->Selectable(),
                             fish_layer->Selectable(), plain_fish->Selectable()};
  };
  const std::vector<bool> before = flags();
  EXPECT_EQ(before, (std::vector<bool>{true, false, false, false}));
  bool cancel_after_failed_ok = false;
  std::vector<bool> after_failed_ok;
  user_->Say("choose Fish")
      .Say("press OK")
      .Then(
          [&](forms::Form&) {
            cancel_after_failed_ok = g_bCancel;
            after_failed_ok = flags();
            EXPECT_FALSE(g_pSelOrig || g_pBioRel || g_pSelDest);
          },
          "press Cancel");
  ASSERT_EQ(cmd->OnClick(), host::kOk);
  ASSERT_EQ(failures_.size(), 1u);
  EXPECT_NE(failures_[0].Description().find("has no biorel"), std::string::npos);
  EXPECT_TRUE(cancel_after_failed_ok);
  EXPECT_EQ(after_failed_ok, before);
  EXPECT_EQ(flags(), before);
  EXPECT_TRUE(host::SameObject(g_pSelOrig, a.birds_layer));
  EXPECT_TRUE(host::SameObject(g_pBioRel, a.biorel));

  map::SelectByIds(*a.map.Get(), *a.birds_layer, Ints{2});
  EXPECT_EQ(Ids(*a.biofile_table), Ints{3});
  EXPECT_EQ(failures_.size(), 1u);
}

// Every way out of the dialog, on the first run and after earlier runs.
TEST_F(SelectionLinkTest, EveryWayOutSetsCancelAndWiresOnlyARealLink) {
  const std::vector<std::string> ok_birds = {"choose Birds", "press OK"};
  const std::vector<std::string> ok_none = {"choose <None>", "press OK"};
  const std::vector<std::string> cancel = {"press Cancel"};
  const std::vector<std::string> close = {"close"};
  const std::vector<std::string> none = {};
  const struct {
    const char* what;
    std::vector<std::string> earlier;  // an earlier run, if any
    std::vector<std::string> run;
    bool cancel;
    bool linked;
  } cases[] = {
      {"OK on <None>, first run", none, ok_none, true, false},
      {"OK on a layer, first run", none, ok_birds, false, true},
      {"Cancel, first run", none, cancel, true, false},
      {"close box, first run", none, close, true, false},
      {"close box after OK", ok_birds, close, true, true},
      {"close box after Cancel", cancel, close, true, false},
      {"Cancel after OK", ok_birds, cancel, true, true},
      {"OK on <None> after OK", ok_birds, ok_none, true, true},
      {"OK on a layer after Cancel", cancel, ok_birds, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    map::Builder b;  // a fresh document and shared state per case
    host::Platform platform = b.Platform();
    platform.forms = &toolkit_;
    map::PlatformScope scope(platform);
    auto ws = b.Workspace("atlas");
    auto birds = ws.FeatureClass("BIRDS", {{"RARNUM", map::kInteger}},
                                 {{map::Box(0, 0, 1, 1), {101}}, {map::Box(2, 0, 3, 1), {102}}});
    auto biofile = ws.Table("biofile", BiofileFields(), {BioRow(101), BioRow(102)});
    ws.Relate("BIOREL", birds, biofile, "RARNUM", "rarnum");
    auto m = b.Map("Layers");
    auto layer = m.Layer(birds, "Birds");
    auto roads = m.Layer(ws.FeatureClass("ROADS", {{"KIND", map::kString}}), "Roads");
    auto table = m.Table(biofile);
    failures_.clear();
    {
      auto cmd = host::MakeRef<cAoTolvane>();
      ASSERT_EQ(cmd->OnCreate(host::Ref<host::Object>(b.App())), host::kOk);
      for (const auto* runs : {&c.earlier, &c.run}) {
        if (runs == &c.earlier && runs->empty()) continue;
        for (const auto& line : *runs) user_->Say(line);
        ASSERT_EQ(cmd->OnClick(), host::kOk);
      }
      EXPECT_EQ(user_->Pending(), 0u);
      EXPECT_EQ(g_bCancel, c.cancel);
      EXPECT_EQ(host::SameObject(g_pSelOrig, layer), c.linked);
      EXPECT_EQ(roads->Selectable(), !c.linked);
      // Wiring ends with the field step: it opens the table window; nothing else does here.
      EXPECT_EQ(b.Windows()->TableWindows().size(), c.linked ? 1u : 0u);
      EXPECT_EQ(m->SinkCount(), c.linked ? 1u : 0u);  // the command's map sink

      map::SelectByIds(*m.Get(), *layer, Ints{2});
      EXPECT_EQ(Ids(*table), c.linked ? Ints{2} : Ints{});
      EXPECT_TRUE(failures_.empty()) << failures_.front().Description();
      EXPECT_TRUE(CallStackTexts().empty());
    }
    modGlobals::ReleaseAll();
  }
}

TEST_F(SelectionLinkTest, CancelAfterAWiredRunKeepsTheOldLinkAndAppliesTheFieldsAgain) {
  Atlas a = BuildAtlas();
  auto cmd = NewCommand();
  user_->Say("choose Birds").Say("press OK");
  cmd->OnClick();
  ASSERT_EQ(b_.Windows()->TableWindows().size(), 1u);
  auto window = b_.Windows()->TableWindows()[0];
  const int32_t refreshes = window->RefreshCount();
  const int64_t other = b_.Windows()->OpenWindow("Map");

  user_->Say("press Cancel");
  cmd->OnClick();
  EXPECT_TRUE(g_bCancel);
  EXPECT_TRUE(host::SameObject(g_pSelOrig, a.birds_layer));
  EXPECT_TRUE(host::SameObject(g_pSelDest, a.biofile_table));
  EXPECT_TRUE(host::SameObject(g_pBioRel, a.biorel));
  EXPECT_GT(window->RefreshCount(), refreshes);
  EXPECT_EQ(b_.Windows()->Front(), window->WindowHandle());
  EXPECT_NE(b_.Windows()->Front(), other);

  for (const char* tool : {"", map::kSelectToolName}) {  // the dialog's copy alone, then both
    SCOPED_TRACE(tool);
    SetTool(tool);
    map::SelectByIds(*a.map.Get(), *a.birds_layer, Ints{2});
    EXPECT_EQ(Ids(*a.biofile_table), Ints{3});
    map::SelectByIds(*a.biofile_table, Ints{4});
    EXPECT_TRUE(Ids(*a.birds_layer).empty());
  }
  EXPECT_TRUE(failures_.empty());
}

// Both copies connected, the host's select tool current: the dialog's sinks were connected by OK
// before the command wired its own, so on each object the dialog's copy runs first, and each copy
// answers the other's replacement by propagating back.
TEST_F(SelectionLinkTest, BothCopiesRunInConnectionOrderAndMayWidenTheSelection) {
  Atlas a = BuildAtlas();
  auto cmd = NewCommand();
  user_->Say("choose Birds").Say("press OK");
  ASSERT_EQ(cmd->OnClick(), host::kOk);

  const struct {
    const char* what;
    std::function<void()> select;
    Ints birds;
    Ints biofile;
    int32_t redraws;
  } cases[] = {
      // Bird 1 (RARNUM 101): the layer's event reaches the dialog's copy first, which selects
      // records 1, 2; their event starts the command's copy back to the birds: 1 and 4 (two
      // redraws). The command's own copy then selects records 1, 2 again, whose event starts the
      // dialog's copy back to birds 1, 4 (two redraws); the map's event propagates once more,
      // answered by the dialog's copy (two redraws). The birds end widened.
      {"bird 1 by the host tool", [&] { map::SelectByIds(*a.map.Get(), *a.birds_layer, Ints{1}); },
       Ints{1, 4}, Ints{1, 2}, 6},
      {"bird 2 by the host tool", [&] { map::SelectByIds(*a.map.Get(), *a.birds_layer, Ints{2}); },
       Ints{2}, Ints{3}, 6},
      {"record 1 of biofile", [&] { map::SelectByIds(*a.biofile_table, Ints{1}); }, Ints{1, 4},
       Ints{1, 2}, 6},
      // The command's copy answers the dialog's emptied birds by emptying the records too.
      {"record 4 (no bird)", [&] { map::SelectByIds(*a.biofile_table, Ints{4}); }, Ints{}, Ints{},
       6},
      {"bird 3 (no records)", [&] { map::SelectByIds(*a.map.Get(), *a.birds_layer, Ints{3}); },
       Ints{}, Ints{}, 6},
      {"clear the map", [&] { map::ClearSelection(*a.map.Get()); }, Ints{}, Ints{}, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    a.map->ClearRefreshes();
    c.select();
    EXPECT_EQ(Ids(*a.birds_layer), c.birds);
    EXPECT_EQ(Ids(*a.biofile_table), c.biofile);
    EXPECT_EQ(a.map->RefreshCount(host::kPhaseSelection), c.redraws);
    EXPECT_FALSE(cmd->BusyForTesting());
    EXPECT_FALSE(g_frmBiologySearch().m_bBusy);
  }
  EXPECT_TRUE(failures_.empty());
}

// The host's default: replacements through the seam are silent, so with both copies wired each
// action is carried across once: the other end holds exactly the related rows, the selected end
// stays as selected, and only a propagation into the layer redraws (twice per copy).
TEST_F(SelectionLinkTest, SilentReplacementsCarryEachActionAcrossOnceAndExactly) {
  map::SetAnnounceReplacements(false);
  Atlas a = BuildAtlas();
  auto cmd = NewCommand();
  user_->Say("choose Birds").Say("press OK");
  ASSERT_EQ(cmd->OnClick(), host::kOk);

  const struct {
    const char* what;
    std::function<void()> select;
    Ints birds;
    Ints biofile;
    int32_t redraws;
  } cases[] = {
      {"bird 1", [&] { map::SelectByIds(*a.map.Get(), *a.birds_layer, Ints{1}); }, Ints{1},
       Ints{1, 2}, 0},
      {"bird 3 (no records)", [&] { map::SelectByIds(*a.map.Get(), *a.birds_layer, Ints{3}); },
       Ints{3}, Ints{}, 0},
      {"record 1", [&] { map::SelectByIds(*a.biofile_table, Ints{1}); }, Ints{1, 4}, Ints{1}, 4},
      {"record 4 (no bird)", [&] { map::SelectByIds(*a.biofile_table, Ints{4}); }, Ints{}, Ints{4},
       4},
      {"clear the map", [&] { map::ClearSelection(*a.map.Get()); }, Ints{}, Ints{}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    a.map->ClearRefreshes();
    c.select();
    EXPECT_EQ(Ids(*a.birds_layer), c.birds);
    EXPECT_EQ(Ids(*a.biofile_table), c.biofile);
    EXPECT_EQ(a.map->RefreshCount(host::kPhaseSelection), c.redraws);
    EXPECT_FALSE(cmd->BusyForTesting());
    EXPECT_FALSE(g_frmBiologySearch().m_bBusy);
  }
  EXPECT_TRUE(failures_.empty());
}

TEST_F(SelectionLinkTest, SiblingToolOrNoToolStopsOnlyTheCommandsCopy) {
  Atlas a = BuildAtlas();
  auto cmd = NewCommand();
  user_->Say("choose Birds").Say("press OK");
  ASSERT_EQ(cmd->OnClick(), host::kOk);
  const struct {
    const char* tool;
    Ints birds;  // only the command's copy widens bird 1 to birds 1 and 4
  } cases[] = {
      {map::kSelectToolName, {1, 4}},
      {"ArcObjects Tools_cAoMarrowby", {1}},
      {"", {1}},
      {"ArcObjects Tools_cAoMarrowbyX", {1, 4}},
      {"arcobjects tools_caomarrowby", {1, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    SetTool(c.tool);
    map::ClearSelection(*a.map.Get());
    map::SelectByIds(*a.map.Get(), *a.birds_layer, Ints{1});
    EXPECT_EQ(Ids(*a.birds_layer), c.birds);
    EXPECT_EQ(Ids(*a.biofile_table), (Ints{1, 2}));
  }
  EXPECT_TRUE(failures_.empty());
}

// One copy only (no current tool): the dialog's, checked against the relationship worked out here
// from the keys.
// The parameter: many-to-many (else one-to-many).
class OneCopyTest : public SystemTest, public ::testing::WithParamInterface<bool> {};

TEST_P(OneCopyTest, DialogCopyCarriesSelectionsBothWays) {
  const bool many = GetParam();
  // Keys by identifier (1-based); 0 stands for null.
  const std::vector<int> bird_keys = {101, 102, 105, 101, 0};
  const std::vector<int> bio_keys = {101, 101, 102, 999, 0, 103};
  const std::vector<std::pair<int, int>> pairs = {
      {101, 102}, {101, 103}, {102, 102}, {105, 999}, {104, 101}};
  auto relates = [&](int bird_key, int bio_key) {
    if (!bird_key || !bio_key) return false;
    if (!many) return bird_key == bio_key;
    return std::find(pairs.begin(), pairs.end(), std::pair{bird_key, bio_key}) != pairs.end();
  };
  auto related = [&](const Ints& selected, bool from_birds) {
    const auto& to_keys = from_birds ? bio_keys : bird_keys;
    const auto& from_keys = from_birds ? bird_keys : bio_keys;
    Ints out;
    for (int32_t to = 1; to <= static_cast<int32_t>(to_keys.size()); ++to)
      for (int32_t from : selected) {
        const int fk = from_keys[from - 1], tk = to_keys[to - 1];
        if (from_birds ? relates(fk, tk) : relates(tk, fk)) {
          out.push_back(to);
          break;
        }
      }
    return out;
  };

  auto ws = b_.Workspace("atlas");
  std::vector<map::FeatureRow> bird_rows;
  for (int k : bird_keys)
    bird_rows.push_back({map::Box(0, 0, 1, 1), {k ? map::Cell(k) : map::Cell()}});
  auto birds = ws.FeatureClass("BIRDS", {{"KEY", map::kInteger}}, bird_rows);
  std::vector<std::vector<map::Cell>> bio_rows;
  for (int k : bio_keys) bio_rows.push_back({k ? map::Cell(k) : map::Cell()});
  auto biofile = ws.Table("biofile", {{"rarnum", map::kInteger}}, bio_rows);
  if (many) {
    std::vector<std::pair<map::Cell, map::Cell>> cells;
    for (auto [o, d] : pairs) cells.emplace_back(o, d);
    ws.RelateManyToMany("BIOREL", birds, biofile, "KEY", "rarnum", cells);
  } else {
    ws.Relate("BIOREL", birds, biofile, "KEY", "rarnum");
  }
  auto m = b_.Map("Layers");
  auto layer = m.Layer(birds, "Birds");
  auto table = m.Table(biofile);
  auto cmd = NewCommand();
  user_->Say("choose Birds").Say("press OK");
  ASSERT_EQ(cmd->OnClick(), host::kOk);
  SetTool("");

  for (const Ints& selected : {Ints{1}, Ints{2, 3}, Ints{3}, Ints{1, 2, 3, 4, 5}, Ints{}}) {
    SCOPED_TRACE("birds " + ::testing::PrintToString(selected));
    m->ClearRefreshes();
    map::SelectByIds(*m.Get(), *layer, selected);
    EXPECT_EQ(Ids(*table), related(selected, true));
    EXPECT_EQ(Ids(*layer), selected);
    EXPECT_EQ(m->RefreshCount(host::kPhaseSelection), 0);  // into a table: no redraw
  }
  for (const Ints& selected : {Ints{1}, Ints{3, 4}, Ints{5}, Ints{6}, Ints{1, 2, 3, 4, 5, 6}}) {
    SCOPED_TRACE("records " + ::testing::PrintToString(selected));
    m->ClearRefreshes();
    map::SelectByIds(*table, selected);
    EXPECT_EQ(Ids(*layer), related(selected, false));
    EXPECT_EQ(Ids(*table), selected);
    EXPECT_EQ(m->RefreshCount(host::kPhaseSelection), 2);  // into a feature layer: two redraws
    EXPECT_EQ(m->Refreshes().size(), 2u);
  }
  map::ClearSelection(*table);
  EXPECT_TRUE(Ids(*layer).empty());
  EXPECT_TRUE(failures_.empty());
}

INSTANTIATE_TEST_SUITE_P(Cardinalities, OneCopyTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "ManyToMany" : "OneToMany";
                         });

TEST_F(SelectionLinkTest, SelectionOfAHundredThousandAreasCarriesAcross) {
  constexpr int32_t kCount = 100'000;
  auto ws = b_.Workspace("atlas");
  std::vector<map::FeatureRow> areas;
  std::vector<std::vector<map::Cell>> records;
  areas.reserve(kCount);
  records.reserve(kCount);
  for (int32_t i = 1; i <= kCount; ++i) {
    const double x = i % 1000, y = i / 1000;
    areas.push_back({map::Box(x, y, x + 0.5, y + 0.5), {i}});
    records.push_back({i});
  }
  auto birds = ws.FeatureClass("BIRDS", {{"RARNUM", map::kInteger}}, areas);
  auto biofile = ws.Table("biofile", {{"rarnum", map::kInteger}}, records);
  ws.Relate("BIOREL", birds, biofile, "RARNUM", "rarnum");
  auto m = b_.Map("Layers");
  auto layer = m.Layer(birds, "Birds");
  auto table = m.Table(biofile);
  auto cmd = NewCommand();
  user_->Say("choose Birds").Say("press OK");
  ASSERT_EQ(cmd->OnClick(), host::kOk);

  map::SelectByRectangle(*m.Get(), map::Box(-1, -1, 1001, 1001));  // both copies run
  ASSERT_EQ(Ids(*layer).size(), static_cast<size_t>(kCount));
  EXPECT_EQ(Ids(*table).size(), static_cast<size_t>(kCount));

  map::ClearSelection(*m.Get());
  EXPECT_TRUE(Ids(*table).empty());
  Ints all(kCount);
  std::iota(all.begin(), all.end(), 1);
  map::SelectByIds(*table, all);
  EXPECT_EQ(Ids(*layer).size(), static_cast<size_t>(kCount));
  EXPECT_TRUE(failures_.empty());
}

TEST_F(SelectionLinkTest, FailedPropagationsLeaveNoBusyFlagRaised) {
  Atlas a = BuildAtlas();
  auto cmd = NewCommand();
  user_->Say("choose Birds").Say("press OK");
  ASSERT_EQ(cmd->OnClick(), host::kOk);

  // A failure after the flags are raised: the redraw of a propagation into the layer fails.
  a.map->SetRefreshListener(
      [](int32_t) { throw host::Error::HostFailure("redraw", "no display"); });
  map::SelectByIds(*a.biofile_table, Ints{3});
  EXPECT_EQ(failures_.size(), 2u);  // the dialog's copy, then the command's
  EXPECT_FALSE(cmd->BusyForTesting());
  EXPECT_FALSE(g_frmBiologySearch().m_bBusy);
  a.map->SetRefreshListener(nullptr);
  failures_.clear();
  map::SelectByIds(*a.biofile_table, Ints{3});
  EXPECT_EQ(Ids(*a.birds_layer), Ints{2});
  EXPECT_TRUE(failures_.empty());

  // An incomplete link: another command object empties the shared link under the sinks.
  auto other = host::MakeRef<cAoTolvane>();
  map::SelectByIds(*a.map.Get(), *a.birds_layer, Ints{1});
  ASSERT_FALSE(failures_.empty());
  for (const auto& e : failures_) EXPECT_EQ(e.Number(), host::err::kObjectNotSet);
  EXPECT_FALSE(cmd->BusyForTesting());
  EXPECT_FALSE(g_frmBiologySearch().m_bBusy);

  failures_.clear();
  user_->Say("choose Birds").Say("press OK");
  ASSERT_EQ(cmd->OnClick(), host::kOk);
  map::SelectByIds(*a.map.Get(), *a.birds_layer, Ints{2});
  EXPECT_EQ(Ids(*a.biofile_table), Ints{3});
  EXPECT_TRUE(failures_.empty());
}

}  // namespace
}  // namespace systest
