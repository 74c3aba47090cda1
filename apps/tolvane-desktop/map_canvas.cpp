/*
 * Draws a map's feature layers into a cached pixmap and, at each paint, draws over it the
 * selection, the drag box and the polygon being drawn. World and screen points convert through one
 * transform built from centre_ (the world point at the widget's centre) and scale_ (world units
 * per pixel), with y flipped. LayersChanged marks the pixmap stale for the next paint, while
 * SelectionChanged repaints only the area the selection covers. Mouse and key input pans and zooms
 * here, but selecting is left to the on_rectangle, on_polygon and on_identify callbacks. SetMap
 * subscribes to the map's refresh phases so that either of the two repaints follows.
 */
#include "apps/tolvane-desktop/map_canvas.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QVector>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

#include "host/carto.h"
#include "platform/map/layers.h"

namespace tolvane::desktop {

namespace {

// Qt 6 renamed the event's local position; both branches return widget pixels.
QPointF Pos(const QMouseEvent* e) {
#if QT_VERSION_MAJOR >= 6
  return e->position();
#else
  return e->localPos();
#endif
}

// Soft colours for the layers, in map order.
const QColor kLayerColours[] = {
    QColor(102, 153, 204), QColor(214, 133, 80),  QColor(120, 172, 110), QColor(170, 120, 190),
    QColor(196, 170, 90),  QColor(100, 170, 170), QColor(200, 110, 130), QColor(140, 140, 140),
};
// Colours are compared by value, so anything drawn in this colour is styled as selection.
const QColor kSelection(0, 230, 255);
// A press and release less than 3 pixels apart on both axes count as a click; for Identify, this
// many pixels becomes a world tolerance through scale_.
constexpr double kClickTolerancePx = 3;
// The ring radius also sets the margin in SelectionBounds, so repainting the selection area covers
// whole rings.
constexpr int kRingRadiusPx = 12;
// Selected features under 6 pixels on both axes get a ring; if more than 20 qualify, none get one.
constexpr double kRingBelowPx = 6;
constexpr std::size_t kMaxRings = 20;

map::Combination CombinationOf(Qt::KeyboardModifiers keys) {
  // Ctrl is tested first, so Ctrl+Shift removes from the selection.
  if (keys & Qt::ControlModifier) return map::Combination::kRemove;
  if (keys & Qt::ShiftModifier) return map::Combination::kAdd;
  return map::Combination::kReplace;
}

// The index in this list picks the layer's colour, so ColourOf and RenderLayers must both use this
// list and its order.
std::vector<host::Ref<map::FeatureLayerBase>> FeatureLayers(const map::Map& m) {
  std::vector<host::Ref<map::FeatureLayerBase>> layers;
  map::ForEachFeatureLayer(m.Layers(), [&](const host::Ref<map::FeatureLayerBase>& layer) {
    if (layer->Class()) layers.push_back(layer);
  });
  return layers;
}

// The painter already holds the world transform, so paths are drawn in world units with a cosmetic
// pen. Points are drawn in screen space through t, so their radius stays in pixels at any scale.
void DrawShape(QPainter& painter, const QTransform& t, const Shape& shape, double point_radius) {
  switch (shape.kind) {
    case Shape::Kind::kArea:
      painter.drawPath(shape.path);
      break;
    case Shape::Kind::kLine: {
      // The brush is cleared so an open line is not filled, then restored for the shapes that
      // follow.
      const QBrush brush = painter.brush();
      painter.setBrush(Qt::NoBrush);
      painter.drawPath(shape.path);
      painter.setBrush(brush);
      break;
    }
    case Shape::Kind::kPoint: {
      const QTransform world = painter.transform();
      painter.resetTransform();
      for (const QPointF& p : shape.points)
        painter.drawEllipse(t.map(p), point_radius, point_radius);
      painter.setTransform(world);
      break;
    }
    case Shape::Kind::kNone:
      break;
  }
}

}  // namespace

MapCanvas::MapCanvas(QWidget* parent) : QWidget(parent) {
  // Mouse tracking reports the pointer's world position through on_status even with no button
  // held.
  setMouseTracking(true);
  setFocusPolicy(Qt::StrongFocus);
  setMinimumSize(320, 240);  // room to see and to drag a box
  setAutoFillBackground(false);
}

MapCanvas::~MapCanvas() {
  // The listener is detached so the map never calls into a destroyed canvas.
  if (map_) map_->SetRefreshListener(nullptr);
}

void MapCanvas::SetMap(host::Ref<map::Map> m) {
  // The old map loses its listener before it is replaced, and an unfinished polygon is dropped
  // because it belonged to the old view.
  if (map_) map_->SetRefreshListener(nullptr);
  map_ = std::move(m);
  polygon_.clear();
  if (map_) {
    map_->SetRefreshListener([this](int32_t phase) {
      // A selection phase repaints only the selection area; every other phase redraws the layers.
      if (phase == host::kPhaseSelection) {
        SelectionChanged();
      } else {
        LayersChanged();
      }
    });
  }
  // A new map opens at its full extent; with no map this becomes the unit box.
  ZoomToFull();
}

void MapCanvas::SetTool(Tool tool) {
  // Changing the tool drops an unfinished polygon and an open drag box.
  tool_ = tool;
  polygon_.clear();
  dragging_ = false;
  setCursor(tool == Tool::kPan        ? Qt::OpenHandCursor
            : tool == Tool::kIdentify ? Qt::WhatsThisCursor
                                      : Qt::CrossCursor);
  update();
}

void MapCanvas::SetLayerVisible(const map::FeatureLayerBase* layer, bool visible) {
  // Nothing is redrawn when the visibility does not change.
  if (visible == LayerVisible(layer)) return;
  if (visible) {
    hidden_.erase(layer);
  } else {
    hidden_.insert(layer);
  }
  LayersChanged();
}

QColor MapCanvas::ColourOf(const map::FeatureLayerBase* layer) const {
  if (!map_) return kLayerColours[0];
  const auto layers = FeatureLayers(*map_);
  for (std::size_t i = 0; i < layers.size(); ++i)
    if (layers[i].Get() == layer) return kLayerColours[i % std::size(kLayerColours)];
  return kLayerColours[0];
}

bool MapCanvas::Covers(const map::FeatureClass& fc, std::size_t row, const QPointF& world,
                       double tolerance) {
  // A row past the end of the class is never covered.
  if (row >= fc.Size()) return false;
  const Shape& shape = shapes_.At(fc, row);
  switch (shape.kind) {
    case Shape::Kind::kArea:
      // A click a few pixels off the outline still finds the area, as it does a point.
      return shape.path.contains(world) ||
             shape.path.intersects(QRectF(world.x() - tolerance, world.y() - tolerance,
                                          2 * tolerance, 2 * tolerance));
    case Shape::Kind::kPoint:
      return std::any_of(shape.points.begin(), shape.points.end(), [&](const QPointF& p) {
        // A point feature is hit when any of its points lies within the tolerance distance, in
        // world units.
        return std::hypot(p.x() - world.x(), p.y() - world.y()) <= tolerance;
      });
    default:
      // Lines and shapes of no kind land here, so they count as hit whenever their envelope was
      // near.
      return true;  // the caller found its envelope near the point
  }
}

map::Envelope MapCanvas::SelectionExtent() const {
  map::Envelope extent;
  if (!map_) return extent;
  for (const auto& layer : FeatureLayers(*map_)) {
    // Hidden layers and layers with no selection add nothing; selected rows outside the view still
    // widen the extent.
    if (!LayerVisible(layer.Get()) || !layer->Selection()) continue;
    for (std::size_t row : layer->Selection()->Rows())
      extent.Expand(layer->Class()->EnvelopeAt(row));
  }
  return extent;
}

map::Envelope MapCanvas::FullExtent() {
  map::Envelope extent;
  if (!map_) return extent;
  // Layers whose class has no extent yet leave this empty, which ZoomToFull replaces with the unit
  // box.
  for (const auto& layer : FeatureLayers(*map_)) extent.Expand(shapes_.Extent(*layer->Class()));
  return extent;
}

void MapCanvas::ZoomToFull() {
  map::Envelope e = FullExtent();
  // The unit box keeps scale_ finite and non-zero when nothing has an extent.
  if (e.IsEmpty()) e = map::Box(0, 0, 1, 1);
  SetViewExtent(e);
}

void MapCanvas::SetViewExtent(const map::Envelope& e) {
  FitExtent(e, rect());
}

void MapCanvas::FitExtent(const map::Envelope& e, const QRect& within) {
  // The requested rectangle is clipped to the widget; if they do not overlap, the whole widget is
  // used.
  const QRect box = within.intersected(rect()).isEmpty() ? rect() : within.intersected(rect());
  // A single point has zero width and height; the 1e-9 floor keeps the scale from being zero.
  const double w = std::max(e.xmax - e.xmin, 1e-9);
  const double h = std::max(e.ymax - e.ymin, 1e-9);
  // A small margin around what must be seen.
  scale_ = 1.05 * std::max(w / std::max(box.width(), 1), h / std::max(box.height(), 1));
  const QPointF offset = QRectF(box).center() - QPointF(width() / 2.0, height() / 2.0);
  // The extent centres on the box, not on the widget. Example: widget 800 wide, box x 0 to 600,
  // offset −100; centre_.x = cx + 100·scale, so cx lands at screen x 300. y uses + because the
  // screen's y runs down.
  centre_ = QPointF((e.xmin + e.xmax) / 2 - offset.x() * scale_,
                    (e.ymin + e.ymax) / 2 + offset.y() * scale_);
  LayersChanged();
}

map::Envelope MapCanvas::ViewExtent() const {
  // Because y is flipped, the bottom-left screen corner gives xmin and ymin.
  const QPointF a = ToWorld(QPointF(0, height()));
  const QPointF b = ToWorld(QPointF(width(), 0));
  return map::Box(a.x(), a.y(), b.x(), b.y());
}

void MapCanvas::LayersChanged() {
  // The pixmap is only marked stale, to be rebuilt at the next paint; the selection bounds are
  // recomputed for the current view.
  layers_valid_ = false;
  selection_bounds_ = SelectionBounds();
  update();
}

void MapCanvas::SelectionChanged() {
  // This counts selection-only repaints.
  ++selection_repaints_;
  // Only where the selection was or is now: the picture of the layers stays.
  const QRect now = SelectionBounds();
  // The union also repaints where features were just deselected, so their old highlight is erased.
  update(now.united(selection_bounds_));
  selection_bounds_ = now;
}

QRect MapCanvas::SelectionBounds() const {
  QRectF bounds;
  if (!map_) return {};
  const QTransform t = WorldToScreen();
  const map::Envelope view = ViewExtent();
  for (const auto& layer : FeatureLayers(*map_)) {
    const auto& selection = layer->Selection();
    // These are the same filters DrawSelection uses, so the bounds cover everything it can draw.
    if (!selection || selection->Count() == 0 || !LayerVisible(layer.Get())) continue;
    const map::FeatureClass& fc = *layer->Class();
    for (std::size_t row : selection->Rows()) {
      const map::Envelope& e = fc.EnvelopeAt(row);
      if (e.Intersects(view))
        bounds |= t.mapRect(QRectF(QPointF(e.xmin, e.ymin), QPointF(e.xmax, e.ymax)));
    }
  }
  // Room for the outline, a point's circle and the ring around a feature too small to see.
  const int room = kRingRadiusPx + 4;
  // With no visible selection the result is empty, and SelectionChanged's union then repaints only
  // the old area.
  return bounds.isNull() ? QRect() : bounds.toAlignedRect().adjusted(-room, -room, room, room);
}

QTransform MapCanvas::WorldToScreen() const {
  QTransform t;
  // Applied to a point in reverse order: shift by −centre_, scale by 1/scale_ with y flipped, then
  // move to the widget's centre.
  t.translate(width() / 2.0, height() / 2.0);
  t.scale(1 / scale_, -1 / scale_);
  t.translate(-centre_.x(), -centre_.y());
  return t;
}

QPointF MapCanvas::ToWorld(const QPointF& screen) const {
  // The transform is rebuilt and inverted on each call, so it always follows the current centre
  // and scale.
  return WorldToScreen().inverted().map(screen);
}

QPointF MapCanvas::ToScreen(const QPointF& world) const {
  return WorldToScreen().map(world);
}

void MapCanvas::DrawFeatures(QPainter& painter, const map::FeatureClass& fc,
                             const std::vector<std::size_t>& rows, const QColor& colour,
                             double point_radius) {
  const QTransform t = WorldToScreen();
  // A feature no bigger than this on screen is drawn as its envelope, a pixel or two: the same
  // picture at that scale, without making its shape.
  constexpr double kEnvelopeOnlyPx = 3;
  QVector<QRectF> tiny;
  std::vector<const Shape*> shapes;
  for (std::size_t row : rows) {
    const map::Envelope& e = fc.EnvelopeAt(row);
    const QRectF r = t.mapRect(QRectF(QPointF(e.xmin, e.ymin), QPointF(e.xmax, e.ymax)));
    // A feature whose envelope has zero size on both axes, such as a single point, is not treated
    // as tiny, so it is still drawn with its circle.
    if (r.width() <= kEnvelopeOnlyPx && r.height() <= kEnvelopeOnlyPx &&
        (e.xmax > e.xmin || e.ymax > e.ymin)) {
      // Half a pixel is added on each side so that a rectangle of zero width still paints.
      tiny.push_back(r.adjusted(-0.5, -0.5, 0.5, 0.5));
    } else {
      shapes.push_back(&shapes_.At(fc, row));
    }
  }
  QColor fill = colour;
  // The selection gets a lighter fill, alpha 70 against 110, and a 2.5-pixel outline in its own
  // colour; layers get a 1-pixel outline darkened from their colour.
  fill.setAlpha(colour == kSelection ? 70 : 110);
  QPen pen(colour == kSelection ? kSelection : colour.darker(140), colour == kSelection ? 2.5 : 1);
  // A cosmetic pen keeps its width in pixels under the world transform.
  pen.setCosmetic(true);
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.setTransform(t);
  painter.setPen(pen);
  painter.setBrush(fill);
  for (const Shape* shape : shapes) DrawShape(painter, t, *shape, point_radius);
  painter.resetTransform();
  if (!tiny.isEmpty()) {
    // Tiny envelopes are filled as rectangles in screen space, with no outline and no
    // antialiasing.
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour == kSelection ? kSelection : colour.darker(120));
    painter.drawRects(tiny);
  }
}

void MapCanvas::RenderLayers() {
  // The pixmap matches the widget size and is marked valid before drawing, so with no map the
  // plain background is reused rather than rebuilt at every paint.
  layers_ = QPixmap(size());
  layers_.fill(QColor(246, 244, 238));
  layers_valid_ = true;
  if (!map_) return;
  QPainter painter(&layers_);
  const map::Envelope view = ViewExtent();
  const auto layers = FeatureLayers(*map_);
  // The first layer of the table of contents lies on top.
  for (std::size_t i = layers.size(); i-- > 0;) {
    if (!LayerVisible(layers[i].Get())) continue;
    const map::FeatureClass& fc = *layers[i]->Class();
    // Only rows whose shapes fall in the view are drawn, with points of radius 3 pixels.
    DrawFeatures(painter, fc, shapes_.RowsIn(fc, view), kLayerColours[i % std::size(kLayerColours)],
                 3);
  }
}

void MapCanvas::DrawSelection(QPainter& painter) {
  if (!map_) return;
  const map::Envelope view = ViewExtent();
  const QTransform t = WorldToScreen();
  std::vector<QPointF> tiny;
  for (const auto& layer : FeatureLayers(*map_)) {
    const auto& selection = layer->Selection();
    if (!selection || selection->Count() == 0 || !LayerVisible(layer.Get())) continue;
    const map::FeatureClass& fc = *layer->Class();
    std::vector<std::size_t> rows;
    for (std::size_t row : selection->Rows())
      if (fc.EnvelopeAt(row).Intersects(view)) rows.push_back(row);
    DrawFeatures(painter, fc, rows, kSelection, 4);
    for (std::size_t row : rows) {
      // Collection stops once 21 rings are found. Example: 25 tiny selected features stop at 21,
      // and the check below then draws no ring at all.
      if (tiny.size() > kMaxRings) break;
      const map::Envelope& e = fc.EnvelopeAt(row);
      const QRectF on_screen = t.mapRect(QRectF(QPointF(e.xmin, e.ymin), QPointF(e.xmax, e.ymax)));
      if (on_screen.width() < kRingBelowPx && on_screen.height() < kRingBelowPx)
        tiny.push_back(on_screen.center());
    }
  }
  painter.resetTransform();
  // A selected feature a few pixels wide is lost at full extent: a ring shows where it is, as
  // long as there are few enough of them to tell apart.
  if (tiny.empty() || tiny.size() > kMaxRings) return;
  painter.setBrush(Qt::NoBrush);
  for (const QPointF& at : tiny) {
    painter.setPen(QPen(QColor(20, 20, 20), 4));
    painter.drawEllipse(at, kRingRadiusPx, kRingRadiusPx);
    painter.setPen(QPen(kSelection, 2));
    painter.drawEllipse(at, kRingRadiusPx, kRingRadiusPx);
  }
}

void MapCanvas::paintEvent(QPaintEvent*) {
  // Nothing may leave a paint: shapes that cannot be read (a read cancelled, a file changed) leave
  // their layer undrawn, told once per failure.
  try {
    // The pixmap is also rebuilt when the widget size no longer matches it.
    if (!layers_valid_ || layers_.size() != size()) RenderLayers();
  } catch (const std::exception& e) {
    layers_valid_ = false;  // drawn again at the next paint, read again once it can be
    if (on_failure) on_failure(e);
  }
  QPainter painter(this);
  if (panning_) {
    // While panning, the cached pixmap is only shifted by the drag; the view itself changes at
    // release, and the selection is not drawn.
    painter.fillRect(rect(), QColor(246, 244, 238));
    painter.drawPixmap((current_ - press_).toPoint(), layers_);
    return;
  }
  painter.drawPixmap(0, 0, layers_);
  try {
    DrawSelection(painter);
  } catch (const std::exception& e) {
    if (on_failure) on_failure(e);
  }
  if (dragging_) {
    painter.setPen(QPen(QColor(40, 40, 40), 1, Qt::DashLine));
    painter.setBrush(QColor(0, 120, 215, 40));
    painter.drawRect(QRectF(press_, current_).normalized());
  }
  if (!polygon_.empty()) {
    const QTransform t = WorldToScreen();
    QPolygonF screen;
    for (const QPointF& p : polygon_) screen << t.map(p);
    // The current pointer position closes the polygon as its moving last corner.
    screen << current_;
    painter.setPen(QPen(QColor(200, 30, 30), 1.5));
    painter.setBrush(QColor(200, 30, 30, 40));
    painter.drawPolygon(screen);
  }
}

void MapCanvas::resizeEvent(QResizeEvent* event) {
  // What was in view stays in view (a window docked beside or below the map takes its room from
  // the canvas): the scale changes, the centre stays.
  const QSize before = event->oldSize();
  if (before.width() > 0 && before.height() > 0 && width() > 0 && height() > 0)
    scale_ *= std::max(static_cast<double>(before.width()) / width(),
                       static_cast<double>(before.height()) / height());
  LayersChanged();
  if (on_resized) on_resized();
}

void MapCanvas::mousePressEvent(QMouseEvent* event) {
  // press_ and current_ are in widget pixels.
  press_ = current_ = Pos(event);
  // The middle button pans with any tool; the left button pans only with the pan tool.
  if (event->button() == Qt::MiddleButton ||
      (event->button() == Qt::LeftButton && tool_ == Tool::kPan)) {
    panning_ = true;
    setCursor(Qt::ClosedHandCursor);
    return;
  }
  if (event->button() != Qt::LeftButton) return;
  if (tool_ == Tool::kSelectRectangle || tool_ == Tool::kZoomBox) {
    dragging_ = true;
  } else if (tool_ == Tool::kSelectPolygon) {
    // Polygon corners are stored in world coordinates, so they stay on the map if the view moves
    // before the polygon is finished.
    polygon_.push_back(ToWorld(press_));
  }
  update();
}

void MapCanvas::mouseMoveEvent(QMouseEvent* event) {
  current_ = Pos(event);
  const QPointF w = ToWorld(current_);
  if (on_status) on_status(QStringLiteral("%1, %2").arg(w.x(), 0, 'f', 5).arg(w.y(), 0, 'f', 5));
  if (panning_ || dragging_ || !polygon_.empty()) update();
}

void MapCanvas::mouseReleaseEvent(QMouseEvent* event) {
  current_ = Pos(event);
  if (panning_) {
    panning_ = false;
    const QPointF delta = current_ - press_;
    // Example: a drag 10 pixels right at scale 2 moves centre_.x back by 20, so the map follows
    // the pointer; y is negated because the screen's y runs down.
    centre_ -= QPointF(delta.x() * scale_, -delta.y() * scale_);
    setCursor(tool_ == Tool::kPan ? Qt::OpenHandCursor : Qt::CrossCursor);
    LayersChanged();
    return;
  }
  if (tool_ == Tool::kIdentify && event->button() == Qt::LeftButton) {
    // Identify answers on release, with the tolerance turned into world units.
    if (on_identify) on_identify(ToWorld(current_), kClickTolerancePx * scale_);
    return;
  }
  if (!dragging_) return;
  dragging_ = false;
  QRectF r = QRectF(press_, current_).normalized();
  const bool click = r.width() < kClickTolerancePx && r.height() < kClickTolerancePx;
  if (tool_ == Tool::kZoomBox) {
    update();
    if (click) {  // a click zooms in twice around the point
      const QPointF at = ToWorld(current_);
      const map::Envelope view = ViewExtent();
      // Example: a view 400 wide becomes a box 200 wide around the click, twice the magnification
      // before FitExtent's 5% margin.
      const double w = (view.xmax - view.xmin) / 4, h = (view.ymax - view.ymin) / 4;
      SetViewExtent(map::Box(at.x() - w, at.y() - h, at.x() + w, at.y() + h));
    } else {
      const QPointF a = ToWorld(r.bottomLeft());
      const QPointF b = ToWorld(r.topRight());
      SetViewExtent(map::Box(a.x(), a.y(), b.x(), b.y()));
    }
    return;
  }
  if (click)
    r = QRectF(current_ - QPointF(kClickTolerancePx, kClickTolerancePx),
               current_ + QPointF(kClickTolerancePx, kClickTolerancePx));
  const QPointF a = ToWorld(r.bottomLeft());
  const QPointF b = ToWorld(r.topRight());
  // Only the area under the drag box, plus 2 pixels for its pen, is repainted to erase it.
  update(QRectF(press_, current_).normalized().toAlignedRect().adjusted(-2, -2, 2, 2));
  if (on_rectangle)
    on_rectangle(map::Box(a.x(), a.y(), b.x(), b.y()), CombinationOf(event->modifiers()));
}

void MapCanvas::mouseDoubleClickEvent(QMouseEvent* event) {
  if (tool_ == Tool::kSelectPolygon && event->button() == Qt::LeftButton)
    FinishPolygon(event->modifiers());
}

void MapCanvas::wheelEvent(QWheelEvent* event) {
  // One wheel notch is 120 units, so steps is ±1 per notch.
  const double steps = event->angleDelta().y() / 120.0;
  if (steps == 0) return;
  const QPointF at = event->position();
  const QPointF before = ToWorld(at);
  // Each notch up divides scale_ by 1.25, which zooms in.
  scale_ *= std::pow(1.25, -steps);
  const QPointF after = ToWorld(at);
  // The centre shifts so that the world point under the pointer stays under it.
  centre_ += before - after;
  LayersChanged();
}

void MapCanvas::keyPressEvent(QKeyEvent* event) {
  if (tool_ == Tool::kSelectPolygon &&
      (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
    FinishPolygon(event->modifiers());
  } else if (event->key() == Qt::Key_Escape) {
    // Escape drops an unfinished polygon and an open drag box.
    polygon_.clear();
    dragging_ = false;
    update();
  } else {
    QWidget::keyPressEvent(event);
  }
}

void MapCanvas::FinishPolygon(Qt::KeyboardModifiers modifiers) {
  std::vector<QPointF> ring = std::move(polygon_);
  // A moved-from vector is left in a valid but unspecified state; clearing it makes it empty for
  // the next polygon.
  polygon_.clear();
  // A double click leaves the same corner twice.
  ring.erase(std::unique(ring.begin(), ring.end()), ring.end());
  update();
  if (ring.size() < 3) {
    if (on_status) on_status(QStringLiteral("A polygon needs three corners"));
    return;
  }
  // The ring is closed by repeating its first corner, as WKT polygons require.
  ring.push_back(ring.front());
  std::string wkt = "POLYGON((";
  for (std::size_t i = 0; i < ring.size(); ++i) {
    if (i) wkt += ",";
    // Fifteen significant digits keep nearly the full precision of a double.
    wkt += QString::number(ring[i].x(), 'g', 15).toStdString() + " " +
           QString::number(ring[i].y(), 'g', 15).toStdString();
  }
  wkt += "))";
  if (on_polygon) on_polygon(wkt, CombinationOf(modifiers));
}

}  // namespace tolvane::desktop
