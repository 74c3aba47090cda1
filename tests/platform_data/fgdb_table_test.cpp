// Our own File Geodatabase key reader gives exactly what GDAL's feature loop gives, on every File
// Geodatabase the tests make, or hands the table over to that loop; it never reads a table
// otherwise than GDAL.

#include "platform/data/fgdb_table.h"

#include <gdal_priv.h>
#include <gtest/gtest.h>
#include <ogrsf_frmts.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

#include "platform/data/dataset.h"
#include "platform/data/key_columns.h"
#include "platform/data/layer_keys.h"
#include "platform/map/workspace.h"
#include "tests/platform_data/atlas_environment.h"
#include "tests/support/key_tables.h"

namespace tolvane::data {
namespace {

namespace fs = std::filesystem;
using testing::AtlasDir;
using testing::ScratchDir;
using tolvane::testing::ExpectSameKeys;

struct OwnOff {
  OwnOff() { SetOwnFgdbReader(false); }
  ~OwnOff() { SetOwnFgdbReader(true); }
};

// Every field of every table of a .gdb, through our own reader (which must not hand over when
// must_read) and through GDAL's loop: the same answer.
void ExpectSameAsGdal(const fs::path& gdb, bool must_read, int64_t rows_per_part = 100'000) {
  SCOPED_TRACE(gdb.string());
  std::unique_ptr<GDALDataset> ds(
      GDALDataset::Open(gdb.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY));
  ASSERT_TRUE(ds);
  KeyColumnReader reader(gdb);
  int checked = 0;
  for (OGRLayer* layer : ds->GetLayers()) {
    SCOPED_TRACE(layer->GetName());
    OGRFeatureDefn* defn = layer->GetLayerDefn();
    KeyRequest request{layer->GetName(), {}, false};
    FgdbKeyRequest own_request;
    own_request.gdb = gdb;
    own_request.table = layer->GetName();
    own_request.rows = layer->GetFeatureCount(FALSE);
    own_request.rows_per_part = rows_per_part;
    for (int i = 0; i < defn->GetFieldCount(); ++i) {
      const OGRFieldDefn* f = defn->GetFieldDefn(i);
      own_request.layer_fields.emplace_back(f->GetNameRef());
      const OGRFieldType type = f->GetType();
      if (type != OFTInteger && type != OFTInteger64 && type != OFTReal && type != OFTString)
        continue;
      request.fields.emplace_back(f->GetNameRef());
      own_request.fields.push_back(static_cast<size_t>(i));
    }
    KeyTable gdal;
    {
      OwnOff off;
      gdal = reader.Read(request);
    }
    try {
      const KeyTable own = ReadFgdbKeys(own_request);
      ExpectSameKeys(own, gdal);
      ++checked;
    } catch (const FgdbHandOver& h) {
      if (must_read) {
        ADD_FAILURE() << "handed over: " << h.why;
      }
    }
    // And through the key reader as the hosts use it.
    const OwnFgdbCounts before = OwnFgdbReaderCounts();
    ExpectSameKeys(reader.Read(request), gdal);
    const OwnFgdbCounts after = OwnFgdbReaderCounts();
    if (must_read) {
      EXPECT_EQ(after.reads, before.reads + 1);
    }
  }
  if (must_read) {
    EXPECT_GT(checked, 0);
  }
}

TEST(FgdbTable, ReadsTheExampleAtlasAsGdalDoes) {
  ExpectSameAsGdal(AtlasDir() / "north_atlas.gdb", true);
  ExpectSameAsGdal(AtlasDir() / "south_atlas.gdb", true);
  // Split into ranges on threads, however small the table.
  ExpectSameAsGdal(AtlasDir() / "north_atlas.gdb", true, 1);
}

OGRLayer* MakeLayer(GDALDataset& ds, const char* name, OGRwkbGeometryType geometry) {
  OGRLayer* layer = ds.CreateLayer(name, nullptr, geometry, nullptr);
  auto field = [&](const char* fname, OGRFieldType type, OGRFieldSubType sub = OFSTNone,
                   bool nullable = true) {
    OGRFieldDefn f(fname, type);
    f.SetSubType(sub);
    f.SetNullable(nullable);
    EXPECT_EQ(layer->CreateField(&f), OGRERR_NONE);
  };
  field("small", OFTInteger, OFSTInt16);
  field("n32", OFTInteger);
  field("n64", OFTInteger64);
  field("single", OFTReal, OFSTFloat32);
  field("real", OFTReal);
  field("text", OFTString);
  field("day", OFTDateTime);
  field("required", OFTInteger, OFSTNone, false);
  field("after", OFTString);
  field("guid", OFTString, OFSTUUID);
  return layer;
}

void FillRow(OGRFeature& f, int64_t i) {
  auto maybe = [&](int k, auto set) {
    if ((i + k) % 5 == 0)
      f.SetFieldNull(k);
    else
      set();
  };
  maybe(0, [&] { f.SetField(0, static_cast<int>((i * 37) % 65536 - 32768)); });
  maybe(1, [&] { f.SetField(1, static_cast<int>(i * 2654435761u)); });
  maybe(2, [&] { f.SetField(2, static_cast<GIntBig>(i) * -3); });
  maybe(3, [&] { f.SetField(3, 0.1 * static_cast<double>(i)); });
  maybe(4, [&] { f.SetField(4, i == 7 ? -0.0 : 1.0 / 3 * static_cast<double>(i)); });
  maybe(5, [&] {
    const std::string text = i % 3 == 0   ? ""
                             : i % 3 == 1 ? "Ærø ø ✓ 𝄞 " + std::to_string(i)
                                          : std::string(200 + i % 300, 'x');
    f.SetField(5, text.c_str());
  });
  maybe(6, [&] { f.SetField(6, 2020, 1, 2, 3, 4, 5); });
  f.SetField(7, static_cast<int>(i));
  maybe(8, [&] { f.SetField(8, ("a" + std::to_string(i)).c_str()); });
  maybe(9, [&] {
    char guid[40];
    std::snprintf(guid, sizeof guid, "{%08X-ABCD-EF01-2345-%012llX}",
                  static_cast<unsigned>(i * 2654435761u), static_cast<unsigned long long>(i));
    f.SetField(9, guid);
  });
}

// Tables made to hold what a reader can get wrong: every key type, nulls in every column,
// multi-byte text, long rows, deleted rows (single ones and whole blocks of 1024), a table of
// more than 2^16 rows read in ranges, an empty table, a table whose rows were all deleted.
fs::path MakeEdgeGdb() {
  const fs::path gdb = ScratchDir("fgdb_table") / "edges.gdb";
  GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("OpenFileGDB");
  std::unique_ptr<GDALDataset> ds(driver->Create(gdb.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
  EXPECT_TRUE(ds);
  {
    OGRLayer* layer = MakeLayer(*ds, "kinds", wkbNone);
    for (int64_t i = 0; i < 3000; ++i) {
      OGRFeature f(layer->GetLayerDefn());
      FillRow(f, i);
      EXPECT_EQ(layer->CreateFeature(&f), OGRERR_NONE);
    }
  }
  {
    OGRLayer* layer = MakeLayer(*ds, "holes", wkbPoint);
    EXPECT_EQ(layer->StartTransaction(), OGRERR_NONE);
    for (int64_t i = 0; i < 70'000; ++i) {
      OGRFeature f(layer->GetLayerDefn());
      FillRow(f, i);
      if (i % 4 != 0) {
        OGRPoint p(static_cast<double>(i), static_cast<double>(-i));
        f.SetGeometry(&p);
      }
      EXPECT_EQ(layer->CreateFeature(&f), OGRERR_NONE);
    }
    EXPECT_EQ(layer->CommitTransaction(), OGRERR_NONE);
    // Single rows, the first and the last, and whole blocks of 1024.
    for (GIntBig fid = 1; fid <= 70'000; ++fid)
      if (fid % 97 == 0 || fid == 1 || fid == 70'000 || (fid > 2048 && fid <= 5120) ||
          (fid > 40'000 && fid <= 50'000)) {
        EXPECT_EQ(layer->DeleteFeature(fid), OGRERR_NONE);
      }
    // Some rows rewritten longer: they move to the end of the file.
    for (GIntBig fid = 10; fid < 60'000; fid += 1001) {
      OGRFeatureUniquePtr f(layer->GetFeature(fid));
      if (!f) continue;
      f->SetField(5, std::string(700, 'y').c_str());
      EXPECT_EQ(layer->SetFeature(f.get()), OGRERR_NONE);
    }
  }
  {
    // Object ids far apart: the row index leaves out the blocks between them.
    OGRLayer* layer = MakeLayer(*ds, "sparse", wkbNone);
    for (GIntBig fid : {GIntBig{3}, GIntBig{4}, GIntBig{1500}, GIntBig{9000}, GIntBig{9001},
                        GIntBig{250'000}, GIntBig{1'000'000}}) {
      OGRFeature f(layer->GetLayerDefn());
      f.SetFID(fid);
      FillRow(f, fid);
      EXPECT_EQ(layer->CreateFeature(&f), OGRERR_NONE);
    }
  }
  MakeLayer(*ds, "empty", wkbNone);
  {
    OGRLayer* layer = MakeLayer(*ds, "emptied", wkbNone);
    for (int64_t i = 0; i < 10; ++i) {
      OGRFeature f(layer->GetLayerDefn());
      FillRow(f, i);
      EXPECT_EQ(layer->CreateFeature(&f), OGRERR_NONE);
    }
    for (GIntBig fid = 1; fid <= 10; ++fid) EXPECT_EQ(layer->DeleteFeature(fid), OGRERR_NONE);
  }
  return gdb;
}

// Made once for the tests below; none of them changes it.
const fs::path& EdgeGdb() {
  static const fs::path gdb = MakeEdgeGdb();
  return gdb;
}

TEST(FgdbTable, ReadsEdgeCasesAsGdalDoes) {
  const fs::path gdb = EdgeGdb();
  ExpectSameAsGdal(gdb, true);
  ExpectSameAsGdal(gdb, true, 10'000);  // the 70,000-row table in ranges on threads
}

TEST(FgdbTable, KnowsTheFieldsOfATable) {
  const fs::path gdb = EdgeGdb();
  FgdbTable table(FgdbTableFile(gdb, "kinds"));
  std::vector<std::string> names;
  for (const FgdbField& f : table.Fields()) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"OBJECTID", "small", "n32", "n64", "single", "real",
                                             "text", "day", "required", "after", "guid"}));
  // GDAL 3.6 writes a UUID as text; GUID fields of the format are handed over (untested here).
  EXPECT_EQ(table.Fields()[10].type, kFgdbString);
  EXPECT_EQ(table.Fields()[1].type, kFgdbInt16);
  EXPECT_EQ(table.Fields()[8].nullable, false);
  EXPECT_EQ(table.ValidRows(), 3000);
  EXPECT_FALSE(table.HasBlockMap());
  FgdbTable sparse(FgdbTableFile(gdb, "sparse"));
  EXPECT_TRUE(sparse.HasBlockMap());
  EXPECT_EQ(sparse.IndexRows(), 1'000'000);
  EXPECT_EQ(sparse.ValidRows(), 7);
  EXPECT_THROW(FgdbTableFile(gdb, "KINDS"), FgdbHandOver);  // GDAL's names, exactly
  EXPECT_THROW(FgdbTableFile(gdb, "nowhere"), FgdbHandOver);
}

// What our reader does not know, it hands over; the key reader then reads through GDAL's loop
// and gives GDAL's answer.
TEST(FgdbTable, HandsOverWhatItDoesNotKnow) {
  const fs::path gdb = EdgeGdb();
  const fs::path file = FgdbTableFile(gdb, "kinds");
  FgdbTable table(file);
  KeyTable out;
  KeyColumn day;
  day.type = map::kString;
  day.offsets.push_back(0);
  out.columns.push_back(day);
  EXPECT_THROW(table.ReadRows(0, 10, {7}, out), FgdbHandOver);  // a date is not a key type here

  // A copy with an unknown version, then one cut short, one whose row index is cut short.
  auto copy = [&](const std::string& name) {
    const fs::path dir = ScratchDir("fgdb_table_" + name);
    fs::copy_file(file, dir / file.filename());
    fs::path x = file;
    x.replace_extension(".gdbtablx");
    fs::copy_file(x, dir / x.filename());
    return dir / file.filename();
  };
  const fs::path bad = copy("version");
  {
    std::fstream f(bad, std::ios::in | std::ios::out | std::ios::binary);
    f.put(9);
  }
  EXPECT_THROW(FgdbTable{bad}, FgdbHandOver);
  {
    const fs::path cut = copy("cut");
    fs::resize_file(cut, fs::file_size(cut) - 3);
    FgdbTable t(cut);
    KeyTable o;
    KeyColumn n;
    n.type = map::kInteger;
    o.columns.push_back(n);
    EXPECT_THROW(t.ReadRows(0, t.IndexRows(), {2}, o), FgdbHandOver);
  }
  {
    const fs::path cut = copy("index");
    fs::path x = cut;
    x.replace_extension(".gdbtablx");
    fs::resize_file(x, 20);
    EXPECT_THROW(FgdbTable{cut}, FgdbHandOver);
  }
  // A date column through the key reader: GDAL's loop reads it, the integer column too.
  KeyColumnReader reader(gdb);
  const OwnFgdbCounts before = OwnFgdbReaderCounts();
  const KeyTable t = reader.Read({"kinds", {"day", "n32"}});
  EXPECT_EQ(OwnFgdbReaderCounts().reads, before.reads);
  EXPECT_EQ(t.ids.size(), 3000u);
}

// A lazy open reads its tables' keys, and later whole columns, through our reader too, and
// gives what loading the whole dataset through GDAL gives.
TEST(FgdbTable, ALazyOpenReadsThroughIt) {
  const fs::path gdb = AtlasDir() / "north_atlas.gdb";
  LoadOptions lazy;
  lazy.lazy = true;
  const OwnFgdbCounts before = OwnFgdbReaderCounts();
  auto ws = OpenDataset(gdb, lazy);
  auto table = ws->FindTable("biofile");
  ASSERT_TRUE(table);
  const size_t rows = table->Size();
  const OwnFgdbCounts after_keys = OwnFgdbReaderCounts();
  EXPECT_GT(after_keys.reads, before.reads);
  EXPECT_EQ(after_keys.hand_overs, before.hand_overs);
  const int32_t rarnum = table->FindField("rarnum");
  const int32_t name = table->FindField("name");
  table->ReadColumns({rarnum, name});
  EXPECT_GT(OwnFgdbReaderCounts().reads, after_keys.reads);
  std::shared_ptr<map::Workspace> whole;
  {
    OwnOff off;
    whole = OpenDataset(gdb);
  }
  auto loaded = whole->FindTable("biofile");
  ASSERT_EQ(loaded->Size(), rows);
  ASSERT_EQ(table->Oids(), loaded->Oids());
  for (size_t r = 0; r < rows; ++r) {
    ASSERT_EQ(table->ValueAt(r, rarnum), loaded->ValueAt(r, loaded->FindField("rarnum")));
    ASSERT_EQ(table->ValueAt(r, name), loaded->ValueAt(r, loaded->FindField("name")));
  }
}

}  // namespace
}  // namespace tolvane::data
