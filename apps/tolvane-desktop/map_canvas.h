// The map canvas: the focus map's feature layers drawn from their shapes, the selection drawn
// over them, pan and zoom, and the selection tools (a rectangle over the selectable layers, a
// polygon for select by location).
//
// The layers are drawn once into a picture that is kept until the view or the map changes; a
// partial redraw of the selection phase (Map::SetRefreshListener) repaints only the selection
// over that picture.
#pragma once

#include <QPixmap>
#include <QPointF>
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "apps/tolvane-desktop/shapes.h"
#include "host/ref.h"
#include "platform/map/map.h"

namespace tolvane::desktop {

class MapCanvas final : public QWidget {
 public:
  enum class Tool { kSelectRectangle, kSelectPolygon, kPan };

  explicit MapCanvas(QWidget* parent = nullptr);
  ~MapCanvas() override;

  // Shows map (empty: nothing), listening to its partial redraws, zoomed to its extent.
  void SetMap(host::Ref<map::Map> map);
  const host::Ref<map::Map>& Map() const { return map_; }
  void SetTool(Tool tool);
  Tool CurrentTool() const { return tool_; }
  void ZoomToFull();
  // The layers changed (visibility, new document): draw them again.
  void LayersChanged();
  // Repaints the selection over the kept picture of the layers.
  void SelectionChanged();
  void ForgetShapes() { shapes_.Clear(); }
  int SelectionRepaints() const { return selection_repaints_; }
  // The map extent shown, for tools and screenshots.
  map::Envelope ViewExtent() const;
  void SetViewExtent(const map::Envelope& extent);

  // What the tools hand over: a rectangle in map coordinates, a polygon as WKT.
  std::function<void(const map::Envelope&)> on_rectangle;
  std::function<void(const std::string& wkt)> on_polygon;
  std::function<void(const QString&)> on_status;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  QTransform WorldToScreen() const;
  QPointF ToWorld(const QPointF& screen) const;
  void RenderLayers();
  void DrawSelection(QPainter& painter);
  void FinishPolygon();
  map::Envelope FullExtent() const;

  host::Ref<map::Map> map_;
  ShapeCache shapes_;
  Tool tool_ = Tool::kSelectRectangle;
  // View: map coordinates of the widget's centre and map units per pixel.
  QPointF centre_{0, 0};
  double scale_ = 1;
  QPixmap layers_;
  bool layers_valid_ = false;
  int selection_repaints_ = 0;
  // Gestures.
  bool dragging_ = false;
  bool panning_ = false;
  QPointF press_;
  QPointF current_;
  std::vector<QPointF> polygon_;  // map coordinates
};

}  // namespace tolvane::desktop
