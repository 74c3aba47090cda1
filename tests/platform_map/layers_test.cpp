/*
 * Tests the map model's selection and layer behaviour on maps built with Builder. The Selections
 * fixture connects sinks to three feature layers, a standalone table and the map, and each sink
 * appends its name to one shared log. Each test can therefore check both the selected IDs and the
 * exact order of the events each tool raises. Further tests compare the spatial index with a
 * brute-force envelope scan, including coordinates near the ends of the double range. The rest
 * check group nesting, standalone table naming and fields, focus-map changes, the current tool and
 * refresh counting.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "host/error.h"
#include "host/events.h"
#include "platform/map/builder.h"
#include "platform/map/object_factory.h"
#include "platform/map/tools.h"

namespace tolvane::map {
namespace {

// Casts the interface to the concrete SelectionSet to read its IDs in order.
std::vector<int32_t> Ids(const host::Ref<host::ISelectionSet>& s) {
  return host::As<SelectionSet>(s)->Ids();
}

// A map with a group holding an image and a birds layer, a fish layer that is not selectable,
// a layer without table selection, and the biofile table; sinks log every selection event.
class Selections : public ::testing::Test {
 protected:
  // Members are built in declaration order, so the layers and table already exist when the
  // constructor body connects each sink to its source.
  Selections() {
    bird_sink = birds_layer;
    fish_sink = fish_layer;
    plain_sink = plain_layer;
    table_sink = table;
    map_sink = m.Get();
  }

  // Declared first, so it is built before everything made from it.
  Builder b;
  WorkspaceBuilder ws = b.Workspace("atlas");
  // The three boxes get IDs 1, 2 and 3. Rows 1 and 3 share RARNUM 101, and row 3 lies far from the
  // others, at 10..11.
  host::Ref<FeatureClass> birds = ws.FeatureClass(
      "BIRDS", {{"RARNUM", kInteger}},
      {{Box(0, 0, 1, 1), {101}}, {Box(2, 2, 3, 3), {102}}, {Box(10, 10, 11, 11), {101}}});
  host::Ref<FeatureClass> fish =
      ws.FeatureClass("FISH", {{"RARNUM", kInteger}}, {{Box(0, 0, 5, 5), {7}}});
  // Rows 1 and 3 are "leaf" with rarnum 101; row 2 is "bark".
  host::Ref<Table> biofile = ws.Table("biofile", {{"rarnum", kInteger}, {"element", kString}},
                                      {{101, "leaf"}, {102, "bark"}, {101, "leaf"}});
  MapBuilder m = b.Map("Layers");
  host::Ref<FeatureLayer> birds_layer = NewLayer(birds, "Birds");
  // The birds layer sits inside a group, so tools that select on every layer must reach into
  // groups.
  host::Ref<GroupLayer> group = m.Group("Fauna", {NewImage("Relief"), birds_layer});
  // Not selectable: tools that work over every selectable layer skip it, but tools aimed at it
  // directly still work.
  host::Ref<FeatureLayer> fish_layer = m.Layer(fish, "", /*selectable=*/false);
  // A second layer over the same birds class, without the table-selection interface.
  host::Ref<NoSelectionFeatureLayer> plain_layer = m.LayerWithoutSelection(birds, "Plain");
  host::Ref<StandaloneTable> table = m.Table(biofile);

  // Each sink appends its name and a ';', so the log records the order of events.
  std::string log;
  host::Sink<host::FeatureLayerSelectionEvents> bird_sink{
      {.FeatureLayerSelectionChanged = [this] { log += "birds;"; }}};
  host::Sink<host::FeatureLayerSelectionEvents> fish_sink{
      {.FeatureLayerSelectionChanged = [this] { log += "fish;"; }}};
  host::Sink<host::FeatureLayerSelectionEvents> plain_sink{
      {.FeatureLayerSelectionChanged = [this] { log += "plain;"; }}};
  host::Sink<host::TableSelectionEvents> table_sink{
      {.SelectionChanged = [this] { log += "table;"; }}};
  host::Sink<host::ActiveViewEvents> map_sink{{.SelectionChanged = [this] { log += "map;"; }}};
};

TEST_F(Selections, ReplacingASelectionIsSilentUnlessTheApplicationAnnouncesReplacements) {
  auto sel = birds->Select(nullptr, 3, 3, nullptr);
  // Row 2 is added, so this set holds one ID.
  sel->Add(2);
  auto rows = biofile->Select(nullptr, 3, 3, nullptr);
  birds_layer->SetSelectionSet(sel);
  table->SetSelectionSet(rows);
  // By default, replacing a selection set raises no event.
  EXPECT_EQ(log, "");
  EXPECT_TRUE(host::SameObject(birds_layer->SelectionSet(), sel));
  EXPECT_TRUE(host::SameObject(table->SelectionSet(), rows));

  // Returns the setting it replaces, false at the start. The final call gets true back, which
  // shows the platform scope restored it.
  ASSERT_FALSE(SetAnnounceReplacements(true));
  std::string at_event;
  host::Sink<host::FeatureLayerSelectionEvents> reader{{.FeatureLayerSelectionChanged = [&] {
    at_event = std::to_string(birds_layer->SelectionSet()->Count());
  }}};
  // Assigning a layer to a sink connects the sink to that layer's events.
  reader = birds_layer;
  birds_layer->SetSelectionSet(birds->Select(nullptr, 3, 3, nullptr));
  // The handler reads the count of the set just installed, so this event reports sel's one ID.
  birds_layer->SetSelectionSet(sel);
  EXPECT_EQ(log, "birds;birds;");  // never the map's event
  EXPECT_EQ(at_event, "1");        // the new set is in place when the event arrives
  log.clear();
  table->SetSelectionSet(rows);
  EXPECT_EQ(log, "table;");
  // A set of another table is refused and the old one kept.
  EXPECT_THROW(table->SetSelectionSet(sel), host::Error);
  EXPECT_TRUE(host::SameObject(table->SelectionSet(), rows));

  {
    // A new platform starts silent and gives the setting back when it ends.
    PlatformScope scope(b.Platform());
    EXPECT_FALSE(AnnounceReplacements());
  }
  EXPECT_TRUE(SetAnnounceReplacements(false));
}

TEST_F(Selections, RectangleSelectsOnSelectableLayersOnlyThenRaisesLayersThenMapOnce) {
  // The box 0.5..2.5 meets row 1 (0..1) and row 2 (2..3) but not row 3. Fish is skipped as not
  // selectable, and the birds layer inside the group is reached.
  SelectByRectangle(*b.App(), Box(0.5, 0.5, 2.5, 2.5));
  // Each selectable feature layer raises its event, and then the map raises its own once.
  EXPECT_EQ(log, "birds;plain;map;");
  EXPECT_EQ(Ids(birds_layer->SelectionSet()), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(plain_layer->Selection()->Ids(), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(Ids(fish_layer->SelectionSet()), std::vector<int32_t>{});
  // The plain layer lacks ITableSelection, yet it still has a Selection that the tool fills.
  EXPECT_FALSE(host::Is<host::ITableSelection>(host::Ref<host::ILayer>(plain_layer)));

  log.clear();
  SelectByRectangle(*m.Get(), Box(20, 20, 30, 30));  // nothing there: empties and still raises
  EXPECT_EQ(log, "birds;plain;map;");
  EXPECT_EQ(birds_layer->SelectionSet()->Count(), 0);
}

TEST_F(Selections, RectangleAddsToOrTakesFromEachLayersSelection) {
  // Replace with 0.5..1 keeps only row 1; Add 9..12 brings in row 3; Add 0..3 meets rows 1 and 2,
  // and row 1 stays listed once. Remove 0..1 takes out row 1 only.
  const struct {
    Combination how;
    Envelope box;
    std::vector<int32_t> birds;
  } steps[] = {
      {Combination::kReplace, Box(0.5, 0.5, 1, 1), {1}},
      {Combination::kAdd, Box(9, 9, 12, 12), {1, 3}},
      {Combination::kAdd, Box(0, 0, 3, 3), {1, 2, 3}},  // 1 again: once
      {Combination::kRemove, Box(0, 0, 1, 1), {2, 3}},
      {Combination::kRemove, Box(20, 20, 30, 30), {2, 3}},  // nothing there: as it was
      {Combination::kReplace, Box(20, 20, 30, 30), {}},
  };
  for (const auto& step : steps) {
    log.clear();
    SelectByRectangle(*m.Get(), step.box, step.how);
    EXPECT_EQ(Ids(birds_layer->SelectionSet()), step.birds);
    EXPECT_EQ(log, "birds;plain;map;");  // every step raises, whatever it changed
  }
}

TEST_F(Selections, AttributeIdAndClearToolsRaiseTheRightEvents) {
  // Field names match ignoring case, so "rarnum" finds RARNUM, and 101 selects rows 1 and 3.
  SelectByAttribute(*m.Get(), *birds_layer, "rarnum", 101);
  EXPECT_EQ(log, "birds;map;");
  EXPECT_EQ(Ids(birds_layer->SelectionSet()), (std::vector<int32_t>{1, 3}));

  log.clear();
  SelectByAttribute(*table, "ELEMENT", "leaf");
  // A standalone table raises only its own event, not the map's.
  EXPECT_EQ(log, "table;");
  EXPECT_EQ(Ids(table->SelectionSet()), (std::vector<int32_t>{1, 3}));

  log.clear();
  // The IDs come back sorted, and 42, which has no row, is dropped.
  SelectByIds(*table, std::vector<int32_t>{3, 2, 42});
  EXPECT_EQ(Ids(table->SelectionSet()), (std::vector<int32_t>{2, 3}));
  // The fish layer is not selectable, but a tool aimed at it selects anyway.
  SelectByIds(*m.Get(), *fish_layer, std::vector<int32_t>{1});
  EXPECT_EQ(log, "table;fish;map;");

  log.clear();
  // Clearing raises every feature layer's event, fish included, and then the map's. The table's
  // selection is left as it was.
  ClearSelection(*m.Get());
  EXPECT_EQ(log, "birds;fish;plain;map;");
  EXPECT_EQ(fish_layer->SelectionSet()->Count(), 0);
  EXPECT_EQ(table->SelectionSet()->Count(), 2);  // tables are not feature selections
  // A field the table lacks throws.
  EXPECT_THROW(SelectByAttribute(*table, "nope", 1), host::Error);
}

TEST_F(Selections, LocationUsesTheExactPredicateTheDataLayerSupplies) {
  // Only shapes whose envelope starts at x >= 2 pass the "exact" test here.
  LocationQuery q{Box(0, 0, 12, 12), [](const ShapeView& s) { return s.envelope.xmin >= 2; }};
  SelectByLocation(*m.Get(), q);
  EXPECT_EQ(Ids(birds_layer->SelectionSet()), (std::vector<int32_t>{2, 3}));
  EXPECT_EQ(log, "birds;plain;map;");

  // Returns the compiler it replaces, which is put back at the end. With no compiler, selecting by
  // WKT throws.
  auto previous = SetLocationQueryCompiler(nullptr);
  EXPECT_THROW(
      SelectByLocation(*m.Get(), "POLYGON((0 0,1 0,1 1,0 0))", SpatialRelation::kIntersects),
      host::Error);
  SetLocationQueryCompiler([](const std::string& wkt, SpatialRelation) {
    EXPECT_EQ(wkt, "P");
    // With a null exact test the envelope alone decides: 0..0.5 meets only row 1, even under
    // kWithin.
    return LocationQuery{Box(0, 0, 0.5, 0.5), nullptr};
  });
  SelectByLocation(*m.Get(), "P", SpatialRelation::kWithin);
  EXPECT_EQ(Ids(birds_layer->SelectionSet()), (std::vector<int32_t>{1}));
  // Aimed at one layer, the tool works on it even when it is not selectable.
  log.clear();
  SelectByLocationOn(*m.Get(), *fish_layer, "P", SpatialRelation::kIntersects);
  EXPECT_EQ(Ids(fish_layer->SelectionSet()), (std::vector<int32_t>{1}));
  EXPECT_EQ(log, "fish;map;");
  SetLocationQueryCompiler(std::move(previous));
}

TEST(SpatialIndex, RectangleQueriesMatchABruteForceScan) {
  Builder b;
  auto fc = b.Workspace("w").FeatureClass("grid", {});
  uint32_t seed = 12345;
  auto rnd = [&] {
    // A linear congruential step; rnd takes the top 24 of the 32 bits and scales them to [0,
    // 1000).
    seed = seed * 1664525u + 1013904223u;
    return static_cast<double>(seed >> 8) / double(1u << 24) * 1000;
  };
  for (int i = 0; i < 3000; ++i) {
    // Every hundredth box is 600 wide and the rest are at most 20, so the index holds both large
    // and small shapes.
    double x = rnd(), y = rnd(), w = i % 100 == 0 ? 600 : rnd() / 50;
    fc->AddFeature(Box(x, y, x + w, y + w), {});
  }
  fc->AddFeature(Envelope{}, {});  // a row without a shape meets nothing
  for (int q = 0; q < 50; ++q) {
    double x = rnd(), y = rnd(), w = rnd() / 4;
    Envelope query = Box(x, y, x + w, y + w);
    if (q == 25) fc->AddFeature(Box(-50, -50, -40, -40), {});  // outside: the grid is rebuilt
    std::vector<size_t> expected;
    // The brute-force answer lists rows in ascending order, so the index must return rows in that
    // order too.
    for (size_t r = 0; r < fc->Size(); ++r)
      if (fc->ShapeAt(r).envelope.Intersects(query)) expected.push_back(r);
    EXPECT_EQ(fc->RowsIntersecting(query), expected) << q;
  }
  // Rows 0 to 2999 are the grid, 3000 is the empty shape, and 3001 is the box added at q 25.
  EXPECT_EQ(fc->RowsIntersecting(Box(-45, -45, -44, -44)), std::vector<size_t>{3001});
}

// Extents whose width overflows a double still index and query exactly.
TEST(SpatialIndex, CoordinatesAtTheEndsOfTheDoubleRange) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // The first two cases span -1e308 to 1e308, a width of 2e308 that overflows to infinity. The
  // third does the same from -1.7e308 to 1.7e308, with a height of only 2e-300.
  const std::vector<Envelope> cases[] = {
      {Box(-1e308, -1e308, -1e308, -1e308), Box(1e308, 1e308, 1e308, 1e308), Box(0, 0, 1, 1)},
      {Box(-1e308, 0, 1e308, 1), Box(5, 0, 6, 1)},
      {Box(-1.7e308, -1e-300, 1.7e308, 1e-300), Box(0, 0, 0, 0)},
  };
  for (const auto& shapes : cases) {
    Builder b;
    auto fc = b.Workspace("w").FeatureClass("far", {});
    for (const Envelope& e : shapes) fc->AddFeature(e, {});
    // The queries are a box at the far negative corner, one near the origin, a box of infinite
    // size, and one from 1e307 to 1e308.
    for (const Envelope& query : {Box(-1e308, -1e308, -1e307, -1e307), Box(0.5, 0.5, 2.5, 2.5),
                                  Box(-kInf, -kInf, kInf, kInf), Box(1e307, 0, 1e308, 1e308)}) {
      std::vector<size_t> expected;
      for (size_t r = 0; r < fc->Size(); ++r)
        if (fc->ShapeAt(r).envelope.Intersects(query)) expected.push_back(r);
      EXPECT_EQ(fc->RowsIntersecting(query), expected)
          << query.xmin << " " << query.ymin << " " << query.xmax << " " << query.ymax;
    }
  }
}

TEST(Layers, GroupsRefuseToHoldThemselves) {
  auto inner = NewGroup("inner", {});
  auto outer = NewGroup("outer", {inner});
  // Adding outer into inner would form a cycle, and so would adding a group to itself. Both throw
  // and leave outer with its one layer.
  EXPECT_THROW(inner->Add(outer), host::Error);
  EXPECT_THROW(inner->Add(inner), host::Error);
  EXPECT_EQ(outer->Count(), 1);
  // Index 1 is past the last layer of a one-layer group.
  EXPECT_THROW(outer->Layer(1), host::Error);
}

TEST(StandaloneTable, NameFallsBackToTheDatasetAndEveryFieldStartsShown) {
  Builder b;
  auto t = b.Workspace("w").Table("biofile", {{"a", kInteger}, {"b", kString, "Bee"}});
  auto st = b.Factory().NewStandaloneTable();
  // Without a table the name is empty. After SetTable it falls back to the dataset name, until
  // SetName gives one.
  EXPECT_EQ(st->Name(), "");
  st->SetTable(t);
  EXPECT_EQ(st->Name(), "biofile");
  st->SetName("records");
  EXPECT_EQ(st->Name(), "records");
  auto fields = host::As<host::ITableFields>(st);
  // Three fields for the two declared: the declared ones sit at 1 and 2, are found by name
  // ignoring case, and keep the alias "Bee".
  ASSERT_EQ(fields->FieldCount(), 3);
  EXPECT_EQ(fields->FindField("B"), 2);
  EXPECT_EQ(fields->FieldInfo(2)->Alias(), "Bee");
  for (int32_t i = 0; i < 3; ++i) EXPECT_TRUE(fields->FieldInfo(i)->Visible());
  fields->FieldInfo(0)->SetVisible(false);
  // ShownFields lists the visible field indices in order.
  EXPECT_EQ(host::As<StandaloneTable>(st)->ShownFields(), (std::vector<int32_t>{1, 2}));
  EXPECT_THROW(fields->FieldInfo(3), host::Error);
  EXPECT_TRUE(host::SameObject(host::As<host::IDisplayTable>(st)->DisplayTable(), st->Table()));
}

TEST(Document, ChangingTheFocusMapRaisesItOnThePageLayout) {
  Builder b;
  auto first = b.Map("first");
  auto second = b.Map("second");
  int raised = 0;
  host::Sink<host::ActiveViewEvents> sink{{.FocusMapChanged = [&] { ++raised; }}};
  // The sink listens on the document's page layout.
  sink = host::As<host::IMxDocument>(b.App()->Document())->PageLayout();
  EXPECT_TRUE(host::SameObject(b.Doc()->FocusMap(), host::Ref<host::IMap>(first.Get())));
  b.Focus(second);
  // Focusing the map that already has focus raises nothing, so the count stays at 1.
  b.Focus(second);
  EXPECT_EQ(raised, 1);
  EXPECT_TRUE(host::SameObject(b.Doc()->FocusMap(), host::Ref<host::IMap>(second.Get())));
  // A map the document does not hold cannot be given focus.
  EXPECT_THROW(b.Doc()->SetFocusMap(std::make_shared<Map>("stray")), host::Error);
}

TEST(Application, StartsWithTheSelectToolAndCanHaveNone) {
  Builder b;
  EXPECT_EQ(b.App()->CurrentTool()->Name(), kSelectToolName);
  // Only the application from b.App() offers IMxApplication; OtherApp does not.
  EXPECT_TRUE(host::Is<host::IMxApplication>(host::Ref<host::IApplication>(b.App())));
  EXPECT_FALSE(host::Is<host::IMxApplication>(host::Ref<host::IApplication>(b.OtherApp())));
  b.App()->SetCurrentTool("ArcObjects Tools_cAoMarrowby");
  EXPECT_EQ(b.App()->CurrentTool()->Name(), "ArcObjects Tools_cAoMarrowby");
  // An empty name leaves no current tool.
  b.App()->SetCurrentTool("");
  EXPECT_FALSE(b.App()->CurrentTool());
}

TEST(Map, PartialRefreshesAreCountedByPhase) {
  Builder b;
  auto m = b.Map();
  auto view = host::As<host::IActiveView>(host::Ref<host::IMap>(m.Get()));
  view->PartialRefresh(host::kPhaseSelection, nullptr, nullptr);
  view->PartialRefresh(host::kPhaseSelection, nullptr, nullptr);
  // A refresh in another phase is not counted for the selection phase, but Refreshes records all
  // three calls.
  view->PartialRefresh(1, nullptr, nullptr);
  EXPECT_EQ(m->RefreshCount(host::kPhaseSelection), 2);
  EXPECT_EQ(m->Refreshes().size(), 3u);
}

}  // namespace
}  // namespace tolvane::map
