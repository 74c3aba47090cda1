// A dataset opened lazily: it stays open, read-only, and fills the columns and shapes its tables
// were opened without when they are first used. Internal to platform/data.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/data/gdal_support.h"
#include "platform/map/table.h"

namespace tolvane::data {

// What tells a file dataset's version without reading it: size and modification time of the file
// (or of every file of a .gdb folder), of a GeoPackage's write-ahead log and journal, and a
// GeoPackage's change counter.
class FileStamp {
 public:
  static FileStamp Of(const std::filesystem::path& path);
  bool operator==(const FileStamp&) const = default;

 private:
  std::vector<std::string> parts_;
};

class LazyDataset final : public map::ColumnSource {
 public:
  // stamp: the file's version at open; none when nothing can change under the reader (a private
  // copy, a database snapshot).
  LazyDataset(std::string display, std::filesystem::path path, std::optional<FileStamp> stamp,
              bool postgres);

  // Takes over the opened dataset once the first read is done.
  void Adopt(DatasetPtr ds);
  bool FastStream() const noexcept { return fast_stream_; }
  bool GeoPackage() const noexcept { return geopackage_; }
  // Whether the file changed since it was opened.
  bool Changed() const;
  const std::string& Display() const noexcept { return display_; }

  void ReadColumns(map::Table& table, const std::vector<int32_t>& fields) override;
  std::vector<host::Value> ReadRows(const map::Table& table, size_t first, size_t count,
                                    const std::vector<int32_t>& fields) override;
  void ReadShapes(map::FeatureClass& fc) override;

 private:
  // The layer of table, the dataset unchanged; DataError otherwise.
  OGRLayer& LayerOf(const map::Table& table) const;
  std::vector<int> OgrFields(OGRLayer& layer, const map::Table& table,
                             const std::vector<int32_t>& fields) const;
  [[noreturn]] void Changed(const std::string& where) const;
  // The reads, with the lock held and a database's connection watched.
  void ReadColumnsWatched(map::Table& table, const std::vector<int32_t>& fields);
  std::vector<host::Value> ReadRowsWatched(const map::Table& table, size_t first, size_t count,
                                           const std::vector<int32_t>& fields);
  void ReadShapesWatched(map::FeatureClass& fc);

  std::string display_;
  std::filesystem::path path_;
  std::optional<FileStamp> stamp_;
  bool postgres_;
  bool fast_stream_ = false;
  bool geopackage_ = false;
  DatasetPtr ds_;
  std::mutex mutex_;  // one GDAL handle: one read at a time
};

}  // namespace tolvane::data
