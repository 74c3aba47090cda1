// Our own reader of File Geodatabase tables (a `.gdbtable` and its `.gdbtablx` row index), for
// the object identifiers and key columns only. The one place where a format is read without
// GDAL, so it is narrow and strict: every structure is checked against the file's size and its
// own bounds, and anything it does not know (a version, a field type, text not in UTF-8, a row
// index without its file, a deleted row where GDAL would fail, a row longer than the header
// allows) makes it hand the table back, with the reason, to GDAL's feature loop. It never gives
// another answer than GDAL's loop: the tests read every File Geodatabase they make both ways, and
// a fuzz target requires GDAL's answer or a hand-over for any mutation of a small table.
// Internal to platform/data.
//
// Layout (as GDAL's OpenFileGDB driver documents and reads it; little-endian throughout):
//   .gdbtable: 40-byte header (version 3, valid rows, largest row, ..., offset of the field
//   descriptions), the field descriptions (UTF-16 names, a type byte, per-type flags and
//   defaults, a geometry field's reference system, origins, scales and grid), then the rows: a
//   32-bit length, the null bits of the nullable fields, the values of the others in field order
//   (fixed sizes, or a variable-length unsigned integer length and the bytes).
//   .gdbtablx: 16-byte header (version 3, blocks of 1024 rows present, rows, bytes per offset
//   4..6), the offsets of the present blocks, and a trailer with the block bitmap when some
//   blocks are absent. Row i (object id i + 1) is at the offset given, or deleted when it is 0.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/data/key_columns.h"

namespace tolvane::data {

// Field types as the format numbers them.
enum FgdbFieldType : uint8_t {
  kFgdbInt16 = 0,
  kFgdbInt32 = 1,
  kFgdbFloat32 = 2,
  kFgdbFloat64 = 3,
  kFgdbString = 4,
  kFgdbDateTime = 5,
  kFgdbObjectId = 6,
  kFgdbGeometry = 7,
  kFgdbBinary = 8,
  kFgdbRaster = 9,
  kFgdbGuid = 10,
  kFgdbGlobalId = 11,
  kFgdbXml = 12,
  kFgdbInt64 = 13,
  kFgdbDate = 14,
  kFgdbTime = 15,
  kFgdbDateTimeOffset = 16,
};

struct FgdbField {
  std::string name;  // UTF-8
  FgdbFieldType type = kFgdbInt32;
  bool nullable = false;
};

// Whether a field of this type can be a key column here, and the model's type it reads as:
// 16- and 32-bit integers, 32- and 64-bit reals, text. 64-bit integers, GUIDs, dates and the rest
// are handed over (GDAL 3.6 writes neither a 64-bit integer nor a GUID field, so no test here
// could check them against GDAL).
bool FgdbKeyType(FgdbFieldType type, map::FieldType& as);

// Why a table was handed over to GDAL's loop (a sentence, for debugging and the tests).
struct FgdbHandOver {
  std::string why;
};

// One table, opened read-only. Holds its two files open; used by one thread at a time (each
// range of a split read opens its own).
class FgdbTable {
 public:
  // Opens the .gdbtable at path and the .gdbtablx beside it and checks their headers and field
  // descriptions. Throws FgdbHandOver on anything not known or not consistent.
  explicit FgdbTable(const std::filesystem::path& gdbtable);
  ~FgdbTable();
  FgdbTable(const FgdbTable&) = delete;
  FgdbTable& operator=(const FgdbTable&) = delete;

  const std::vector<FgdbField>& Fields() const { return fields_; }
  // Rows the header says are valid (not deleted).
  int64_t ValidRows() const { return valid_rows_; }
  // Places in the row index (the largest object id).
  int64_t IndexRows() const { return index_rows_; }

  // Identifiers and the fields at the given positions of Fields() (each a key type) of the rows
  // whose places in the row index are in [first, end), appended to out (whose columns must be
  // set up for those fields). progress, when given, is called with rows read since the last call
  // every few thousand rows and may throw to stop. Throws FgdbHandOver on anything not known.
  void ReadRows(int64_t first, int64_t end, const std::vector<size_t>& positions, KeyTable& out,
                const std::function<void(uint64_t)>& progress = {});

  // Whether the row index leaves out blocks of 1024 rows (a bitmap says which are present).
  bool HasBlockMap() const { return !block_map_.empty(); }

  // Whether either file changed (size or time) since it was opened.
  bool Changed() const;

 private:
  struct Files;
  std::unique_ptr<Files> files_;
  std::vector<FgdbField> fields_;
  int64_t valid_rows_ = 0;
  int64_t index_rows_ = 0;
  uint32_t largest_row_ = 0;
  uint64_t desc_at_ = 0;  // the field descriptions: no row may overlap them
  uint64_t desc_end_ = 0;
  uint32_t offset_size_ = 0;
  uint64_t blocks_present_ = 0;
  std::vector<uint8_t> block_map_;       // empty when every block is present
  std::vector<uint64_t> blocks_before_;  // with a block map: present blocks before each block
  size_t null_bytes_ = 0;
};

// The .gdbtable file of the table named (exactly, as GDAL names its layers) in the .gdb folder,
// found through the folder's catalogue (a00000001.gdbtable) read by FgdbTable. Throws
// FgdbHandOver when the catalogue cannot be read, the name is missing or not unique.
std::filesystem::path FgdbTableFile(const std::filesystem::path& gdb, const std::string& name);

// What the key reader asks of one table.
struct FgdbKeyRequest {
  std::filesystem::path gdb;  // the .gdb folder
  std::string table;          // as GDAL names the layer
  // The names and order of the fields GDAL's layer has (every attribute field but the object id
  // and the shape), to check the table found is the one GDAL reads.
  std::vector<std::string> layer_fields;
  std::vector<size_t> fields;  // positions in layer_fields to read
  int64_t rows = -1;           // the count GDAL's layer gives, when known: must match
  // Rows per thread below which the table is read in one go; 0 for never split.
  int64_t rows_per_part = 100'000;
  unsigned max_parts = 16;
};

// Identifiers (ascending) and the fields asked of every row, as GDAL's feature loop would give
// them through ReadLayerKeys; column types as TypeOf gives them. Cancel and progress through
// progress (called with rows read, from the reading threads; may throw). Throws FgdbHandOver
// when the table must be read by GDAL.
KeyTable ReadFgdbKeys(const FgdbKeyRequest& request,
                      const std::function<void(uint64_t)>& progress = {});

}  // namespace tolvane::data
