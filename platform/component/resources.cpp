/*
 * Checks a device-independent bitmap's header against the bytes it came in, converts its pixels to
 * packed red, green, blue bytes, and splits a version block into key and value pairs. ParseDib
 * must run first: it turns the header into a DibInfo of offsets, stride and masks that it has
 * checked against the data's size, and DibToRgb then reads only at those offsets without checking
 * again. Every refusal is a host::Error with the invalid-argument code.
 */
#include "platform/component/resources.h"

#include <bit>

#include "host/error.h"

namespace tolvane::component {

namespace {

// The error's source is `what`, and its description reads "what: why".
host::Error Bad(const std::string& what, const std::string& why) {
  return host::Error::HostFailure(what, what + ": " + why, host::err::kInvalidArg);
}

// Little-endian reads. The caller keeps at + 3 (or at + 1 for U16) inside the data.
uint32_t U32(std::span<const uint8_t> d, std::size_t at) {
  return uint32_t{d[at]} | uint32_t{d[at + 1]} << 8 | uint32_t{d[at + 2]} << 16 |
         uint32_t{d[at + 3]} << 24;
}
uint16_t U16(std::span<const uint8_t> d, std::size_t at) {
  return static_cast<uint16_t>(d[at] | d[at + 1] << 8);
}

// A colour channel under a bit mask, scaled to eight bits.
uint8_t Channel(uint32_t pixel, uint32_t mask) {
  // A zero mask gives 0, which also keeps countr_zero(0) = 32 out of the shifts below.
  if (!mask) return 0;
  const uint32_t value = (pixel & mask) >> std::countr_zero(mask);
  const uint32_t max = mask >> std::countr_zero(mask);
  // Rounds to the nearest value. For a mask of 0x7C00, max is 31 and a value of 16 gives (4080 +
  // 15) / 31 = 132. The product is taken in 64 bits because a full 32-bit mask times 255 overflows
  // 32 bits.
  return static_cast<uint8_t>((uint64_t{value} * 255 + max / 2) / max);
}

}  // namespace

DibInfo ParseDib(std::span<const uint8_t> dib, const std::string& what) {
  // Every field read below, up to the colour count at offset 32, lies in the first 40 bytes.
  if (dib.size() < 40)
    throw Bad(what, "truncated header (" + std::to_string(dib.size()) + " bytes)");
  DibInfo info;
  const uint32_t header_size = U32(dib, 0);
  if (header_size < 40 || header_size > dib.size())
    throw Bad(what, "bad header size " + std::to_string(header_size));
  const auto width = static_cast<int32_t>(U32(dib, 4));
  const auto height = static_cast<int32_t>(U32(dib, 8));
  if (width <= 0 || height == 0 || height == INT32_MIN)
    throw Bad(what, "bad size " + std::to_string(width) + " x " + std::to_string(height));
  if (U16(dib, 12) != 1) throw Bad(what, "bad plane count " + std::to_string(U16(dib, 12)));
  info.width = width;
  info.height = height < 0 ? -height : height;
  info.top_down = height < 0;
  info.bits_per_pixel = U16(dib, 14);
  info.compression = U32(dib, 16);
  switch (info.bits_per_pixel) {
    case 1:
    case 4:
    case 8:
    case 16:
    case 24:
    case 32:
      break;
    default:
      throw Bad(what, "unsupported depth of " + std::to_string(info.bits_per_pixel) + " bits");
  }
  const bool bitfields = info.compression == kBiBitfields;
  // Only uncompressed data is taken, or bit fields at 16 or 32 bits.
  if (info.compression != kBiRgb && !(bitfields && info.bits_per_pixel % 16 == 0))
    throw Bad(what, "unsupported compression " + std::to_string(info.compression));

  std::size_t offset = header_size;
  if (bitfields) {
    // Headers of 52 bytes or more hold the masks at offset 40. With a smaller header the 12 mask
    // bytes follow it and push the palette back, so a 40-byte header puts the palette at 52.
    const std::size_t masks_at = header_size >= 52 ? 40 : header_size;
    if (masks_at + 12 > dib.size()) throw Bad(what, "truncated colour masks");
    for (int i = 0; i < 3; ++i) info.masks[i] = U32(dib, masks_at + 4 * i);
    if (header_size < 52) offset += 12;
  } else if (info.bits_per_pixel == 16) {
    info.masks[0] = 0x7C00, info.masks[1] = 0x03E0, info.masks[2] = 0x001F;
  } else if (info.bits_per_pixel == 32) {
    info.masks[0] = 0xFF0000, info.masks[1] = 0xFF00, info.masks[2] = 0xFF;
  }
  const uint32_t colours_used = U32(dib, 32);
  const uint32_t max_palette = info.bits_per_pixel <= 8 ? 1u << info.bits_per_pixel : 256u;
  if (colours_used > max_palette)
    throw Bad(what, "palette of " + std::to_string(colours_used) + " colours");
  // A colour count of 0 means a full palette at 8 bits or fewer (256 entries, 1024 bytes at 8
  // bits) and no palette above 8 bits.
  info.palette_size = colours_used ? colours_used : (info.bits_per_pixel <= 8 ? max_palette : 0);
  info.palette_offset = offset;
  offset += std::size_t{info.palette_size} * 4;

  // Rows are padded to four bytes. A width of 47 at 24 bits gives (1128 + 31) / 32 * 4 = 144
  // bytes.
  info.stride = (uint64_t{static_cast<uint32_t>(width)} * info.bits_per_pixel + 31) / 32 * 4;
  const uint64_t pixels = uint64_t{info.stride} * static_cast<uint32_t>(info.height);
  // The offset is tested first so the subtraction cannot wrap. The palette also lies before the
  // offset, so it is inside the data too.
  if (offset > dib.size() || pixels > dib.size() - offset)
    throw Bad(what, "truncated pixel data: " + std::to_string(dib.size()) + " bytes for " +
                        std::to_string(info.width) + " x " + std::to_string(info.height) + " at " +
                        std::to_string(info.bits_per_pixel) + " bits");
  info.pixel_offset = offset;
  return info;
}

std::vector<uint8_t> DibToRgb(std::span<const uint8_t> dib, const DibInfo& info) {
  std::vector<uint8_t> rgb;
  rgb.reserve(std::size_t{3} * static_cast<uint32_t>(info.width) *
              static_cast<uint32_t>(info.height));
  const int bpp = info.bits_per_pixel;
  for (int32_t y = 0; y < info.height; ++y) {
    // Bottom-up data stores the top row last. With a height of 53, the first output row is stored
    // row 52.
    const int32_t row = info.top_down ? y : info.height - 1 - y;
    const std::size_t start = info.pixel_offset + info.stride * static_cast<uint32_t>(row);
    for (int32_t x = 0; x < info.width; ++x) {
      const std::size_t bit = std::size_t{static_cast<uint32_t>(x)} * static_cast<uint32_t>(bpp);
      const std::size_t at = start + bit / 8;
      if (bpp <= 8) {
        // Pixels fill each byte from its high bits. At 4 bits, x = 3 is the low nibble of the
        // row's second byte (a shift of 8 - 4 - 4 = 0).
        const unsigned index = (dib[at] >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
        // An index past a short palette comes out black.
        if (index >= info.palette_size) {
          rgb.insert(rgb.end(), {0, 0, 0});
          continue;
        }
        const std::size_t entry = info.palette_offset + 4 * std::size_t{index};
        // Palette entries and 24-bit pixels are stored blue first.
        rgb.insert(rgb.end(), {dib[entry + 2], dib[entry + 1], dib[entry]});
      } else if (bpp == 24) {
        rgb.insert(rgb.end(), {dib[at + 2], dib[at + 1], dib[at]});
      } else {
        const uint32_t pixel = bpp == 16 ? U16(dib, at) : U32(dib, at);
        rgb.insert(rgb.end(), {Channel(pixel, info.masks[0]), Channel(pixel, info.masks[1]),
                               Channel(pixel, info.masks[2])});
      }
    }
  }
  return rgb;
}

// Returns the first match, comparing keys exactly, letter case included.
std::optional<std::string> VersionBlock::Get(std::string_view key) const {
  for (const auto& [k, v] : entries)
    if (k == key) return v;
  return std::nullopt;
}

VersionBlock ParseVersionBlock(std::string_view text, const std::string& what) {
  VersionBlock block;
  int line_no = 0;
  while (!text.empty()) {
    ++line_no;
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline ends the loop.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    const std::size_t eq = line.find('=');
    const auto where = what + " line " + std::to_string(line_no);
    // The key ends at the first '='. Any later '=' belongs to the value.
    if (eq == std::string_view::npos || eq == 0)
      throw Bad(where, "expected Key=Value, found \"" + std::string(line) + "\"");
    std::string key(line.substr(0, eq));
    if (block.Get(key)) throw Bad(where, key + " appears twice");
    block.entries.emplace_back(std::move(key), std::string(line.substr(eq + 1)));
  }
  return block;
}

}  // namespace tolvane::component
