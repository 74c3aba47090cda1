// A dataset opened lazily: it stays open, read-only, and fills the columns and shapes its tables
// were opened without when they are first used. Internal to platform/data.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/data/dataset.h"
#include "platform/data/dataset_reader.h"
#include "platform/data/gdal_support.h"
#include "platform/data/key_columns.h"
#include "platform/map/table.h"

namespace tolvane::data {

// What tells a file dataset's version without reading it: size and modification time of the file
// (or of every file of a .gdb folder), of a GeoPackage's write-ahead log, and a GeoPackage's
// change counter (read through the file's kept descriptor, see KeptDescriptor).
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
  // The rows of table are read when first used, with the fields (OGR positions) links join on;
  // expected is the row count the dataset gave at open (negative when it gave none).
  void DeferRows(const map::Table& table, std::vector<int> fields, int64_t expected);
  // Hears of shapes those reads leave out; it must outlive the tables.
  void WarnWith(Warning warning) { warning_ = std::move(warning); }
  // Tells the host of the reads of whole tables, columns and shapes; null tells nobody.
  void ReportTo(std::shared_ptr<const LaterReads> later) { later_ = std::move(later); }
  bool FastStream() const noexcept { return fast_stream_; }
  bool GeoPackage() const noexcept { return geopackage_; }
  // Whether the file changed since it was opened.
  bool Changed() const;
  const std::string& Display() const noexcept { return display_; }

  void ReadColumns(map::Table& table, const std::vector<int32_t>& fields) override;
  std::unique_ptr<ColumnsApart> ReadColumnsApart(const map::Table& table,
                                                 const std::vector<int32_t>& fields,
                                                 const ApartReport& report) override;
  std::vector<host::Value> ReadRows(const map::Table& table, size_t first, size_t count,
                                    const std::vector<int32_t>& fields) override;
  void ReadShapes(map::FeatureClass& fc) override;
  void ReadTableRows(map::Table& table) override;

 private:
  // The one read at a time of the dataset's one GDAL handle. A read asked for on the thread that
  // is reading already (a host drawing while it shows a read's progress) fails at once rather
  // than wait for itself; so does any read asked for while a read apart has the handle (its host
  // goes on meanwhile and must not wait for it).
  class Turn {
   public:
    Turn(LazyDataset& ds, const std::string& where, bool apart = false);
    ~Turn() {
      ds_.reader_ = std::thread::id();
      if (apart_) ds_.apart_ = false;
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    LazyDataset& ds_;
    bool apart_;
    std::unique_lock<std::mutex> lock_;
  };
  // A read of rows of table the host is told of and can stop (ReadCancelled); what read
  // returns is handed on only when it was not stopped meanwhile.
  KeyTable Told(const LaterReads* later, const map::Table& table, const std::string& where,
                uint64_t rows, const std::function<KeyTable(ProgressCounter&)>& read);
  // The dataset when a read must hold a snapshot of it (see HeldSnapshot); null otherwise.
  GDALDataset* Snapshotted() const;
  // The layer of table, the dataset unchanged; DataError otherwise.
  OGRLayer& LayerOf(const map::Table& table) const;
  std::vector<int> OgrFields(OGRLayer& layer, const map::Table& table,
                             const std::vector<int32_t>& fields) const;
  [[noreturn]] void Changed(const std::string& where) const;
  // The reads, with the lock held and a database's connection watched.
  // Every row of the fields, read with the lock held, the table left as it is.
  KeyTable ReadColumnKeys(const map::Table& table, const std::vector<int32_t>& fields,
                          const LaterReads* later);
  std::vector<host::Value> ReadRowsWatched(const map::Table& table, size_t first, size_t count,
                                           const std::vector<int32_t>& fields);
  void ReadShapesWatched(map::FeatureClass& fc);
  void ReadTableRowsWatched(map::Table& table);

  std::string display_;
  std::filesystem::path path_;
  std::optional<FileStamp> stamp_;
  bool postgres_;
  bool fast_stream_ = false;
  bool geopackage_ = false;
  struct Deferred {
    std::vector<int> fields;
    int64_t expected;
  };
  std::map<const map::Table*, Deferred> deferred_;
  Warning warning_;
  std::shared_ptr<const LaterReads> later_;
  std::optional<std::string> quick_check_;
  DatasetPtr ds_;
  std::mutex mutex_;  // one GDAL handle: one read at a time
  std::atomic<std::thread::id> reader_{};
  std::atomic<bool> apart_{false};  // a read apart has the handle or waits for it
};

}  // namespace tolvane::data
