/*
 * Copies each region's File Geodatabase into a PostgreSQL schema named after the region and
 * prepares it for joins. Loader holds one update connection, reused across regions, and every
 * failure goes through Fail, which throws WriteError with the connection as its path. Load lists
 * the source's tables, refuses or drops clashing ones, creates the schema, translates with GDAL,
 * then indexes the join keys and analyzes each copied table. CheckConnection separately adds the
 * "PG:" prefix and refuses connections holding a password.
 */
#include "postgis_loader.h"

#include <gdal_priv.h>
#include <gdal_utils.h>
#include <ogrsf_frmts.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <set>

#include "atlas_writer.h"
#include "map_document.h"

namespace atlas {

namespace fs = std::filesystem;

namespace {

// Datasets are closed with GDALClose rather than deleted.
struct DatasetCloser {
  void operator()(GDALDataset* ds) const { GDALClose(ds); }
};
using DatasetPtr = std::unique_ptr<GDALDataset, DatasetCloser>;

// GDAL's last message on one line: newlines and tabs become spaces, and an empty message becomes a
// fixed phrase.
std::string LastError() {
  std::string message = CPLGetLastErrorMsg();
  for (char& c : message)
    if (c == '\n' || c == '\t') c = ' ';
  return message.empty() ? "no reason given" : message;
}

// An identifier in double quotes, as PostgreSQL reads it.
std::string Ident(const std::string& name) {
  // Embedded quotes are doubled, so a"b becomes "a""b"; quoting also keeps mixed-case names as
  // written.
  std::string out = "\"";
  for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

class Loader {
 public:
  Loader(std::string connection, bool force) : connection_(std::move(connection)), force_(force) {
    // Only the PostgreSQL driver may claim the connection string, opened for update so tables can
    // be written.
    static const char* const kDrivers[] = {"PostgreSQL", nullptr};
    CPLErrorReset();
    db_.reset(GDALDataset::Open(connection_.c_str(), GDAL_OF_VECTOR | GDAL_OF_UPDATE, kDrivers));
    if (!db_) Fail("cannot connect: " + LastError());
  }

  [[noreturn]] void Fail(const std::string& problem) const {
    throw WriteError(connection_, problem);
  }

  void Execute(const std::string& sql) {
    // ExecuteSQL returns no layer for statements such as DROP or CREATE, so failure is judged from
    // GDAL's error state, cleared first so an earlier error is not blamed on this statement.
    CPLErrorReset();
    OGRLayer* result = db_->ExecuteSQL(sql.c_str(), nullptr, nullptr);
    if (result) db_->ReleaseResultSet(result);
    if (CPLGetLastErrorType() >= CE_Failure) Fail(sql + ": " + LastError());
  }

  std::set<std::string> TablesIn(const std::string& schema) {
    std::set<std::string> out;
    // The schema is one of the region names, never outside text.
    OGRLayer* rows = db_->ExecuteSQL(
        ("SELECT c.relname FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON "
         "n.oid = c.relnamespace WHERE n.nspname = '" +
         schema + "'")
            .c_str(),
        nullptr, nullptr);
    if (!rows) Fail("cannot list the tables of schema " + schema + ": " + LastError());
    // Each row's first field is a relation name in the schema; the set is empty when the schema
    // does not exist yet.
    for (auto& row : *rows) out.insert(row->GetFieldAsString(0));
    db_->ReleaseResultSet(rows);
    return out;
  }

  void Load(const fs::path& gdb, const Region& region) {
    const std::string& schema = region.name;
    DatasetPtr src(GDALDataset::Open(gdb.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY));
    if (!src) throw WriteError(gdb, "cannot be read back: " + LastError());
    std::vector<std::string> tables;
    for (OGRLayer* layer : src->GetLayers()) tables.emplace_back(layer->GetName());

    const std::set<std::string> existing = TablesIn(schema);
    // Only tables the source will write are checked, so other tables in the schema stay; without
    // force the first clash throws and nothing is dropped.
    for (const std::string& t : tables) {
      if (!existing.count(t)) continue;
      if (!force_)
        Fail("table " + schema + "." + t + " exists already (use --force to replace it)");
      Execute("DROP TABLE " + Ident(schema) + "." + Ident(t));
    }
    // Made after the drops and before the copy, which writes into the schema named by the SCHEMA
    // option.
    Execute("CREATE SCHEMA IF NOT EXISTS " + Ident(schema));

    // ogr2ogr's options: names and identifiers as in the File Geodatabase, batched commits.
    std::vector<std::string> owned = {
        "-lco", "SCHEMA=" + schema,   "-lco",          "LAUNDER=NO", "-lco", "FID=OBJECTID",
        "-lco", "SPATIAL_INDEX=GIST", "-preserve_fid", "-gt",        "65536"};
    // argv points into owned's strings, so owned must outlive GDALVectorTranslateOptionsNew; the
    // list ends in a null pointer.
    std::vector<char*> argv;
    for (std::string& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::unique_ptr<GDALVectorTranslateOptions, decltype(&GDALVectorTranslateOptionsFree)> options(
        GDALVectorTranslateOptionsNew(argv.data(), nullptr), &GDALVectorTranslateOptionsFree);
    if (!options) Fail("bad translation options: " + LastError());
    GDALDatasetH source = GDALDataset::ToHandle(src.get());
    int usage_error = 0;
    CPLErrorReset();
    // With no destination name and db_ as the destination, the layers are appended into the open
    // database; the handle returned is db_'s own.
    GDALDatasetH out = GDALVectorTranslate(nullptr, GDALDataset::ToHandle(db_.get()), 1, &source,
                                           options.get(), &usage_error);
    // A returned handle is not enough: errors raised during the copy are caught through the error
    // state.
    if (!out || CPLGetLastErrorType() >= CE_Failure)
      Fail("cannot copy " + gdb.filename().string() + " into schema " + schema + ": " +
           LastError());

    // The join keys of every relationship class, and statistics for the planner.
    const std::string q = Ident(schema) + ".";
    // A set so a mapping table shared by several plans is indexed once; plans without one add
    // nothing.
    std::set<std::string> mapping_tables;
    for (const RelationshipPlan& plan : region.relationships)
      if (!plan.mapping_table.empty()) mapping_tables.insert(plan.mapping_table);
    for (const LayerInfo& info : BiologyLayers())
      for (const char* key : {"AREA_ID", "RARNUM"})
        Execute("CREATE INDEX ON " + q + Ident(info.class_name) + " (" + Ident(key) + ")");
    for (const std::string& m : mapping_tables)
      for (const char* key : {"AREA_ID", "RARNUM"})
        Execute("CREATE INDEX ON " + q + Ident(m) + " (" + Ident(key) + ")");
    // biofile's key is the lowercase rarnum, as the relationship classes name it.
    Execute("CREATE INDEX ON " + q + Ident(kBiofileTable) + " (" + Ident("rarnum") + ")");
    for (const std::string& t : tables) Execute("ANALYZE " + q + Ident(t));
  }

 private:
  std::string connection_;
  bool force_;
  DatasetPtr db_;
};

// First looks for "password" in any case followed, after spaces, by '=': "PG:dbname=a Password =
// x" is caught.
bool HasPassword(const std::string& connection) {
  std::string lower = connection;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (size_t at = lower.find("password"); at != std::string::npos;
       at = lower.find("password", at + 8)) {
    size_t i = at + 8;
    while (i < lower.size() && lower[i] == ' ') ++i;
    if (i < lower.size() && lower[i] == '=') return true;
  }
  // A URI's user:password@host.
  const size_t scheme = lower.find("://");
  if (scheme == std::string::npos) return false;
  const size_t at = lower.find('@', scheme);
  return at != std::string::npos &&
         lower.substr(scheme + 3, at - scheme - 3).find(':') != std::string::npos;
}

}  // namespace

std::string CheckConnection(const std::string& connection) {
  std::string out = connection;
  // The prefix test ignores case, so "pg:host=db" is kept as given and "host=db" becomes
  // "PG:host=db".
  if (out.size() < 3 || !std::equal(out.begin(), out.begin() + 3, "PG:", [](char a, char b) {
        return std::toupper(static_cast<unsigned char>(a)) == b;
      }))
    out = "PG:" + out;
  // The error names only "PG:" so the password is not repeated in the message.
  if (HasPassword(out))
    throw WriteError("PG:",
                     "the connection must not hold a password; set PGPASSWORD or use ~/.pgpass");
  // URI forms are refused even without a password.
  if (out.find("://") != std::string::npos)
    throw WriteError(out, "write the connection as keyword=value pairs (PG:host=... dbname=...)");
  return out;
}

void LoadIntoPostgis(const std::string& connection, const fs::path& dir,
                     const std::vector<Region>& regions, bool force) {
  Loader loader(connection, force);
  for (const Region& region : regions)
    loader.Load(dir / (region.name == "north" ? kNorthGdb : kSouthGdb), region);
}

}  // namespace atlas
