#include "command/Resources.h"

#include <array>
#include <cmath>

namespace Resources {

namespace {

struct Rgb {
  uint8_t r, g, b;
};
constexpr Rgb kWhite{255, 255, 255};
constexpr Rgb kYellow{255, 255, 62};
constexpr Rgb kBlack{0, 0, 0};

struct Point {
  double x, y;
};

// Inside test for a convex quadrilateral given clockwise or counter-clockwise.
bool InsideQuad(const std::array<Point, 4>& q, double x, double y) {
  int sign = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const Point& a = q[i];
    const Point& b = q[(i + 1) % 4];
    const double cross = (b.x - a.x) * (y - a.y) - (b.y - a.y) * (x - a.x);
    const int s = cross > 0 ? 1 : (cross < 0 ? -1 : 0);
    if (s == 0) continue;
    if (sign == 0) sign = s;
    if (s != sign) return false;
  }
  return true;
}

double DistanceToSegment(Point a, Point b, double x, double y) {
  const double dx = b.x - a.x, dy = b.y - a.y;
  double t = ((x - a.x) * dx + (y - a.y) * dy) / (dx * dx + dy * dy);
  t = t < 0 ? 0 : (t > 1 ? 1 : t);
  const double px = a.x + t * dx - x, py = a.y + t * dy - y;
  return std::sqrt(px * px + py * py);
}

bool OnQuadOutline(const std::array<Point, 4>& q, double x, double y) {
  for (std::size_t i = 0; i < 4; ++i)
    if (DistanceToSegment(q[i], q[(i + 1) % 4], x, y) < 0.75) return true;
  return false;
}

// A tilted map sheet: a parallelogram leaning to the right.
std::array<Point, 4> Sheet(double top) {
  return {Point{12, top}, Point{44, top}, Point{35, top + 13}, Point{3, top + 13}};
}

// The fish: an elliptic body with a forked tail, facing left, across the bottom.
bool InFish(double x, double y) {
  const double bx = (x - 20.0) / 15.0, by = (y - 44.0) / 5.5;
  if (bx * bx + by * by <= 1.0) return !(std::abs(x - 10.5) < 1.0 && std::abs(y - 42.5) < 1.0);
  // Tail: a triangle opening to the right from the body's end.
  if (x >= 33 && x <= 44) {
    const double spread = (x - 33) * 0.75;
    return std::abs(y - 44.0) <= spread && std::abs(y - 44.0) >= spread - 3.5;
  }
  return false;
}

Rgb PixelAt(int col, int row) {  // row 0 at the top
  const double x = col + 0.5, y = row + 0.5;
  if (InFish(x, y)) return kBlack;
  // The upper sheet lies on the lower one, so it is tested first.
  for (double top : {3.0, 18.0}) {
    const auto sheet = Sheet(top);
    if (OnQuadOutline(sheet, x, y)) return kBlack;
    if (InsideQuad(sheet, x, y)) return kYellow;
  }
  return kWhite;
}

void PutLe(std::vector<uint8_t>& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

std::vector<uint8_t> Draw() {
  const int stride = (kBitmapWidth * 3 + 3) / 4 * 4;
  std::vector<uint8_t> dib;
  dib.reserve(40 + static_cast<std::size_t>(stride * kBitmapHeight));
  PutLe(dib, 40, 4);             // header size
  PutLe(dib, kBitmapWidth, 4);   // width
  PutLe(dib, kBitmapHeight, 4);  // height, positive: bottom-up rows
  PutLe(dib, 1, 2);              // planes
  PutLe(dib, 24, 2);             // bits per pixel
  PutLe(dib, 0, 4);              // no compression
  PutLe(dib, static_cast<uint32_t>(stride * kBitmapHeight), 4);
  PutLe(dib, 3780, 4);  // 96 dpi
  PutLe(dib, 3780, 4);
  PutLe(dib, 0, 4);
  PutLe(dib, 0, 4);
  for (int row = kBitmapHeight - 1; row >= 0; --row) {
    int written = 0;
    for (int col = 0; col < kBitmapWidth; ++col) {
      const Rgb p = PixelAt(col, row);
      dib.push_back(p.b);
      dib.push_back(p.g);
      dib.push_back(p.r);
      written += 3;
    }
    for (; written < stride; ++written) dib.push_back(0);
  }
  return dib;
}

}  // namespace

const std::vector<uint8_t>& Bitmap101() {
  static const std::vector<uint8_t> dib = Draw();
  return dib;
}

const std::string& VersionBlock() {
  static const std::string block =
      "FixedFileVersion=1.2.0.0\n"
      "FixedProductVersion=1.2.0.0\n"
      "FileVersion=1.02\n"
      "ProductVersion=1.02\n"
      "InternalName=tolvane\n"
      "OriginalFilename=tolvane.dll\n"
      "ProductName=Tolvane2\n"
      "Comments=Updated to allow setting of visible fields when biofile table is not open\n"
      "OLESelfRegister=\n";
  return block;
}

}  // namespace Resources
