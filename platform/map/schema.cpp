/*
 * Merges and builds envelopes, and raises the map model's invalid-argument failure as a
 * host::Error.
 */
#include "platform/map/schema.h"

#include <algorithm>

#include "host/error.h"

namespace tolvane::map {

void Envelope::Expand(const Envelope& o) noexcept {
  if (o.IsEmpty()) return;
  // An empty envelope adds nothing, and an empty receiver takes the other whole, so the default
  // box's bounds of 1 and 0 never enter the min and max.
  if (IsEmpty()) {
    *this = o;
    return;
  }
  xmin = std::min(xmin, o.xmin);
  ymin = std::min(ymin, o.ymin);
  xmax = std::max(xmax, o.xmax);
  ymax = std::max(ymax, o.ymax);
}

Envelope Box(double x1, double y1, double x2, double y2) noexcept {
  return {std::min(x1, x2), std::min(y1, y2), std::max(x1, x2), std::max(y1, y2)};
}

void Fail(const std::string& where, const std::string& what) {
  throw host::Error::HostFailure(where, what, host::err::kInvalidArg);
}

}  // namespace tolvane::map
