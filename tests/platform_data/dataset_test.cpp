// Loading the example atlas: tables and fields as stored, relationship classes as GDAL reads
// them, related objects equal to a join run by SQLite over the same file, and the files untouched.

#include <gdal_priv.h>
#include <gtest/gtest.h>
#include <ogrsf_frmts.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>

#include "platform/data/dataset.h"
#include "platform/data/document.h"
#include "platform/data/gdal_support.h"
#include "platform/data/lazy_dataset.h"
#include "tests/platform_data/atlas_environment.h"

namespace tolvane::data {
namespace {

using testing::AtlasDir;
using testing::ScratchDir;
using testing::SqlIntegers;

const std::vector<std::string> kFeatureClasses = {
    "BIRDS", "FISH", "SHELLFISH", "REPTILES", "MARINE_MAMMALS", "HABITATS", "SHORELINE"};

struct ExpectedRelationship {
  std::string name;
  host::Cardinality cardinality;
  std::string origin;
  std::string origin_key;
  std::string destination_key;
  std::string mapping_origin_key;  // empty: not many-to-many
  std::string mapping_destination_key;
};

constexpr auto kMany = host::Cardinality::kManyToMany;
constexpr auto kOneMany = host::Cardinality::kOneToMany;

struct AtlasFile {
  std::string file;
  std::string oid;
  std::vector<ExpectedRelationship> relationships;
};

const AtlasFile kAtlasFiles[] = {
    {"north_atlas.gdb",
     "OBJECTID",
     {{"BIOREL", kMany, "BIRDS", "AREA_ID", "rarnum", "AREA_ID", "RARNUM"},
      {"BIOREL_REPTILES", kMany, "REPTILES", "AREA_ID", "rarnum", "AREA_ID", "RARNUM"},
      {"Biorel", kMany, "SHELLFISH", "AREA_ID", "rarnum", "AREA_ID", "RARNUM"},
      {"HABITAT_BIOREL_1M", kOneMany, "HABITATS", "RARNUM", "rarnum", "", ""},
      {"MARINE_MAMMALS_BIOREL", kMany, "MARINE_MAMMALS", "AREA_ID", "rarnum", "AREA_ID", "RARNUM"},
      {"biorel", kMany, "FISH", "AREA_ID", "rarnum", "AREA_ID", "RARNUM"}}},
    {"south_atlas.gdb",
     "OBJECTID",
     {{"ARCHIVE_BIOREL_SHELLFISH", kOneMany, "SHELLFISH", "RARNUM", "rarnum", "", ""},
      {"BIOREL", kMany, "SHELLFISH", "AREA_ID", "rarnum", "AREA_ID", "RARNUM"},
      {"Biorel", kMany, "FISH", "AREA_ID", "rarnum", "AREA_ID", "RARNUM"},
      {"HABITAT_BIOREL_1M", kOneMany, "HABITATS", "RARNUM", "rarnum", "", ""},
      {"MARINE_MAMMALS_Biorel", kMany, "MARINE_MAMMALS", "AREA_ID", "rarnum", "AREA_ID", "RARNUM"},
      {"REPTILES_biorel", kMany, "REPTILES", "AREA_ID", "rarnum", "AREA_ID", "RARNUM"},
      {"biorel", kMany, "BIRDS", "AREA_ID", "rarnum", "AREA_ID", "RARNUM"}}},
    {"north_atlas.gpkg",
     "fid",
     {{"BIOREL", kMany, "BIRDS", "AREA_ID", "rarnum", "base_id", "related_id"},
      {"BIOREL_FISH", kMany, "FISH", "AREA_ID", "rarnum", "base_id", "related_id"},
      {"BIOREL_REPTILES", kMany, "REPTILES", "AREA_ID", "rarnum", "base_id", "related_id"},
      {"BIOREL_SHELLFISH", kMany, "SHELLFISH", "AREA_ID", "rarnum", "base_id", "related_id"},
      {"MARINE_MAMMALS_BIOREL", kMany, "MARINE_MAMMALS", "AREA_ID", "rarnum", "base_id",
       "related_id"}}},
};

void PrintTo(const AtlasFile& atlas, std::ostream* out) {
  *out << atlas.file;
}

class AtlasFileTest : public ::testing::TestWithParam<AtlasFile> {
 protected:
  std::filesystem::path Path() const { return AtlasDir() / GetParam().file; }
};

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST_P(AtlasFileTest, LoadsEveryLayerWithItsFieldsAsStored) {
  auto ws = OpenDataset(Path());
  EXPECT_EQ(ws->Name(), GetParam().file);

  std::unique_ptr<GDALDataset> ds(
      GDALDataset::Open(Path().c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY));
  ASSERT_TRUE(ds);
  ASSERT_EQ(ws->Tables().size(), static_cast<size_t>(ds->GetLayerCount()));
  for (int i = 0; i < ds->GetLayerCount(); ++i) {
    OGRLayer* layer = ds->GetLayer(i);
    const auto& table = ws->Tables()[static_cast<size_t>(i)];
    SCOPED_TRACE(layer->GetName());
    EXPECT_EQ(table->DatasetName(), layer->GetName());
    EXPECT_EQ(table->OIDFieldName(), GetParam().oid);
    EXPECT_EQ(table->Size(), static_cast<size_t>(layer->GetFeatureCount()));
    const bool shapes = std::find(kFeatureClasses.begin(), kFeatureClasses.end(),
                                  table->DatasetName()) != kFeatureClasses.end();
    auto* fc = dynamic_cast<map::FeatureClass*>(table.Get());
    EXPECT_EQ(fc != nullptr, shapes);
    // Identifier, then the shape for a feature class, then the stored fields in order.
    const int32_t first = shapes ? 2 : 1;
    OGRFeatureDefn* defn = layer->GetLayerDefn();
    ASSERT_EQ(table->FieldCount(), first + defn->GetFieldCount());
    for (int k = 0; k < defn->GetFieldCount(); ++k) {
      const OGRFieldDefn* f = defn->GetFieldDefn(k);
      const auto& field = table->FieldsList().At(first + k);
      EXPECT_EQ(field.Name(), f->GetNameRef());
      const std::string alias = f->GetAlternativeNameRef();
      EXPECT_EQ(field.AliasName(), alias.empty() ? f->GetNameRef() : alias);
    }
    // Identifiers and a sample of values as stored.
    layer->ResetReading();
    size_t row = 0;
    for (auto& feature : *layer) {
      ASSERT_LT(row, table->Size());
      ASSERT_EQ(table->OidAt(row), feature->GetFID());
      for (int k = 0; k < defn->GetFieldCount(); ++k) {
        const OGRFieldType type = defn->GetFieldDefn(k)->GetType();
        if (!feature->IsFieldSetAndNotNull(k)) {
          EXPECT_TRUE(table->IsNull(row, first + k));
        } else if (type == OFTInteger || type == OFTInteger64) {
          EXPECT_EQ(table->IntegerAt(row, first + k), feature->GetFieldAsInteger64(k));
        } else if (type == OFTString) {
          EXPECT_EQ(table->TextAt(row, first + k), feature->GetFieldAsString(k));
        }
      }
      if (fc) {
        const OGRGeometry* g = feature->GetGeometryRef();
        ASSERT_TRUE(g);
        OGREnvelope e;
        g->getEnvelope(&e);
        const map::ShapeView shape = fc->ShapeAt(row);
        EXPECT_EQ(shape.envelope.xmin, e.MinX);
        EXPECT_EQ(shape.envelope.ymax, e.MaxY);
        EXPECT_EQ(shape.payload.size(), g->WkbSize());
      }
      ++row;
    }
    EXPECT_EQ(row, table->Size());
  }

  // biofile: the 31 catalogue fields after the identifier, typed.
  auto biofile = ws->FindTable("biofile");
  ASSERT_TRUE(biofile);
  EXPECT_EQ(biofile->FieldCount(), 32);
  EXPECT_EQ(biofile->FindField("ELEMENT"), 1);
  EXPECT_EQ(biofile->TypeOf(biofile->FindField("rarnum")), map::kInteger);
  EXPECT_EQ(biofile->TypeOf(biofile->FindField("date_pub")), map::kDate);
  EXPECT_EQ(biofile->TypeOf(biofile->FindField("name")), map::kString);
  if (GetParam().file.ends_with(".gdb")) {
    EXPECT_EQ(biofile->FieldsList().At(biofile->FindField("gen_spec")).AliasName(),
              "Genus/species");
  }
  const int32_t date = biofile->FindField("date_pub");
  for (size_t r = 0; r < biofile->Size(); ++r)
    if (auto text = biofile->TextAt(r, date)) {
      EXPECT_EQ(text->size(), GetParam().file.ends_with(".gdb") ? 19u : 10u) << *text;
      EXPECT_EQ((*text)[4], '-');
    }
}

TEST_P(AtlasFileTest, RelationshipClassesAsStored) {
  auto ws = OpenDataset(Path());
  const auto& expected = GetParam().relationships;
  ASSERT_EQ(ws->RelationshipClasses().size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const ExpectedRelationship& want = expected[i];
    const auto& def = ws->RelationshipClasses()[i]->Definition();
    SCOPED_TRACE(want.name);
    EXPECT_EQ(def.name, want.name);
    EXPECT_EQ(def.cardinality, want.cardinality);
    EXPECT_EQ(def.origin->DatasetName(), want.origin);
    EXPECT_EQ(def.destination->DatasetName(), "biofile");
    EXPECT_EQ(def.origin_key, want.origin_key);
    EXPECT_EQ(def.destination_key, want.destination_key);
    if (want.mapping_origin_key.empty()) {
      EXPECT_FALSE(def.mapping);
      continue;
    }
    ASSERT_TRUE(def.mapping);
    // Mapping tables are found ignoring case: "Biorel" and "biorel" share one table.
    EXPECT_EQ(Lower(def.mapping->DatasetName()), Lower(want.name));
    EXPECT_EQ(def.mapping_origin_key, want.mapping_origin_key);
    EXPECT_EQ(def.mapping_destination_key, want.mapping_destination_key);
  }
}

std::string IdList(const map::Table& t, const std::vector<size_t>& rows) {
  std::ostringstream out;
  for (size_t i = 0; i < rows.size(); ++i) out << (i ? "," : "") << t.OidAt(rows[i]);
  return out.str();
}

std::vector<int64_t> Ids(const map::Table& t, const std::vector<size_t>& rows) {
  std::vector<int64_t> out;
  for (size_t r : rows) out.push_back(t.OidAt(r));
  return out;
}

// The related rows through the loaded class equal the rows SQLite finds through the same keys
// over the file, both ways.
TEST_P(AtlasFileTest, RelatedObjectsAgreeWithSqlJoin) {
  auto ws = OpenDataset(Path());
  for (const auto& rel : ws->RelationshipClasses()) {
    const auto& s = rel->Definition();
    SCOPED_TRACE(s.name);
    const map::Table& o = *s.origin;
    const map::Table& d = *s.destination;
    auto q = [](const std::string& name) { return "\"" + name + "\""; };
    // Subqueries rather than joins, and '+' so that SQLite reads each of GDAL's virtual tables
    // once instead of handing it one lookup (a scan) per key.
    auto keys_of = [&](const std::string& table, const std::string& key, const std::string& ids) {
      return "SELECT " + q(key) + " FROM " + q(table) + " WHERE +rowid IN (" + ids + ")";
    };
    auto through = [&](const std::string& to_table, const std::string& to_key,
                       const std::string& keys) {
      return "SELECT rowid FROM " + q(to_table) + " WHERE +" + q(to_key) + " IN (" + keys + ")";
    };
    auto mapped = [&](const std::string& from_key, const std::string& to_key,
                      const std::string& keys) {
      return "SELECT " + q(to_key) + " FROM " + q(s.mapping->DatasetName()) + " WHERE " + "+" +
             q(from_key) + " IN (" + keys + ")";
    };

    std::vector<size_t> origin_rows;
    for (size_t r = 0; r < o.Size(); r += 2) origin_rows.push_back(r);
    std::string keys = keys_of(o.DatasetName(), s.origin_key, IdList(o, origin_rows));
    if (s.mapping) keys = mapped(s.mapping_origin_key, s.mapping_destination_key, keys);
    auto related = rel->RelatedRows(origin_rows, true);
    ASSERT_FALSE(related.empty());
    EXPECT_EQ(Ids(d, related),
              SqlIntegers(Path(), through(d.DatasetName(), s.destination_key, keys)));

    std::vector<size_t> dest_rows;
    for (size_t r = 0; r < d.Size(); r += 7) dest_rows.push_back(r);
    keys = keys_of(d.DatasetName(), s.destination_key, IdList(d, dest_rows));
    if (s.mapping) keys = mapped(s.mapping_destination_key, s.mapping_origin_key, keys);
    auto back = rel->RelatedRows(dest_rows, false);
    ASSERT_FALSE(back.empty());
    EXPECT_EQ(Ids(o, back), SqlIntegers(Path(), through(o.DatasetName(), s.origin_key, keys)));
  }
}

INSTANTIATE_TEST_SUITE_P(ExampleAtlas, AtlasFileTest, ::testing::ValuesIn(kAtlasFiles),
                         [](const auto& test) {
                           std::string name = test.param.file;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

TEST(AtlasFiles, LoadingChangesNoFileAndReportsProgress) {
  const auto before = testing::FileHashes(AtlasDir());
  ASSERT_GT(before.size(), 20u);
  std::vector<std::pair<uint64_t, uint64_t>> calls;
  LoadOptions options;
  options.progress = [&](uint64_t done, uint64_t total) { calls.emplace_back(done, total); };
  auto loaded = OpenDocument(AtlasDir() / "example.tvmap.json", options);
  for (const char* file : {"north_atlas.gdb", "south_atlas.gdb", "north_atlas.gpkg"})
    OpenDatasetAsDocument(AtlasDir() / file);
  EXPECT_EQ(testing::FileHashes(AtlasDir()), before);

  ASSERT_GE(calls.size(), 2u);
  uint64_t rows = 0;
  for (const auto& ws : loaded.workspaces)
    for (const auto& t : ws->Tables()) rows += t->Size();
  EXPECT_EQ(calls.front(), std::make_pair(uint64_t{0}, rows));
  EXPECT_EQ(calls.back(), std::make_pair(rows, rows));
  for (size_t i = 1; i < calls.size(); ++i) EXPECT_LE(calls[i - 1].first, calls[i].first);
}

// Runs sql on a GeoPackage as another program would; closes the database when asked to.
bool RunSql(const std::filesystem::path& gpkg, const char* sql, bool close = true) {
  sqlite3* db = nullptr;
  const bool ok = sqlite3_open(gpkg.c_str(), &db) == SQLITE_OK &&
                  sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  if (close) sqlite3_close(db);
  return ok;
}

// Runs sql in a child process that then dies without closing the database, as a writer cut off
// mid-work would: what it leaves beside the file stays for the next reader.
void WriterDiesAfter(const std::filesystem::path& gpkg, const char* sql) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(RunSql(gpkg, sql, false) ? 0 : 1);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << sql;
}

size_t BiofileRows(const map::Workspace& ws) {
  auto t = ws.FindTable("biofile");
  return t ? t->Size() : 0;
}

// SQLite would fold a log into the file or roll back a journal on opening it; neither may
// reach the user's files, and what is read is what a writer would see.
TEST(GeoPackageWithSideFiles, ReadAsCommittedWithNoFileChanged) {
  const size_t all = BiofileRows(*OpenDataset(AtlasDir() / "north_atlas.gpkg"));
  ASSERT_GT(all, 20u);
  struct Case {
    const char* name;
    const char* sql;
    bool read_only;
    size_t rows;
    bool through_link = false;  // SQLite's side files sit beside the link's target
  };
  const char* const wal =
      "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; DELETE FROM biofile WHERE fid > 20";
  const char* const hot = "PRAGMA cache_size=1; BEGIN; DELETE FROM biofile; DELETE FROM BIOREL";
  const Case cases[] = {
      {"wal", wal, false, 20},
      {"wal_read_only", wal, true, 20},
      {"hot_journal", hot, false, all},
      {"wal_link", wal, false, 20, true},
      {"hot_journal_link", hot, false, all, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = ScratchDir(std::string("side_files_") + c.name);
    const auto gpkg = dir / "atlas.gpkg";
    std::filesystem::copy_file(AtlasDir() / "north_atlas.gpkg", gpkg);
    WriterDiesAfter(gpkg, c.sql);
    if (c.read_only) {
      for (const auto& e : std::filesystem::directory_iterator(dir)) chmod(e.path().c_str(), 0444);
      chmod(dir.c_str(), 0555);
    }
    const auto before = testing::FileHashes(dir);
    ASSERT_GE(before.size(), 2u);  // the database and what the writer left
    auto open = gpkg;
    if (c.through_link) {
      open = ScratchDir(std::string("link_to_") + c.name) / "link.gpkg";
      std::filesystem::create_symlink(gpkg, open);
    }

    EXPECT_EQ(BiofileRows(*OpenDataset(open)), c.rows);
    OpenDatasetAsDocument(open);
    EXPECT_EQ(testing::FileHashes(dir), before);
    chmod(dir.c_str(), 0755);
  }
}

// A writer commits generation after generation while the loads run: generation g holds
// 100 + 50 * (g % 7) rows of value g in "gen" and one row of value g in "mark". Each load is one
// committed generation whole, or fails with a message naming the file.
TEST(GeoPackageWithSideFiles, LoadsWhileAnotherProgramWritesSeeOneCommittedGeneration) {
  const auto gpkg = ScratchDir("concurrent_writer") / "gen.gpkg";
  std::unique_ptr<GDALDataset>(GetGDALDriverManager()->GetDriverByName("GPKG")->Create(
      gpkg.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
  ASSERT_TRUE(RunSql(gpkg,
                     "CREATE TABLE gen(fid INTEGER PRIMARY KEY, g INTEGER);"
                     "CREATE TABLE mark(fid INTEGER PRIMARY KEY, g INTEGER);"
                     "INSERT INTO mark VALUES (1, 0);"
                     "INSERT INTO gpkg_contents(table_name, data_type, identifier) VALUES "
                     "('gen', 'attributes', 'gen'), ('mark', 'attributes', 'mark')"));
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    sqlite3* db = nullptr;
    if (sqlite3_open(gpkg.c_str(), &db) != SQLITE_OK) _exit(1);
    sqlite3_busy_timeout(db, 20000);
    sqlite3_exec(db, "PRAGMA cache_size = 1", nullptr, nullptr, nullptr);
    for (int g = 1;; ++g) {
      const std::string n = std::to_string(g);
      const std::string sql =
          "BEGIN IMMEDIATE; DELETE FROM gen; WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT "
          "i + 1 FROM k WHERE i < " +
          std::to_string(100 + 50 * (g % 7)) + ") INSERT INTO gen(g) SELECT " + n +
          " FROM k; UPDATE mark SET g = " + n + "; COMMIT;";
      if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
  }
  int loaded = 0;
  std::set<int64_t> seen;
  for (int i = 0; i < 60; ++i) {
    // Every other load lazily: its rows are read after the load, each read in one snapshot that
    // is still the load's generation, or refused.
    LoadOptions options;
    options.lazy = i % 2 == 1;
    SCOPED_TRACE("load " + std::to_string(i) + (options.lazy ? ", lazy" : ""));
    try {
      auto ws = OpenDataset(gpkg, options);
      auto gen = ws->FindTable("gen");
      auto mark = ws->FindTable("mark");
      ASSERT_TRUE(gen && mark);
      ASSERT_EQ(mark->Size(), 1u);
      const int64_t g = *mark->IntegerAt(0, mark->FindField("g"));
      if (g == 0) continue;  // before the first commit
      ASSERT_EQ(gen->Size(), static_cast<size_t>(100 + 50 * (g % 7))) << "generation " << g;
      const int32_t field = gen->FindField("g");
      for (size_t r = 0; r < gen->Size(); ++r) ASSERT_EQ(gen->IntegerAt(r, field), g);
      seen.insert(g);
      ++loaded;
    } catch (const DataError& e) {
      EXPECT_NE(e.Description().find(gpkg.string()), std::string::npos) << e.Description();
    }
  }
  kill(writer, SIGKILL);
  waitpid(writer, nullptr, 0);
  EXPECT_GT(loaded, 25);
  EXPECT_GT(seen.size(), 1u);  // the writer moved on while the loads ran
}

// Whether another program can commit to the GeoPackage now (it does not wait for locks).
bool WriterCommits(const std::filesystem::path& gpkg) {
  const pid_t child = fork();
  if (child == 0)
    _exit(RunSql(gpkg, "PRAGMA busy_timeout = 0; UPDATE biofile SET name = name WHERE fid = 1")
              ? 0
              : 1);
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Closing any descriptor of a file drops every lock the process holds on it: looking at the
// file again (its header, its side files, a second open of it) must leave a held snapshot held.
TEST(GeoPackageWithSideFiles, ASnapshotHoldsWhileTheLoaderLooksAtTheFileAgain) {
  const auto gpkg = ScratchDir("snapshot_holds") / "atlas.gpkg";
  std::filesystem::copy_file(AtlasDir() / "north_atlas.gpkg", gpkg);
  DatasetPtr ds = OpenReadOnly(gpkg, gpkg.string());
  ASSERT_FALSE(WriterCommits(gpkg));
  {
    const FileStamp stamp = FileStamp::Of(gpkg);
    DatasetPtr again = OpenReadOnly(gpkg, gpkg.string());
    ReleaseSnapshot(*again);
  }
  EXPECT_FALSE(WriterCommits(gpkg));
  ReleaseSnapshot(*ds);
  EXPECT_TRUE(WriterCommits(gpkg));
}

// The load's read transaction ends with the load: a dataset kept open for later reads lets
// another program commit.
TEST(GeoPackageWithSideFiles, ALazilyOpenedDatasetLetsAWriterCommit) {
  const auto gpkg = ScratchDir("lazy_writer") / "atlas.gpkg";
  std::filesystem::copy_file(AtlasDir() / "north_atlas.gpkg", gpkg);
  LoadOptions lazy;
  lazy.lazy = true;
  auto ws = OpenDataset(gpkg, lazy);
  ASSERT_TRUE(ws->FindTable("biofile"));
  EXPECT_TRUE(RunSql(gpkg, "UPDATE biofile SET name = 'x' WHERE fid = 1"));
}

// A dataset part of which cannot be read, or whose files block or feed GDAL without end, is an
// error naming it (and the table where there is one), and never a hang or a table left half.
TEST(DamagedDatasets, AreAnErrorNamingWhatCannotBeRead) {
  struct Case {
    const char* name;
    std::function<std::filesystem::path(const std::filesystem::path& dir)> make;
    const char* says;
  };
  namespace fs = std::filesystem;
  // SHORELINE, the seventh feature class, has the seventh spatial index file.
  auto shoreline = [](const fs::path& dir) {
    fs::copy(AtlasDir() / "north_atlas.gdb", dir / "a.gdb");
    std::vector<fs::path> spx;
    for (const auto& e : fs::directory_iterator(dir / "a.gdb"))
      if (e.path().extension() == ".spx") spx.push_back(e.path());
    std::sort(spx.begin(), spx.end());
    return fs::path(spx.at(6)).replace_extension(".gdbtable");
  };
  auto replace = [](const fs::path& file, const std::function<void()>& make) {
    fs::remove(file);
    make();
  };
  const Case cases[] = {
      {"empty table file",
       [&](const fs::path& d) {
         std::ofstream(shoreline(d), std::ios::trunc);
         return d / "a.gdb";
       },
       "table 'SHORELINE': cannot be read"},
      {"table file of 40 bytes",
       [&](const fs::path& d) {
         fs::resize_file(shoreline(d), 40);
         return d / "a.gdb";
       },
       "table 'SHORELINE': cannot be read"},
      {"table file a folder",
       [&](const fs::path& d) {
         const fs::path t = shoreline(d);
         replace(t, [&] { fs::create_directory(t); });
         return d / "a.gdb";
       },
       "is a folder where a table file belongs"},
      {"table file a FIFO",
       [&](const fs::path& d) {
         const fs::path t = shoreline(d);
         replace(t, [&] { mkfifo(t.c_str(), 0600); });
         return d / "a.gdb";
       },
       ".gdbtable: is neither a regular file nor a folder"},
      {"catalog a FIFO",
       [&](const fs::path& d) {
         shoreline(d);
         const fs::path t = d / "a.gdb" / "a00000001.gdbtable";
         replace(t, [&] { mkfifo(t.c_str(), 0600); });
         return d / "a.gdb";
       },
       "a00000001.gdbtable: is neither a regular file nor a folder"},
      {"GeoPackage table lost half its pages",
       [](const fs::path& d) {
         const fs::path gpkg = d / "a.gpkg";
         fs::copy_file(AtlasDir() / "north_atlas.gpkg", gpkg);
         sqlite3* db = nullptr;
         sqlite3_open(gpkg.c_str(), &db);
         sqlite3_stmt* st = nullptr;
         sqlite3_prepare_v2(db, "SELECT rootpage FROM sqlite_master WHERE name = 'biofile'", -1,
                            &st, nullptr);
         sqlite3_step(st);
         const int root = sqlite3_column_int(st, 0);
         sqlite3_finalize(st);
         sqlite3_prepare_v2(db, "PRAGMA page_size", -1, &st, nullptr);
         sqlite3_step(st);
         const int page = sqlite3_column_int(st, 0);
         sqlite3_finalize(st);
         sqlite3_close(db);
         // The root page of biofile keeps half of its children.
         std::fstream f(gpkg, std::ios::in | std::ios::out | std::ios::binary);
         unsigned char head[5];
         f.seekg(static_cast<std::streamoff>(root - 1) * page);
         f.read(reinterpret_cast<char*>(head), 5);
         EXPECT_EQ(head[0], 5) << "biofile's root is not an interior page";
         const int cells = (head[3] << 8 | head[4]) / 2;
         const char half[2] = {static_cast<char>(cells >> 8), static_cast<char>(cells & 0xff)};
         f.seekp(static_cast<std::streamoff>(root - 1) * page + 3);
         f.write(half, 2);
         return gpkg;
       },
       "table 'biofile': holds 1200 rows but only"},
      {"NUL in the path",
       [](const fs::path& d) {
         return fs::path((d / "a.gdb").string() + std::string(1, '\0') + ".bak");
       },
       "a.gdb\\0.bak: the name holds a NUL character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = ScratchDir("damaged");
    const fs::path path = c.make(dir);
    try {
      OpenDatasetAsDocument(path);
      ADD_FAILURE() << "loaded";
    } catch (const DataError& e) {
      EXPECT_NE(e.Description().find(c.says), std::string::npos) << e.Description();
      EXPECT_EQ(e.Description().find('\n'), std::string::npos) << e.Description();
    }
  }
}

// Shapes that cannot be read (not GeoPackage binary, a header cut short) leave their rows
// without a shape and are told in one line, whichever way the table is read.
TEST(DamagedDatasets, UnreadableShapesAreOneWarningLine) {
  const auto gpkg = ScratchDir("unreadable_shapes") / "a.gpkg";
  std::filesystem::copy_file(AtlasDir() / "north_atlas.gpkg", gpkg);
  // The spatial index's triggers call functions only GDAL's connections have.
  std::string drop;
  {
    sqlite3* db = nullptr;
    sqlite3_open(gpkg.c_str(), &db);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT name FROM sqlite_master WHERE type = 'trigger' AND tbl_name = "
                       "'HABITATS'",
                       -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW)
      drop += std::string("DROP TRIGGER \"") +
              reinterpret_cast<const char*>(sqlite3_column_text(st, 0)) + "\";";
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
  ASSERT_TRUE(RunSql(gpkg, drop.c_str()));
  ASSERT_TRUE(RunSql(gpkg,
                     "UPDATE HABITATS SET geom = x'0011223344' WHERE fid = 1;"
                     "UPDATE HABITATS SET geom = x'47500003e6100000' WHERE fid = 2;"
                     "UPDATE HABITATS SET geom = x'47500001e61000000101000000000000000000f87f"
                     "000000000000f87f' WHERE fid = 3;"));
  for (const char* mode : {"columns", "feature by feature", "lazily"}) {
    SCOPED_TRACE(mode);
    std::vector<std::string> warnings;
    LoadOptions options;
    options.row_by_row = std::string_view(mode) == "feature by feature";
    options.lazy = std::string_view(mode) == "lazily";
    options.warning = [&](const std::string& line) { warnings.push_back(line); };
    auto ws = OpenDataset(gpkg, options);
    auto habitats = ws->FindTable("HABITATS");
    ASSERT_TRUE(habitats);
    EXPECT_EQ(habitats->Oids().front(), 1);
    EXPECT_EQ(warnings, std::vector<std::string>{
                            gpkg.string() +
                            ": table 'HABITATS': 2 shapes cannot be read and are left out (ids 1, "
                            "2)"});
    // POINT(NaN NaN) is how well-known binary writes an empty point.
    auto fc = std::dynamic_pointer_cast<map::FeatureClass>(habitats.Shared());
    EXPECT_TRUE(fc->ShapeAt(2).envelope.IsEmpty());
  }
}

// A table without a primary key has its identifier under a name none of its fields has.
TEST(GeoPackageEdits, TableWithoutPrimaryKeyButAFidField) {
  const auto gpkg = ScratchDir("no_primary_key") / "atlas.gpkg";
  std::filesystem::copy_file(AtlasDir() / "north_atlas.gpkg", gpkg);
  ASSERT_TRUE(RunSql(gpkg,
                     "CREATE TABLE plain(fid INTEGER, note TEXT);"
                     "INSERT INTO plain VALUES (7, 'x'), (3, 'y');"
                     "INSERT INTO gpkg_contents(table_name, data_type, identifier) "
                     "VALUES ('plain', 'attributes', 'plain')"));
  auto ws = OpenDataset(gpkg);
  auto plain = ws->FindTable("plain");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->OIDFieldName(), "fid_1");
  ASSERT_EQ(plain->Size(), 2u);
  const int32_t fid = plain->FindField("fid");
  ASSERT_GT(fid, 0);
  EXPECT_EQ(plain->IntegerAt(0, fid), 7);
  EXPECT_EQ(plain->IntegerAt(1, fid), 3);
  EXPECT_TRUE(ws->FindTable("BIRDS"));
}

// A stored relationship GDAL passes over is told as a warning line while loading.
TEST(GeoPackageEdits, RelationshipWithoutItsMappingTableIsAWarning) {
  const auto gpkg = ScratchDir("no_mapping_table") / "atlas.gpkg";
  std::filesystem::copy_file(AtlasDir() / "north_atlas.gpkg", gpkg);
  ASSERT_TRUE(RunSql(gpkg,
                     "DROP TABLE \"BIOREL_FISH\";"
                     "DELETE FROM gpkg_contents WHERE table_name = 'BIOREL_FISH'"));
  std::vector<std::string> warnings;
  LoadOptions options;
  options.warning = [&](const std::string& line) { warnings.push_back(line); };
  auto ws = OpenDataset(gpkg, options);
  EXPECT_FALSE(ws->FindRelationshipClass("BIOREL_FISH"));
  EXPECT_TRUE(ws->FindRelationshipClass("BIOREL"));
  EXPECT_EQ(warnings,
            std::vector<std::string>{
                gpkg.string() +
                ": relationship class 'BIOREL_FISH' is left out: its table 'BIOREL_FISH' does "
                "not exist"});
  warnings.clear();
  OpenDataset(AtlasDir() / "north_atlas.gpkg", options);
  EXPECT_TRUE(warnings.empty());
}

}  // namespace
}  // namespace tolvane::data
