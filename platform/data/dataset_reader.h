// Reads one opened dataset into a workspace, with progress over several datasets. Internal to
// platform/data; OpenDataset and the map document reader use it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/data/dataset.h"
#include "platform/data/gdal_support.h"
#include "platform/map/workspace.h"

namespace tolvane::data {

class ProgressCounter {
 public:
  ProgressCounter(Progress progress, uint64_t total);
  void Add(uint64_t rows) {
    done_ += rows;
    if (done_ >= next_) Report();
  }
  void Finish();

 private:
  void Report();

  Progress progress_;
  uint64_t total_;
  uint64_t done_ = 0;
  uint64_t step_;
  uint64_t next_;
};

class DatasetReader {
 public:
  // Opens path read-only; display names it in messages.
  DatasetReader(std::filesystem::path path, std::string display);

  const std::string& Display() const noexcept { return display_; }
  // Rows over all layers, as the dataset reports them.
  uint64_t RowCount() const;
  // Loads every layer and the stored relationship classes into a new workspace.
  std::shared_ptr<map::Workspace> Load(ProgressCounter& progress);
  // What the last Load left out, one line each ("relationship class 'X' is left out: ...").
  const std::vector<std::string>& Warnings() const noexcept { return warnings_; }

 private:
  std::shared_ptr<map::Workspace> LoadOnce(ProgressCounter& progress);
  void LoadLayer(OGRLayer& layer, map::Workspace& ws, ProgressCounter& progress, bool sorted);
  void LoadRelationships(map::Workspace& ws);
  void WarnOfUnreadRelationships(const map::Workspace& ws, const std::vector<std::string>& read);

  std::filesystem::path path_;
  std::string display_;
  DatasetPtr ds_;
  bool geopackage_ = false;
  std::set<std::string> sorted_layers_;  // layers whose rows do not come in identifier order
  std::vector<std::string> warnings_;
};

}  // namespace tolvane::data
