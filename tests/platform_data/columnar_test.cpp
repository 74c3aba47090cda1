// Reading through GDAL's Arrow stream, and datasets loaded side by side, give exactly what reading
// feature by feature, one dataset after another, gives: the same tables, fields, identifiers,
// values and shapes.

#include <gdal_priv.h>
#include <gtest/gtest.h>
#include <ogrsf_frmts.h>
#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "platform/data/dataset.h"
#include "platform/data/document.h"
#include "tests/platform_data/atlas_environment.h"

namespace tolvane::data {
namespace {

namespace fs = std::filesystem;
using testing::AtlasDir;
using testing::ScratchDir;
using testing::SqlIntegers;

// Checks names, field definitions, identifiers, every value and, for feature classes, every shape.
// A failed ASSERT here returns only from this helper, not from the calling test.
void ExpectSameTable(const map::Table& a, const map::Table& b) {
  SCOPED_TRACE("table " + a.DatasetName());
  ASSERT_EQ(a.DatasetName(), b.DatasetName());
  ASSERT_EQ(a.FieldCount(), b.FieldCount());
  for (int32_t k = 0; k < a.FieldCount(); ++k) {
    const auto& fa = a.FieldsList().At(k);
    const auto& fb = b.FieldsList().At(k);
    EXPECT_EQ(fa.NameRef(), fb.NameRef());
    EXPECT_EQ(fa.AliasRef(), fb.AliasRef());
    EXPECT_EQ(fa.Type(), fb.Type());
  }
  ASSERT_EQ(a.Oids(), b.Oids());
  for (size_t r = 0; r < a.Size(); ++r)
    for (int32_t k = 0; k < a.FieldCount(); ++k)
      ASSERT_EQ(a.ValueAt(r, k), b.ValueAt(r, k)) << "row " << r << ", field " << k;
  const auto* fa = dynamic_cast<const map::FeatureClass*>(&a);
  const auto* fb = dynamic_cast<const map::FeatureClass*>(&b);
  // Either both tables are feature classes or neither is.
  ASSERT_EQ(fa == nullptr, fb == nullptr);
  if (!fa) return;
  for (size_t r = 0; r < a.Size(); ++r) {
    const map::ShapeView sa = fa->ShapeAt(r);
    const map::ShapeView sb = fb->ShapeAt(r);
    // Coordinates are compared only when both envelopes are non-empty, since an empty envelope's
    // bounds carry no meaning here.
    ASSERT_EQ(sa.envelope.IsEmpty(), sb.envelope.IsEmpty()) << "row " << r;
    if (!sa.envelope.IsEmpty()) {
      EXPECT_EQ(sa.envelope.xmin, sb.envelope.xmin);
      EXPECT_EQ(sa.envelope.ymin, sb.envelope.ymin);
      EXPECT_EQ(sa.envelope.xmax, sb.envelope.xmax);
      EXPECT_EQ(sa.envelope.ymax, sb.envelope.ymax);
    }
    // The four-iterator form of std::equal also fails when the payloads differ in length.
    ASSERT_TRUE(
        std::equal(sa.payload.begin(), sa.payload.end(), sb.payload.begin(), sb.payload.end()))
        << "row " << r;
  }
}

// Tables and relationship classes are paired by position, so both loads must list them in the same
// order; relationship classes are compared by name only.
void ExpectSameWorkspace(const map::Workspace& a, const map::Workspace& b) {
  ASSERT_EQ(a.Name(), b.Name());
  ASSERT_EQ(a.Tables().size(), b.Tables().size());
  for (size_t i = 0; i < a.Tables().size(); ++i) ExpectSameTable(*a.Tables()[i], *b.Tables()[i]);
  ASSERT_EQ(a.RelationshipClasses().size(), b.RelationshipClasses().size());
  for (size_t i = 0; i < a.RelationshipClasses().size(); ++i)
    EXPECT_EQ(a.RelationshipClasses()[i]->Name(), b.RelationshipClasses()[i]->Name());
}

// Only row_by_row differs from default options; the default load is the columnar one.
LoadOptions RowByRow() {
  LoadOptions o;
  o.row_by_row = true;
  return o;
}

// A GeoPackage with what a columnar reader can get wrong: nulls in every kind of field, Boolean
// and 16-bit subtypes, 64-bit integers, dates, empty text, identifiers with gaps, empty and
// missing shapes; and layers with a date-time and a 32-bit real, which go feature by feature.
fs::path EdgeCases() {
  // ScratchDir wipes the folder, so each call rebuilds edges.gpkg from scratch.
  const fs::path path = ScratchDir("columnar") / "edges.gpkg";
  GDALDriver* gpkg = GetGDALDriverManager()->GetDriverByName("GPKG");
  std::unique_ptr<GDALDataset> ds(gpkg->Create(path.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
  OGRLayer* areas = ds->CreateLayer("areas", nullptr, wkbMultiPolygon, nullptr);
  // The subtype defaults to none; a field that cannot be created fails the test but building goes
  // on.
  auto field = [](OGRLayer* layer, const char* name, OGRFieldType type,
                  OGRFieldSubType sub = OFSTNone) {
    OGRFieldDefn f(name, type);
    f.SetSubType(sub);
    EXPECT_EQ(layer->CreateField(&f), OGRERR_NONE);
  };
  field(areas, "n32", OFTInteger);
  field(areas, "n64", OFTInteger64);
  field(areas, "small", OFTInteger, OFSTInt16);
  field(areas, "flag", OFTInteger, OFSTBoolean);
  field(areas, "real", OFTReal);
  field(areas, "text", OFTString);
  field(areas, "day", OFTDate);
  struct Row {
    GIntBig fid;
    const char* wkt;  // null: no shape
    bool set;         // false: every field null
  };
  // Identifiers 1, 5, 6, 100 leave gaps. Row 5 is all null with no shape, row 6 has an empty
  // shape, and row 100 has two parts.
  const Row rows[] = {
      {1, "MULTIPOLYGON(((0 0,2 0,2 1,0 0)))", true},
      {5, nullptr, false},
      {6, "MULTIPOLYGON EMPTY", true},
      {100, "MULTIPOLYGON(((-5 -5,-4 -5,-4 -3,-5 -5)),((10 10,11 10,11 12,10 10)))", true},
  };
  for (const Row& r : rows) {
    OGRFeature f(areas->GetLayerDefn());
    f.SetFID(r.fid);
    if (r.set) {
      // Values derive from the identifier. For 100: n32 -100, n64 100<<40, small 100 (100 % 300),
      // flag 0, real 10, day 2024-02-29. For 1: flag 1, day 1900-02-01.
      f.SetField("n32", static_cast<int>(-r.fid));
      f.SetField("n64", static_cast<GIntBig>(r.fid) << 40);
      f.SetField("small", static_cast<int>(r.fid % 300));
      f.SetField("flag", static_cast<int>(r.fid % 2));
      f.SetField("real", 0.1 * static_cast<double>(r.fid));
      f.SetField("text", r.fid == 6 ? "" : "Ærø ø");
      f.SetField("day", r.fid == 100 ? 2024 : 1900, 2, r.fid == 100 ? 29 : 1);
    } else {
      // Every field is set to null explicitly rather than merely left unset.
      for (int k = 0; k < f.GetFieldCount(); ++k) f.SetFieldNull(k);
    }
    if (r.wkt) {
      OGRGeometry* g = nullptr;
      OGRGeometryFactory::createFromWkt(r.wkt, nullptr, &g);
      // The feature takes ownership of the geometry that createFromWkt allocated.
      f.SetGeometryDirectly(g);
    }
    EXPECT_EQ(areas->CreateFeature(&f), OGRERR_NONE);
  }
  // A layer without geometry, holding the two kinds the columnar path leaves to the feature loop.
  OGRLayer* stamps = ds->CreateLayer("stamps", nullptr, wkbNone, nullptr);
  field(stamps, "at", OFTDateTime);
  field(stamps, "ratio", OFTReal, OFSTFloat32);
  for (int i = 0; i < 3; ++i) {
    OGRFeature f(stamps->GetLayerDefn());
    // The last argument is GDAL's time zone flag, where 100 means UTC and each 4 adds one hour:
    // rows are at +0, +1 and +2 hours.
    f.SetField("at", 2020, 1 + i, 2, 3, 4, 5.5f, 100 + 4 * i);
    // 1/3 + i does not fit a 32-bit real exactly, so both read paths must round it the same way.
    f.SetField("ratio", 1.0 / 3 + i);
    EXPECT_EQ(stamps->CreateFeature(&f), OGRERR_NONE);
  }
  return path;
}

// Every column kind the GeoPackage driver reports, twice: "clean" holds values of each column's
// declared kind (a Boolean pattern GDAL 3.6's stream gets wrong, 16-bit extremes); "mixed" holds,
// in row k of every column, the k-th of a list of values of every storage class, as SQLite allows
// whatever the declared type: "mixed" over the kinds the stream reads, "mixed_loop" over those
// it leaves to the feature loop.
fs::path ColumnKinds() {
  const fs::path path = ScratchDir("column_kinds") / "kinds.gpkg";
  {
    GDALDriver* gpkg = GetGDALDriverManager()->GetDriverByName("GPKG");
    // The temporary dataset is destroyed at the end of this statement, closing the file before
    // SQLite opens it below.
    std::unique_ptr<GDALDataset>(gpkg->Create(path.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
  }
  const char* const columns =
      "(fid INTEGER PRIMARY KEY AUTOINCREMENT, b BOOLEAN, ti TINYINT, s SMALLINT, mi MEDIUMINT, "
      "i INT, big INTEGER, bi BIGINT, f FLOAT, d DOUBLE, r REAL, t TEXT, t5 TEXT(5), bl BLOB, "
      "dy DATE, dt DATETIME)";
  // The kinds the stream reads itself, apart from those it leaves to the feature loop.
  const char* const stream_columns =
      "(fid INTEGER PRIMARY KEY AUTOINCREMENT, mi MEDIUMINT, i INT, big INTEGER, bi BIGINT, "
      "d DOUBLE, r REAL, t TEXT, t5 TEXT(5), dy DATE)";
  const char* const loop_columns =
      "(fid INTEGER PRIMARY KEY AUTOINCREMENT, b BOOLEAN, ti TINYINT, s SMALLINT, f FLOAT, bl "
      "BLOB, dt DATETIME)";
  std::string sql;
  // Each table is created and registered in gpkg_contents as attributes, which is what makes GDAL
  // list it as a layer.
  for (const auto& [table, cols] :
       {std::pair{"clean", columns}, {"mixed", stream_columns}, {"mixed_loop", loop_columns}})
    sql += std::string("CREATE TABLE ") + table + cols +
           ";INSERT INTO gpkg_contents(table_name, data_type, identifier) VALUES ('" + table +
           "', 'attributes', '" + table + "');";
  // One entry per row of clean, feeding the BOOLEAN column b.
  const int flags[] = {1, 0, 1, 1, 0, 0, 1, 0, 1, 1, 0, 1};
  for (int k = 0; k < 12; ++k) {
    const std::string n = std::to_string(k);
    // Rows 0 and 1 hold the 16-bit minimum and maximum in SMALLINT s; later rows hold k.
    const std::string small = k == 0 ? "-32768" : k == 1 ? "32767" : n;
    // Row 3, for example: b 1, ti 3, s 3, mi 3000, i -3, big 3099511627776, bi 3, f 3.25, d 3.5, r
    // -3.125, t 'ø3', t5 'ab', bl x'03ff', dy '2024-02-13', dt '2024-02-29T10:11:13Z'. Taking only
    // n's first digit keeps the blob at four hex digits for k of 10 and 11.
    sql += "INSERT INTO clean VALUES (NULL, " + std::to_string(flags[k]) + ", " + n + ", " + small +
           ", " + n + "000, -" + n + ", " + n + "099511627776, " + n + ", " + n + ".25, " + n +
           ".5, -" + n + ".125, 'ø" + n + "', 'ab', x'0" + n.substr(0, 1) + "ff', '2024-02-" +
           std::to_string(10 + k) + "', '2024-02-29T10:11:" + std::to_string(10 + k) + "Z');";
  }
  // Each value becomes one row of mixed and one of mixed_loop, repeated in every column; 9 and 6
  // below are those tables' column counts after fid.
  const char* const values[] = {"NULL",
                                "0",
                                "1",
                                "2",
                                "-1",
                                "100000",
                                "1099511627776",
                                "9223372036854775807",
                                "-9223372036854775808",
                                "2.5",
                                "-0.5",
                                "1e300",
                                "'12abc'",
                                "'abc'",
                                "''",
                                "'7'",
                                "x'00ff'",
                                "'2024-02-29'",
                                "'2024-02-29T10:11:12Z'",
                                "'2024-13-45'",
                                "'2024-02-29 10:11'"};
  for (const char* v : values) {
    sql += "INSERT INTO mixed VALUES (NULL";
    for (int c = 0; c < 9; ++c) sql += std::string(", ") + v;
    sql += ");INSERT INTO mixed_loop VALUES (NULL";
    for (int c = 0; c < 6; ++c) sql += std::string(", ") + v;
    sql += ");";
  }
  sqlite3* db = nullptr;
  char* error = nullptr;
  // Written through SQLite itself rather than GDAL, so every value is stored as given whatever the
  // column's declared type.
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
      << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
  return path;
}

TEST(ColumnarLoading, EveryColumnKindAsTheFeatureLoopAndSqliteRead) {
  const fs::path path = ColumnKinds();
  auto columnar = OpenDataset(path);
  // Both read paths must agree column kind by column kind, including the values that do not match
  // their declared type.
  ExpectSameWorkspace(*columnar, *OpenDataset(path, RowByRow()));
  auto clean = columnar->FindTable("clean");
  ASSERT_TRUE(clean);
  std::vector<int64_t> set;
  const int32_t b = clean->FindField("b");
  // Collects the identifiers of rows whose b reads as 1 and compares them with SQLite's own
  // selection.
  for (size_t r = 0; r < clean->Size(); ++r)
    if (clean->IntegerAt(r, b) == 1) set.push_back(clean->Oids()[r]);
  EXPECT_EQ(set, SqlIntegers(path, "SELECT fid FROM clean WHERE b = 1"));
  auto mixed = columnar->FindTable("mixed_loop");
  ASSERT_TRUE(mixed);
  // Row 5 holds 100000 in SMALLINT s, and it must read as stored rather than cut to 16 bits.
  EXPECT_EQ(mixed->IntegerAt(5, mixed->FindField("s")), 100000);
}

TEST(ColumnarLoading, GivesWhatFeatureByFeatureGives) {
  for (const fs::path& path :
       {AtlasDir() / "north_atlas.gpkg", AtlasDir() / "north_atlas.gdb", EdgeCases()}) {
    SCOPED_TRACE(path.string());
    auto columnar = OpenDataset(path);
    auto rows = OpenDataset(path, RowByRow());
    ExpectSameWorkspace(*columnar, *rows);
  }
}

TEST(ColumnarLoading, EdgeValuesReadAsStored) {
  auto ws = OpenDataset(EdgeCases());
  auto areas = ws->FindTable("areas");
  ASSERT_TRUE(areas);
  // The gaps in the identifiers survive loading.
  EXPECT_EQ(areas->Oids(), (std::vector<int32_t>{1, 5, 6, 100}));
  const int32_t flag = areas->FindField("flag");
  const int32_t day = areas->FindField("day");
  const int32_t text = areas->FindField("text");
  EXPECT_EQ(areas->IntegerAt(3, areas->FindField("n64")), int64_t{100} << 40);
  EXPECT_EQ(areas->IntegerAt(0, flag), 1);
  EXPECT_EQ(areas->IntegerAt(3, flag), 0);
  EXPECT_EQ(areas->TextAt(3, day), "2024-02-29");
  EXPECT_EQ(areas->TextAt(0, day), "1900-02-01");
  EXPECT_EQ(areas->TextAt(2, text), "");
  EXPECT_EQ(areas->TextAt(0, text), "Ærø ø");
  // Fields 0 and 1 are the identifier and the shape, so the stored fields start at 2; all of them
  // are null in row 1.
  for (int32_t k = 2; k < areas->FieldCount(); ++k) EXPECT_TRUE(areas->IsNull(1, k)) << k;
  auto fc = std::dynamic_pointer_cast<map::FeatureClass>(areas.Shared());
  ASSERT_TRUE(fc);
  // Row 1 has no shape and row 2 an empty one: both give an empty envelope, and the empty one has
  // no payload either.
  EXPECT_TRUE(fc->ShapeAt(1).envelope.IsEmpty());
  EXPECT_TRUE(fc->ShapeAt(2).envelope.IsEmpty());
  EXPECT_TRUE(fc->ShapeAt(2).payload.empty());
  const map::Envelope e = fc->ShapeAt(3).envelope;
  // Row 3's two parts span x from -5 to 11 and y from -5 to 12.
  EXPECT_EQ(std::vector<double>({e.xmin, e.ymin, e.xmax, e.ymax}),
            std::vector<double>({-5, -5, 11, 12}));
  // The box meets row 0's triangle (x 0 to 2, y 0 to 1) and row 3's first part (around -5, -5),
  // but not rows 1 and 2, which have no extent.
  EXPECT_EQ(fc->RowsIntersecting(map::Box(-6, -6, 0.5, 0.5)), (std::vector<size_t>{0, 3}));
}

TEST(ColumnarLoading, DocumentDatasetsSideBySideGiveTheSameAndOneProgressBar) {
  std::vector<uint64_t> done;
  const auto caller = std::this_thread::get_id();
  bool other_thread = false;
  LoadOptions options;
  // Records each reported count and whether any report came from a thread other than the caller's.
  options.progress = [&](uint64_t d, uint64_t) {
    done.push_back(d);
    other_thread = other_thread || std::this_thread::get_id() != caller;
  };
  auto side_by_side = OpenDocument(AtlasDir() / "example.tvmap.json", options);
  auto one_by_one = OpenDocument(AtlasDir() / "example.tvmap.json", RowByRow());
  ASSERT_EQ(side_by_side.workspaces.size(), 3u);
  ASSERT_EQ(one_by_one.workspaces.size(), 3u);
  for (size_t i = 0; i < 3; ++i)
    ExpectSameWorkspace(*side_by_side.workspaces[i], *one_by_one.workspaces[i]);
  // Even with the datasets loaded side by side, progress reaches the callback only on the calling
  // thread, as one non-decreasing series.
  EXPECT_FALSE(other_thread);
  EXPECT_TRUE(std::is_sorted(done.begin(), done.end()));
}

}  // namespace
}  // namespace tolvane::data
