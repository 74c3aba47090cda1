// A PostgreSQL database named as a data source of a map document, opened read-only through
// GDAL's PostgreSQL driver. Internal to platform/data; the map document reader uses it.
//
//   PgSource src = ParsePgSource("PG:host=db.example port=5432 dbname=atlas user=analyst");
//   PgSource obj = PgSourceFromFields({{"host", "db"}, {"dbname", "atlas"}}, "north");
//   PgTables tables = ResolvePgTables(src, {"BIRDS", "north.biofile"});   // connects
//   DatasetPtr ds = OpenPgTables(src, tables);
//
// The password never comes from the document: libpq takes it from PGPASSWORD or ~/.pgpass. A
// source that carries one is refused. Every connection sets default_transaction_read_only and
// reads everything in one read-only, repeatable-read transaction (one snapshot of all tables).
// Messages never hold a password: ScrubSecrets takes out any that GDAL or libpq might echo.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/data/gdal_support.h"

namespace tolvane::data {

struct PgSource {
  // libpq connection keywords and values, in the order given, never "password".
  std::vector<std::pair<std::string, std::string>> params;
  // Where unqualified table names are looked up ("public" unless the source names one).
  std::string schema = "public";
  // "PG:host=... dbname=... active_schema=...": what messages show; equal sources show alike.
  std::string display;
  // The database's name, for the workspace.
  std::string database;
};

// Thrown for a source that cannot be used as written; problem never quotes a password.
struct PgSourceError {
  std::string problem;
};

// True when text names a PostgreSQL source ("PG:" in any letter case).
bool IsPgSource(std::string_view text);

// Parses "PG:keyword=value ..." (libpq's keyword/value form; quoted values with \' and \\). The
// GDAL keyword active_schema sets the schema. PgSourceError for a password, a URI, a malformed
// pair or an unknown keyword.
PgSource ParsePgSource(std::string_view text);

// A source from the document's object form: fields as libpq keywords (host, port, dbname, user).
PgSource PgSourceFromFields(const std::vector<std::pair<std::string, std::string>>& fields,
                            const std::string& schema);

// Each table name of the document ("table" in the source's schema, or "schema.table"), found in
// the database exactly or else ignoring case, and the name GDAL will give its layer.
struct PgTable {
  std::string schema;
  std::string table;
  std::string layer;
  std::string open_as;  // what GDAL is asked for to open it whole
};
struct PgTables {
  std::map<std::string, PgTable> by_name;  // by the name as the document wrote it
};

// Thrown when a named table or its schema does not exist; name is the offending document name.
struct PgMissingTable {
  std::string name;
  std::string problem;
};

// Connects once to look the names up. DataError (file: the source's display) when the server
// cannot be reached, refuses the login or cannot be read; PgMissingTable for a missing schema or
// table.
PgTables ResolvePgTables(const PgSource& source, const std::vector<std::string>& names);

// Opens the resolved tables read-only, for reading in one snapshot with a large fetch size. The
// dataset has exactly these tables as its layers, named as PgTable::layer says. Reads through it
// go under a PgWatch (see PgWatchOf).
DatasetPtr OpenPgTables(const PgSource& source, const PgTables& tables);

// The libpq keywords and values of a connection to source: its own, the bounds on waiting that
// it does not set, and options making every transaction read-only.
std::vector<std::pair<std::string, std::string>> PgConnectionParams(const PgSource& source);

class PgWatch;
class PgKeyReader;
// The watch on the connection of a dataset OpenPgTables made; null for any other dataset.
PgWatch* PgWatchOf(GDALDataset* ds);
// The binary-copy reader of key columns (pg_copy.h) of a dataset OpenPgTables made, reading in
// its snapshot; null for any other dataset.
PgKeyReader* PgKeysOf(GDALDataset* ds);

// text with anything that looks like a password (password=..., the value of PGPASSWORD) blanked.
std::string ScrubSecrets(std::string text);

// Makes the cursors of the PostgreSQL driver fetch many rows at a time while it lives, unless
// GDAL's OGR_PG_CURSOR_PAGE is set already.
class PgFetchSize {
 public:
  PgFetchSize();
  ~PgFetchSize();
  PgFetchSize(const PgFetchSize&) = delete;
  PgFetchSize& operator=(const PgFetchSize&) = delete;

 private:
  bool active_ = false;
};

}  // namespace tolvane::data
