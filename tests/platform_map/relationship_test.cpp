/*
 * Checks the map platform's relationship classes: given a set of rows from one end,
 * GetObjectsRelatedToObjectSet returns the distinct related rows of the other end in ascending
 * identifier order. Each test builds workspaces, tables and relationships through Builder, wraps
 * chosen rows in an ObjectSet with RowsOf, and reads the result back as identifiers with Oids.
 * Cases cover one-to-one, one-to-many and many-to-many links, null and unmatched keys, rows added
 * after a query, integer against text keys, refused input and definitions, and how a map lists
 * classes by role.
 */
#include <gtest/gtest.h>

#include <limits>

#include "host/error.h"
#include "platform/map/builder.h"
#include "platform/map/selection.h"

namespace tolvane::map {
namespace {

// Resets first so a set that was already partly read is listed from its start, then collects each
// element's identifier in enumeration order.
std::vector<int32_t> Oids(const host::Ref<host::ISet>& set) {
  std::vector<int32_t> out;
  set->Reset();
  while (auto o = set->Next()) out.push_back(host::As<host::IRow>(o)->OID());
  return out;
}

// The rows of the given identifiers, through a plain host object set.
host::Ref<host::ISet> RowsOf(const host::Ref<Table>& t, std::vector<int32_t> ids) {
  auto set = host::MakeRef<ObjectSet>();
  // RowOf maps an identifier to a row index, which RowAt turns into the row, so every id must
  // exist; a repeated id adds the same row twice, which the duplicate-origin check relies on.
  for (int32_t id : ids) set->Add(t->RowAt(*t->RowOf(id)));
  return set;
}

// Areas (origin) and records (destination) keyed by RARNUM; records 5 and 6 have a null and an
// unmatched key; area 4 has no records.
class OneToMany : public ::testing::Test {
 protected:
  Builder b;
  WorkspaceBuilder ws = b.Workspace("atlas");
  // Areas get identifiers 1 to 4, carrying RARNUM 101 to 104 in that order.
  host::Ref<FeatureClass> areas = ws.FeatureClass("AREAS", {{"RARNUM", kInteger}},
                                                  {{Box(0, 0, 1, 1), {101}},
                                                   {Box(2, 2, 3, 3), {102}},
                                                   {Box(4, 4, 5, 5), {103}},
                                                   {Box(6, 6, 7, 7), {104}}});
  // Records get identifiers 1 to 6: 1 and 3 carry 103, 2 carries 101, 4 carries 102, 5 is null and
  // 6 is 999.
  host::Ref<Table> records =
      ws.Table("biofile", {{"rarnum", kInteger}, {"element", kString}},
               {{103, "a"}, {101, "b"}, {103, "c"}, {102, "d"}, {nullptr, "e"}, {999, "f"}});
  // Areas are the origin and records the destination, joined where RARNUM equals rarnum.
  host::Ref<RelationshipClass> rel = ws.Relate("BIOREL", areas, records, "RARNUM", "rarnum");
};

TEST_F(OneToMany, OriginRowsGiveTheirRecordsOnceInAscendingOrder) {
  // Areas 3 and 1 carry 103 and 101, reaching records 1, 2 and 3; the result is ascending whatever
  // the input order.
  EXPECT_EQ(Oids(rel->GetObjectsRelatedToObjectSet(RowsOf(areas, {3, 1}))),
            (std::vector<int32_t>{1, 2, 3}));
  // Area 4 (104) has no record, and an empty input set gives an empty result rather than an error.
  EXPECT_EQ(Oids(rel->GetObjectsRelatedToObjectSet(RowsOf(areas, {4}))), std::vector<int32_t>{});
  EXPECT_EQ(Oids(rel->GetObjectsRelatedToObjectSet(RowsOf(areas, {}))), std::vector<int32_t>{});
  // The same origin row twice counts once.
  auto twice = RowsOf(areas, {2, 2});
  // Area 2 carries 102, which only record 4 holds.
  EXPECT_EQ(Oids(rel->GetObjectsRelatedToObjectSet(twice)), (std::vector<int32_t>{4}));
}

TEST_F(OneToMany, DestinationRowsGiveTheirOriginsAndNullOrUnmatchedKeysNothing) {
  // Record 6 (999) matches no area and record 5 is null; records 3 and 1 both reach area 3 and
  // record 4 reaches area 2, so area 3 appears once.
  auto related = rel->GetObjectsRelatedToObjectSet(RowsOf(records, {6, 5, 3, 1, 4}));
  EXPECT_EQ(Oids(related), (std::vector<int32_t>{2, 3}));
  related->Reset();
  // Rows reached from destination rows belong to the origin table.
  auto row = host::As<host::IRow>(related->Next());
  EXPECT_TRUE(host::SameObject(row->Table(), host::Ref<host::ITable>(areas)));
  EXPECT_EQ(Oids(rel->GetObjectsRelatedToObjectSet(RowsOf(records, {5, 6}))),
            std::vector<int32_t>{});
}

// This query runs before any row is added, so the later query shows that rows added after a query
// are still seen.
TEST_F(OneToMany, RowsAddedAfterTheFirstQueryAreRelatedToo) {
  EXPECT_EQ(Oids(rel->GetObjectsRelatedToObjectSet(RowsOf(areas, {4}))), std::vector<int32_t>{});
  // Takes identifier 7, the next after record 6, and gives area 4 a match.
  records->AddRow({104, "g"});
  // Becomes area 5, whose 999 matches the existing record 6.
  areas->AddFeature(Box(8, 8, 9, 9), {999});
  EXPECT_EQ(Oids(rel->GetObjectsRelatedToObjectSet(RowsOf(areas, {4, 5}))),
            (std::vector<int32_t>{6, 7}));
}

TEST_F(OneToMany, RowsOfAnotherClassOrOfBothEndsAreRefused) {
  // Same workspace and same key field name, yet not an end of BIOREL; the error description must
  // name the table.
  auto other = ws.Table("other", {{"rarnum", kInteger}}, {{101}});
  try {
    rel->GetObjectsRelatedToObjectSet(RowsOf(other, {1}));
    FAIL() << "accepted a row of another class";
  } catch (const host::Error& e) {
    EXPECT_NE(e.Description().find("other"), std::string::npos) << e.Description();
  }
  // One row from each end in the same input set is refused.
  auto mixed = RowsOf(areas, {1});
  mixed->Add(records->RowAt(0));
  EXPECT_THROW(rel->GetObjectsRelatedToObjectSet(mixed), host::Error);
  auto not_a_row = host::MakeRef<ObjectSet>();
  not_a_row->Add(host::Ref<host::Object>(NewImage("x")));
  EXPECT_THROW(rel->GetObjectsRelatedToObjectSet(not_a_row), host::Error);
  EXPECT_THROW(rel->GetObjectsRelatedToObjectSet(nullptr), host::Error);
}

TEST_F(OneToMany, ARelatedSetCanBeQueriedAgain) {
  // Areas 1 and 2 (101, 102) give records 2 and 4; fed back in, those are taken as destination
  // rows and return areas 1 and 2.
  auto records_of_1 = rel->GetObjectsRelatedToObjectSet(RowsOf(areas, {1, 2}));
  EXPECT_EQ(Oids(rel->GetObjectsRelatedToObjectSet(records_of_1)), (std::vector<int32_t>{1, 2}));
}

TEST(Relationship, OneToOneWithTextKeysComparesExactly) {
  Builder b;
  auto ws = b.Workspace("atlas");
  // A holds 1 "x1", 2 "X1", 3 "y", 4 null; D holds 1 "y", 2 "x1", 3 an empty string.
  auto a = ws.Table("A", {{"code", kString}}, {{"x1"}, {"X1"}, {"y"}, {nullptr}});
  auto d = ws.Table("D", {{"code", kString}}, {{"y"}, {"x1"}, {""}});
  auto rel = ws.Relate("AD", a, d, "code", "code", host::Cardinality::kOneToOne);
  EXPECT_EQ(rel->GetCardinality(), host::Cardinality::kOneToOne);
  // "x1" reaches D 2 and "y" reaches D 1, while "X1" finds nothing, so case counts; A 4's null
  // does not meet D 3's empty string.
  EXPECT_EQ(Oids(rel->GetObjectsRelatedToObjectSet(RowsOf(a, {1, 2, 3, 4}))),
            (std::vector<int32_t>{1, 2}));
  // D 2 ("x1") returns only A 1, not A 2 with "X1".
  EXPECT_EQ(Oids(rel->GetObjectsRelatedToObjectSet(RowsOf(d, {2}))), std::vector<int32_t>{1});
}

TEST(Relationship, IntegerAndTextKeysMeetThroughTheDigits) {
  Builder b;
  auto ws = b.Workspace("atlas");
  auto a = ws.Table("A", {{"n", kInteger}}, {{7}, {-3}});
  auto d = ws.Table("D", {{"n", kString}}, {{"7"}, {"07"}, {"-3"}});
  auto rel = ws.Relate("AD", a, d, "n", "n");
  // 7 meets "7" but not "07", and -3 meets "-3": text must equal the integer's decimal form
  // exactly, giving D 1 and 3.
  EXPECT_EQ(Oids(rel->GetObjectsRelatedToObjectSet(RowsOf(a, {1, 2}))),
            (std::vector<int32_t>{1, 3}));
}

TEST(Relationship, ManyToManyGoesThroughTheMappingTableBothWays) {
  Builder b;
  auto ws = b.Workspace("atlas");
  auto species = ws.Table("species", {{"sp", kInteger}}, {{10}, {20}, {30}, {40}});
  auto sites = ws.Table("sites", {{"site", kString}}, {{"n"}, {"s"}, {"e"}});
  // Each mapping pair links a species key to a site key; 30 maps to "zz", which no site has, the
  // null pair leads nowhere, and (10, "s") is listed twice.
  auto rel =
      ws.RelateManyToMany("SPSITE", species, sites, "sp", "site",
                          {{10, "s"}, {10, "n"}, {20, "s"}, {30, "zz"}, {nullptr, "e"}, {10, "s"}});
  EXPECT_EQ(rel->GetCardinality(), host::Cardinality::kManyToMany);
  // 10 and 20 both reach "s": it appears once.
  EXPECT_EQ(Oids(rel->GetObjectsRelatedToObjectSet(RowsOf(species, {2, 1}))),
            (std::vector<int32_t>{1, 2}));
  // Species 3 (30) reaches only the missing "zz" and species 4 (40) has no pair at all.
  EXPECT_EQ(Oids(rel->GetObjectsRelatedToObjectSet(RowsOf(species, {3, 4}))),
            std::vector<int32_t>{});
  // Site 2 ("s") is reached from 10 and 20, species 1 and 2, each once despite the doubled pair.
  EXPECT_EQ(Oids(rel->GetObjectsRelatedToObjectSet(RowsOf(sites, {2}))),
            (std::vector<int32_t>{1, 2}));
  // Site 3 ("e") is paired only with a null species key.
  EXPECT_EQ(Oids(rel->GetObjectsRelatedToObjectSet(RowsOf(sites, {3}))), std::vector<int32_t>{});
}

// Dense keys, keys far apart, and keys added later outside the range seen so far, with result
// sets small and large: every case against a plain scan.
TEST(Relationship, AnyKeySpreadAndResultSizeMatchesAPlainScan) {
  // The two int64 ends, whose difference does not fit in int64.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const struct {
    const char* what;
    std::vector<int64_t> keys;
    std::vector<int64_t> later;
  } cases[] = {
      {"dense", {}, {}},
      {"far apart", {-5'000'000'000, 7, 1'000'000'000'000}, {}},
      {"dense, then far outside", {}, {-1, 900'000'000, 3}},
      {"the whole 64-bit range", {kMin, kMax}, {}},
      {"dense from below zero, then both 64-bit ends", {-3}, {kMax, kMin}},
  };
  for (const auto& c : cases) {
    Builder b;
    auto ws = b.Workspace("atlas");
    // The case's own keys come first and so get the lowest identifiers; then 300 keys cycle
    // through 0 to 119, each appearing two or three times.
    std::vector<int64_t> area_keys = c.keys;
    for (int64_t k = 0; k < 300; ++k) area_keys.push_back(k % 120);
    std::vector<std::vector<Cell>> area_rows, record_rows;
    for (int64_t k : area_keys) area_rows.push_back({k});
    // Every seventh record (i = 0, 7, 14, ...) is null; the rest cycle through the area keys, so
    // every area key has records.
    for (int64_t i = 0; i < 2000; ++i)
      record_rows.push_back({i % 7 == 0 ? Cell(nullptr) : Cell(area_keys[i % area_keys.size()])});
    auto areas = ws.Table("AREAS", {{"K", kInteger}}, area_rows);
    auto records = ws.Table("biofile", {{"k", kInteger}}, record_rows);
    auto rel = ws.Relate("BIOREL", areas, records, "K", "k");
    // Scans records in row order and keeps a record once if its non-null key equals the key of any
    // chosen area; column 1 is the key because column 0 is the identifier. Rows are stored in
    // ascending identifier order, so this is also the order the relationship must return.
    auto check = [&](const std::vector<int32_t>& area_ids) {
      std::vector<int32_t> want;
      for (size_t r = 0; r < records->Size(); ++r)
        for (int32_t id : area_ids)
          if (records->IntegerAt(r, 1) &&
              records->IntegerAt(r, 1) == areas->IntegerAt(*areas->RowOf(id), 1)) {
            want.push_back(records->OidAt(r));
            break;
          }
      EXPECT_EQ(Oids(rel->GetObjectsRelatedToObjectSet(RowsOf(areas, area_ids))), want)
          << c.what << ", " << area_ids.size() << " areas";
    };
    // Areas 1 and 2 carry the case's own keys where it has any, e.g. -5'000'000'000 and 7 for "far
    // apart".
    check({1, 2});
    check(areas->Oids());
    // Each later key adds one area and one record carrying it, after the relationship has already
    // answered queries.
    for (int64_t k : c.later) {
      areas->AddRow({k});
      records->AddRow({k});
    }
    check({areas->Oids().back(), 1});
    check(areas->Oids());
  }
}

TEST(Relationship, BadDefinitionsNameTheRelationshipClass) {
  Builder b;
  auto ws = b.Workspace("atlas");
  auto a = ws.Table("A", {{"n", kInteger}});
  auto d = ws.Table("D", {{"n", kInteger}});
  auto other = b.Workspace("other").Table("O", {{"n", kInteger}});
  struct Case {
    const char* what;
    RelationshipSpec def;
  } cases[] = {
      {"missing origin key",
       {.name = "R", .origin = a, .destination = d, .origin_key = "x", .destination_key = "n"}},
      {"no destination", {.name = "R", .origin = a, .origin_key = "n", .destination_key = "n"}},
      {"many-to-many without mapping",
       {.name = "R",
        .origin = a,
        .destination = d,
        .cardinality = host::Cardinality::kManyToMany,
        .origin_key = "n",
        .destination_key = "n"}},
      {"table of another workspace",
       {.name = "R", .origin = a, .destination = other, .origin_key = "n", .destination_key = "n"}},
  };
  for (auto& c : cases) {
    try {
      // Every definition must be refused with an error whose source names the class "R".
      ws->CreateRelationshipClass(c.def);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const host::Error& e) {
      EXPECT_NE(e.Source().find("R"), std::string::npos) << c.what;
    }
  }
  // Refused definitions leave no relationship class behind.
  EXPECT_TRUE(ws->RelationshipClasses().empty());
}

// Relationship classes of a map by role: workspaces in the order the map meets them, each
// workspace's classes in its own order.
TEST(Relationship, MapFindsClassesByRoleInAStableOrder) {
  Builder b;
  auto w1 = b.Workspace("one");
  auto w2 = b.Workspace("two");
  auto birds = w2.FeatureClass("BIRDS", {{"k", kInteger}});
  auto fish = w1.FeatureClass("FISH", {{"k", kInteger}});
  auto bio2 = w2.Table("biofile", {{"k", kInteger}});
  auto bio1 = w1.Table("biofile", {{"k", kInteger}});
  // "biorel" and "BIOREL" differ only in case and both are kept; BACK then has birds as its
  // destination.
  w2.Relate("biorel", birds, bio2, "k", "k");
  w2.Relate("BIOREL", birds, bio2, "k", "k");
  w2.Relate("BACK", bio2, birds, "k", "k");
  w1.Relate("FISHREL", fish, bio1, "k", "k");
  auto m = b.Map();
  // The group holds an image layer as well as the birds layer, and is met before the fish layer
  // and the bio1 table.
  m.Group("g", {NewImage("relief"), NewLayer(birds)});
  m.Layer(fish);
  m.Table(bio1);

  // The map returns no enumeration when no class has the role, shown as "<empty>"; otherwise names
  // come in enumeration order.
  auto names = [&](const host::Ref<Table>& cls, int32_t role) {
    std::vector<std::string> out;
    auto e = m->RelationshipClasses(host::Ref<host::IObjectClass>(cls), role);
    if (!e) return std::vector<std::string>{"<empty>"};
    while (auto r = e->Next()) out.push_back(host::As<host::IDataset>(r)->Name());
    return out;
  };
  EXPECT_EQ(names(birds, host::kRoleOrigin), (std::vector<std::string>{"biorel", "BIOREL"}));
  EXPECT_EQ(names(birds, host::kRoleDestination), (std::vector<std::string>{"BACK"}));
  // Any role follows the workspace's own order, which here puts both origin classes before BACK.
  EXPECT_EQ(names(birds, host::kRoleAny), (std::vector<std::string>{"biorel", "BIOREL", "BACK"}));
  EXPECT_EQ(names(fish, host::kRoleOrigin), (std::vector<std::string>{"FISHREL"}));
  // bio1 is only FISHREL's destination, so no enumeration comes back for the origin role.
  EXPECT_EQ(names(bio1, host::kRoleOrigin), (std::vector<std::string>{"<empty>"}));
  EXPECT_EQ(names(bio1, host::kRoleDestination), (std::vector<std::string>{"FISHREL"}));
  EXPECT_THROW(m->RelationshipClasses(host::Ref<host::IObjectClass>(birds), 0), host::Error);
  EXPECT_THROW(m->RelationshipClasses(host::Ref<host::IObjectClass>(birds), 4), host::Error);
  // The workspaces: two (met through the group) before one.
  auto ws = m->Workspaces();
  ASSERT_EQ(ws.size(), 2u);
  EXPECT_EQ(ws[0]->Name(), "two");
}

}  // namespace
}  // namespace tolvane::map
