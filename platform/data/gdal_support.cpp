#include "platform/data/gdal_support.h"

#include <cpl_string.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>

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

void DatasetCloser::operator()(GDALDataset* ds) const {
  GDALClose(ds);
  std::error_code ec;
  if (!scratch.empty()) fs::remove_all(scratch, ec);
}

namespace {

// SQLite folds a write-ahead log into the database, or rolls back a hot journal, when it opens
// one, and GDAL checkpoints the log when it closes: each rewrites the user's file.
const char* const kSideFiles[] = {"-wal", "-journal"};

fs::path WithSuffix(const fs::path& file, const char* suffix) {
  return fs::path(file.string() + suffix);
}

bool HasSideFile(const fs::path& file) {
  std::error_code ec;
  for (const char* suffix : kSideFiles)
    if (fs::exists(WithSuffix(file, suffix), ec)) return true;
  return false;
}

// A private folder removed with everything in it unless its dataset took it over.
class Scratch {
 public:
  ~Scratch() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  void Create(const std::string& display) {
    std::error_code ec;
    std::string name = (fs::temp_directory_path(ec) / "tolvane-XXXXXX").string();
    if (ec || !::mkdtemp(name.data()))
      throw DataError(display, "",
                      std::string("cannot be copied for reading without changing it: no "
                                  "temporary folder: ") +
                          std::strerror(errno));
    path_ = name;
  }
  const fs::path& Path() const noexcept { return path_; }
  fs::path Release() noexcept { return std::exchange(path_, {}); }

 private:
  fs::path path_;
};

// Copies file and its side files into scratch and lets SQLite bring the copy up to date there.
fs::path RecoveredCopy(const fs::path& file, const std::string& display, Scratch& scratch) {
  scratch.Create(display);
  const fs::path copy = scratch.Path() / file.filename();
  for (const char* suffix : {"", kSideFiles[0], kSideFiles[1]}) {
    const fs::path from = WithSuffix(file, suffix);
    std::error_code ec;
    if (*suffix && !fs::exists(from, ec)) continue;
    const fs::path to = WithSuffix(copy, suffix);
    fs::copy_file(from, to, ec);
    if (!ec) fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write, ec);
    if (ec)
      throw DataError(display, "",
                      "cannot be copied for reading without changing it: " +
                          from.filename().string() + ": " + ec.message());
  }
  static const char* const kGeoPackage[] = {"GPKG", nullptr};
  GdalErrors quiet;  // a failure shows when the copy is opened for reading
  DatasetPtr(GDALDataset::Open(copy.c_str(), GDAL_OF_VECTOR | GDAL_OF_UPDATE, kGeoPackage));
  return copy;
}

}  // namespace

DatasetPtr OpenReadOnly(const fs::path& path, const std::string& display) {
  EnsureGdal();
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (!fs::exists(status)) throw DataError(display, "", "no such file or folder");
  const bool file = fs::is_regular_file(status);
  if (!file && !fs::is_directory(status))
    throw DataError(display, "", "is neither a regular file nor a folder");
  if (::access(path.c_str(), R_OK) != 0)
    throw DataError(display, "", std::string("cannot be read: ") + std::strerror(errno));
  if (file && fs::file_size(path, ec) == 0)
    throw DataError(display, "", "is empty, not a File Geodatabase or GeoPackage");

  Scratch scratch;
  const fs::path open = file && HasSideFile(path) ? RecoveredCopy(path, display, scratch) : path;
  CPLStringList options;
  if (file) options.SetNameValue("IMMUTABLE", "YES");

  static const char* const kDrivers[] = {"OpenFileGDB", "GPKG", nullptr};
  GdalErrors errors;
  DatasetPtr ds(
      GDALDataset::Open(open.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY, kDrivers, options.List()));
  if (!ds) {
    if (errors.Failed())
      throw DataError(display, "",
                      "cannot be opened as a File Geodatabase or GeoPackage: " + errors.Failure());
    throw DataError(display, "",
                    "is not a File Geodatabase (.gdb folder) or GeoPackage (.gpkg file)");
  }
  ds.get_deleter().scratch = scratch.Release();
  if (errors.Failed()) throw DataError(display, "", "cannot be read: " + errors.Failure());
  return ds;
}

}  // namespace tolvane::data
