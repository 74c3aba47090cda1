#include "platform/data/gdal_support.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include "platform/data/error.h"

namespace tolvane::data {

namespace fs = std::filesystem;

void EnsureGdal() {
  static std::once_flag once;
  std::call_once(once, [] { GDALAllRegister(); });
}

GdalErrors::GdalErrors() {
  CPLPushErrorHandlerEx(&GdalErrors::Handler, this);
  CPLErrorReset();
}

GdalErrors::~GdalErrors() {
  CPLPopErrorHandler();
}

void GdalErrors::Clear() {
  failed_ = false;
  failure_.clear();
  CPLErrorReset();
}

void CPL_STDCALL GdalErrors::Handler(CPLErr level, CPLErrorNum, const char* message) {
  auto* self = static_cast<GdalErrors*>(CPLGetErrorHandlerUserData());
  if (!self || level < CE_Failure || self->failed_) return;
  self->failed_ = true;
  self->failure_ = message ? message : "unknown GDAL failure";
}

DatasetPtr OpenReadOnly(const fs::path& path, const std::string& display) {
  EnsureGdal();
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (!fs::exists(status)) throw DataError(display, "", "no such file or folder");
  if (::access(path.c_str(), R_OK) != 0)
    throw DataError(display, "", std::string("cannot be read: ") + std::strerror(errno));
  if (fs::is_regular_file(status) && fs::file_size(path, ec) == 0)
    throw DataError(display, "", "is empty, not a File Geodatabase or GeoPackage");

  static const char* const kDrivers[] = {"OpenFileGDB", "GPKG", nullptr};
  GdalErrors errors;
  DatasetPtr ds(GDALDataset::Open(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY, kDrivers));
  if (!ds) {
    if (errors.Failed())
      throw DataError(display, "",
                      "cannot be opened as a File Geodatabase or GeoPackage: " + errors.Failure());
    throw DataError(display, "",
                    "is not a File Geodatabase (.gdb folder) or GeoPackage (.gpkg file)");
  }
  if (errors.Failed()) throw DataError(display, "", "cannot be read: " + errors.Failure());
  return ds;
}

}  // namespace tolvane::data
