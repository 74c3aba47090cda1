#include "apps/tolvane-desktop/map_canvas.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

#include "host/carto.h"
#include "platform/map/layers.h"

namespace tolvane::desktop {

namespace {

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
const QColor kSelection(0, 230, 255);
constexpr double kClickTolerancePx = 3;

std::vector<host::Ref<map::FeatureLayerBase>> FeatureLayers(const map::Map& m) {
  std::vector<host::Ref<map::FeatureLayerBase>> layers;
  map::ForEachFeatureLayer(m.Layers(), [&](const host::Ref<map::FeatureLayerBase>& layer) {
    if (layer->Class()) layers.push_back(layer);
  });
  return layers;
}

void DrawShape(QPainter& painter, const QTransform& t, const Shape& shape, double point_radius) {
  switch (shape.kind) {
    case Shape::Kind::kArea:
      painter.drawPath(shape.path);
      break;
    case Shape::Kind::kLine: {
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
  setMouseTracking(true);
  setFocusPolicy(Qt::StrongFocus);
  setMinimumSize(200, 150);
  setAutoFillBackground(false);
}

MapCanvas::~MapCanvas() {
  if (map_) map_->SetRefreshListener(nullptr);
}

void MapCanvas::SetMap(host::Ref<map::Map> m) {
  if (map_) map_->SetRefreshListener(nullptr);
  map_ = std::move(m);
  polygon_.clear();
  if (map_) {
    map_->SetRefreshListener([this](int32_t phase) {
      if (phase == host::kPhaseSelection) {
        SelectionChanged();
      } else {
        LayersChanged();
      }
    });
  }
  ZoomToFull();
}

void MapCanvas::SetTool(Tool tool) {
  tool_ = tool;
  polygon_.clear();
  dragging_ = false;
  setCursor(tool == Tool::kPan ? Qt::OpenHandCursor : Qt::CrossCursor);
  update();
}

map::Envelope MapCanvas::FullExtent() const {
  map::Envelope extent;
  if (!map_) return extent;
  for (const auto& layer : FeatureLayers(*map_)) extent.Expand(layer->Class()->Extent());
  return extent;
}

void MapCanvas::ZoomToFull() {
  map::Envelope e = FullExtent();
  if (e.IsEmpty()) e = map::Box(0, 0, 1, 1);
  SetViewExtent(e);
}

void MapCanvas::SetViewExtent(const map::Envelope& e) {
  const double w = std::max(e.xmax - e.xmin, 1e-9);
  const double h = std::max(e.ymax - e.ymin, 1e-9);
  centre_ = QPointF((e.xmin + e.xmax) / 2, (e.ymin + e.ymax) / 2);
  // A small margin around what must be seen.
  scale_ = 1.05 * std::max(w / std::max(width(), 1), h / std::max(height(), 1));
  LayersChanged();
}

map::Envelope MapCanvas::ViewExtent() const {
  const QPointF a = ToWorld(QPointF(0, height()));
  const QPointF b = ToWorld(QPointF(width(), 0));
  return map::Box(a.x(), a.y(), b.x(), b.y());
}

void MapCanvas::LayersChanged() {
  layers_valid_ = false;
  update();
}

void MapCanvas::SelectionChanged() {
  ++selection_repaints_;
  update();
}

QTransform MapCanvas::WorldToScreen() const {
  QTransform t;
  t.translate(width() / 2.0, height() / 2.0);
  t.scale(1 / scale_, -1 / scale_);
  t.translate(-centre_.x(), -centre_.y());
  return t;
}

QPointF MapCanvas::ToWorld(const QPointF& screen) const {
  return WorldToScreen().inverted().map(screen);
}

void MapCanvas::RenderLayers() {
  layers_ = QPixmap(size());
  layers_.fill(QColor(246, 244, 238));
  layers_valid_ = true;
  if (!map_) return;
  QPainter painter(&layers_);
  painter.setRenderHint(QPainter::Antialiasing);
  const QTransform t = WorldToScreen();
  const auto layers = FeatureLayers(*map_);
  // The first layer of the table of contents lies on top.
  for (std::size_t i = layers.size(); i-- > 0;) {
    const QColor colour = kLayerColours[i % std::size(kLayerColours)];
    QColor fill = colour;
    fill.setAlpha(110);
    QPen pen(colour.darker(140), 1);
    pen.setCosmetic(true);
    painter.setTransform(t);
    painter.setPen(pen);
    painter.setBrush(fill);
    for (const Shape& shape : shapes_.Of(*layers[i]->Class())) DrawShape(painter, t, shape, 3);
  }
}

void MapCanvas::DrawSelection(QPainter& painter) {
  if (!map_) return;
  const QTransform t = WorldToScreen();
  QPen pen(kSelection, 2.5);
  pen.setCosmetic(true);
  QColor fill = kSelection;
  fill.setAlpha(70);
  painter.setRenderHint(QPainter::Antialiasing);
  for (const auto& layer : FeatureLayers(*map_)) {
    const auto& selection = layer->Selection();
    if (!selection || selection->Count() == 0) continue;
    const auto& shapes = shapes_.Of(*layer->Class());
    painter.setTransform(t);
    painter.setPen(pen);
    painter.setBrush(fill);
    for (std::size_t row : selection->Rows())
      if (row < shapes.size()) DrawShape(painter, t, shapes[row], 4);
  }
  painter.resetTransform();
}

void MapCanvas::paintEvent(QPaintEvent*) {
  if (!layers_valid_ || layers_.size() != size()) RenderLayers();
  QPainter painter(this);
  if (panning_) {
    painter.fillRect(rect(), QColor(246, 244, 238));
    painter.drawPixmap((current_ - press_).toPoint(), layers_);
    return;
  }
  painter.drawPixmap(0, 0, layers_);
  DrawSelection(painter);
  if (dragging_) {
    painter.setPen(QPen(QColor(40, 40, 40), 1, Qt::DashLine));
    painter.setBrush(QColor(0, 120, 215, 40));
    painter.drawRect(QRectF(press_, current_).normalized());
  }
  if (!polygon_.empty()) {
    const QTransform t = WorldToScreen();
    QPolygonF screen;
    for (const QPointF& p : polygon_) screen << t.map(p);
    screen << current_;
    painter.setPen(QPen(QColor(200, 30, 30), 1.5));
    painter.setBrush(QColor(200, 30, 30, 40));
    painter.drawPolygon(screen);
  }
}

void MapCanvas::resizeEvent(QResizeEvent*) {
  LayersChanged();
}

void MapCanvas::mousePressEvent(QMouseEvent* event) {
  press_ = current_ = Pos(event);
  if (event->button() == Qt::MiddleButton ||
      (event->button() == Qt::LeftButton && tool_ == Tool::kPan)) {
    panning_ = true;
    setCursor(Qt::ClosedHandCursor);
    return;
  }
  if (event->button() != Qt::LeftButton) return;
  if (tool_ == Tool::kSelectRectangle) {
    dragging_ = true;
  } else if (tool_ == Tool::kSelectPolygon) {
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
    centre_ -= QPointF(delta.x() * scale_, -delta.y() * scale_);
    setCursor(tool_ == Tool::kPan ? Qt::OpenHandCursor : Qt::CrossCursor);
    LayersChanged();
    return;
  }
  if (!dragging_) return;
  dragging_ = false;
  QRectF r = QRectF(press_, current_).normalized();
  if (r.width() < kClickTolerancePx && r.height() < kClickTolerancePx)
    r = QRectF(current_ - QPointF(kClickTolerancePx, kClickTolerancePx),
               current_ + QPointF(kClickTolerancePx, kClickTolerancePx));
  const QPointF a = ToWorld(r.bottomLeft());
  const QPointF b = ToWorld(r.topRight());
  update();
  if (on_rectangle) on_rectangle(map::Box(a.x(), a.y(), b.x(), b.y()));
}

void MapCanvas::mouseDoubleClickEvent(QMouseEvent* event) {
  if (tool_ == Tool::kSelectPolygon && event->button() == Qt::LeftButton) FinishPolygon();
}

void MapCanvas::wheelEvent(QWheelEvent* event) {
  const double steps = event->angleDelta().y() / 120.0;
  if (steps == 0) return;
  const QPointF at = event->position();
  const QPointF before = ToWorld(at);
  scale_ *= std::pow(1.25, -steps);
  const QPointF after = ToWorld(at);
  centre_ += before - after;
  LayersChanged();
}

void MapCanvas::keyPressEvent(QKeyEvent* event) {
  if (tool_ == Tool::kSelectPolygon &&
      (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
    FinishPolygon();
  } else if (event->key() == Qt::Key_Escape) {
    polygon_.clear();
    dragging_ = false;
    update();
  } else {
    QWidget::keyPressEvent(event);
  }
}

void MapCanvas::FinishPolygon() {
  std::vector<QPointF> ring = std::move(polygon_);
  polygon_.clear();
  // A double click leaves the same corner twice.
  ring.erase(std::unique(ring.begin(), ring.end()), ring.end());
  update();
  if (ring.size() < 3) {
    if (on_status) on_status(QStringLiteral("A polygon needs three corners"));
    return;
  }
  ring.push_back(ring.front());
  std::string wkt = "POLYGON((";
  for (std::size_t i = 0; i < ring.size(); ++i) {
    if (i) wkt += ",";
    wkt += QString::number(ring[i].x(), 'g', 15).toStdString() + " " +
           QString::number(ring[i].y(), 'g', 15).toStdString();
  }
  wkt += "))";
  if (on_polygon) on_polygon(wkt);
}

}  // namespace tolvane::desktop
