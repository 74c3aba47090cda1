// Drawable shapes of a feature class, in map coordinates, made once per class from the stored
// WKB (through OGR) or, for a feature without a payload, from its envelope.
#pragma once

#include <QPainterPath>
#include <QPointF>
#include <cstddef>
#include <map>
#include <vector>

#include "platform/map/table.h"

namespace tolvane::desktop {

struct Shape {
  enum class Kind { kNone, kArea, kLine, kPoint };
  Kind kind = Kind::kNone;
  QPainterPath path;            // areas and lines
  std::vector<QPointF> points;  // points
};

class ShapeCache {
 public:
  // Shapes of every row of fc, by row index; rebuilt when rows were added.
  const std::vector<Shape>& Of(const map::FeatureClass& fc);
  void Clear() { cache_.clear(); }

 private:
  struct Entry {
    std::size_t rows = 0;
    std::vector<Shape> shapes;
  };
  std::map<const map::FeatureClass*, Entry> cache_;
};

// One stored shape; an unreadable payload falls back to the envelope.
Shape MakeShape(const map::ShapeView& view);

}  // namespace tolvane::desktop
