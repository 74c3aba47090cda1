// GDAL at the loader boundary: registration, read-only opening, owned handles and GDAL's error
// messages turned into ours. Internal to platform/data.
#pragma once

#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

namespace tolvane::data {

// Registers GDAL's drivers once per process.
void EnsureGdal();

// Closes the dataset, then removes the private copy it was read from, if any.
struct DatasetCloser {
  std::filesystem::path scratch;
  void operator()(GDALDataset* ds) const;
};
using DatasetPtr = std::unique_ptr<GDALDataset, DatasetCloser>;

// Collects GDAL's failure messages on this thread while it lives (nothing reaches stderr). A shape
// GDAL cannot decode is not one: its row is read without it, and the readers tell such rows.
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

// Ends the read transaction OpenReadOnly holds on a GeoPackage for one consistent load, so that
// other programs may commit again while the dataset stays open; nothing when there is none.
void ReleaseSnapshot(GDALDataset& ds);

// A read transaction on a GeoPackage while it lives (as OpenReadOnly holds one for the load): no
// other program commits meanwhile. Null holds nothing.
class HeldSnapshot {
 public:
  HeldSnapshot(GDALDataset* ds, const std::string& display);
  ~HeldSnapshot();
  HeldSnapshot(const HeldSnapshot&) = delete;
  HeldSnapshot& operator=(const HeldSnapshot&) = delete;

 private:
  GDALDataset* ds_;
};

// A read-only descriptor of the regular file, kept open for the life of the process (one per
// file): closing any descriptor of a file would drop every lock the process holds on it, SQLite's
// included. -1 with errno set when it cannot be opened.
int KeptDescriptor(const std::filesystem::path& file);
// The first size bytes of the file, read through its kept descriptor; false when it is shorter.
bool ReadFileHeader(const std::filesystem::path& file, void* into, size_t size);

// DataError when path holds a NUL character: the system would open the name cut short there.
void RefuseNul(const std::filesystem::path& path);

// Opens a File Geodatabase or GeoPackage read-only, so that no byte of its files and no file
// beside it changes: a GeoPackage with a write-ahead log or a journal beside it is read from a
// private copy, any other one is opened immutable. DataError naming display (the path as the user
// gave it) when the path is missing, unreadable, neither a regular file nor a folder, or not such
// a dataset.
DatasetPtr OpenReadOnly(const std::filesystem::path& path, const std::string& display);

}  // namespace tolvane::data
