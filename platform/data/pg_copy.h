// Key columns of PostgreSQL tables read with `COPY (SELECT ...) TO STDOUT (FORMAT binary)` over a
// libpq connection of our own: GDAL's PostgreSQL driver costs several microseconds a row in text
// parsing and feature building, where a binary copy of only the wanted columns costs a fraction.
// Internal to platform/data.
//
// The connection reads in the snapshot of GDAL's session-long transaction (exported there with
// pg_export_snapshot() and imported with SET TRANSACTION SNAPSHOT), so pages, shapes and columns
// GDAL reads later agree with what was copied. Identifiers are quoted by libpq and values are
// parameters or libpq literals; the connection's secrets never reach a message. Anything the copy
// does not decode as GDAL's loop would (a column type other than the integers, float8, text and
// varchar, a table without an integer key, a shape column that may hold curves) is handed back to
// GDAL's loop.
//
// The binary stream is parsed strictly: the signature, flags and header extension, every tuple's
// field count and every field's length are checked against the bytes received and the column's
// kind, and the trailer must end the stream. Anything else is an error naming the table.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/data/key_columns.h"

class GDALDataset;
class OGRLayer;

namespace tolvane::data {

class PgWatch;
class ProgressCounter;
struct PgSource;
struct PgTables;

// How a column arrives in the binary stream.
enum class PgWire : uint8_t { kInt2, kInt4, kInt8, kBool, kFloat8, kText };

// A malformed stream; problem says what and where in it.
struct PgCopyError {
  std::string problem;
};

// Decodes a binary COPY stream of rows (identifier, columns..., and when asked four float8 of the
// shape's envelope, all null for no shape) into a KeyTable whose columns are set up (name, type,
// text offsets starting at 0) by the caller. Bytes may come in pieces of any size.
class PgBinaryCopy {
 public:
  PgBinaryCopy(PgWire id, std::vector<PgWire> columns, bool envelopes, KeyTable& out);
  // PgCopyError on anything malformed, or on bytes after the trailer.
  void Feed(std::string_view bytes);
  // PgCopyError unless the trailer has been read.
  void Finish() const;
  uint64_t Rows() const noexcept { return rows_; }

 private:
  // Parses what buffer_[at...) holds; returns the bytes used.
  size_t Parse(const char* data, size_t size);
  void Field(size_t column, const char* value, int32_t length);

  PgWire id_;
  std::vector<PgWire> columns_;
  bool envelopes_;
  KeyTable& out_;
  std::string pending_;  // a tuple (or header) cut across pieces
  bool header_done_ = false;
  bool ended_ = false;
  uint64_t rows_ = 0;
};

// The copy reader of one PostgreSQL dataset (see PgKeysOf in postgres_source.h).
class PgKeyReader {
 public:
  // gdal: the dataset whose transaction holds the snapshot; watch: its watch, which bounds the
  // waits of this connection as well.
  PgKeyReader(const PgSource& source, const PgTables& tables, GDALDataset& gdal, PgWatch& watch);
  ~PgKeyReader();
  PgKeyReader(const PgKeyReader&) = delete;
  PgKeyReader& operator=(const PgKeyReader&) = delete;

  // The identifiers, fields (OGR positions) and, when asked, envelopes of the layer, ascending by
  // identifier; nothing when the table is handed back to GDAL's loop. DataError naming display
  // and where when the server fails or sends a malformed stream; ReadCancelled on progress's
  // cancel.
  std::optional<KeyTable> Read(OGRLayer& layer, const std::vector<int>& fields, bool envelopes,
                               const std::string& where, ProgressCounter& progress);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Whether key columns of PostgreSQL tables are read by binary copy (on by default; off when the
// environment says TOLVANE_PG_COPY=0, or by this call, to compare).
void SetPgCopy(bool on);
// Tables read by copy and handed back to GDAL's loop since the process started.
struct PgCopyCounts {
  uint64_t reads = 0;
  uint64_t hand_overs = 0;
};
PgCopyCounts PgCopyReaderCounts();

}  // namespace tolvane::data
