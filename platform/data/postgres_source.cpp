#include "platform/data/postgres_source.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <set>

#include "platform/data/error.h"
#include "platform/data/gdal_compat.h"
#include "platform/data/pg_copy.h"
#include "platform/data/pg_watch.h"

namespace tolvane::data {

namespace {

// libpq's connection keywords (PostgreSQL 15) that a document may use. "password" and
// "sslpassword" are secrets and refused; "replication" would open a replication connection.
const std::set<std::string, std::less<>> kKeywords = {"host",
                                                      "hostaddr",
                                                      "port",
                                                      "dbname",
                                                      "user",
                                                      "passfile",
                                                      "channel_binding",
                                                      "connect_timeout",
                                                      "client_encoding",
                                                      "options",
                                                      "application_name",
                                                      "fallback_application_name",
                                                      "keepalives",
                                                      "keepalives_idle",
                                                      "keepalives_interval",
                                                      "keepalives_count",
                                                      "tcp_user_timeout",
                                                      "gssencmode",
                                                      "sslmode",
                                                      "requiressl",
                                                      "sslcompression",
                                                      "sslcert",
                                                      "sslkey",
                                                      "sslrootcert",
                                                      "sslcrl",
                                                      "sslcrldir",
                                                      "sslsni",
                                                      "requirepeer",
                                                      "ssl_min_protocol_version",
                                                      "ssl_max_protocol_version",
                                                      "krbsrvname",
                                                      "gsslib",
                                                      "service",
                                                      "target_session_attrs"};

constexpr const char* kNoPassword =
    "a password does not belong in a map document; set PGPASSWORD or use ~/.pgpass";

// libpq's limits on waiting: for the connection, and for a silent peer (TCP keepalives, and
// unacknowledged data).
const std::pair<const char*, const char*> kWaitLimits[] = {
    {"connect_timeout", "10"},    {"keepalives", "1"},       {"keepalives_idle", "10"},
    {"keepalives_interval", "5"}, {"keepalives_count", "3"}, {"tcp_user_timeout", "30000"}};

// What one statement (a cursor's fetch among them) may take on the server.
constexpr int kStatementTimeoutSeconds = 300;

// Rows a cursor fetches at once (GDAL's default is 500: one round trip each).
constexpr const char* kFetchRows = "5000";

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string QuoteValue(const std::string& value) {
  const bool plain = !value.empty() && std::none_of(value.begin(), value.end(), [](char c) {
    return std::isspace(static_cast<unsigned char>(c)) || c == '\'' || c == '\\';
  });
  if (plain) return value;
  std::string out = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// A NUL would cut the connection string short, dropping the read-only options after it.
void CheckNoNul(const std::string& text, const std::string& what) {
  if (text.find('\0') != std::string::npos)
    throw PgSourceError{what + " must not contain a NUL character"};
}

void CheckParam(const std::string& key, const std::string& value) {
  CheckNoNul(key, "a connection keyword");
  if (key == "password" || key == "sslpassword") throw PgSourceError{kNoPassword};
  CheckNoNul(value, "the value of '" + key + "'");
  if (!kKeywords.count(key))
    throw PgSourceError{"'" + key + "' is not a PostgreSQL connection keyword"};
  // libpq reads a dbname holding '=' or a URI as a whole connection string of its own.
  if (key == "dbname" &&
      (value.find('=') != std::string::npos || value.find("://") != std::string::npos))
    throw PgSourceError{"dbname must be a database name, not a connection string"};
}

// The display and the parts derived from the parameters.
void Finish(PgSource& source) {
  std::string text = "PG:";
  for (const auto& [key, value] : source.params) {
    if (text.size() > 3) text += ' ';
    text += key + "=" + QuoteValue(value);
    if (key == "dbname") source.database = value;
  }
  if (source.schema != "public") text += " active_schema=" + QuoteValue(source.schema);
  source.display = text;
  if (source.database.empty()) source.database = "postgres";
}

}  // namespace

std::vector<std::pair<std::string, std::string>> PgConnectionParams(const PgSource& source) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string options;
  std::set<std::string> given;
  for (const auto& [key, value] : source.params) {
    given.insert(key);
    if (key == "options") {
      options = value;
      continue;
    }
    out.emplace_back(key, value);
  }
  // A server or network gone quiet ends the load within a minute rather than never; a source
  // may set any of these itself.
  for (const auto& [key, value] : kWaitLimits)
    if (!given.count(key)) out.emplace_back(key, value);
  if (options.find("statement_timeout") == std::string::npos)
    options += std::string(options.empty() ? "" : " ") +
               "-c statement_timeout=" + std::to_string(kStatementTimeoutSeconds) + "s";
  options += std::string(options.empty() ? "" : " ") + "-c default_transaction_read_only=on";
  out.emplace_back("options", options);
  return out;
}

namespace {

// The connection string handed to GDAL.
std::string ConnectionString(const PgSource& source) {
  std::string out = "PG:";
  for (const auto& [key, value] : PgConnectionParams(source))
    out += (out.size() > 3 ? " " : "") + key + "=" + QuoteValue(value);
  return out;
}

std::string OneLine(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\t' || c == '\r') c = ' ';
  std::string out;
  for (char c : text)
    if (!(c == ' ' && (out.empty() || out.back() == ' '))) out += c;
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

bool Contains(const std::string& text, std::string_view what) {
  return text.find(what) != std::string::npos;
}

// GDAL's "PQconnectdb failed." and libpq's text, as one line saying what kind of failure it was.
std::string ConnectionProblem(const std::string& gdal_message) {
  std::string detail = gdal_message;
  for (const char* prefix : {"PQconnectdb failed.", "PQconnectdb failed:"})
    if (detail.rfind(prefix, 0) == 0) detail.erase(0, std::string_view(prefix).size());
  detail = OneLine(ScrubSecrets(detail));
  if (detail.empty()) detail = "no reason given";
  const char* kind = "cannot connect";
  if (Contains(detail, "password authentication failed") ||
      Contains(detail, "no password supplied") || Contains(detail, "authentication failed") ||
      Contains(detail, "pg_hba.conf") ||
      (Contains(detail, "role \"") && Contains(detail, "does not exist"))) {
    kind = "authentication refused";
  } else if (Contains(detail, "Connection refused") || Contains(detail, "could not translate") ||
             Contains(detail, "timeout expired") || Contains(detail, "No such file or directory") ||
             Contains(detail, "unreachable") || Contains(detail, "could not connect")) {
    kind = "server not reachable";
  }
  return std::string(kind) + " (" + detail + ")";
}

struct OpenOptions {
  std::vector<std::string> owned;
  std::vector<const char*> Pointers() const {
    std::vector<const char*> out;
    for (const std::string& s : owned) out.push_back(s.c_str());
    out.push_back(nullptr);
    return out;
  }
};

DatasetPtr Connect(const PgSource& source, OpenOptions options) {
  EnsureGdal();
  // One read-only snapshot for everything read through this connection; GDAL then opens no
  // transactions of its own.
  options.owned.push_back("PRELUDE_STATEMENTS=BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
  options.owned.push_back("CLOSING_STATEMENTS=ROLLBACK");
  options.owned.push_back("ACTIVE_SCHEMA=" + source.schema);
  const auto pointers = options.Pointers();
  static const char* const kDrivers[] = {"PostgreSQL", nullptr};
  GdalErrors errors;
  const std::string connection = ConnectionString(source);
  DatasetPtr ds(GDALDataset::Open(connection.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY, kDrivers,
                                  pointers.data(), nullptr));
  if (!ds) throw DataError(source.display, "", ConnectionProblem(errors.Failure()));
  if (errors.Failed())
    throw DataError(source.display, "",
                    "cannot be read: " + OneLine(ScrubSecrets(errors.Failure())));
  return ds;
}

// A connection and its watch; closing it (a ROLLBACK sent to the server) is watched too.
struct PgConnection {
  std::shared_ptr<PgWatch> watch;
  DatasetPtr ds;

  PgConnection(const PgSource& source, OpenOptions options)
      : watch(std::make_shared<PgWatch>(source.display, PgWaitLimit())) {
    ds = Watched(watch.get(), "", [&] {
      return watch->Connecting([&] { return Connect(source, std::move(options)); });
    });
  }
  ~PgConnection() {
    if (!ds) return;
    PgWatch::Waiting waiting(*watch);
    ds.reset();
  }
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;
};

// Exactly the tables a document named, by the names the workspace gives them, over one watched
// connection: nothing lists or reads the database's other tables.
class PgTableSet final : public GDALDataset {
 public:
  PgTableSet(const PgSource& source, const PgTables& tables, OpenOptions options)
      : connection_(source, std::move(options)),
        keys_(source, tables, *connection_.ds, *connection_.watch) {
    poDriver = connection_.ds->GetDriver();
    SetDescription(source.display.c_str());
    // The names GDAL can list are opened by its list (TABLES), whose failures it does not hide
    // as it does when opening a name with capitals on its own.
    if (std::any_of(tables.by_name.begin(), tables.by_name.end(),
                    [](const auto& entry) { return entry.second.open_as == entry.second.layer; }))
      Watched(connection_.watch.get(), "", [&] {
        GdalErrors errors;
        connection_.ds->GetLayerCount();
        if (errors.Failed())
          throw DataError(source.display, "",
                          "cannot be read: " + OneLine(ScrubSecrets(errors.Failure())));
      });
    std::set<std::string> seen;
    for (const auto& entry : tables.by_name) {
      const PgTable& t = entry.second;
      if (!seen.insert(t.layer).second) continue;
      const std::string where = "table '" + entry.first + "'";
      Watched(connection_.watch.get(), where, [&] {
        GdalErrors errors;
        OGRLayer* layer = connection_.ds->GetLayerByName(t.open_as.c_str());
        if (!layer || errors.Failed())
          throw DataError(
              source.display, where,
              "cannot be opened" + (errors.Failed() ? ": " + OneLine(ScrubSecrets(errors.Failure()))
                                                    : std::string()));
        if (t.open_as == t.layer) {
          layers_.push_back(layer);
        } else {
          renamed_.push_back(std::make_unique<compat::RenamedLayer>(*layer, t.layer));
          layers_.push_back(renamed_.back().get());
        }
      });
    }
  }
  PgWatch* Watch() const { return connection_.watch.get(); }
  PgKeyReader* Keys() { return &keys_; }

  int GetLayerCount() TOLVANE_GDAL_CONST override { return static_cast<int>(layers_.size()); }
  compat::DatasetLayer* GetLayer(int i) TOLVANE_GDAL_CONST override {
    return i >= 0 && i < GetLayerCount() ? layers_[static_cast<size_t>(i)] : nullptr;
  }
  int TestCapability(const char* what) TOLVANE_GDAL_CONST override {
    return connection_.ds->TestCapability(what);
  }
  OGRLayer* ExecuteSQL(const char* sql, OGRGeometry* filter, const char* dialect) override {
    return connection_.ds->ExecuteSQL(sql, filter, dialect);
  }
  void ReleaseResultSet(OGRLayer* result) override { connection_.ds->ReleaseResultSet(result); }

 private:
  PgConnection connection_;
  // Closed before GDAL's connection, whose transaction holds the snapshot it reads in.
  PgKeyReader keys_;
  // Under the names the workspace gives them: GDAL names a layer opened with its shape column
  // given "table(column)".
  std::vector<std::unique_ptr<compat::RenamedLayer>> renamed_;
  std::vector<OGRLayer*> layers_;
};

// Exactly, else the one match ignoring case; empty when none or several.
std::string Find(const std::set<std::string>& names, const std::string& name) {
  if (names.count(name)) return name;
  std::string found;
  for (const std::string& n : names) {
    if (!EqualIgnoringCase(n, name)) continue;
    if (!found.empty()) return "";
    found = n;
  }
  return found;
}

// "table" or "schema.table"; a part in double quotes ("" for a quote) is taken whole, dots and
// all. Empty when a quote is left open or a part is empty.
std::vector<std::string> SplitTableName(const std::string& name) {
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '.') {
      if (parts.back().empty()) return {};
      parts.emplace_back();
    } else if (name[i] == '"' && parts.back().empty()) {
      for (++i;; ++i) {
        if (i == name.size()) return {};
        if (name[i] == '"' && (i + 1 == name.size() || name[i + 1] != '"')) break;
        if (name[i] == '"') ++i;
        parts.back() += name[i];
      }
      if (i + 1 < name.size() && name[i + 1] != '.') return {};
      if (parts.back().empty()) return {};
    } else {
      parts.back() += name[i];
    }
  }
  if (parts.back().empty()) return {};
  return parts;
}

}  // namespace

bool IsPgSource(std::string_view text) {
  return text.size() >= 3 && EqualIgnoringCase(text.substr(0, 3), "PG:");
}

PgSource ParsePgSource(std::string_view text) {
  PgSource source;
  std::string_view rest = text.substr(3);
  if (rest.find("://") != std::string_view::npos)
    throw PgSourceError{"write the connection as keyword=value pairs, not as a URI"};
  size_t i = 0;
  auto skip_blanks = [&] {
    while (i < rest.size() && std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
  };
  for (skip_blanks(); i < rest.size(); skip_blanks()) {
    std::string key;
    while (i < rest.size() && rest[i] != '=' && !std::isspace(static_cast<unsigned char>(rest[i])))
      key += rest[i++];
    skip_blanks();
    if (i == rest.size() || rest[i] != '=')
      throw PgSourceError{"'" + key + "' needs '=' and a value (keyword=value pairs)"};
    ++i;
    skip_blanks();
    std::string value;
    if (i < rest.size() && rest[i] == '\'') {
      for (++i;; ++i) {
        if (i == rest.size())
          throw PgSourceError{"the value of '" + key + "' lacks its closing quote"};
        if (rest[i] == '\'') break;
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        value += rest[i];
      }
      ++i;
    } else {
      for (; i < rest.size() && !std::isspace(static_cast<unsigned char>(rest[i])); ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        value += rest[i];
      }
    }
    if (key == "active_schema") {
      if (value.empty()) throw PgSourceError{"active_schema must not be empty"};
      CheckNoNul(value, "active_schema");
      source.schema = value;
      continue;
    }
    CheckParam(key, value);
    source.params.emplace_back(key, value);
  }
  if (source.params.empty()) throw PgSourceError{"names no database (e.g. PG:dbname=atlas)"};
  Finish(source);
  return source;
}

PgSource PgSourceFromFields(const std::vector<std::pair<std::string, std::string>>& fields,
                            const std::string& schema) {
  PgSource source;
  for (const auto& [key, value] : fields) CheckParam(key, value);
  CheckNoNul(schema, "schema");
  source.params = fields;
  if (!schema.empty()) source.schema = schema;
  Finish(source);
  return source;
}

PgTables ResolvePgTables(const PgSource& source, const std::vector<std::string>& names) {
  PgConnection connection(source, {});
  GDALDataset* ds = connection.ds.get();
  // Every schema and the tables, views and foreign tables in it; no document text enters SQL.
  std::map<std::string, std::set<std::string>> catalog;
  // What the role may do, so that a refusal is told by name before GDAL meets it mid-load.
  struct Access {
    bool schema_usage = false;
    bool select = false;
    std::string shape;  // the first shape column, if any
  };
  std::map<std::pair<std::string, std::string>, Access> access;
  Watched(connection.watch.get(), "", [&] {
    GdalErrors errors;
    OGRLayer* rows = ds->ExecuteSQL(
        "SELECT n.nspname, c.relname, has_schema_privilege(n.oid, 'USAGE')::int, "
        "has_table_privilege(c.oid, 'SELECT')::int, (SELECT a.attname FROM "
        "pg_catalog.pg_attribute a JOIN pg_catalog.pg_type t ON t.oid = a.atttypid WHERE "
        "a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped AND t.typname IN "
        "('geometry', 'geography') ORDER BY a.attnum LIMIT 1) FROM pg_catalog.pg_namespace n "
        "LEFT JOIN pg_catalog.pg_class c ON c.relnamespace = n.oid AND c.relkind IN ('r', 'v', "
        "'m', 'p', 'f')",
        nullptr, nullptr);
    if (!rows)
      throw DataError(source.display, "",
                      "cannot list its tables: " + OneLine(ScrubSecrets(errors.Failure())));
    for (auto& row : *rows) {
      auto& tables = catalog[row->GetFieldAsString(0)];
      if (!row->IsFieldSetAndNotNull(1)) continue;
      tables.insert(row->GetFieldAsString(1));
      access[{row->GetFieldAsString(0), row->GetFieldAsString(1)}] = {
          row->GetFieldAsInteger(2) != 0, row->GetFieldAsInteger(3) != 0, row->GetFieldAsString(4)};
    }
    ds->ReleaseResultSet(rows);
  });
  std::set<std::string> schemas;
  for (const auto& [schema, tables] : catalog) schemas.insert(schema);

  PgTables out;
  for (const std::string& name : names) {
    if (out.by_name.count(name)) continue;
    const std::vector<std::string> parts = SplitTableName(name);
    if (parts.empty() || parts.size() > 2)
      throw PgMissingTable{name, "'" + name +
                                     "' is not a table name (table or schema.table; a name "
                                     "holding a dot goes in double quotes)"};
    const std::string wanted_schema = parts.size() == 2 ? parts[0] : source.schema;
    const std::string wanted_table = parts.back();
    const std::string schema = Find(schemas, wanted_schema);
    if (schema.empty())
      throw PgMissingTable{name, "no schema '" + wanted_schema + "' in " + source.display};
    const std::string table = Find(catalog[schema], wanted_table);
    if (table.empty())
      throw PgMissingTable{
          name, "no table '" + wanted_table + "' in schema '" + schema + "' of " + source.display};
    // GDAL takes "schema.table(shape)" apart at the first dot and the first parenthesis.
    if (table.find_first_of("()") != std::string::npos ||
        schema.find_first_of(".()") != std::string::npos)
      throw PgMissingTable{name, "'" + schema + "." + table +
                                     "': a table name with parentheses, or a schema name with a "
                                     "dot or parentheses, cannot be read (a view under another "
                                     "name can)"};
    const Access& may = access[{schema, table}];
    if (!may.schema_usage)
      throw PgMissingTable{name, "permission denied for schema " + schema + " of " +
                                     source.display + " (the role lacks USAGE on it)"};
    if (!may.select)
      throw PgMissingTable{name, "permission denied for table " + table + " in schema " + schema +
                                     " of " + source.display + " (the role lacks SELECT on it)"};
    // Named as GDAL names a layer: without its schema in the active one.
    PgTable t{schema, table, schema == source.schema ? table : schema + "." + table, ""};
    // GDAL's list of tables splits at dots and commas, and a name of the active schema with a dot
    // is split again; with its shape column given, it is taken at the first dot, whole.
    t.open_as =
        table.find_first_of(".,") == std::string::npos && schema.find(',') == std::string::npos
            ? t.layer
            : schema + "." + table + "(" + may.shape + ")";
    for (const auto& [other, o] : out.by_name)
      if (o.layer == t.layer && (o.schema != schema || o.table != table))
        throw PgMissingTable{name, "'" + name + "' and '" + other + "' would both be known as '" +
                                       t.layer + "'; name one of them through a view"};
    out.by_name[name] = std::move(t);
  }
  return out;
}

DatasetPtr OpenPgTables(const PgSource& source, const PgTables& tables) {
  // Should GDAL list tables after all, only these.
  std::string list;
  std::set<std::string> seen;
  for (const auto& [name, t] : tables.by_name) {
    if (t.open_as != t.layer || !seen.insert(t.schema + "." + t.table).second) continue;
    list += (list.empty() ? "" : ",") + t.schema + "." + t.table;
  }
  OpenOptions options;
  if (!list.empty()) options.owned.push_back("TABLES=" + list);
  return DatasetPtr(new PgTableSet(source, tables, std::move(options)));
}

PgWatch* PgWatchOf(GDALDataset* ds) {
  const auto* set = dynamic_cast<const PgTableSet*>(ds);
  return set ? set->Watch() : nullptr;
}

PgKeyReader* PgKeysOf(GDALDataset* ds) {
  auto* set = dynamic_cast<PgTableSet*>(ds);
  return set ? set->Keys() : nullptr;
}

std::string ScrubSecrets(std::string text) {
  // password=value, password='quoted value', in any letter case.
  for (size_t at = 0;;) {
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    at = lower.find("password", at);
    if (at == std::string::npos) break;
    size_t i = at + 8;
    while (i < text.size() && text[i] == ' ') ++i;
    if (i == text.size() || text[i] != '=') {
      at += 8;
      continue;
    }
    ++i;
    while (i < text.size() && text[i] == ' ') ++i;
    size_t end = i;
    if (end < text.size() && text[end] == '\'') {
      for (++end; end < text.size() && text[end] != '\''; ++end)
        if (text[end] == '\\') ++end;
      end = std::min(end + 1, text.size());
    } else {
      while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) &&
             text[end] != '\'' && text[end] != '"')
        ++end;
    }
    text.replace(i, end - i, "***");
    at = i + 3;
  }
  if (const char* env = std::getenv("PGPASSWORD"); env && std::string_view(env).size() >= 3) {
    const std::string secret = env;
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
      text.replace(at, secret.size(), "***");
  }
  return text;
}

PgFetchSize::PgFetchSize() {
  // A fetch size set for GDAL (environment or configuration) wins.
  if (CPLGetConfigOption("OGR_PG_CURSOR_PAGE", nullptr)) return;
  active_ = true;
  CPLSetThreadLocalConfigOption("OGR_PG_CURSOR_PAGE", kFetchRows);
}

PgFetchSize::~PgFetchSize() {
  if (active_) CPLSetThreadLocalConfigOption("OGR_PG_CURSOR_PAGE", nullptr);
}

}  // namespace tolvane::data
