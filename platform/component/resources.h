// Reading the resources a library hands out through DllGetResource: a bitmap (a device-
// independent bitmap: a BITMAPINFOHEADER, optional colour masks and palette, then pixel rows
// padded to four bytes, bottom row first unless the height is negative) and the version block
// (text lines "Key=Value").
//
//   auto dib = runtime.Resource(library, "BITMAP", 101);
//   DibInfo info = ParseDib(*dib, "bitmap 101 of libtolvane.so");   // 47 x 53, 24 bits
//   VersionBlock version = ParseVersionBlock(text, "version block of libtolvane.so");
//   version.Get("FileVersion");                                       // "1.02"
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane::component {

inline constexpr uint32_t kBiRgb = 0;
inline constexpr uint32_t kBiBitfields = 3;

struct DibInfo {
  int32_t width = 0;
  int32_t height = 0;  // rows, always positive
  bool top_down = false;
  int32_t bits_per_pixel = 0;
  uint32_t compression = kBiRgb;
  uint32_t masks[3] = {0, 0, 0};  // red, green, blue for 16 and 32 bits per pixel
  std::size_t palette_offset = 0;
  uint32_t palette_size = 0;  // entries of four bytes (blue, green, red, unused)
  std::size_t pixel_offset = 0;
  std::size_t stride = 0;  // bytes per row
};

// Checks the header and that the data holds every row. Uncompressed (or bit-field) data of 1, 4,
// 8, 16, 24 or 32 bits per pixel only. A host::Error naming `what` and the fault otherwise.
DibInfo ParseDib(std::span<const uint8_t> dib, const std::string& what);

// The pixels as red, green, blue bytes, top row first.
std::vector<uint8_t> DibToRgb(std::span<const uint8_t> dib, const DibInfo& info);

struct VersionBlock {
  std::vector<std::pair<std::string, std::string>> entries;  // in file order
  std::optional<std::string> Get(std::string_view key) const;
};

// Blank lines are skipped; any other line must be Key=Value with a key that appears once. The
// value may be empty. A host::Error naming `what` and the line otherwise.
VersionBlock ParseVersionBlock(std::string_view text, const std::string& what);

}  // namespace tolvane::component
