/*
 * Turns stored WKB into Qt drawing shapes and caches them per feature class and row. MakeShape
 * parses the WKB with OGR and walks the geometry with Add, which appends lines and rings to one
 * QPainterPath and points to a list. A missing payload, a failed parse or a geometry that yields
 * nothing falls back to the envelope. ShapeCache keys entries by the class's address and makes
 * each row's shape at most once. EntryOf rebuilds a class's vectors whenever its row count differs
 * from the cached one.
 */
#include "apps/tolvane-desktop/shapes.h"

#include <ogr_geometry.h>

#include <memory>
#include <numeric>

#include "platform/data/dataset.h"

namespace tolvane::desktop {

namespace {

void AddCurve(QPainterPath& path, const OGRSimpleCurve& curve, bool close) {
  const int n = curve.getNumPoints();
  if (n == 0) return;
  // Each curve starts its own subpath, so the parts of a multi-geometry are not joined by a line.
  path.moveTo(curve.getX(0), curve.getY(0));
  for (int i = 1; i < n; ++i) path.lineTo(curve.getX(i), curve.getY(i));
  if (close) path.closeSubpath();
}

void Add(const OGRGeometry& g, Shape& shape) {
  switch (wkbFlatten(g.getGeometryType())) {
    case wkbPoint: {
      const auto* p = g.toPoint();
      if (!p->IsEmpty()) shape.points.emplace_back(p->getX(), p->getY());
      // A point never lowers the kind: a collection holding an area and a point stays kArea.
      if (shape.kind == Shape::Kind::kNone) shape.kind = Shape::Kind::kPoint;
      return;
    }
    case wkbLineString:
    case wkbLinearRing:
      AddCurve(shape.path, *g.toSimpleCurve(), false);
      // Area outranks line and line outranks point, so a point followed by a line gives kLine, and
      // so does a line followed by a point.
      if (shape.kind != Shape::Kind::kArea) shape.kind = Shape::Kind::kLine;
      return;
    case wkbPolygon: {
      const auto* polygon = g.toPolygon();
      // Interior rings share the path with the exterior ring, and the odd-even fill set in
      // MakeShape draws them as holes.
      if (const auto* ring = polygon->getExteriorRing()) AddCurve(shape.path, *ring, true);
      for (int i = 0; i < polygon->getNumInteriorRings(); ++i)
        AddCurve(shape.path, *polygon->getInteriorRing(i), true);
      shape.kind = Shape::Kind::kArea;
      return;
    }
    case wkbMultiPoint:
    case wkbMultiLineString:
    case wkbMultiPolygon:
    case wkbGeometryCollection: {
      const auto* collection = g.toGeometryCollection();
      for (int i = 0; i < collection->getNumGeometries(); ++i)
        Add(*collection->getGeometryRef(i), shape);
      return;
    }
    default:
      // Curved types are linearised and added again; a result that still has curves is dropped,
      // and any other type adds nothing.
      if (g.hasCurveGeometry()) {
        std::unique_ptr<OGRGeometry> linear(g.getLinearGeometry());
        if (linear && !linear->hasCurveGeometry()) Add(*linear, shape);
      }
      return;
  }
}

Shape EnvelopeShape(const map::Envelope& e) {
  Shape shape;
  if (e.IsEmpty()) return shape;
  // An envelope of zero width and height becomes a point rather than an empty rectangle.
  if (e.xmin == e.xmax && e.ymin == e.ymax) {
    shape.kind = Shape::Kind::kPoint;
    shape.points.emplace_back(e.xmin, e.ymin);
    return shape;
  }
  shape.kind = Shape::Kind::kArea;
  shape.path.addRect(QRectF(QPointF(e.xmin, e.ymin), QPointF(e.xmax, e.ymax)));
  return shape;
}

}  // namespace

Shape MakeShape(const map::ShapeView& view) {
  if (view.payload.empty()) return EnvelopeShape(view.envelope);
  OGRGeometry* raw = nullptr;
  if (OGRGeometryFactory::createFromWkb(view.payload.data(), nullptr, &raw, view.payload.size()) !=
          OGRERR_NONE ||
      !raw)
    return EnvelopeShape(view.envelope);
  // The unique_ptr takes ownership of the geometry the factory allocated and frees it on return.
  std::unique_ptr<OGRGeometry> geometry(raw);
  Shape shape;
  Add(*geometry, shape);
  // An empty point, or a curve type that cannot be linearised, leaves the kind as kNone, so the
  // envelope is drawn instead.
  if (shape.kind == Shape::Kind::kNone) return EnvelopeShape(view.envelope);
  shape.path.setFillRule(Qt::OddEvenFill);
  return shape;
}

ShapeCache::Entry& ShapeCache::EntryOf(const map::FeatureClass& fc) {
  Entry& entry = cache_[&fc];
  // Rows are compared only by count, so any change in size throws away every cached shape of the
  // class.
  if (entry.shapes.size() != fc.Size()) {  // rows were added: make them again
    entry.shapes.assign(fc.Size(), Shape{});
    entry.made.assign(fc.Size(), false);
  }
  return entry;
}

const map::Envelope& ShapeCache::Extent(const map::FeatureClass& fc) {
  Entry& entry = EntryOf(fc);
  // The class extent is recomputed only when the row count has changed since the last time.
  if (entry.extent_rows != fc.Size()) {
    entry.extent = fc.Extent();
    entry.extent_rows = fc.Size();
  }
  return entry.extent;
}

std::vector<std::size_t> ShapeCache::RowsIn(const map::FeatureClass& fc,
                                            const map::Envelope& view) {
  // When the view holds the whole extent, the index query is skipped and rows 0 to Size()-1 are
  // returned.
  if (!view.Contains(Extent(fc))) return fc.RowsIntersecting(view);
  std::vector<std::size_t> rows(fc.Size());
  std::iota(rows.begin(), rows.end(), std::size_t{0});
  return rows;
}

const Shape& ShapeCache::At(const map::FeatureClass& fc, std::size_t row) {
  Entry& entry = EntryOf(fc);
  // A busy-read fallback returns before its row is marked made, so the next call tries the real
  // shape again.
  if (!entry.made[row]) {
    try {
      entry.shapes[row] = MakeShape(fc.ShapeAt(row));
    } catch (const data::ReadBusy&) {
      // Its dataset is being read for something else: the envelope for now, the shape later.
      entry.shapes[row] = MakeShape(map::ShapeView{fc.EnvelopeAt(row), {}});
      stand_ins_ = true;
      return entry.shapes[row];
    } catch (const host::Error&) {
      // Shapes that cannot be read (their file changed since the open) are not drawn; the
      // document is opened again shortly.
      entry.shapes[row] = MakeShape(map::ShapeView{fc.EnvelopeAt(row), {}});
    }
    // An unreadable shape is marked made, so its envelope stays until the cache is cleared.
    entry.made[row] = true;
  }
  return entry.shapes[row];
}

}  // namespace tolvane::desktop
