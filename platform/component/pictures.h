// Pictures made from bitmaps, known by integer handles as bitmap handles are.
//
//   PictureTable pictures;
//   host::Ref<Picture> picture = pictures.Add(dib);   // a host::Error for bad bitmap data
//   int32_t handle = picture->Handle();                 // never 0
//   pictures.Find(handle)->Rgb();                       // empty Ref once the picture is released
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "host/platform.h"
#include "host/ref.h"

namespace tolvane::component {

class Picture final : public host::IPicture {
 public:
  Picture(int32_t handle, int32_t width, int32_t height, int32_t bits_per_pixel,
          std::vector<uint8_t> rgb)
      : handle_(handle),
        width_(width),
        height_(height),
        bits_per_pixel_(bits_per_pixel),
        rgb_(std::move(rgb)) {}

  int32_t Handle() const override { return handle_; }
  int32_t Width() const override { return width_; }
  int32_t Height() const override { return height_; }
  // The depth of the bitmap it was made from.
  int32_t BitsPerPixel() const override { return bits_per_pixel_; }
  // Red, green, blue bytes, top row first.
  const std::vector<uint8_t>& Rgb() const { return rgb_; }

 private:
  int32_t handle_, width_, height_, bits_per_pixel_;
  std::vector<uint8_t> rgb_;
};

class PictureTable {
 public:
  // A picture from a device-independent bitmap; `what` names the bitmap in errors.
  host::Ref<Picture> Add(std::span<const uint8_t> dib, const std::string& what = "bitmap");
  // The live picture with that handle, or an empty Ref.
  host::Ref<Picture> Find(int32_t handle) const;
  std::size_t Count() const;

 private:
  std::map<int32_t, std::weak_ptr<Picture>> pictures_;
  int32_t next_handle_ = 1;
};

}  // namespace tolvane::component
