// Toolbar pictures from the bitmap resources of command libraries.
//
//   if (auto dib = runtime.Resource(library, "BITMAP", 101))
//     action->setIcon(QIcon(QPixmap::fromImage(qt_host::ImageFromDib(*dib, "bitmap 101"))));
#pragma once

#include <QImage>
#include <cstdint>
#include <span>
#include <string>

namespace tolvane::qt_host {

// The bitmap as an image whose background (the colour of its top left pixel, as toolbar bitmaps
// mark it) is transparent. Needs the GUI application. A host::Error naming `what` for data that
// is no bitmap.
QImage ImageFromDib(std::span<const uint8_t> dib, const std::string& what);

}  // namespace tolvane::qt_host
