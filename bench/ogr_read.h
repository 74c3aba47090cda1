// A bare OGR loop over every layer of a dataset, touching every feature's identifier, every field
// and the geometry's envelope: what any loader pays to GDAL before it stores anything.
#pragma once

#include <cstdint>
#include <filesystem>

namespace bench {

struct OgrTotals {
  uint64_t features = 0;
  uint64_t values = 0;  // non-null fields read
  uint64_t bytes = 0;   // text bytes and geometry WKB size
};

// Throws std::runtime_error when the dataset cannot be opened.
OgrTotals ReadWithOgr(const std::filesystem::path& path);

// The same tables through GDAL's Arrow stream, batch after batch, storing nothing: the floor of a
// columnar loader. features counts rows, values non-null cells. Throws std::runtime_error when the
// dataset cannot be opened or a layer offers no stream.
OgrTotals ReadWithArrow(const std::filesystem::path& path);

}  // namespace bench
