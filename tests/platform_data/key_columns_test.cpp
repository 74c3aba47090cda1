// The key-column reader gives exactly what loading the whole dataset gives for the columns asked,
// reads nothing else, leaves the dataset as it was, and stops when asked.

#include "platform/data/key_columns.h"

#include <gdal_priv.h>
#include <gtest/gtest.h>
#include <ogrsf_frmts.h>

#include <memory>
#include <thread>

#include "platform/data/dataset.h"
#include "platform/map/workspace.h"
#include "tests/platform_data/atlas_environment.h"

namespace tolvane::data {
namespace {

namespace fs = std::filesystem;
using testing::AtlasDir;
using testing::FileHashes;
using testing::ScratchDir;

// Every field of every table read through the key reader (with envelopes) and put into a table of
// the same fields equals the loader's table.
void ExpectSameAsLoaded(const fs::path& path) {
  SCOPED_TRACE(path.string());
  auto loaded = OpenDataset(path);
  KeyColumnReader reader(path);
  auto copy = map::Workspace::Create("copy", "fid");
  for (const auto& table : loaded->Tables()) {
    SCOPED_TRACE(table->DatasetName());
    // The third member asks for envelopes, so feature classes come back with one envelope per row
    // for the shape check at the end.
    KeyRequest request{table->DatasetName(), {}, true};
    std::vector<map::FieldSpec> specs;
    // Field 0 and the shape field are left out of the request, because rows are matched through
    // Oids() and shapes through envelopes below, so only the remaining fields are asked for and
    // rebuilt.
    const auto* fc = dynamic_cast<const map::FeatureClass*>(table.Get());
    for (int32_t k = 1; k < table->FieldCount(); ++k) {
      if (fc && k == fc->ShapeField()) continue;
      const auto& f = table->FieldsList().At(k);
      request.fields.push_back(f.NameRef());
      specs.emplace_back(f.NameRef(), f.Type());
    }
    KeyTable keys = reader.Read(request);
    EXPECT_EQ(keys.name, table->DatasetName());
    EXPECT_EQ(keys.oid_field, table->OIDFieldName());
    EXPECT_EQ(keys.has_shape, fc != nullptr);
    // Feature classes are rebuilt with a "Shape" field so that AddRows has somewhere to put the
    // envelopes; plain tables get only the requested fields.
    host::Ref<map::Table> mine =
        fc ? host::Ref<map::Table>(
                 copy->CreateFeatureClass(table->DatasetName(), specs, keys.oid_field, "Shape"))
           : copy->CreateTable(table->DatasetName(), specs, keys.oid_field);
    AddRows(keys, *mine);
    // This stops at the first difference in identifiers, because the row-by-row loop below assumes
    // both tables hold the same rows in the same order.
    ASSERT_EQ(mine->Oids(), table->Oids());
    for (size_t r = 0; r < table->Size(); ++r)
      for (size_t c = 0; c < specs.size(); ++c) {
        // Fields are found by name in both tables, because the rebuilt table lacks the shape field
        // and its positions can differ; a shape at index 1 in the loaded table shifts every later
        // field down by one in the copy.
        const int32_t k = table->FindField(specs[c].name);
        ASSERT_EQ(mine->ValueAt(r, mine->FindField(specs[c].name)), table->ValueAt(r, k))
            << "row " << r << ", field " << specs[c].name;
      }
    if (!fc) continue;
    const auto& mine_fc = dynamic_cast<const map::FeatureClass&>(*mine);
    for (size_t r = 0; r < table->Size(); ++r) {
      const map::Envelope a = mine_fc.ShapeAt(r).envelope;
      const map::Envelope b = fc->ShapeAt(r).envelope;
      // Emptiness must agree first; an empty envelope's coordinates are not compared.
      ASSERT_EQ(a.IsEmpty(), b.IsEmpty()) << "row " << r;
      if (a.IsEmpty()) continue;
      // Comparing as vectors prints all four coordinates of both envelopes when they differ.
      ASSERT_EQ(std::vector<double>({a.xmin, a.ymin, a.xmax, a.ymax}),
                std::vector<double>({b.xmin, b.ymin, b.xmax, b.ymax}))
          << "row " << r;
    }
  }
}

// A GeoPackage with what a column reader can get wrong: nulls of every kind, Boolean and 16-bit
// subtypes, dates, a date-time (read feature by feature), empty text, empty and missing shapes,
// identifiers with gaps.
fs::path EdgeCases() {
  const fs::path path = ScratchDir("key_columns") / "edges.gpkg";
  GDALDriver* gpkg = GetGDALDriverManager()->GetDriverByName("GPKG");
  // Zero sizes with GDT_Unknown create a vector-only GeoPackage.
  std::unique_ptr<GDALDataset> ds(gpkg->Create(path.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
  auto field = [](OGRLayer* layer, const char* name, OGRFieldType type,
                  OGRFieldSubType sub = OFSTNone) {
    OGRFieldDefn f(name, type);
    f.SetSubType(sub);
    EXPECT_EQ(layer->CreateField(&f), OGRERR_NONE);
  };
  OGRLayer* areas = ds->CreateLayer("areas", nullptr, wkbMultiPolygon, nullptr);
  field(areas, "n32", OFTInteger);
  field(areas, "n64", OFTInteger64);
  field(areas, "small", OFTInteger, OFSTInt16);
  field(areas, "flag", OFTInteger, OFSTBoolean);
  field(areas, "real", OFTReal);
  field(areas, "text", OFTString);
  field(areas, "day", OFTDate);
  const struct {
    GIntBig fid;
    const char* wkt;
    bool set;
  } rows[] = {{1, "MULTIPOLYGON(((0 0,2 0,2 1,0 0)))", true},
              {5, nullptr, false},
              {6, "MULTIPOLYGON EMPTY", true},
              {100, "MULTIPOLYGON(((-5 -5,-4 -5,-4 -3,-5 -5)),((10 10,11 10,11 12,10 10)))", true}};
  for (const auto& r : rows) {
    OGRFeature f(areas->GetLayerDefn());
    f.SetFID(r.fid);
    if (r.set) {
      // Every value is derived from the identifier. For row 100, n32 is -100, n64 is 100<<40 =
      // 109951162777600 (beyond 32 bits), small is 100, flag is 0 and real is 10.0; row 1 gives
      // flag 1.
      f.SetField("n32", static_cast<int>(-r.fid));
      f.SetField("n64", static_cast<GIntBig>(r.fid) << 40);
      // Taking the identifier modulo 300 keeps the value inside the 16-bit subtype's range.
      f.SetField("small", static_cast<int>(r.fid % 300));
      f.SetField("flag", static_cast<int>(r.fid % 2));
      f.SetField("real", 0.1 * static_cast<double>(r.fid));
      f.SetField("text", r.fid == 6 ? "" : "Ærø ø");
      f.SetField("day", 2024, 2, 29);
    } else {
      // Each field is set explicitly null rather than left unset, which is the null kind this row
      // covers.
      for (int k = 0; k < f.GetFieldCount(); ++k) f.SetFieldNull(k);
    }
    if (r.wkt) {
      OGRGeometry* g = nullptr;
      // SetGeometryDirectly takes ownership of the parsed geometry.
      OGRGeometryFactory::createFromWkt(r.wkt, nullptr, &g);
      f.SetGeometryDirectly(g);
    }
    EXPECT_EQ(areas->CreateFeature(&f), OGRERR_NONE);
  }
  // With no geometry type this layer becomes a plain table; its date-time carries fractional
  // seconds and a time-zone flag.
  OGRLayer* stamps = ds->CreateLayer("stamps", nullptr, wkbNone, nullptr);
  field(stamps, "at", OFTDateTime);
  field(stamps, "code", OFTString);
  for (int i = 0; i < 3; ++i) {
    OGRFeature f(stamps->GetLayerDefn());
    f.SetField("at", 2020, 1 + i, 2, 3, 4, 5.5f, 100);
    // Row 0 gets "A", row 1 leaves code unset and row 2 sets an empty string, so unset and empty
    // text are told apart.
    if (i != 1) f.SetField("code", i == 0 ? "A" : "");
    EXPECT_EQ(stamps->CreateFeature(&f), OGRERR_NONE);
  }
  return path;
}

TEST(KeyColumnReader, GivesWhatLoadingGivesForEveryKindOfColumn) {
  const fs::path edges = EdgeCases();
  for (const fs::path& path :
       {AtlasDir() / "north_atlas.gpkg", AtlasDir() / "north_atlas.gdb", edges})
    ExpectSameAsLoaded(path);
}

TEST(KeyColumnReader, ReadsOnlyWhatIsAskedInTheOrderAskedAndChangesNothing) {
  const fs::path gpkg = AtlasDir() / "north_atlas.gpkg";
  // The file hashes are taken before any reading, so the check at the end shows the reader wrote
  // nothing.
  const auto before = FileHashes(AtlasDir());
  for (const fs::path& path : {gpkg, AtlasDir() / "north_atlas.gdb"}) {
    SCOPED_TRACE(path.string());
    KeyColumnReader reader(path);
    // Names in another letter case; fields asked in an order of their own.
    const std::vector<KeyTable> tables =
        reader.ReadTables({{"BIOFILE", {"ELEMENT", "rarnum"}}, {"birds", {}, false}});
    ASSERT_EQ(tables.size(), 2u);
    const KeyTable& bio = tables[0];
    EXPECT_EQ(bio.name, "biofile");
    ASSERT_EQ(bio.columns.size(), 2u);
    EXPECT_EQ(bio.columns[0].name, "element");
    EXPECT_TRUE(bio.columns[0].IsText());
    EXPECT_EQ(bio.columns[1].name, "rarnum");
    EXPECT_EQ(bio.columns[1].type, map::kInteger);
    // Each column holds one value per identifier read.
    EXPECT_EQ(bio.columns[1].Size(), bio.ids.size());
    EXPECT_TRUE(bio.envelopes.empty());
    EXPECT_TRUE(tables[1].has_shape);
    EXPECT_TRUE(tables[1].envelopes.empty());  // not asked
    EXPECT_TRUE(tables[1].columns.empty());
    // The layer reads every field again afterwards: a second reader of the same handle would
    // otherwise see nulls.
    const KeyTable again = reader.Read({"biofile", {"name"}});
    EXPECT_FALSE(again.columns[0].IsNull(0));
  }
  // No file under the atlas directory changed during either reader's use.
  EXPECT_EQ(FileHashes(AtlasDir()), before);
}

TEST(KeyColumnReader, NamesWhatIsMissing) {
  KeyColumnReader reader(AtlasDir() / "north_atlas.gpkg");
  const struct {
    KeyRequest request;
    const char* message;
  } cases[] = {
      {{"nowhere", {}}, "table 'nowhere': does not exist"},
      {{"biofile", {"rarnum", "colour"}}, "table 'biofile': has no field 'colour'"},
  };
  for (const auto& c : cases) {
    try {
      reader.Read(c.request);
      // Reaching this line means Read returned instead of throwing.
      ADD_FAILURE() << c.message;
    } catch (const DataError& e) {
      // The error must name both the dataset file and the missing table or field.
      EXPECT_NE(e.Description().find("north_atlas.gpkg"), std::string::npos) << e.Description();
      EXPECT_NE(e.Description().find(c.message), std::string::npos) << e.Description();
    }
  }
  // The constructor itself throws when the dataset file does not exist.
  EXPECT_THROW(KeyColumnReader(ScratchDir("key_missing") / "none.gpkg"), DataError);
}

// A File Geodatabase table large enough to be read in row ranges on threads gives what one pass of
// GDAL's feature loop gives: ids ascending, text joined across the ranges, nulls where they were.
TEST(KeyColumnReader, ALargeGeodatabaseTableReadInRangesEqualsOnePass) {
  const fs::path gdb = ScratchDir("key_columns_large") / "large.gdb";
  {
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("OpenFileGDB");
    std::unique_ptr<GDALDataset> ds(driver->Create(gdb.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
    ASSERT_TRUE(ds);
    OGRLayer* rows = ds->CreateLayer("rows", nullptr, wkbNone, nullptr);
    OGRFieldDefn key("key", OFTInteger), label("label", OFTString);
    ASSERT_EQ(rows->CreateField(&key), OGRERR_NONE);
    ASSERT_EQ(rows->CreateField(&label), OGRERR_NONE);
    ASSERT_EQ(rows->StartTransaction(), OGRERR_NONE);
    // All rows are written inside one transaction. When i%7==3 the key is left unset, and every
    // eleventh label is empty: i=0 gives key 0 and label "", while i=3 gives a null key and label
    // "r3".
    for (int i = 0; i < 260'000; ++i) {
      OGRFeature f(rows->GetLayerDefn());
      if (i % 7 != 3) f.SetField("key", i * 3);
      f.SetField("label", i % 11 == 0 ? "" : ("r" + std::to_string(i)).c_str());
      ASSERT_EQ(rows->CreateFeature(&f), OGRERR_NONE);
    }
    ASSERT_EQ(rows->CommitTransaction(), OGRERR_NONE);
  }
  std::vector<int64_t> ids, keys;
  std::vector<std::string> labels;
  {
    std::unique_ptr<GDALDataset> ds(
        GDALDataset::Open(gdb.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY));
    ASSERT_TRUE(ds);
    // This reference is one plain GDAL feature loop. Keys are i*3 and never negative, so -1 can
    // stand for null without a clash.
    for (auto& f : *ds->GetLayerByName("rows")) {
      ids.push_back(f->GetFID());
      keys.push_back(f->IsFieldSetAndNotNull(0) ? f->GetFieldAsInteger64(0) : -1);
      labels.emplace_back(f->GetFieldAsString(1));
    }
  }
  const auto before = FileHashes(gdb);
  KeyColumnReader reader(gdb);
  const KeyTable t = reader.Read({"rows", {"key", "label"}});
  EXPECT_EQ(FileHashes(gdb), before);
  ASSERT_EQ(t.ids, ids);
  for (size_t r = 0; r < ids.size(); ++r) {
    // Nulls map to -1 here exactly as in the reference pass, so a null and a value never compare
    // equal.
    ASSERT_EQ(t.columns[0].IsNull(r) ? -1 : t.columns[0].IntegerAt(r), keys[r]) << "row " << r;
    ASSERT_EQ(t.columns[1].TextAt(r), labels[r]) << "row " << r;
  }
}

TEST(KeyColumnReader, ReportsProgressOnItsThreadAndStopsWhenCancelled) {
  for (const fs::path& path : {AtlasDir() / "north_atlas.gpkg", AtlasDir() / "north_atlas.gdb"}) {
    SCOPED_TRACE(path.string());
    std::vector<std::pair<uint64_t, uint64_t>> seen;
    std::atomic<bool> cancel{false};
    // The reader is built and used on the worker thread, so the progress callback fills seen on
    // that thread and the vector is checked there before join.
    std::thread worker([&] {
      KeyColumnReader reader(path);
      KeyReadControl control;
      control.progress = [&](uint64_t done, uint64_t total) { seen.emplace_back(done, total); };
      control.cancel = &cancel;
      const auto tables =
          reader.ReadTables({{"biofile", {"rarnum"}}, {"BIRDS", {"AREA_ID"}, true}}, control);
      ASSERT_FALSE(seen.empty());
      // Reports begin at zero and end with done equal to total, and that total is the row count of
      // both tables together.
      EXPECT_EQ(seen.front().first, 0u);
      EXPECT_EQ(seen.back().first, seen.back().second);
      EXPECT_EQ(seen.back().second, tables[0].ids.size() + tables[1].ids.size());
      // Cancelled at the first report: nothing more is read.
      control.progress = [&](uint64_t, uint64_t) { cancel = true; };
      EXPECT_THROW(reader.Read({"biofile", {"rarnum"}}, control), ReadCancelled);
    });
    worker.join();
  }
}

}  // namespace
}  // namespace tolvane::data
