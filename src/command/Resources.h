// The library's resources: bitmap 101 (the command's button picture) and the version block.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Resources {

inline constexpr int32_t kBitmapId = 101;
inline constexpr int32_t kBitmapWidth = 47;
inline constexpr int32_t kBitmapHeight = 53;

// A device-independent bitmap: the 40-byte header, then bottom-up rows of 24-bit pixels (blue,
// green, red), each row padded to four bytes.
const std::vector<uint8_t>& Bitmap101();

// The version block as "Key=Value" lines.
const std::string& VersionBlock();

}  // namespace Resources
