// Writes chosen records of a table to a new CSV file or GeoPackage through GDAL, so that another
// program can read them: one layer named after the table, the chosen fields in the given order
// under their field names, nulls kept. Each record keeps its identifier: a GeoPackage's fid, a
// CSV file's first column. Every CSV value is quoted; a GeoPackage writes dates as dates and
// integers as 32-bit where every value fits.
//
//   writer::ExportRecords(*biofile, rows, shown_fields, "spill/records.gpkg", "biofile");
//
// The file is written beside the target under a hidden name and moved into place when complete,
// so a failure leaves no half-written file and the target as it was. Never replaced: a GeoPackage
// that exists (it may hold other layers), or anything but a regular file. DataError naming the
// target and the problem.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/map/table.h"

namespace tolvane::writer {

enum class ExportFormat { kCsv, kGeoPackage };

// The format a target's extension names (.csv, .gpkg, any letter case); DataError otherwise.
ExportFormat ExportFormatOf(const std::filesystem::path& target);

// rows are row indexes of table; fields are field positions (a shape field is left out).
void ExportRecords(const map::Table& table, const std::vector<std::size_t>& rows,
                   const std::vector<int32_t>& fields, const std::filesystem::path& target,
                   const std::string& layer_name);

}  // namespace tolvane::writer
