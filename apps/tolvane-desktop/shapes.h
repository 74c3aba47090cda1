// Drawable shapes of a feature class, in map coordinates, made from the stored WKB (through OGR)
// or, for a feature without a payload, from its envelope. Each is made the first time it is
// drawn large enough to need it: at a scale where a feature covers a pixel or two the canvas
// draws its envelope, so a layer of 100,000 areas seen whole parses none of them.
#pragma once

#include <QPainterPath>
#include <QPointF>
#include <cstddef>
#include <map>
#include <utility>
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
  // The shape of one row of fc (row < fc.Size()), made on first use.
  const Shape& At(const map::FeatureClass& fc, std::size_t row);
  // The envelope of every feature of fc, kept while fc keeps its rows.
  const map::Envelope& Extent(const map::FeatureClass& fc);
  // Rows of fc whose envelope meets view; every row, without asking the index, when the view
  // holds the whole class (the picture of a whole map).
  std::vector<std::size_t> RowsIn(const map::FeatureClass& fc, const map::Envelope& view);
  void Clear() { cache_.clear(); }
  // Whether some shape was drawn as its envelope because its dataset was busy with another read
  // (ReadBusy), since last asked; those are read again at their next use.
  bool TakeStandIns() { return std::exchange(stand_ins_, false); }

 private:
  struct Entry {
    std::vector<Shape> shapes;
    std::vector<bool> made;
    std::size_t extent_rows = 0;
    map::Envelope extent;
  };
  Entry& EntryOf(const map::FeatureClass& fc);
  std::map<const map::FeatureClass*, Entry> cache_;
  bool stand_ins_ = false;
};

// One stored shape; an unreadable payload falls back to the envelope.
Shape MakeShape(const map::ShapeView& view);

}  // namespace tolvane::desktop
