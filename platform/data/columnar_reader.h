// Reading a layer through GDAL's Arrow stream: batches of rows column by column, moved into the
// map model's columns without building a feature per row. Internal to platform/data.
#pragma once

#include <string>
#include <string_view>

#include "platform/data/gdal_support.h"
#include "platform/data/reader_support.h"
#include "platform/map/table.h"

namespace tolvane::data {

// Whether the driver's Arrow stream beats its feature loop. In GDAL 3.6 the GeoPackage driver has
// a stream of its own; the File Geodatabase driver (and most others) build their batches from the
// feature loop, which costs more than the loop itself.
bool HasFastArrowStream(const GDALDriver* driver);

// Whether the GeoPackage stream reads Boolean (format "b") and 16-bit (format "s") columns as the
// feature loop does: GDAL before 3.8.3 hands out wrong Boolean bitmaps and wraps 16-bit values
// the loop gives whole.
bool StreamReadsSmallKindsRight();

// Whether the stream reads every stored value of layer as the feature loop would. SQLite keeps
// any value in any column; the stream converts stray integers, reals and text as the loop does,
// but a DATE holding anything but the text of a real date it reads otherwise. One pass over the
// table in SQLite where it has a DATE column; false too when the check itself fails.
bool StoredAsDeclared(GDALDataset& ds, OGRLayer& layer);

// Reads every row of layer into table (fc is the same table when it has shapes). Returns false,
// with nothing read, when the stream holds a column this reader does not take as the feature loop
// would (a time zone, a list, a 32-bit real): the caller reads feature by feature then. Throws
// OutOfOrder, ReadCancelled, and DataError naming display and where when reading fails.
// Rows whose shape cannot be read are noted in unreadable and kept without one.
bool ReadColumns(OGRLayer& layer, map::Table& table, map::FeatureClass* fc,
                 ProgressCounter& progress, const std::string& display, const std::string& where,
                 UnreadableShapes& unreadable);

}  // namespace tolvane::data
