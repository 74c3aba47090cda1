// Writes a generated atlas as a File Geodatabase or a GeoPackage through GDAL.
//
//   atlas::WriteAtlas(atlas::GenerateAtlas(atlas::NorthRegion(), 120), "out/north_atlas.gdb",
//                     atlas::Format::kFileGeodatabase, nullptr);
//
// Names written (both formats): the biology feature classes of BiologyLayers() with AREA_ID,
// RARNUM, ELEMENT, SITE_NAME and CONC; the line class SHORELINE (SEG_ID, SHORE_TYPE); the table
// biofile with the 31 catalogue fields; mapping tables; relationship classes with biofile as
// destination.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "atlas_content.h"

namespace atlas {

inline constexpr const char* kBiofileTable = "biofile";
inline constexpr const char* kShorelineClass = "SHORELINE";

enum class Format { kFileGeodatabase, kGeoPackage };

// A failure naming the dataset path and what went wrong.
class WriteError : public std::runtime_error {
 public:
  WriteError(std::filesystem::path path, const std::string& problem)
      : std::runtime_error(problem), path_(std::move(path)) {}
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Called now and then while rows are written: what is being written, rows done, rows in total.
using Progress = std::function<void(const std::string& what, int64_t done, int64_t total)>;

// Writes `atlas` to the new dataset `path`, which must not exist yet. Throws WriteError.
void WriteAtlas(const Atlas& atlas, const std::filesystem::path& path, Format format,
                const Progress& progress);

// The relationship classes a GeoPackage copy of `region` stores. The related-tables extension
// keeps only many-to-many classes, each with a mapping table of its own (base_id, related_id)
// named like the class, and its table names ignore case: so only the first of the exact
// spellings keeps its name, the others become "BIOREL_<CLASS>", and one-to-many classes are left
// to the map document.
std::vector<RelationshipPlan> GeoPackagePlan(const Region& region);

}  // namespace atlas
