// Reading a layer through GDAL's Arrow stream: batches of rows column by column, moved into the
// map model's columns without building a feature per row. Internal to platform/data.
#pragma once

#include <string>

#include "platform/data/dataset_reader.h"
#include "platform/data/gdal_support.h"
#include "platform/map/table.h"

namespace tolvane::data {

// Whether the driver's Arrow stream beats its feature loop. In GDAL 3.6 the GeoPackage driver has
// a stream of its own; the File Geodatabase driver (and most others) build their batches from the
// feature loop, which costs more than the loop itself.
bool HasFastArrowStream(const GDALDriver* driver);

// Reads every row of layer into table (fc is the same table when it has shapes). Returns false,
// with nothing read, when the stream holds a column this reader does not take as the feature loop
// would (a time zone, a list, a 32-bit real): the caller reads feature by feature then. Throws
// OutOfOrder, ReadCancelled, and DataError naming display and where when reading fails.
bool ReadColumns(OGRLayer& layer, map::Table& table, map::FeatureClass* fc,
                 ProgressCounter& progress, const std::string& display, const std::string& where);

}  // namespace tolvane::data
