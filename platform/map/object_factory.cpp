/*
 * Makes the platform's host objects: object sets, feature layers, standalone tables, windows and
 * pictures. Table and call-stack windows all receive the factory's one shared WindowManager.
 * PictureFromBitmap checks a bitmap's header and length and then makes a Picture that keeps only
 * its size and bit depth. MakePlatform stores the factory and window manager in a host::Platform
 * by address, so both must outlive that record.
 */
#include "platform/map/object_factory.h"

#include <atomic>
#include <cstring>

#include "host/error.h"
#include "platform/map/layers.h"
#include "platform/map/schema.h"
#include "platform/map/selection.h"
#include "platform/map/standalone_table.h"

namespace tolvane::map {

namespace {

// Shared by every thread making pictures; fetch_add returns the old value, so the first picture
// gets handle 1.
std::atomic<int32_t> g_next_picture{0};

// Little-endian read; the caller must already have checked that bytes at to at + 3 exist.
uint32_t U32(std::span<const uint8_t> b, size_t at) {
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 |
         uint32_t{b[at + 3]} << 24;
}
uint16_t U16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}

}  // namespace

Picture::Picture(int32_t width, int32_t height, int32_t bits_per_pixel)
    : handle_(g_next_picture.fetch_add(1) + 1),
      width_(width),
      height_(height),
      bits_(bits_per_pixel) {}

host::Ref<Picture> PictureFromBitmap(std::span<const uint8_t> dib) {
  const char* where = "NewPictureFromBitmap";
  auto bad = [&](const std::string& what) { Fail(where, "bad bitmap: " + what); };
  // A file starting with "BM" has a 14-byte file header before the info header.
  if (dib.size() >= 14 && dib[0] == 'B' && dib[1] == 'M') dib = dib.subspan(14);
  // Twelve bytes covers the core header; the later reads rely on bad raising host::Error and not
  // returning.
  if (dib.size() < 12) bad("only " + std::to_string(dib.size()) + " bytes, no header");
  const uint32_t header = U32(dib, 0);
  int64_t width = 0, height = 0;
  uint32_t planes = 0, bits = 0, compression = 0, colours_used = 0;
  if (header == 12) {  // the old core header
    width = U16(dib, 4);
    height = U16(dib, 6);
    planes = U16(dib, 8);
    bits = U16(dib, 10);
  } else if (header >= 40 && header <= 124) {
    if (dib.size() < header) bad("header of " + std::to_string(header) + " bytes is cut short");
    // Signed here, because a negative height marks top-down rows.
    width = static_cast<int32_t>(U32(dib, 4));
    height = static_cast<int32_t>(U32(dib, 8));
    planes = U16(dib, 12);
    bits = U16(dib, 14);
    compression = U32(dib, 16);
    colours_used = U32(dib, 32);
  } else {
    bad("unknown header size " + std::to_string(header));
  }
  if (height < 0) height = -height;  // top-down rows
  if (width <= 0 || height <= 0)
    bad("size " + std::to_string(width) + " x " + std::to_string(height));
  if (width > 65535 || height > 65535) bad("size beyond 65535 pixels");
  if (planes != 1) bad("plane count " + std::to_string(planes));
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
    bad(std::to_string(bits) + " bits per pixel");
  // Compressed pixel data has no fixed length, so only uncompressed bitmaps get the length check.
  if (compression == 0) {  // uncompressed: the pixels must all be there
    if (colours_used > 256) bad("colour table of " + std::to_string(colours_used) + " entries");
    // A count of zero means the full palette, e.g. 8 bits gives 256 entries; above 8 bits no table
    // is counted.
    const uint64_t colours = bits <= 8 ? (colours_used ? colours_used : 1u << bits) : 0;
    const uint64_t entry = header == 12 ? 3 : 4;
    // Rows are padded to 4 bytes: width 3 at 24 bits is 72 bits, (72 + 31) / 32 * 4 = 12 bytes.
    const uint64_t stride = (static_cast<uint64_t>(width) * bits + 31) / 32 * 4;
    // E.g. a 40-byte header, 8 bits, no count, 3 x 2 pixels: 40 + 256 * 4 + 4 * 2 = 1072 bytes.
    const uint64_t need = header + colours * entry + stride * static_cast<uint64_t>(height);
    if (dib.size() < need)
      bad(std::to_string(dib.size()) + " bytes where " + std::to_string(need) + " are needed");
  }
  return host::MakeRef<Picture>(static_cast<int32_t>(width), static_cast<int32_t>(height),
                                static_cast<int32_t>(bits));
}

ObjectFactory::ObjectFactory(std::shared_ptr<WindowManager> windows)
    : windows_(std::move(windows)) {
  // Without a manager given, the factory makes its own, so windows_ is never null afterwards.
  if (!windows_) windows_ = std::make_shared<WindowManager>();
}

host::Ref<host::ISet> ObjectFactoryBase::NewSet() {
  return host::MakeRef<ObjectSet>();
}

host::Ref<host::IFeatureLayer> ObjectFactory::NewFeatureLayer() {
  return host::MakeRef<FeatureLayer>();
}

host::Ref<host::IStandaloneTable> ObjectFactory::NewStandaloneTable() {
  return host::MakeRef<StandaloneTable>();
}

host::Ref<host::ITableWindow> ObjectFactory::NewTableWindow() {
  return host::MakeRef<TableWindow>(windows_);
}

host::Ref<host::ICallStackWindow> ObjectFactory::NewCallStackWindow() {
  return host::MakeRef<CallStackWindow>(windows_);
}

host::Ref<host::IPicture> ObjectFactoryBase::NewPictureFromBitmap(const std::vector<uint8_t>& dib) {
  return PictureFromBitmap(dib);
}

host::Platform MakePlatform(ObjectFactory& factory, WindowManager& windows) {
  host::Platform p;
  p.objects = &factory;
  p.windows = &windows;
  return p;
}

}  // namespace tolvane::map
