// The example atlas, generated once per test run, and independent GDAL reads of it to compare
// the loader against.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tolvane::data::testing {

// The folder holding north_atlas.gdb, south_atlas.gdb, north_atlas.gpkg and example.tvmap.json.
const std::filesystem::path& AtlasDir();

// A fresh empty folder below the run's temporary folder.
std::filesystem::path ScratchDir(const std::string& name);

// The first column of every row of sql run through GDAL's SQLite dialect on the dataset, sorted.
std::vector<int64_t> SqlIntegers(const std::filesystem::path& dataset, const std::string& sql);

// A hash of every file under path (or of path itself), by relative name.
std::map<std::string, uint64_t> FileHashes(const std::filesystem::path& path);

}  // namespace tolvane::data::testing
