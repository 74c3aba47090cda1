/*
 * Reads the key columns of a PostgreSQL table, and optionally each row's shape envelope, through a
 * binary COPY on its own libpq connection that imports the snapshot of GDAL's transaction, so both
 * see the same rows. PgKeyReader::Read checks that every column maps exactly onto a wire kind,
 * builds the SELECT, runs the COPY and feeds the chunks to PgBinaryCopy, which decodes tuples into
 * the KeyTable as whole tuples arrive. Any table the copy would read differently from GDAL's own
 * loop is handed over: Read returns nothing and the caller reads it through GDAL. Process-wide
 * counters record reads and hand-overs, and an environment variable or SetPgCopy switches the copy
 * off.
 */
#include "platform/data/pg_copy.h"

#include <gdal_priv.h>
#include <libpq-fe.h>
#include <ogrsf_frmts.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>

#include "platform/data/dataset_reader.h"
#include "platform/data/error.h"
#include "platform/data/gdal_support.h"
#include "platform/data/pg_watch.h"
#include "platform/data/postgres_source.h"

namespace tolvane::data {

namespace {

// The 11-byte signature of PostgreSQL's binary COPY format, its trailing NUL included, so
// kHeaderSize is 19.
constexpr char kSignature[] = {'P', 'G', 'C', 'O', 'P', 'Y', '\n', '\xff', '\r', '\n', '\0'};
constexpr size_t kSignatureSize = sizeof kSignature;
constexpr size_t kHeaderSize = kSignatureSize + 8;  // the flags and the extension's length
// A header extension is unused by every server so far; a large one is not a stream of ours.
constexpr uint32_t kLongestExtension = 1 << 16;

// The COPY stream is in network byte order: the first byte is the most significant.
uint16_t U16(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint16_t>((u[0] << 8) | u[1]);
}
uint32_t U32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (static_cast<uint32_t>(u[0]) << 24) | (static_cast<uint32_t>(u[1]) << 16) |
         (static_cast<uint32_t>(u[2]) << 8) | static_cast<uint32_t>(u[3]);
}
uint64_t U64(const char* p) {
  return (static_cast<uint64_t>(U32(p)) << 32) | U32(p + 4);
}
// A float8 arrives as the big-endian bits of an IEEE double, so the bits are reassembled and
// reinterpreted.
double F64(const char* p) {
  return std::bit_cast<double>(U64(p));
}

[[noreturn]] void Malformed(std::string problem) {
  throw PgCopyError{std::move(problem)};
}

// Booleans are stored in integer columns as 0 or 1, but they do not count as an identifier type.
bool IsInteger(PgWire w) {
  return w == PgWire::kInt2 || w == PgWire::kInt4 || w == PgWire::kInt8 || w == PgWire::kBool;
}

// The fixed size of a wire kind's value; 0 for text.
int32_t SizeOf(PgWire w) {
  switch (w) {
    case PgWire::kInt2:
      return 2;
    case PgWire::kInt4:
      return 4;
    case PgWire::kInt8:
    case PgWire::kFloat8:
      return 8;
    case PgWire::kBool:
      return 1;
    case PgWire::kText:
      return 0;
  }
  // Reached only for a value outside the enumerators.
  return 0;
}

// The casts to signed types sign-extend, so the int2 bytes ff fe read as 65534 and become -2; the
// default case reads one boolean byte.
int64_t IntegerOf(PgWire w, const char* p) {
  switch (w) {
    case PgWire::kInt2:
      return static_cast<int16_t>(U16(p));
    case PgWire::kInt4:
      return static_cast<int32_t>(U32(p));
    case PgWire::kInt8:
      return static_cast<int64_t>(U64(p));
    default:
      return static_cast<unsigned char>(*p);
  }
}

}  // namespace

// ---- PgBinaryCopy

PgBinaryCopy::PgBinaryCopy(PgWire id, std::vector<PgWire> columns, bool envelopes, KeyTable& out)
    : id_(id), columns_(std::move(columns)), envelopes_(envelopes), out_(out) {
  // Checks that each wire kind can land in its output column: integers and booleans go to integer
  // columns, float8 to double columns, and text only to an empty text column that holds just its
  // first offset 0.
  if (!IsInteger(id_) || id_ == PgWire::kBool) Malformed("the identifier must be an integer");
  if (out_.columns.size() != columns_.size()) Malformed("the columns do not match the table");
  for (size_t c = 0; c < columns_.size(); ++c) {
    const KeyColumn& col = out_.columns[c];
    const PgWire w = columns_[c];
    const bool fits = IsInteger(w)           ? col.type == map::kInteger
                      : w == PgWire::kFloat8 ? col.type == map::kDouble
                                             : col.IsText() && col.offsets.size() == 1;
    if (!fits) Malformed("column '" + col.name + "' cannot hold what the stream sends");
  }
}

// Fast path: when nothing is pending, the chunk is parsed where it lies and only its unparsed tail
// is copied. Otherwise the chunk is appended to the tail and parsing resumes from the tail's
// start.
void PgBinaryCopy::Feed(std::string_view bytes) {
  if (bytes.empty()) return;
  if (ended_) Malformed("data after the end of the stream");
  if (pending_.empty()) {
    const size_t used = Parse(bytes.data(), bytes.size());
    pending_.assign(bytes.substr(used));
    return;
  }
  pending_.append(bytes);
  const size_t used = Parse(pending_.data(), pending_.size());
  pending_.erase(0, used);
}

// Called after the last chunk; a stream cut before its header or before the -1 trailer is refused.
void PgBinaryCopy::Finish() const {
  if (!header_done_) Malformed("the stream ends before its header");
  if (!ended_)
    Malformed("the stream ends after row " + std::to_string(rows_) + ", without its end");
}

// Returns how many bytes were consumed. That is 0 while the header is incomplete, and otherwise
// the end of the last whole tuple, so a partial tuple stays pending for the next Feed.
size_t PgBinaryCopy::Parse(const char* data, size_t size) {
  size_t at = 0;
  if (!header_done_) {
    // With fewer than 19 bytes, the bytes there are still compared with the signature, so a
    // foreign stream fails on its first chunk rather than at Finish.
    if (size < kHeaderSize) {
      if (std::memcmp(data, kSignature, std::min(size, kSignatureSize)) != 0)
        Malformed("not a binary COPY stream (no PGCOPY signature)");
      return 0;
    }
    if (std::memcmp(data, kSignature, kSignatureSize) != 0)
      Malformed("not a binary COPY stream (no PGCOPY signature)");
    // Bits 16-31 are critical: none is meant for a stream without row OIDs.
    if (U32(data + kSignatureSize) & 0xffff0000u)
      Malformed("the stream's header has flags this reader does not know");
    const uint32_t extension = U32(data + kSignatureSize + 4);
    if (extension > kLongestExtension) Malformed("the stream's header extension is too long");
    // The whole extension must have arrived before it is skipped unread.
    if (size - kHeaderSize < extension) return 0;
    at = kHeaderSize + extension;
    header_done_ = true;
  }
  // One identifier, one field per key column and four envelope values: three columns with
  // envelopes give 8 fields per tuple.
  const size_t fields = 1 + columns_.size() + (envelopes_ ? 4 : 0);
  while (size - at >= 2) {
    const auto count = static_cast<int16_t>(U16(data + at));
    // The -1 field count is the trailer, and it must be the last two bytes received.
    if (count == -1) {
      ended_ = true;
      if (size - at != 2) Malformed("data after the end of the stream");
      return size;
    }
    if (count < 0 || static_cast<size_t>(count) != fields)
      Malformed("row " + std::to_string(rows_ + 1) + " has " + std::to_string(count) +
                " fields, not " + std::to_string(fields));
    // The whole tuple must be here before any of it is taken.
    size_t p = at + 2;
    bool whole = true;
    // A first pass only walks the field lengths, so a tuple cut by the chunk's end leaves out_
    // untouched and parsing stops at its start.
    for (size_t f = 0; f < fields; ++f) {
      if (size - p < 4) {
        whole = false;
        break;
      }
      const auto length = static_cast<int32_t>(U32(data + p));
      p += 4;
      if (length == -1) continue;
      if (length < 0)
        Malformed("row " + std::to_string(rows_ + 1) + " has a field of negative length");
      if (size - p < static_cast<size_t>(length)) {
        whole = false;
        break;
      }
      p += static_cast<size_t>(length);
    }
    if (!whole) break;
    p = at + 2;
    // A NULL field (length -1) has no value bytes, so only its 4-byte length is skipped.
    auto next = [&](int32_t& length) {
      length = static_cast<int32_t>(U32(data + p));
      const char* value = data + p + 4;
      p += 4 + (length > 0 ? static_cast<size_t>(length) : 0);
      return value;
    };
    int32_t length = 0;
    const char* value = next(length);
    if (length == -1) Malformed("row " + std::to_string(rows_ + 1) + " has no object identifier");
    // The identifier must have exactly its type's size, for example 4 bytes for int4.
    if (length != SizeOf(id_))
      Malformed("row " + std::to_string(rows_ + 1) + ": the identifier has " +
                std::to_string(length) + " bytes");
    out_.ids.push_back(IntegerOf(id_, value));
    for (size_t c = 0; c < columns_.size(); ++c) {
      value = next(length);
      Field(c, value, length);
    }
    if (envelopes_) {
      double box[4] = {};
      int nulls = 0;
      for (double& v : box) {
        value = next(length);
        if (length == -1) {
          ++nulls;
          continue;
        }
        if (length != 8)
          Malformed("row " + std::to_string(rows_ + 1) + ": an envelope value has " +
                    std::to_string(length) + " bytes");
        v = F64(value);
      }
      // Either all four bounds are NULL, which gives a default Envelope for a shape without a box,
      // or none is.
      if (nulls != 0 && nulls != 4)
        Malformed("row " + std::to_string(rows_ + 1) + " has part of an envelope");
      out_.envelopes.push_back(nulls ? map::Envelope{}
                                     : map::Envelope{box[0], box[1], box[2], box[3]});
    }
    ++rows_;
    at = p;
  }
  return at;
}

// Appends one row to one column. Every row adds a null flag, and a NULL number adds a 0
// placeholder, so each vector stays aligned with ids. A text row adds its end offset, so "ab",
// NULL, "c" give the text "abc" and the offsets 0, 2, 2, 3.
void PgBinaryCopy::Field(size_t column, const char* value, int32_t length) {
  KeyColumn& col = out_.columns[column];
  const PgWire w = columns_[column];
  const bool null = length == -1;
  col.null.push_back(null ? 1 : 0);
  if (w == PgWire::kText) {
    if (!null) {
      if (std::memchr(value, '\0', static_cast<size_t>(length)))
        Malformed("row " + std::to_string(rows_ + 1) + ": field '" + col.name + "' holds a NUL");
      // Offsets are int32, so a column's text is capped at INT32_MAX bytes.
      if (col.text.size() + static_cast<size_t>(length) >
          static_cast<size_t>(std::numeric_limits<int32_t>::max()))
        Malformed("field '" + col.name + "' holds more than 2 GB of text");
      col.text.append(value, static_cast<size_t>(length));
    }
    col.offsets.push_back(static_cast<int32_t>(col.text.size()));
    return;
  }
  if (!null && length != SizeOf(w))
    Malformed("row " + std::to_string(rows_ + 1) + ": field '" + col.name + "' has " +
              std::to_string(length) + " bytes");
  if (w == PgWire::kFloat8) {
    col.reals.push_back(null ? 0 : F64(value));
    return;
  }
  // A boolean byte must be 0 or 1 to be stored as that integer.
  if (!null && w == PgWire::kBool && static_cast<unsigned char>(*value) > 1)
    Malformed("row " + std::to_string(rows_ + 1) + ": field '" + col.name +
              "' is neither true nor false");
  col.integers.push_back(null ? 0 : IntegerOf(w, value));
}

// ---- PgKeyReader

namespace {

// On unless TOLVANE_PG_COPY is exactly "0"; SetPgCopy can change it later.
std::atomic<bool> pg_copy_on{[] {
  const char* v = std::getenv("TOLVANE_PG_COPY");
  return !(v && std::string_view(v) == "0");
}()};
// The number of tables the copy read and the number it handed to GDAL, reported by
// PgCopyReaderCounts.
std::atomic<uint64_t> pg_copy_reads{0};
std::atomic<uint64_t> pg_copy_hand_overs{0};

// Type OIDs of the built-in types the copy decodes (fixed since PostgreSQL 7).
constexpr int64_t kBoolOid = 16;
constexpr int64_t kInt8Oid = 20;
constexpr int64_t kInt2Oid = 21;
constexpr int64_t kInt4Oid = 23;
constexpr int64_t kTextOid = 25;
constexpr int64_t kFloat8Oid = 701;
constexpr int64_t kVarcharOid = 1043;

// Deleters that let unique_ptr close a connection and free a result.
struct PgFinish {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct PgClear {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, PgClear>;

// A table that the copy does not read as GDAL's loop would: GDAL's loop reads it.
struct HandOver {
  std::string why;
};

// Turns a libpq message into one line without trailing spaces, with secrets scrubbed, so it fits
// into an error or a debug line.
std::string OneLine(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return ScrubSecrets(text);
}

struct Column {
  int64_t type = 0;
  std::string type_name;
  int32_t typmod = -1;
};

// Shape types (PostGIS's type modifier) whose envelope the server computes as GDAL does: those
// without arcs, of which collections may hold some.
bool LinearShapes(int32_t typmod) {
  // A negative typmod means the column carries no type modifier, so its shapes are unknown and
  // refused. Otherwise bits 2 to 7 give the type, and for example typmod 12 gives (12 & 0xfc) >> 2
  // = 3, which is taken.
  if (typmod < 0) return false;
  const int type = (typmod & 0xfc) >> 2;
  return type >= 1 && type <= 6;
}

}  // namespace

void SetPgCopy(bool on) {
  pg_copy_on.store(on, std::memory_order_relaxed);
}

PgCopyCounts PgCopyReaderCounts() {
  return {pg_copy_reads.load(std::memory_order_relaxed),
          pg_copy_hand_overs.load(std::memory_order_relaxed)};
}

// The reader's one connection, opened on first use and reset on any failure. The next Connect
// opens it again in the same exported snapshot, because snapshot is kept once set.
struct PgKeyReader::State {
  PgSource source;
  std::map<std::string, std::pair<std::string, std::string>> tables;  // layer -> schema, table
  GDALDataset& gdal;
  PgWatch& watch;
  std::string snapshot;
  std::unique_ptr<PGconn, PgFinish> conn;
  // Per layer: column name -> its type; read once, in the snapshot.
  std::map<std::string, std::map<std::string, Column>> columns;

  State(const PgSource& s, GDALDataset& g, PgWatch& w) : source(s), gdal(g), watch(w) {}

  // The server's message is taken before the connection is dropped, since it is read from the
  // connection.
  [[noreturn]] void Fail(const std::string& where, const std::string& what) {
    std::string why = conn ? OneLine(PQerrorMessage(conn.get())) : std::string();
    conn.reset();
    throw DataError(source.display, where, what + (why.empty() ? "" : ": " + why));
  }

  // A statement that returns nothing; a failure drops the connection (its transaction is over).
  void Run(const std::string& sql, const std::string& where) {
    Result r(PQexec(conn.get(), sql.c_str()));
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK)
      Fail(where, "cannot be read in the snapshot of the open");
  }

  // The snapshot of GDAL's transaction, taken once: every connection of ours imports it.
  void ExportSnapshot(const std::string& where) {
    // The snapshot is exported through GDAL's own dataset, so it is GDAL's transaction that every
    // copy connection joins.
    if (!snapshot.empty()) return;
    GdalErrors errors;
    OGRLayer* rows = gdal.ExecuteSQL("SELECT pg_export_snapshot()", nullptr, nullptr);
    if (rows) {
      if (OGRFeatureUniquePtr f{rows->GetNextFeature()}; f && f->IsFieldSetAndNotNull(0))
        snapshot = f->GetFieldAsString(0);
      gdal.ReleaseResultSet(rows);
    }
    // A refused statement has aborted GDAL's transaction: its loop could only meet that.
    if (snapshot.empty() && errors.Failed())
      throw DataError(source.display, where, "cannot be read: " + OneLine(errors.Failure()));
    // The server's identifier is hex digits and dashes; anything else is not used.
    if (snapshot.empty() || snapshot.size() > 64 ||
        snapshot.find_first_not_of("0123456789ABCDEFabcdef-") != std::string::npos) {
      // Cleared so that a later read tries the export again.
      snapshot.clear();
      throw HandOver{"no snapshot to share"};
    }
  }

  // The snapshot is exported before connecting, because the new transaction must adopt it with SET
  // TRANSACTION SNAPSHOT as its first statement, which PostgreSQL allows only under REPEATABLE
  // READ or stricter. client_encoding is forced to UTF8, replacing any given value.
  void Connect(const std::string& where) {
    if (conn) return;
    ExportSnapshot(where);
    std::vector<std::pair<std::string, std::string>> params = PgConnectionParams(source);
    std::erase_if(params, [](const auto& p) { return p.first == "client_encoding"; });
    params.emplace_back("client_encoding", "UTF8");
    params.emplace_back("fallback_application_name", "tolvane");
    std::vector<const char*> keys, values;
    for (const auto& [k, v] : params) {
      keys.push_back(k.c_str());
      values.push_back(v.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    conn.reset(watch.Connecting([&] { return PQconnectdbParams(keys.data(), values.data(), 0); }));
    // PQconnectdbParams returns null only when it cannot allocate; a failed connection comes back
    // as a non-null handle with a bad status.
    if (!conn) throw DataError(source.display, where, "cannot connect (out of memory)");
    if (PQstatus(conn.get()) != CONNECTION_OK) Fail(where, "cannot connect");
    Run("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", where);
    char* literal = PQescapeLiteral(conn.get(), snapshot.c_str(), snapshot.size());
    if (!literal) Fail(where, "cannot share the snapshot of the open");
    const std::string sql = std::string("SET TRANSACTION SNAPSHOT ") + literal;
    PQfreemem(literal);
    Run(sql, where);
  }

  std::string Quote(const std::string& name, const std::string& where) {
    char* q = PQescapeIdentifier(conn.get(), name.c_str(), name.size());
    if (!q) Fail(where, "cannot quote the name '" + name + "'");
    std::string out = q;
    PQfreemem(q);
    return out;
  }

  // The catalogue query takes the schema and table name as parameters and skips system columns
  // (attnum <= 0) and dropped ones. The result is cached per layer, since the snapshot keeps it
  // from changing.
  const std::map<std::string, Column>& ColumnsOf(const std::string& layer,
                                                 const std::pair<std::string, std::string>& table,
                                                 const std::string& where) {
    if (auto it = columns.find(layer); it != columns.end()) return it->second;
    const char* params[] = {table.first.c_str(), table.second.c_str()};
    Result r(PQexecParams(
        conn.get(),
        "SELECT a.attname, a.atttypid::int8, t.typname, a.atttypmod FROM pg_catalog.pg_attribute "
        "a JOIN pg_catalog.pg_class c ON c.oid = a.attrelid JOIN pg_catalog.pg_namespace n ON "
        "n.oid = c.relnamespace JOIN pg_catalog.pg_type t ON t.oid = a.atttypid WHERE n.nspname "
        "= $1 AND c.relname = $2 AND a.attnum > 0 AND NOT a.attisdropped",
        2, nullptr, params, nullptr, nullptr, 0));
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) Fail(where, "cannot list its columns");
    std::map<std::string, Column> out;
    for (int i = 0; i < PQntuples(r.get()); ++i)
      out[PQgetvalue(r.get(), i, 0)] = {
          std::strtoll(PQgetvalue(r.get(), i, 1), nullptr, 10), PQgetvalue(r.get(), i, 2),
          static_cast<int32_t>(std::strtol(PQgetvalue(r.get(), i, 3), nullptr, 10))};
    return columns[layer] = std::move(out);
  }
};

PgKeyReader::PgKeyReader(const PgSource& source, const PgTables& tables, GDALDataset& gdal,
                         PgWatch& watch)
    : state_(std::make_unique<State>(source, gdal, watch)) {
  // Maps each layer name to its schema and table; a layer missing from this map is handed over in
  // Read.
  for (const auto& [name, t] : tables.by_name) state_->tables[t.layer] = {t.schema, t.table};
}

PgKeyReader::~PgKeyReader() = default;

namespace {

// How GDAL's field type is read off the column's type; nothing when the copy would read it
// otherwise than GDAL's loop.
std::optional<PgWire> WireOf(OGRFieldType ogr, int64_t type) {
  switch (ogr) {
    case OFTInteger:
      if (type == kInt2Oid) return PgWire::kInt2;
      if (type == kInt4Oid) return PgWire::kInt4;
      if (type == kBoolOid) return PgWire::kBool;
      return std::nullopt;
    case OFTInteger64:
      if (type == kInt8Oid) return PgWire::kInt8;
      return std::nullopt;
    case OFTReal:
      if (type == kFloat8Oid) return PgWire::kFloat8;
      return std::nullopt;
    case OFTString:
      if (type == kTextOid || type == kVarcharOid) return PgWire::kText;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

map::FieldType ModelType(OGRFieldType ogr) {
  return ogr == OFTReal                             ? map::kDouble
         : ogr == OFTInteger || ogr == OFTInteger64 ? map::kInteger
                                                    : map::kString;
}

}  // namespace

std::optional<KeyTable> PgKeyReader::Read(OGRLayer& layer, const std::vector<int>& fields,
                                          bool envelopes, const std::string& where,
                                          ProgressCounter& progress) {
  // Filters set on the layer are not applied by the copy, which reads the whole table, so a
  // filtered layer goes straight to GDAL's loop without counting as a hand-over.
  if (!pg_copy_on.load(std::memory_order_relaxed) || layer.GetSpatialFilter() ||
      (layer.GetAttrQueryString() && *layer.GetAttrQueryString()))
    return std::nullopt;
  State& s = *state_;
  try {
    const auto table = s.tables.find(layer.GetName());
    if (table == s.tables.end()) throw HandOver{"not a table of the document"};
    const char* fid = layer.GetFIDColumn();
    if (!fid || !*fid) throw HandOver{"no identifier column"};
    // Checked before connecting, so a cancelled read never opens a connection.
    if (progress.Cancelled()) throw ReadCancelled{};
    s.Connect(where);
    const auto& columns = s.ColumnsOf(layer.GetName(), table->second, where);
    auto column = [&](const std::string& name) -> const Column& {
      const auto it = columns.find(name);
      if (it == columns.end()) throw HandOver{"no column '" + name + "' in the catalogue"};
      return it->second;
    };
    const Column& id_column = column(fid);
    const PgWire id = id_column.type == kInt2Oid   ? PgWire::kInt2
                      : id_column.type == kInt4Oid ? PgWire::kInt4
                      : id_column.type == kInt8Oid ? PgWire::kInt8
                                                   : throw HandOver{"the identifier is no integer"};
    KeyTable out;
    std::vector<PgWire> wires;
    // Every column through the table's alias: a column may be named as the box is.
    std::string select = "SELECT t." + s.Quote(fid, where);
    OGRFeatureDefn* defn = layer.GetLayerDefn();
    for (int k : fields) {
      const OGRFieldDefn* f = defn->GetFieldDefn(k);
      const std::optional<PgWire> w = WireOf(f->GetType(), column(f->GetNameRef()).type);
      if (!w) throw HandOver{std::string("field '") + f->GetNameRef() + "' is read otherwise"};
      wires.push_back(*w);
      KeyColumn c;
      c.name = f->GetNameRef();
      c.type = ModelType(f->GetType());
      // The first offset 0 that PgBinaryCopy's constructor requires for a text column.
      if (c.IsText()) c.offsets.push_back(0);
      out.columns.push_back(std::move(c));
      select += ", t." + s.Quote(f->GetNameRef(), where);
    }
    // A box is taken only for a table with exactly one geometry field whose PostGIS type modifier
    // names a linear shape type; anything else goes to GDAL.
    if (envelopes) {
      const char* shape = layer.GetGeometryColumn();
      if (!shape || !*shape || defn->GetGeomFieldCount() != 1) throw HandOver{"no one shape"};
      const Column& g = column(shape);
      if (g.type_name != "geometry" || !LinearShapes(g.typmod))
        throw HandOver{"shapes that may hold arcs"};
      // The box once per row; empty shapes have none (NULL), as GDAL's loop gives them none.
      select += ", ST_XMin(e.b), ST_YMin(e.b), ST_XMax(e.b), ST_YMax(e.b) FROM " +
                s.Quote(table->second.first, where) + "." + s.Quote(table->second.second, where) +
                " AS t CROSS JOIN LATERAL (SELECT t." + s.Quote(shape, where) +
                "::box3d AS b) AS e";
    } else {
      select += " FROM " + s.Quote(table->second.first, where) + "." +
                s.Quote(table->second.second, where) + " AS t";
    }
    // The parser appends straight into out, which is returned only when the whole stream has been
    // read.
    PgBinaryCopy parser(id, wires, envelopes, out);
    {
      Result r(PQexec(s.conn.get(), ("COPY (" + select + ") TO STDOUT (FORMAT binary)").c_str()));
      // A lost connection is a DataError. A refused statement has aborted the transaction, so the
      // connection is dropped and the table is handed to GDAL.
      if (PQresultStatus(r.get()) != PGRES_COPY_OUT) {
        if (PQstatus(s.conn.get()) != CONNECTION_OK) s.Fail(where, "cannot be read");
        // A function or type the server lacks (no PostGIS on the search path): GDAL's loop.
        const std::string why = OneLine(PQresultErrorMessage(r.get()));
        s.conn.reset();
        throw HandOver{"the server refused the copy: " + why};
      }
    }
    uint64_t pending = 0;
    for (;;) {
      char* buffer = nullptr;
      // With async 0 the call blocks; -1 ends the copy and -2 is an error, and either one breaks
      // the loop, so an error shows up in the final result's status.
      const int n = PQgetCopyData(s.conn.get(), &buffer, 0);
      if (n < 0) break;
      struct Free {
        char* p;
        ~Free() { PQfreemem(p); }
      } free_it{buffer};
      const uint64_t before = parser.Rows();
      parser.Feed({buffer, static_cast<size_t>(n)});
      pending += parser.Rows() - before;
      // Progress is reported every 4096 rows or more, and only then is cancellation checked.
      if (pending >= 4096) {
        progress.Add(pending);
        pending = 0;
        if (progress.Cancelled()) {
          s.conn.reset();  // mid-copy: the next read connects again, in the same snapshot
          throw ReadCancelled{};
        }
      }
    }
    progress.Add(pending);
    // The copy's final status must be COMMAND_OK; the results that follow are drained so the
    // connection can take the next statement.
    Result end(PQgetResult(s.conn.get()));
    if (PQresultStatus(end.get()) != PGRES_COMMAND_OK) s.Fail(where, "cannot be read to the end");
    while (Result more{PQgetResult(s.conn.get())}) {
    }
    // Checks the header and trailer before the read counts as done.
    parser.Finish();
    pg_copy_reads.fetch_add(1, std::memory_order_relaxed);
    return out;
  } catch (const HandOver& h) {
    pg_copy_hand_overs.fetch_add(1, std::memory_order_relaxed);
    CPLDebug("tolvane", "binary copy hands %s over to GDAL: %s", layer.GetName(), h.why.c_str());
    return std::nullopt;
  } catch (const PgCopyError& e) {
    s.conn.reset();
    throw DataError(s.source.display, where, "the server sent a malformed copy: " + e.problem);
  }
}

}  // namespace tolvane::data
