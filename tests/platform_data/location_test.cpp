// Select by location: the envelope index plus GDAL/GEOS exact predicates select exactly what
// ST_Intersects and ST_Within select through GDAL's SQLite dialect on the same file.

#include <gtest/gtest.h>

#include <cstdio>

#include "platform/data/dataset.h"
#include "platform/data/document.h"
#include "platform/data/location_query.h"
#include "tests/platform_data/atlas_environment.h"

namespace tolvane::data {
namespace {

using testing::AtlasDir;
using testing::SqlIntegers;

std::string Point(const map::Envelope& e, double fx, double fy) {
  char buf[80];
  std::snprintf(buf, sizeof buf, "%.9f %.9f", e.xmin + fx * (e.xmax - e.xmin),
                e.ymin + fy * (e.ymax - e.ymin));
  return buf;
}

// Query shapes placed over a layer's extent: a sliver triangle, a box with a hole, a
// multipolygon, a thin line and the whole extent grown a little.
std::vector<std::string> QueriesOver(const map::Envelope& e) {
  // Each vertex is a fraction of the extent, so the same five shapes fit any layer whatever its
  // coordinates. The last polygon runs from -0.01 to 1.01 and so encloses the whole extent.
  auto p = [&](double fx, double fy) { return Point(e, fx, fy); };
  return {
      "POLYGON((" + p(0.1, 0.1) + "," + p(0.9, 0.3) + "," + p(0.4, 0.8) + "," + p(0.1, 0.1) + "))",
      "POLYGON((" + p(0.2, 0.2) + "," + p(0.8, 0.2) + "," + p(0.8, 0.8) + "," + p(0.2, 0.8) + "," +
          p(0.2, 0.2) + "),(" + p(0.4, 0.4) + "," + p(0.6, 0.4) + "," + p(0.6, 0.6) + "," +
          p(0.4, 0.6) + "," + p(0.4, 0.4) + "))",
      "MULTIPOLYGON(((" + p(0, 0) + "," + p(0.3, 0) + "," + p(0.3, 0.3) + "," + p(0, 0) + ")),((" +
          p(0.7, 0.7) + "," + p(1, 0.7) + "," + p(1, 1) + "," + p(0.7, 0.7) + ")))",
      "LINESTRING(" + p(0, 0.5) + "," + p(1, 0.55) + ")",
      "POLYGON((" + p(-0.01, -0.01) + "," + p(1.01, -0.01) + "," + p(1.01, 1.01) + "," +
          p(-0.01, 1.01) + "," + p(-0.01, -0.01) + "))",
  };
}

// Turns row positions into object IDs in the same order, so they can be compared with the rowid
// list the SQL query returns.
std::vector<int64_t> Ids(const map::Table& t, const std::vector<size_t>& rows) {
  std::vector<int64_t> out;
  for (size_t r : rows) out.push_back(t.OidAt(r));
  return out;
}

class LocationTest : public ::testing::TestWithParam<std::string> {};

TEST_P(LocationTest, EqualsSqliteDialect) {
  // The comparison needs the exact predicates, so the test stops here if they are absent.
  ASSERT_TRUE(HaveExactPredicates());
  const auto path = AtlasDir() / GetParam();
  auto ws = OpenDataset(path);
  size_t nonempty = 0;
  for (const auto& table : ws->Tables()) {
    auto* fc = dynamic_cast<map::FeatureClass*>(table.Get());
    // Tables without geometry have nothing to select by location and are skipped.
    if (!fc) continue;
    // The shape column's name goes into the SQL, so each format's own geometry column is queried.
    const std::string shape = fc->FieldsList().At(fc->ShapeField()).Name();
    for (const std::string& wkt : QueriesOver(fc->Extent())) {
      SCOPED_TRACE(fc->DatasetName() + " " + wkt);
      for (auto [relation, function] :
           {std::pair{map::SpatialRelation::kIntersects, "ST_Intersects"},
            std::pair{map::SpatialRelation::kWithin, "ST_Within"}}) {
        auto rows = RowsMatching(*fc, CompileLocationQuery(wkt, relation));
        // Counts only comparisons with a non-empty result. The closing check uses this count so
        // the test cannot pass when every query selects nothing.
        nonempty += rows.empty() ? 0 : 1;
        // EXPECT_EQ compares vectors, so the index's rows must come back in the same order as the
        // SQL rowids, not merely as the same set.
        EXPECT_EQ(Ids(*fc, rows), SqlIntegers(path, "SELECT rowid FROM \"" + fc->DatasetName() +
                                                        "\" WHERE " + function + "(\"" + shape +
                                                        "\", ST_GeomFromText('" + wkt + "'))"))
            << function;
      }
    }
  }
  // Five shapes and two relations give ten comparisons per feature class. More than 40 non-empty
  // results therefore need several classes and shapes that really meet their features.
  EXPECT_GT(nonempty, 40u);
}

// substr(12) drops the 12 characters of "north_atlas.", so the two instances are named "gdb" and
// "gpkg".
INSTANTIATE_TEST_SUITE_P(ExampleAtlas, LocationTest,
                         ::testing::Values("north_atlas.gdb", "north_atlas.gpkg"),
                         [](const auto& test) { return test.param.substr(12); });

// The map model's hook: select on one named layer (as the terminal host's select command does)
// and on every selectable layer of the focus map.
TEST(LocationHook, SelectsThroughTheMapModel) {
  // The extent is the union of every feature layer's class extent, so the sliver triangle spans
  // all of them.
  auto loaded = OpenDocument(AtlasDir() / "example.tvmap.json");
  auto map = loaded.document->Focus();
  map::Envelope extent;
  map::ForEachFeatureLayer(map->Layers(), [&](const host::Ref<map::FeatureLayerBase>& l) {
    extent.Expand(l->Class()->Extent());
  });
  const std::string wkt = QueriesOver(extent)[0];

  // Before a LocationQueryScope exists, no query compiler is available and selecting by location
  // throws. The scope declared next lasts for the rest of the test.
  EXPECT_THROW(map::SelectByLocation(*map, wkt, map::SpatialRelation::kIntersects), host::Error);
  LocationQueryScope engine;

  map::ForEachFeatureLayer(map->Layers(), [&](const host::Ref<map::FeatureLayerBase>& layer) {
    SCOPED_TRACE(layer->Name());
    // Aimed at each feature layer in turn, including non-selectable ones, so every layer ends up
    // holding its own Intersects result.
    map::SelectByLocationOn(*map, *layer, wkt, map::SpatialRelation::kIntersects);
    const auto& fc = *layer->Class();
    const auto want =
        SqlIntegers(AtlasDir() / "north_atlas.gdb",
                    "SELECT rowid FROM \"" + fc.DatasetName() +
                        "\" WHERE ST_Intersects(SHAPE, ST_GeomFromText('" + wkt + "'))");
    std::vector<int64_t> got;
    // Selection IDs are 32-bit; they are widened here to match the 64-bit rowids.
    for (int32_t id : layer->Selection()->Ids()) got.push_back(id);
    EXPECT_EQ(got, want);
  });

  // Every selectable layer: the shoreline (not selectable) keeps what it had.
  auto shoreline = map->Layers()[1];
  map::SelectByLocation(*map, wkt, map::SpatialRelation::kWithin);
  EXPECT_FALSE(host::As<map::FeatureLayerBase>(shoreline)->Selection()->Ids().empty());
}

TEST(LocationHook, MalformedQueryGeometry) {
  struct Case {
    const char* wkt;
    const char* message;
  };
  // Each case must throw a DataError located at "query polygon" whose problem contains the given
  // text. The last case's empty text matches any problem, so it only checks that a non-finite
  // coordinate is refused.
  const Case cases[] = {
      {"", "is not well-known text"},
      {"POLYGON((0 0, 1 0", "is not well-known text"},
      {"CIRCLE(0 0, 1)", "is not well-known text"},
      {"POLYGON((0 0,1 0,1 1,0 0)) and more", "unexpected text after the geometry: 'and more'"},
      {"POLYGON((0 0,2 2,2 0,0 2,0 0))", "not a valid geometry"},
      {"POLYGON((0 0,1 0,1 1))", "not a valid geometry"},
      {"POLYGON((0 0,inf 0,1 1,0 0))", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wkt);
    try {
      CompileLocationQuery(c.wkt, map::SpatialRelation::kIntersects);
      // Reached only when compilation did not throw.
      ADD_FAILURE() << "accepted";
    } catch (const DataError& e) {
      EXPECT_EQ(e.Where(), "query polygon");
      EXPECT_NE(e.Problem().find(c.message), std::string::npos) << e.Description();
    }
  }
}

}  // namespace
}  // namespace tolvane::data
