// GDAL at the loader boundary: registration, read-only opening, owned handles and GDAL's error
// messages turned into ours. Internal to platform/data.
#pragma once

#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include <filesystem>
#include <memory>
#include <string>

namespace tolvane::data {

// Registers GDAL's drivers once per process.
void EnsureGdal();

struct DatasetCloser {
  void operator()(GDALDataset* ds) const { GDALClose(ds); }
};
using DatasetPtr = std::unique_ptr<GDALDataset, DatasetCloser>;

// Collects GDAL's failure messages on this thread while it lives (nothing reaches stderr).
class GdalErrors {
 public:
  GdalErrors();
  ~GdalErrors();
  GdalErrors(const GdalErrors&) = delete;
  GdalErrors& operator=(const GdalErrors&) = delete;

  // The first failure since construction or the last Clear(); empty when none.
  const std::string& Failure() const noexcept { return failure_; }
  bool Failed() const noexcept { return failed_; }
  void Clear();

 private:
  static void CPL_STDCALL Handler(CPLErr level, CPLErrorNum number, const char* message);

  bool failed_ = false;
  std::string failure_;
};

// Opens a File Geodatabase or GeoPackage read-only. DataError naming display (the path as the user
// gave it) when the path is missing, unreadable or not such a dataset.
DatasetPtr OpenReadOnly(const std::filesystem::path& path, const std::string& display);

}  // namespace tolvane::data
