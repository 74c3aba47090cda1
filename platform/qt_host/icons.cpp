/*
 * Turns a bitmap resource into a Qt image: the parsed DIB becomes packed RGB rows, which are
 * copied into an RGB888 image.
 */
#include "platform/qt_host/icons.h"

#include <QBitmap>
#include <QPixmap>
#include <algorithm>

#include "platform/component/resources.h"

namespace tolvane::qt_host {

QImage ImageFromDib(std::span<const uint8_t> dib, const std::string& what) {
  const component::DibInfo info = component::ParseDib(dib, what);
  const std::vector<uint8_t> rgb = component::DibToRgb(dib, info);
  QImage image(info.width, info.height, QImage::Format_RGB888);
  const auto row_bytes = static_cast<std::size_t>(info.width) * 3;
  // QImage pads each scan line to four bytes (width 3 uses 9 of 12), so rows are copied one at a
  // time.
  for (int32_t y = 0; y < info.height; ++y)
    std::copy_n(rgb.data() + static_cast<std::size_t>(y) * row_bytes, row_bytes, image.scanLine(y));
  QPixmap pixmap = QPixmap::fromImage(image);
  pixmap.setMask(pixmap.createMaskFromColor(image.pixelColor(0, 0)));
  return pixmap.toImage();
}

}  // namespace tolvane::qt_host
