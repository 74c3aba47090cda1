// Reading only some columns of a dataset's tables: the object identifiers, named key fields and,
// for tables with shapes, the envelopes. What a link between tables needs, without the cost of
// every cell. Every host uses it (the loader at open, the QGIS plugin for its key tables).
//
//   data::KeyColumnReader reader("atlas/north_atlas.gpkg");        // or OpenPostgres(...)
//   data::KeyReadControl control;
//   control.progress = [](uint64_t done, uint64_t total) { Bar(done, total); };
//   control.cancel = &stop;                                        // std::atomic<bool>
//   data::KeyTable t = reader.Read({"biofile", {"rarnum"}}, control);
//   for (size_t r = 0; r < t.ids.size(); ++r) Use(t.ids[r], t.columns[0].IntegerAt(r));
//
// The dataset is opened as loading opens it: read-only, nothing written, a GeoPackage with a
// write-ahead log or journal read from a private copy; a PostgreSQL source reads its tables in
// one read-only snapshot kept for the life of the reader, so every Read sees the same data. A
// reader may live on any thread but is used by one thread at a time; progress is reported on the
// thread that reads. Errors are DataError naming the dataset and the table or field.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/data/dataset.h"
#include "platform/data/error.h"
#include "platform/map/schema.h"

namespace tolvane::map {
class Table;
}

namespace tolvane::data {

// One column of a table as read: one value per row, in the order of KeyTable::ids.
struct KeyColumn {
  std::string name;  // as stored
  // kInteger (integers), kDouble (reals), or kString, kDate, kOther (text, dates as "YYYY-MM-DD",
  // date-times "YYYY-MM-DD HH:MM:SS", as the loader reads them).
  map::FieldType type = map::kInteger;
  std::vector<int64_t> integers;
  std::vector<double> reals;
  // Text of row r: text[offsets[r], offsets[r + 1]); offsets has one entry more than rows.
  std::vector<int32_t> offsets;
  std::string text;
  std::vector<uint8_t> null;  // 1 where the row holds no value

  size_t Size() const noexcept { return null.size(); }
  bool IsNull(size_t row) const { return null[row] != 0; }
  bool IsText() const noexcept { return type != map::kInteger && type != map::kDouble; }
  int64_t IntegerAt(size_t row) const { return integers[row]; }
  double RealAt(size_t row) const { return reals[row]; }
  std::string_view TextAt(size_t row) const {
    return std::string_view(text).substr(static_cast<size_t>(offsets[row]),
                                         static_cast<size_t>(offsets[row + 1] - offsets[row]));
  }
};

// What to read of one table.
struct KeyRequest {
  std::string table;                // found exactly, else ignoring letter case
  std::vector<std::string> fields;  // found ignoring letter case; may be empty
  bool envelopes = false;           // for a table with shapes
};

// The columns read of one table.
struct KeyTable {
  std::string name;       // as stored
  std::string oid_field;  // OBJECTID, fid, ...
  bool has_shape = false;
  std::vector<int64_t> ids;        // ascending, distinct
  std::vector<KeyColumn> columns;  // in the order asked
  // One per row when envelopes were asked for a table with shapes (empty for a missing or empty
  // shape); else none.
  std::vector<map::Envelope> envelopes;
};

// Appends b's rows to a (same columns), for tables read in row ranges. Returns the name of a text
// column that would pass 2 GB, leaving a half-joined for the caller to drop; empty when joined.
std::string AppendKeyRows(KeyTable& a, const KeyTable& b);

struct KeyReadControl {
  // Rows read so far and rows in all of one Read call; (0, total) first, (total, total) last.
  Progress progress;
  // Read from another thread; when set the read stops within a few thousand rows.
  const std::atomic<bool>* cancel = nullptr;
};

class KeyColumnReader {
 public:
  // Opens a File Geodatabase (.gdb folder) or GeoPackage (.gpkg) read-only. DataError naming the
  // path when it is missing, unreadable or not such a dataset.
  explicit KeyColumnReader(const std::filesystem::path& path);
  // Opens tables of a PostgreSQL database ("PG:host=... dbname=... [active_schema=...]", password
  // from PGPASSWORD or ~/.pgpass only) in one read-only snapshot. tables are names as a map
  // document writes them ("table" or "schema.table"); Read takes the same names. DataError when
  // the source is malformed, carries a password, cannot be reached, or lacks a table.
  static KeyColumnReader OpenPostgres(const std::string& source,
                                      const std::vector<std::string>& tables);
  ~KeyColumnReader();
  KeyColumnReader(KeyColumnReader&&) noexcept;
  KeyColumnReader& operator=(KeyColumnReader&&) noexcept;

  // The dataset as messages name it.
  const std::string& Display() const noexcept;
  // Names of the tables, as stored, in the dataset's order.
  std::vector<std::string> TableNames() const;

  // Reads one table. DataError naming the dataset and table when the table or a field does not
  // exist, an identifier repeats or is missing, or the data cannot be read to the end;
  // ReadCancelled when control.cancel was set.
  KeyTable Read(const KeyRequest& request, const KeyReadControl& control = {});
  // Several tables, one progress over all of them.
  std::vector<KeyTable> ReadTables(const std::vector<KeyRequest>& requests,
                                   const KeyReadControl& control = {});

 private:
  struct State;
  explicit KeyColumnReader(std::unique_ptr<State> state);
  std::vector<KeyTable> ReadTablesWatched(const std::vector<KeyRequest>& requests,
                                          const KeyReadControl& control);
  std::unique_ptr<State> state_;
};

// Appends the rows of keys to table, whose attribute fields must be exactly keys' columns in
// order (identifiers within 32 bits, ascending past the table's last one). For a feature class
// with envelopes read, the envelopes go with the rows. host::Error from the table when they do not
// fit; nothing is added then.
void AddRows(const KeyTable& keys, map::Table& table);

}  // namespace tolvane::data
