// Reading some columns of one GDAL layer: what the key-column reader, the loader's first read and
// the later reads of a lazily opened dataset share. Internal to platform/data.
#pragma once

#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/data/dataset_reader.h"
#include "platform/data/key_columns.h"
#include "platform/map/schema.h"

namespace tolvane::data {

class PgKeyReader;

// The shapes of a layer as the loader keeps them: rows + 1 offsets into payload (WKB).
struct LayerShapes {
  std::vector<uint64_t> offsets{0};
  std::vector<uint8_t> payload;
};

// The layer reads only the given fields (OGR positions), and the shapes when asked, while this
// lives; afterwards it reads everything again, for whoever uses it next.
class IgnoredFields {
 public:
  IgnoredFields(OGRLayer& layer, const std::vector<int>& wanted, bool shapes);
  ~IgnoredFields();
  IgnoredFields(const IgnoredFields&) = delete;
  IgnoredFields& operator=(const IgnoredFields&) = delete;

 private:
  OGRLayer& layer_;
};

// Identifiers, the fields (OGR positions) and, when asked, envelopes and shapes of every row,
// through the Arrow stream when fast_stream, else feature by feature. Rows come in ascending
// identifier order (shapes: as the dataset gives them, which must be that order). Progress and
// cancel through progress (ReadCancelled); DataError naming display and where. A large table of a
// File Geodatabase at reopen (not a GeoPackage, which has a fast stream) is read in row ranges on
// threads, each opening reopen again; without reopen, in one go. A PostgreSQL table is copied
// through pg (pg_copy.h) when given and the table allows.
KeyTable ReadLayerKeys(OGRLayer& layer, const std::vector<int>& fields, bool envelopes,
                       LayerShapes* shapes, bool fast_stream, const std::string& display,
                       const std::string& where, ProgressCounter& progress,
                       const std::filesystem::path& reopen = {}, PgKeyReader* pg = nullptr);

// Whether ReadLayerKeys reads File Geodatabase key columns through our own reader (fgdb_table.h)
// before GDAL's loop (on by default, off when the environment says TOLVANE_OWN_FGDB_READER=0;
// off to compare, in benchmarks and tests).
void SetOwnFgdbReader(bool on);
// Tables read by our own reader and handed over to GDAL's loop since the process started.
struct OwnFgdbCounts {
  uint64_t reads = 0;
  uint64_t hand_overs = 0;
};
OwnFgdbCounts OwnFgdbReaderCounts();

// The identifier column's name; a table without one (a GeoPackage table without a primary key)
// gets the dataset's usual name, made unique against its fields, as the loader names it.
std::string OidField(OGRLayer& layer, bool geopackage);

// A column as a run for the map model; bits receives its validity bitmap.
map::ColumnRun RunOf(const KeyColumn& column, std::vector<uint8_t>& bits);

}  // namespace tolvane::data
