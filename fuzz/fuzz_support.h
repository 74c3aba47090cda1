// What the fuzz targets share: a scratch folder of the process's own, input written to files in
// it, the example GeoPackage copied there, input lines, and GDAL kept quiet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tolvane::fuzz {

// A fresh folder under $TMPDIR (else /dev/shm, else /tmp), removed when the process ends.
const std::filesystem::path& ScratchDir();

// Replaces path with the bytes.
void WriteFile(const std::filesystem::path& path, const uint8_t* data, size_t size);

// The example GeoPackage, copied once into the scratch folder as atlas.gpkg.
std::filesystem::path FixtureCopy();

// GDAL's messages would flood the fuzzer's output; our errors carry what matters.
void QuietGdal();

// The input split at line ends; at most max_lines lines.
std::vector<std::string> Lines(const uint8_t* data, size_t size, size_t max_lines);

}  // namespace tolvane::fuzz
