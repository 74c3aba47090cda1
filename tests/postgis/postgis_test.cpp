// Map documents over a PostgreSQL/PostGIS database: the example atlas loaded into a throw-away
// server, read by a password-protected role. Two terminal sessions at once link and select, each
// checked both ways against SQL run on the same database; the database is left as it was; every
// failure is one line naming the source, and no password shows anywhere.
#include <gdal_priv.h>
#include <gtest/gtest.h>
#include <ogrsf_frmts.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <utility>

#include "platform/component/registry_file.h"
#include "platform/component/runtime.h"
#include "platform/data/document.h"
#include "platform/data/key_columns.h"
#include "platform/data/pg_copy.h"
#include "platform/data/postgres_source.h"
#include "tests/postgis/pg_server.h"
#include "tests/support/key_tables.h"

namespace tolvane::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr const char* kPassword = "Tern-Plover-4417";
constexpr const char* kSpill =
    "POLYGON((-70.5 42.4,-70.33 42.45,-70.36 42.62,-70.48 42.58,-70.5 42.4))";

struct DatasetCloser {
  void operator()(GDALDataset* ds) const { GDALClose(ds); }
};

// The server, the atlas loaded into it, and a document reading it as the role `analyst`: the
// north map through a PG: string, the south map through the object form.
struct World {
  PgServer server;
  fs::path dir;
  fs::path registry;
  fs::path document;
  Json document_json;
  std::unique_ptr<GDALDataset, DatasetCloser> admin;  // for SQL run by the server itself
};
World* g_world = nullptr;

class PostgisEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    GDALAllRegister();
    g_world = new World;
    World& w = *g_world;
    try {
      w.server.Start();
    } catch (const std::exception& e) {
      FAIL() << "cannot start a PostgreSQL server for the tests: " << e.what();
    }
    w.dir = w.server.SocketDir() / "work";
    fs::create_directories(w.dir);
    w.server.Psql("postgres", "CREATE DATABASE atlas");
    w.server.Psql("atlas", "CREATE EXTENSION postgis");
    w.server.Psql("atlas", std::string("CREATE ROLE analyst LOGIN PASSWORD '") + kPassword + "'");

    const CommandResult load = RunCommand(ShellQuote(TOLVANE_EXAMPLE_ATLAS) + " --postgis " +
                                          ShellQuote(w.server.AdminConnection("atlas")) + " " +
                                          ShellQuote((w.dir / "atlas").string()));
    ASSERT_EQ(load.status, 0) << load.output;
    w.server.Psql("atlas",
                  "GRANT USAGE ON SCHEMA north, south TO analyst; GRANT SELECT ON ALL TABLES IN "
                  "SCHEMA north, south TO analyst");

    std::ifstream in(w.dir / "atlas" / "example.postgis.tvmap.json");
    Json doc = Json::parse(in);
    const std::string tcp =
        "host=127.0.0.1 port=" + std::to_string(w.server.Port()) + " dbname=atlas user=analyst";
    const Json south{{"host", "127.0.0.1"},
                     {"port", w.server.Port()},
                     {"database", "atlas"},
                     {"user", "analyst"},
                     {"schema", "south"}};
    std::function<void(Json&)> rewrite = [&](Json& v) {
      if (v.is_object()) {
        if (v.contains("source") && v["source"].is_string()) {
          const std::string s = v["source"];
          v["source"] = s.find("active_schema=south") != std::string::npos
                            ? south
                            : Json("PG:" + tcp + " active_schema=north");
        }
        for (auto& [key, member] : v.items()) rewrite(member);
      } else if (v.is_array()) {
        for (Json& item : v) rewrite(item);
      }
    };
    rewrite(doc);
    w.document_json = doc;
    w.document = w.dir / "analyst.tvmap.json";
    std::ofstream(w.document) << doc.dump(2);

    w.registry = w.dir / "registry.reg";
    component::RegistryFile registry(w.registry);
    component::Runtime runtime(registry);
    runtime.RegisterServer(TOLVANE_LIBRARY);
    ::setenv("PGPASSWORD", kPassword, 1);
    w.admin.reset(GDALDataset::Open(w.server.AdminConnection("atlas").c_str(),
                                    GDAL_OF_VECTOR | GDAL_OF_READONLY));
    ASSERT_TRUE(w.admin) << CPLGetLastErrorMsg();
  }

  void TearDown() override {
    if (g_world) g_world->admin.reset();
    delete g_world;  // stops the server and removes its folder
    g_world = nullptr;
  }
};

[[maybe_unused]] const auto* const g_environment =
    ::testing::AddGlobalTestEnvironment(new PostgisEnvironment);

// Every row of sql run by the server itself, as text (columns joined by '|'), in result order.
std::vector<std::string> SqlRows(const std::string& sql) {
  GDALDataset* ds = g_world->admin.get();
  std::vector<std::string> out;
  OGRLayer* result = ds->ExecuteSQL(sql.c_str(), nullptr, nullptr);
  EXPECT_TRUE(result) << sql << ": " << CPLGetLastErrorMsg();
  if (!result) return out;
  for (auto& f : *result) {
    std::string row;
    for (int i = 0; i < f->GetFieldCount(); ++i)
      row += std::string(i ? "|" : "") + f->GetFieldAsString(i);
    out.push_back(row);
  }
  ds->ReleaseResultSet(result);
  return out;
}

std::vector<int64_t> SqlIntegers(const std::string& sql) {
  std::vector<int64_t> out;
  for (const std::string& row : SqlRows(sql)) out.push_back(std::stoll(row));
  std::sort(out.begin(), out.end());
  return out;
}

// Row count and a checksum of every table of the atlas's schemas.
std::map<std::string, std::string> DatabaseState() {
  std::map<std::string, std::string> out;
  for (const std::string& t :
       SqlRows("SELECT format('%I.%I', n.nspname, c.relname) FROM pg_class c JOIN pg_namespace n "
               "ON n.oid = c.relnamespace WHERE n.nspname IN ('north', 'south') AND c.relkind = "
               "'r' ORDER BY 1")) {
    const auto rows =
        SqlRows("SELECT count(*), md5(string_agg(t::text, '|' ORDER BY t::text)) FROM " + t + " t");
    out[t] = rows.empty() ? "" : rows.front();
  }
  return out;
}

// One terminal session's work: link a layer, select its areas inside an outline, then select
// records of one species; both selections must equal what SQL relates.
struct LinkCase {
  const char* map;
  const char* layer;
  const char* species;
  const char* outline;
  std::string records_sql;  // biofile identifiers related to the layer's areas inside outline
  std::string areas_sql;    // the layer's identifiers related to the species' records
};

std::vector<LinkCase> LinkCases() {
  const std::string inside =
      std::string("ST_Intersects(a.\"SHAPE\", ST_GeomFromText('") + kSpill + "', 4326))";
  const char* south_outline =
      "POLYGON((-70.6 41.3,-70.3 41.35,-70.35 41.6,-70.55 41.55,-70.6 41.3))";
  return {
      {"North", "Birds", "Roseate tern", kSpill,  // many-to-many through north."BIOREL"
       "SELECT DISTINCT b.\"OBJECTID\" FROM north.biofile b JOIN north.\"BIOREL\" m ON "
       "m.\"RARNUM\" = b.rarnum JOIN north.\"BIRDS\" a ON a.\"AREA_ID\" = m.\"AREA_ID\" WHERE " +
           inside,
       "SELECT DISTINCT a.\"OBJECTID\" FROM north.\"BIRDS\" a JOIN north.\"BIOREL\" m ON "
       "m.\"AREA_ID\" = a.\"AREA_ID\" JOIN north.biofile b ON b.rarnum = m.\"RARNUM\" WHERE "
       "b.name = 'Roseate tern'"},
      {"South", "Shellfish", "Bay scallop", south_outline,  // one-to-many, first class in order
       std::string("SELECT DISTINCT b.\"OBJECTID\" FROM south.biofile b JOIN south.\"SHELLFISH\" "
                   "a ON a.\"RARNUM\" = b.rarnum WHERE ST_Intersects(a.\"SHAPE\", "
                   "ST_GeomFromText('") +
           south_outline + "', 4326))",
       "SELECT DISTINCT a.\"OBJECTID\" FROM south.\"SHELLFISH\" a JOIN south.biofile b ON "
       "b.rarnum = a.\"RARNUM\" WHERE b.name = 'Bay scallop'"},
  };
}

std::string Script(const LinkCase& c) {
  return std::string("focus ") + c.map + "\nclick\nchoose " + c.layer + "\npress OK\ntool none\n" +
         "select " + c.layer + " intersects " + c.outline + "\nselection biofile\n" +
         "select biofile where name = \"" + c.species + "\"\nselection " + c.layer + "\n";
}

// The identifier lists that `selection NAME` printed, in order.
std::vector<std::vector<int64_t>> PrintedSelections(const std::string& output) {
  std::vector<std::vector<int64_t>> out;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" selected") == std::string::npos || line.find(':') == std::string::npos)
      continue;
    std::string ids;
    std::getline(lines, ids);
    std::vector<int64_t> selection;
    std::istringstream words(ids);
    for (int64_t id = 0; words >> id;) selection.push_back(id);
    out.push_back(selection);
  }
  return out;
}

TEST(PostgisDocument, LoadsTheNamedTablesWithTheDeclaredRelationships) {
  auto loaded = data::OpenDocument(g_world->document);
  ASSERT_EQ(loaded.workspaces.size(), 2u);
  for (const auto& ws : loaded.workspaces) {
    EXPECT_EQ(ws->Name(), "atlas");
    // Only what the document names: six biology layers, the shoreline, biofile, mapping tables.
    EXPECT_EQ(ws->Tables().size(), 11u);
    EXPECT_EQ(ws->RelationshipClasses().size(), ws == loaded.workspaces[0] ? 6u : 7u);
  }
  auto north = loaded.workspaces[0];
  auto biofile = north->FindTable("biofile");  // named "north.biofile" in the document
  ASSERT_TRUE(biofile);
  EXPECT_EQ(static_cast<int64_t>(biofile->Size()),
            std::stoll(SqlRows("SELECT count(*) FROM north.biofile").front()));
  EXPECT_EQ(biofile->OIDFieldName(), "OBJECTID");
  ASSERT_TRUE(north->FindRelationshipClass("BIOREL"));
  EXPECT_EQ(loaded.document->Maps()[0]->StandaloneTable(0)->Name(), "biofile");
}

// Every table read from the database holds what the File Geodatabase it was loaded from holds:
// identifiers, field names and types, and every value (dates, nulls and texts included).
TEST(PostgisDocument, TablesMatchTheFileGeodatabaseTheyWereLoadedFrom) {
  auto gdb = data::OpenDataset(g_world->dir / "atlas" / "north_atlas.gdb");
  // Loaded whole, and opened lazily (the rest read when first used, in pages and whole columns).
  for (const bool lazy : {false, true}) {
    data::LoadOptions options;
    options.lazy = lazy;
    auto loaded = data::OpenDocument(g_world->document, options);
    const auto& north = *loaded.workspaces[0];
    for (const auto& pg : north.Tables()) {
      SCOPED_TRACE(pg->DatasetName() + (lazy ? " (lazy)" : ""));
      auto file = data::FindTableIgnoringCase(*gdb, pg->DatasetName());
      ASSERT_TRUE(file);
      ASSERT_EQ(pg->FieldCount(), file->FieldCount());
      for (int32_t f = 0; f < pg->FieldCount(); ++f) {
        EXPECT_EQ(pg->FieldsList().At(f).NameRef(), file->FieldsList().At(f).NameRef());
        EXPECT_EQ(pg->TypeOf(f), file->TypeOf(f)) << pg->FieldsList().At(f).NameRef();
      }
      ASSERT_EQ(pg->Oids(), file->Oids());
      size_t differing = 0;
      for (size_t row = 0; row < pg->Size(); ++row)
        for (int32_t f = 0; f < pg->FieldCount(); ++f)
          if (!(pg->ValueAt(row, f) == file->ValueAt(row, f)) && differing++ < 3)
            ADD_FAILURE() << "row " << pg->OidAt(row) << " field "
                          << pg->FieldsList().At(f).NameRef();
      EXPECT_EQ(differing, 0u);
    }
  }
}

// A lazily opened database reads its later columns in the snapshot of the open: a row another
// transaction changes meanwhile reads as it was, never half old and half new.
TEST(PostgisDocument, LaterReadsSeeTheSnapshotOfTheOpen) {
  data::LoadOptions options;
  options.lazy = true;
  auto loaded = data::OpenDocument(g_world->document, options);
  auto biofile = loaded.workspaces[0]->FindTable("biofile");
  ASSERT_TRUE(biofile);
  const int32_t name = biofile->FindField("name");
  ASSERT_FALSE(biofile->IsRead(name));
  const std::string before =
      SqlRows("SELECT name FROM north.biofile WHERE \"OBJECTID\" = 2").front();
  g_world->server.Psql("atlas", "UPDATE north.biofile SET name = 'Changed' WHERE \"OBJECTID\" = 2");
  EXPECT_EQ(biofile->ValueAt(1, name).ToString(), before);  // a page
  biofile->ReadColumn(name);
  EXPECT_EQ(biofile->ValueAt(1, name).ToString(), before);
  EXPECT_EQ(data::ChangedDataset(loaded), "");
  std::string quoted;
  for (char c : before) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  g_world->server.Psql("atlas",
                       "UPDATE north.biofile SET name = '" + quoted + "' WHERE \"OBJECTID\" = 2");
}

// Two terminal programs on one database at the same time, each linking and selecting.
TEST(PostgisSessions, TwoAtOnceEachExactBothWaysAndTheDatabaseUnchanged) {
  const auto before = DatabaseState();
  ASSERT_FALSE(before.empty());
  const auto cases = LinkCases();
  std::vector<FILE*> running;
  for (size_t i = 0; i < cases.size(); ++i) {
    const fs::path script = g_world->dir / ("session" + std::to_string(i) + ".tvs");
    std::ofstream(script) << Script(cases[i]);
    running.push_back(::popen(
        (ShellQuote(TOLVANE_CLI) + " run --registry " + ShellQuote(g_world->registry.string()) +
         " " + ShellQuote(script.string()) + " " + ShellQuote(g_world->document.string()) + " 2>&1")
            .c_str(),
        "r"));
    ASSERT_TRUE(running.back());
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].layer);
    std::string output;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, running[i])) > 0;) output.append(buf, n);
    EXPECT_EQ(::pclose(running[i]), 0) << output;
    EXPECT_EQ(output.find(kPassword), std::string::npos);
    const auto printed = PrintedSelections(output);
    ASSERT_EQ(printed.size(), 2u) << output;
    const auto records = SqlIntegers(cases[i].records_sql);
    const auto areas = SqlIntegers(cases[i].areas_sql);
    EXPECT_FALSE(records.empty());
    EXPECT_FALSE(areas.empty());
    EXPECT_EQ(printed[0], records) << output;
    EXPECT_EQ(printed[1], areas) << output;
  }
  EXPECT_EQ(DatabaseState(), before);
}

// Even a role that may write gets a read-only connection.
TEST(PostgisSessions, TheConnectionIsReadOnly) {
  auto source = data::ParsePgSource(g_world->server.AdminConnection("atlas"));
  auto tables = data::ResolvePgTables(source, {"north.biofile"});
  auto ds = data::OpenPgTables(source, tables);
  data::GdalErrors quiet;
  OGRLayer* r = ds->ExecuteSQL("CREATE TABLE north.scribble (x int)", nullptr, nullptr);
  if (r) ds->ReleaseResultSet(r);
  EXPECT_NE(quiet.Failure().find("read-only"), std::string::npos) << quiet.Failure();
  ds.reset();
  EXPECT_TRUE(SqlRows("SELECT 1 FROM pg_class WHERE relname = 'scribble'").empty());
}

struct ErrorCase {
  const char* what;
  std::function<void(Json&)> change;
  const char* password;  // PGPASSWORD for this case
  const char* message;   // part of the one line
  bool names_source;
  const char* setup = nullptr;     // SQL run as the superuser before the case
  const char* teardown = nullptr;  // and after it
  const char* locked = nullptr;    // a table the superuser holds locked meanwhile
};

TEST(PostgisErrors, OneLineNamingTheSourceAndNeverAPassword) {
  const std::string leaked = "Leaked-Secret-88";
  auto north_source = [](Json& doc, const std::string& text) {
    for (Json& layer : doc["maps"][0]["layers"]) layer["source"] = text;
    doc["maps"][0]["tables"][0]["source"] = text;
    for (Json& rel : doc["relationships"])
      if (rel["origin"]["source"].is_string()) {
        rel["origin"]["source"] = text;
        rel["destination"]["source"] = text;
        if (rel.contains("mapping")) rel["mapping"]["source"] = text;
      }
  };
  const std::string tcp = "PG:host=127.0.0.1 port=" + std::to_string(g_world->server.Port()) +
                          " dbname=atlas user=analyst";
  // Port 1: nothing listens there.
  const int closed_port = g_world->server.Port() == 1 ? 2 : 1;
  const ErrorCase cases[] = {
      {"unreachable",
       [&](Json& d) {
         north_source(d, "PG:host=127.0.0.1 port=" + std::to_string(closed_port) +
                             " dbname=atlas user=analyst");
       },
       kPassword, "server not reachable", true},
      {"wrong password", [](Json&) {}, "not-the-password", "authentication refused", true},
      {"no password", [](Json&) {}, "", "authentication refused", true},
      {"missing schema", [&](Json& d) { north_source(d, tcp + " active_schema=nowhere"); },
       kPassword, "no schema 'nowhere'", true},
      {"missing table", [](Json& d) { d["maps"][0]["layers"][1]["class"] = "FISHY"; }, kPassword,
       "maps[0].layers[1].class: no table 'FISHY' in schema 'north'", true},
      {"missing mapping table",
       [](Json& d) { d["relationships"][0]["mapping"]["table"] = "NO_MAPPING"; }, kPassword,
       "relationships[0].mapping.table: no table 'NO_MAPPING'", true},
      {"missing key", [](Json& d) { d["relationships"][0]["origin_primary_key"] = "AREA_IDX"; },
       kPassword, "relationships[0].origin_primary_key: no field 'AREA_IDX' in BIRDS of PG:", true},
      {"password in the connection", [&](Json& d) { north_source(d, tcp + " password=" + leaked); },
       kPassword, "maps[0].layers[0].source: a password does not belong in a map document", false},
      {"password in the object",
       [&](Json& d) { d["maps"][1]["layers"][0]["source"]["password"] = leaked; }, kPassword,
       "maps[1].layers[0].source.password: a password does not belong", false},
      {"NUL in the connection",
       [&](Json& d) { north_source(d, tcp + " application_name=a" + std::string(1, '\0') + "b"); },
       kPassword, "must not contain a NUL character", false},
      {"unknown keyword", [&](Json& d) { north_source(d, tcp + " passwort=" + leaked); }, kPassword,
       "'passwort' is not a PostgreSQL connection keyword", false},
      // What the server says, once, rather than the aborted transaction that follows it.
      {"no SELECT on a table", [](Json&) {}, kPassword,
       "maps[0].layers[1].class: permission denied for table FISH in schema north", true,
       "REVOKE SELECT ON north.\"FISH\" FROM analyst", "GRANT SELECT ON north.\"FISH\" TO analyst"},
      {"no USAGE on a schema", [](Json&) {}, kPassword,
       "maps[1].layers[0].class: permission denied for schema south", true,
       "REVOKE USAGE ON SCHEMA south FROM analyst", "GRANT USAGE ON SCHEMA south TO analyst"},
      // Only the reads of the locked table wait, whichever statements the load runs before.
      {"lock timeout",
       [&](Json& d) {
         north_source(d, tcp + " active_schema=north options='-c lock_timeout=100'");
       },
       kPassword, "canceling statement due to lock timeout", true, nullptr, nullptr,
       "north.biofile"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.what);
    Json doc = g_world->document_json;
    c.change(doc);
    const fs::path path = g_world->dir / "bad.tvmap.json";
    std::ofstream(path) << doc.dump(2);
    if (c.setup) g_world->server.Psql("atlas", c.setup);
    GDALDataset& admin = *g_world->admin;
    if (c.locked) {
      ASSERT_EQ(admin.StartTransaction(), OGRERR_NONE);
      admin.ReleaseResultSet(admin.ExecuteSQL(
          (std::string("LOCK TABLE ") + c.locked + " IN ACCESS EXCLUSIVE MODE").c_str(), nullptr,
          nullptr));
    }
    ::setenv("PGPASSWORD", c.password, 1);
    const CommandResult r =
        RunCommand("printf 'layers\\n' | " + ShellQuote(TOLVANE_CLI) + " run --registry " +
                   ShellQuote(g_world->registry.string()) + " - " + ShellQuote(path.string()));
    ::setenv("PGPASSWORD", kPassword, 1);
    if (c.locked) {
      EXPECT_EQ(admin.CommitTransaction(), OGRERR_NONE);
    }
    if (c.teardown) g_world->server.Psql("atlas", c.teardown);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
    if (c.names_source) {
      EXPECT_NE(r.output.find("PG:host=127.0.0.1"), std::string::npos);
    }
    EXPECT_EQ(r.output.find(kPassword), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find(leaked), std::string::npos) << r.output;
  }
  const CommandResult log = RunCommand("cat " + ShellQuote(g_world->server.LogFile().string()));
  EXPECT_EQ(log.output.find(kPassword), std::string::npos);
  EXPECT_EQ(log.output.find(leaked), std::string::npos);
}

// A table name is taken whole: north."bio.dot" is that table, never the table dot of a schema
// bio (which GDAL's own name parsing would read), loaded, read lazily and read for its keys.
TEST(PostgisDocument, QuotedTableNameWithADotIsReadWhole) {
  g_world->server.Psql("atlas",
                       "CREATE TABLE north.\"bio.dot\" AS SELECT * FROM north.biofile WHERE "
                       "\"OBJECTID\" <= 3; ALTER TABLE north.\"bio.dot\" ADD PRIMARY KEY "
                       "(\"OBJECTID\"); CREATE SCHEMA bio; CREATE TABLE bio.dot (\"OBJECTID\" int "
                       "PRIMARY KEY, name text); INSERT INTO bio.dot VALUES (99, 'decoy'); GRANT "
                       "USAGE ON SCHEMA bio TO analyst; GRANT SELECT ON north.\"bio.dot\", bio.dot "
                       "TO analyst");
  struct Cleanup {
    ~Cleanup() {
      g_world->server.Psql("atlas", "DROP TABLE north.\"bio.dot\"; DROP SCHEMA bio CASCADE");
    }
  } cleanup;
  Json doc = g_world->document_json;
  Json table = doc["maps"][0]["tables"][0];
  table["table"] = "north.\"bio.dot\"";
  doc["maps"][0]["tables"].push_back(table);
  const fs::path path = g_world->dir / "dotted.tvmap.json";
  std::ofstream(path) << doc.dump(2);
  const std::vector<int64_t> expected{1, 2, 3};
  const std::string name = SqlRows("SELECT name FROM north.biofile WHERE \"OBJECTID\" = 2").front();
  for (const bool lazy : {false, true}) {
    SCOPED_TRACE(lazy ? "lazy" : "whole");
    data::LoadOptions options;
    options.lazy = lazy;
    auto loaded = data::OpenDocument(path, options);
    auto dotted = loaded.workspaces[0]->FindTable("bio.dot");
    ASSERT_TRUE(dotted);
    EXPECT_EQ(dotted->Oids(), std::vector<int32_t>(expected.begin(), expected.end()));
    const int32_t field = dotted->FindField("name");
    ASSERT_GE(field, 0);
    dotted->ReadColumn(field);
    EXPECT_EQ(dotted->ValueAt(1, field).ToString(), name);
    // Only the tables the document names, each once.
    EXPECT_EQ(loaded.workspaces[0]->Tables().size(), 12u);
  }
  auto reader = data::KeyColumnReader::OpenPostgres(
      "PG:host=127.0.0.1 port=" + std::to_string(g_world->server.Port()) +
          " dbname=atlas user=analyst active_schema=north",
      {"\"bio.dot\"", "biofile"});
  EXPECT_EQ(reader.TableNames(), (std::vector<std::string>{"bio.dot", "biofile"}));
  const data::KeyTable keys = reader.Read({"\"bio.dot\"", {"name"}, false});
  EXPECT_EQ(keys.ids, expected);
}

std::string AnalystSource(const std::string& schema) {
  return "PG:host=127.0.0.1 port=" + std::to_string(g_world->server.Port()) +
         " dbname=atlas user=analyst active_schema=" + schema;
}

// Reads each request by binary copy and through GDAL's loop, in one reader (one snapshot).
void ExpectCopyAsLoop(data::KeyColumnReader& reader, const std::vector<data::KeyRequest>& requests,
                      uint64_t copied, uint64_t handed_over) {
  const data::PgCopyCounts before = data::PgCopyReaderCounts();
  const auto copy = reader.ReadTables(requests);
  const data::PgCopyCounts after = data::PgCopyReaderCounts();
  data::SetPgCopy(false);
  const auto loop = reader.ReadTables(requests);
  data::SetPgCopy(true);
  EXPECT_EQ(after.reads - before.reads, copied);
  EXPECT_EQ(after.hand_overs - before.hand_overs, handed_over);
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(requests[i].table);
    ExpectSameKeys(copy[i], loop[i]);
  }
}

// Every table of both atlases, every column the copy decodes, and the envelopes of the layers:
// the copy reads exactly what GDAL's loop reads.
TEST(PostgisKeys, CopyReadsTheAtlasAsGdalsLoop) {
  for (const char* schema : {"north", "south"}) {
    SCOPED_TRACE(schema);
    std::map<std::string, std::vector<std::string>> fields;
    std::map<std::string, bool> shaped;
    for (const std::string& row : SqlRows(
             std::string(
                 "SELECT table_name, column_name, data_type FROM information_schema.columns "
                 "WHERE table_schema = '") +
             schema + "' AND column_name <> 'OBJECTID' ORDER BY table_name, ordinal_position")) {
      const size_t bar = row.find('|'), bar2 = row.rfind('|');
      const std::string table = row.substr(0, bar), column = row.substr(bar + 1, bar2 - bar - 1);
      const std::string type = row.substr(bar2 + 1);
      fields[table];
      if (type == "USER-DEFINED") shaped[table] = true;
      if (type == "integer" || type == "smallint" || type == "bigint" ||
          type == "double precision" || type == "text" || type == "character varying")
        fields[table].push_back(column);
    }
    ASSERT_GE(fields.size(), 8u);
    std::vector<std::string> names;
    std::vector<data::KeyRequest> requests;
    for (const auto& [table, columns] : fields) {
      names.push_back("\"" + table + "\"");
      requests.push_back({"\"" + table + "\"", columns, shaped[table]});
    }
    auto reader = data::KeyColumnReader::OpenPostgres(AnalystSource(schema), names);
    ExpectCopyAsLoop(reader, requests, requests.size(), 0);
  }
}

// A table made to hold every key type at its limits, nulls, multi-byte and empty text, a shape,
// none and an empty one; types the copy would read otherwise are handed to GDAL's loop, and so
// are shapes that may hold arcs; an empty table is copied empty.
TEST(PostgisKeys, EveryKeyTypeNullsAndEmptyTablesAlike) {
  g_world->server.Psql(
      "atlas",
      "CREATE SCHEMA keys; CREATE TABLE keys.kinds (id bigint PRIMARY KEY, i2 smallint, i4 int, "
      "i8 bigint, b boolean, f8 float8, t text, v varchar(12), f4 real, n numeric(8,3), "
      "shape geometry(Polygon, 4326)); INSERT INTO keys.kinds VALUES "
      "(3, -32768, -2147483648, -9223372036854775808, true, -0.0, 'Ærø 日本 🐦', 'ünï', 1.1, "
      "1.25, 'POLYGON((0 0,1 0,1 1,0 0))'), "
      "(1, 32767, 2147483647, 9223372036854775807, false, 1e308, '', '', 0.1, -2, "
      "'POLYGON EMPTY'), "
      "(2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL), "
      "(7, 0, 0, 0, NULL, 0.1, 'a''b\"c\\d', 'x', NULL, NULL, "
      "'POLYGON((-70.1 42.3,-70 42.3,-70 42.35,-70.1 42.3))'); "
      "CREATE TABLE keys.curvy (id int PRIMARY KEY, k int, shape geometry); INSERT INTO "
      "keys.curvy VALUES (1, 5, 'CURVEPOLYGON(CIRCULARSTRING(0 0,1 1,2 0,1 -1,0 0))'); "
      "CREATE TABLE keys.nothing (id int PRIMARY KEY, k int, t text); "
      "GRANT USAGE ON SCHEMA keys TO analyst; GRANT SELECT ON ALL TABLES IN SCHEMA keys TO "
      "analyst");
  struct Cleanup {
    ~Cleanup() { g_world->server.Psql("atlas", "DROP SCHEMA keys CASCADE"); }
  } cleanup;
  auto reader =
      data::KeyColumnReader::OpenPostgres(AnalystSource("keys"), {"kinds", "curvy", "nothing"});
  const std::vector<std::string> decoded{"i2", "i4", "i8", "b", "f8", "t", "v"};
  ExpectCopyAsLoop(reader, {{"kinds", decoded, true}, {"kinds", decoded, false}}, 2, 0);
  ExpectCopyAsLoop(reader, {{"kinds", {"i4", "f4"}, false}, {"kinds", {"n"}, false}}, 0, 2);
  ExpectCopyAsLoop(reader, {{"curvy", {"k"}, true}, {"curvy", {"k"}, false}}, 1, 1);
  ExpectCopyAsLoop(reader, {{"nothing", {"k", "t"}, false}}, 1, 0);
  const data::KeyTable kinds = reader.Read({"kinds", decoded, true});
  EXPECT_EQ(kinds.ids, (std::vector<int64_t>{1, 2, 3, 7}));
  EXPECT_EQ(kinds.columns[5].TextAt(2), "Ærø 日本 🐦");
  EXPECT_TRUE(kinds.envelopes[0].IsEmpty());
  EXPECT_EQ(kinds.envelopes[3].xmin, -70.1);
  EXPECT_TRUE(reader.Read({"nothing", {"k"}, false}).ids.empty());
}

// The copy reads in the snapshot of the open, on its own connection: a change committed after
// the open is not seen, and a connection the server drops ends that read with one line naming
// source and table; the next read connects again, in the same snapshot.
TEST(PostgisKeys, CopyKeepsTheSnapshotOfTheOpenAndSurvivesADroppedConnection) {
  auto reader = data::KeyColumnReader::OpenPostgres(AnalystSource("north"), {"biofile"});
  const data::KeyRequest names{"biofile", {"name"}, false};
  const std::string before = SqlRows("SELECT name FROM north.biofile WHERE \"OBJECTID\" = 2")[0];
  g_world->server.Psql("atlas", "UPDATE north.biofile SET name = 'Changed' WHERE \"OBJECTID\" = 2");
  struct Restore {
    std::string name;
    ~Restore() {
      std::string quoted;
      for (char c : name) quoted += c == '\'' ? std::string("''") : std::string(1, c);
      g_world->server.Psql(
          "atlas", "UPDATE north.biofile SET name = '" + quoted + "' WHERE \"OBJECTID\" = 2");
    }
  } restore{before};
  const uint64_t copied = data::PgCopyReaderCounts().reads;
  const data::KeyTable first = reader.Read(names);
  EXPECT_EQ(data::PgCopyReaderCounts().reads, copied + 1);
  ASSERT_GE(first.ids.size(), 2u);
  EXPECT_EQ(first.columns[0].TextAt(1), before);

  g_world->server.Psql("atlas",
                       "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE "
                       "application_name = 'tolvane' AND usename = 'analyst'");
  std::string message;
  try {
    reader.Read(names);
  } catch (const host::Error& e) {
    message = e.Description();
  }
  EXPECT_NE(message.find("PG:host=127.0.0.1"), std::string::npos) << message;
  EXPECT_NE(message.find("table 'biofile'"), std::string::npos) << message;
  EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  EXPECT_EQ(message.find(kPassword), std::string::npos) << message;

  const data::KeyTable again = reader.Read(names);
  ExpectSameKeys(again, first);
}

// A server that refuses to export the open's snapshot has ended the open's transaction with that
// refusal: the key read fails with the server's words, never with the aborted transaction that
// reading the keys otherwise would meet.
TEST(PostgisKeys, ASnapshotTheServerRefusesIsTheError) {
  g_world->server.Psql("atlas",
                       "REVOKE EXECUTE ON FUNCTION pg_catalog.pg_export_snapshot() FROM PUBLIC");
  struct Restore {
    ~Restore() {
      g_world->server.Psql("atlas",
                           "GRANT EXECUTE ON FUNCTION pg_catalog.pg_export_snapshot() TO PUBLIC");
    }
  } restore;
  auto reader = data::KeyColumnReader::OpenPostgres(AnalystSource("north"), {"biofile"});
  std::string message;
  try {
    reader.Read({"biofile", {"name"}, false});
  } catch (const host::Error& e) {
    message = e.Description();
  }
  EXPECT_NE(message.find("PG:host=127.0.0.1"), std::string::npos) << message;
  EXPECT_NE(message.find("table 'biofile'"), std::string::npos) << message;
  EXPECT_NE(message.find("permission denied for function pg_export_snapshot"), std::string::npos)
      << message;
  EXPECT_EQ(message.find('\n'), std::string::npos) << message;
}

// A server that stops answering (SIGSTOP: the kernel still keeps its connections alive) ends a
// load, a later lazy read and a key read within the wait TOLVANE_PG_TIMEOUT sets, with one line
// naming the source, the table and the wait.
TEST(PostgisErrors, AServerThatStopsAnsweringEndsTheReadWithOneLine) {
  ::setenv("TOLVANE_PG_TIMEOUT", "2", 1);
  const std::string source = "PG:host=127.0.0.1 port=" + std::to_string(g_world->server.Port()) +
                             " dbname=atlas user=analyst active_schema=north";
  struct Case {
    const char* what;
    const char* where;           // the table named
    std::function<void()> read;  // pauses the server partway
  };
  const Case cases[] = {
      {"whole load, stopped once counted", "table '",
       [&] {
         data::LoadOptions options;
         options.progress = [&, paused = false](uint64_t, uint64_t) mutable {
           if (!std::exchange(paused, true)) g_world->server.Pause();
         };
         data::OpenDocument(g_world->document, options);
       }},
      {"lazy read after the open", "table 'biofile'",
       [&] {
         data::LoadOptions options;
         options.lazy = true;
         auto loaded = data::OpenDocument(g_world->document, options);
         auto biofile = loaded.workspaces[0]->FindTable("biofile");
         g_world->server.Pause();
         biofile->ReadColumn(biofile->FindField("name"));
       }},
      {"key columns", "table 'biofile'",
       [&] {
         auto reader = data::KeyColumnReader::OpenPostgres(source, {"biofile"});
         g_world->server.Pause();
         reader.Read({"biofile", {"rarnum"}, false});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto start = std::chrono::steady_clock::now();
    std::string message;
    try {
      c.read();
    } catch (const host::Error& e) {
      message = e.Description();
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    g_world->server.Resume();
    EXPECT_NE(message.find("PG:host=127.0.0.1"), std::string::npos) << message;
    EXPECT_NE(message.find(c.where), std::string::npos) << message;
    EXPECT_NE(message.find("the server sent nothing for 2 s"), std::string::npos) << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    EXPECT_LT(waited, std::chrono::seconds(30));
  }
  ::unsetenv("TOLVANE_PG_TIMEOUT");
}

TEST(PostgisErrors, MessagesAreScrubbedOfPasswords) {
  ::setenv("PGPASSWORD", kPassword, 1);
  const std::pair<std::string, std::string> cases[] = {
      {"PG:dbname=a password=abc123 user=x", "PG:dbname=a password=*** user=x"},
      {"PG:dbname=a PASSWORD = 'a b\\' c' user=x", "PG:dbname=a PASSWORD = *** user=x"},
      {std::string("failed for ") + kPassword + "!", "failed for ***!"},
      {"no secret here: passwords are long", "no secret here: passwords are long"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(data::ScrubSecrets(in), out) << in;
}

}  // namespace
}  // namespace tolvane::testing
