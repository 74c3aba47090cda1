#include "platform/writer/record_export.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <system_error>

#include "platform/data/error.h"
#include "platform/data/gdal_support.h"

namespace tolvane::writer {

using data::DataError;
using data::EnsureGdal;
using data::GdalErrors;

namespace fs = std::filesystem;

namespace {

std::string LowerExtension(const fs::path& path) {
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

// The narrowest GDAL type that holds every chosen value of a field, so that a 32-bit integer
// stays one and a date column is written as dates; text when the values say otherwise.
OGRFieldDefn DefinitionOf(const map::Table& table, int32_t f,
                          const std::vector<std::size_t>& rows) {
  const std::string& name = table.FieldsList().At(f).NameRef();
  switch (table.TypeOf(f)) {
    case map::FieldType::kObjectId:
    case map::FieldType::kInteger: {
      bool narrow = true;
      for (std::size_t row : rows) {
        if (row >= table.Size() || table.IsNull(row, f)) continue;
        const int64_t v = table.IntegerAt(row, f).value_or(0);
        if (v < INT32_MIN || v > INT32_MAX) {
          narrow = false;
          break;
        }
      }
      return OGRFieldDefn(name.c_str(), narrow ? OFTInteger : OFTInteger64);
    }
    case map::FieldType::kDouble:
      return OGRFieldDefn(name.c_str(), OFTReal);
    case map::FieldType::kDate: {
      bool with_time = false;
      for (std::size_t row : rows) {
        if (row >= table.Size() || table.IsNull(row, f)) continue;
        const std::string text = table.ValueAt(row, f).ToString();
        OGRField parsed;
        if (!OGRParseDate(text.c_str(), &parsed, 0) || text.size() < 10)
          return OGRFieldDefn(name.c_str(), OFTString);
        // File Geodatabases give every date a time of day; midnight is a plain date.
        with_time = with_time || (text.size() > 10 && text.substr(10) != " 00:00:00");
      }
      return OGRFieldDefn(name.c_str(), with_time ? OFTDateTime : OFTDate);
    }
    default:
      return OGRFieldDefn(name.c_str(), OFTString);
  }
}

struct Closer {
  void operator()(GDALDataset* ds) const { GDALClose(ds); }
};

}  // namespace

ExportFormat ExportFormatOf(const fs::path& target) {
  const std::string ext = LowerExtension(target);
  if (ext == ".csv") return ExportFormat::kCsv;
  if (ext == ".gpkg") return ExportFormat::kGeoPackage;
  throw DataError(target.string(), "",
                  "cannot export to '" + ext + "' files: name a .csv file or a .gpkg GeoPackage");
}

void ExportRecords(const map::Table& table, const std::vector<std::size_t>& rows,
                   const std::vector<int32_t>& fields, const fs::path& target,
                   const std::string& layer_name) {
  const std::string display = target.string();
  const ExportFormat format = ExportFormatOf(target);
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(target, ec);
  if (fs::exists(status)) {
    if (!fs::is_regular_file(status))
      throw DataError(display, "", "exists and is not a regular file; choose another name");
    if (format == ExportFormat::kGeoPackage)
      throw DataError(display, "",
                      "exists; a GeoPackage is never replaced (it may hold other layers): choose "
                      "a new name");
  }
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  if (!fs::is_directory(folder, ec)) throw DataError(display, "", "no such folder");

  EnsureGdal();
  GdalErrors errors;
  const char* driver_name = format == ExportFormat::kCsv ? "CSV" : "GPKG";
  GDALDriver* driver = GetGDALDriverManager()->GetDriverByName(driver_name);
  if (!driver) throw DataError(display, "", std::string("GDAL has no ") + driver_name + " driver");
  // The drivers go by the extension (a CSV name without one is a folder), so the hidden name
  // keeps it.
  const fs::path scratch = folder / ("." + target.stem().string() + ".partial-" +
                                     std::to_string(::getpid()) + target.extension().string());
  std::unique_ptr<GDALDataset, Closer> ds;
  auto discard = [&] {
    ds.reset();
    for (const char* suffix : {"", "-journal", "-wal", "-shm"})
      fs::remove(fs::path(scratch.string() + suffix), ec);
  };
  discard();
  auto fail = [&](const std::string& where, std::string problem) {
    if (errors.Failed()) problem += ": " + errors.Failure();
    discard();
    return DataError(display, where, problem);
  };

  ds.reset(driver->Create(scratch.string().c_str(), 0, 0, 0, GDT_Unknown, nullptr));
  if (!ds) throw fail("", "cannot create the file");
  const map::FieldList& list = table.FieldsList();
  // Each record keeps its identifier, shown or not, so that it can be found again in the table it
  // came from: a GeoPackage's fid, a CSV file's first column.
  int32_t id_field = -1;
  for (int32_t f = 0; f < list.FieldCount() && id_field < 0; ++f)
    if (table.TypeOf(f) == map::FieldType::kObjectId) id_field = f;
  const int32_t fid_field = format == ExportFormat::kGeoPackage ? id_field : -1;
  std::vector<int32_t> written;
  if (format == ExportFormat::kCsv && id_field >= 0) written.push_back(id_field);
  for (int32_t f : fields) {
    if (f < 0 || f >= list.FieldCount())
      throw fail(layer_name, "no field at position " + std::to_string(f));
    if (f == id_field || table.TypeOf(f) == map::FieldType::kGeometry) continue;
    written.push_back(f);
  }
  CPLStringList options;
  if (fid_field >= 0) options.SetNameValue("FID", list.At(fid_field).NameRef().c_str());
  // Every value quoted, numbers too, so that each column reads the same way from its first line
  // to its last.
  if (format == ExportFormat::kCsv) options.SetNameValue("STRING_QUOTING", "ALWAYS");
  OGRLayer* layer = ds->CreateLayer(layer_name.c_str(), nullptr, wkbNone, options.List());
  if (!layer) throw fail(layer_name, "cannot create the layer");
  for (int32_t f : written) {
    OGRFieldDefn defn = DefinitionOf(table, f, rows);
    // As text in a CSV file: GDAL quotes numbers too in some releases and not in others, and a
    // file should not change shape with the library that wrote it.
    if (format == ExportFormat::kCsv) {
      defn.SetSubType(OFSTNone);
      defn.SetType(OFTString);
      defn.SetWidth(0);
      defn.SetPrecision(0);
    }
    if (layer->CreateField(&defn) != OGRERR_NONE)
      throw fail(layer_name, "cannot create the field '" + list.At(f).NameRef() + "'");
  }
  const bool transaction = ds->StartTransaction() == OGRERR_NONE;
  OGRFeature feature(layer->GetLayerDefn());
  for (std::size_t row : rows) {
    if (row >= table.Size()) throw fail(layer_name, "no row " + std::to_string(row));
    feature.SetFID(fid_field >= 0 ? table.OidAt(row) : OGRNullFID);
    for (std::size_t i = 0; i < written.size(); ++i) {
      const int32_t f = written[i];
      const int index = static_cast<int>(i);
      if (table.IsNull(row, f)) {
        feature.SetFieldNull(index);
        continue;
      }
      switch (table.TypeOf(f)) {
        case map::FieldType::kObjectId:
        case map::FieldType::kInteger:
          feature.SetField(index, static_cast<GIntBig>(table.IntegerAt(row, f).value_or(0)));
          break;
        case map::FieldType::kDouble:
          feature.SetField(index, table.RealAt(row, f).value_or(0.0));
          break;
        case map::FieldType::kString:
          if (const auto text = table.TextAt(row, f)) {
            feature.SetField(index, std::string(*text).c_str());
            break;
          }
          [[fallthrough]];
        default:
          feature.SetField(index, table.ValueAt(row, f).ToString().c_str());
          break;
      }
    }
    if (layer->CreateFeature(&feature) != OGRERR_NONE)
      throw fail(layer_name, "cannot write the record " + std::to_string(table.OidAt(row)));
  }
  if (transaction && ds->CommitTransaction() != OGRERR_NONE)
    throw fail(layer_name, "cannot write the records");
  ds.reset();  // flushes
  if (errors.Failed()) throw fail(layer_name, "writing failed");
  fs::rename(scratch, target, ec);
  if (ec) throw fail("", "cannot move the written file into place: " + ec.message());
}

}  // namespace tolvane::writer
