// The map canvas: the focus map's feature layers drawn from their shapes, the selection drawn
// over them, pan and zoom, and the tools: a rectangle over the selectable layers, a polygon for
// select by location (Shift adds to the selection, Ctrl takes from it), a zoom box, identify.
//
// The layers are drawn once into a picture that is kept until the view or the map changes; a
// partial redraw of the selection phase (Map::SetRefreshListener) repaints only the selection
// over that picture. Only the features in view are drawn (the envelope index finds them), and a
// feature a few pixels wide is drawn as its envelope.
#pragma once

#include <QPixmap>
#include <QPointF>
#include <QWidget>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "apps/tolvane-desktop/shapes.h"
#include "host/ref.h"
#include "platform/map/map.h"
#include "platform/map/tools.h"

namespace tolvane::desktop {

class MapCanvas final : public QWidget {
 public:
  enum class Tool { kSelectRectangle, kSelectPolygon, kPan, kZoomBox, kIdentify };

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
  // Draws again the shapes drawn as envelopes while their dataset was busy.
  void RedrawStandIns() {
    if (shapes_.TakeStandIns()) LayersChanged();
  }
  int SelectionRepaints() const { return selection_repaints_; }
  // The map extent shown, for tools and screenshots.
  map::Envelope ViewExtent() const;
  void SetViewExtent(const map::Envelope& extent);
  // Shows extent whole inside the part within of the canvas (the rest of the canvas shows more
  // map around it).
  void FitExtent(const map::Envelope& extent, const QRect& within);
  // The envelope of every selected feature of the shown layers; empty when none is selected.
  map::Envelope SelectionExtent() const;
  QPointF ToWorld(const QPointF& screen) const;
  QPointF ToScreen(const QPointF& world) const;
  // Layers are drawn unless hidden here (the table of contents' boxes).
  void SetLayerVisible(const map::FeatureLayerBase* layer, bool visible);
  bool LayerVisible(const map::FeatureLayerBase* layer) const { return !hidden_.count(layer); }
  // Whether the feature at row of fc lies under a map point: inside an area, within tolerance
  // (map units) of a point, or with its envelope within tolerance for a line.
  bool Covers(const map::FeatureClass& fc, std::size_t row, const QPointF& world, double tolerance);
  // The colour a feature layer of the shown map is drawn in.
  QColor ColourOf(const map::FeatureLayerBase* layer) const;

  // What the tools hand over: a rectangle in map coordinates, a polygon as WKT, each with how it
  // meets the selection (the keys held); a point to identify.
  std::function<void(const map::Envelope&, map::Combination)> on_rectangle;
  std::function<void(const std::string& wkt, map::Combination)> on_polygon;
  std::function<void(const QPointF& world, double tolerance)> on_identify;
  std::function<void(const QString&)> on_status;
  // The canvas changed size (a dock took or gave back room).
  std::function<void()> on_resized;
  // A paint that could not read what it draws.
  std::function<void(const std::exception&)> on_failure;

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
  void RenderLayers();
  void DrawSelection(QPainter& painter);
  // Where the selected features in view lie on screen.
  QRect SelectionBounds() const;
  void DrawFeatures(QPainter& painter, const map::FeatureClass& fc,
                    const std::vector<std::size_t>& rows, const QColor& colour,
                    double point_radius);
  void FinishPolygon(Qt::KeyboardModifiers modifiers);
  map::Envelope FullExtent();

  host::Ref<map::Map> map_;
  ShapeCache shapes_;
  std::set<const map::FeatureLayerBase*> hidden_;
  Tool tool_ = Tool::kSelectRectangle;
  // View: map coordinates of the widget's centre and map units per pixel.
  QPointF centre_{0, 0};
  double scale_ = 1;
  QPixmap layers_;
  bool layers_valid_ = false;
  int selection_repaints_ = 0;
  QRect selection_bounds_;  // as last drawn
  // Gestures.
  bool dragging_ = false;
  bool panning_ = false;
  QPointF press_;
  QPointF current_;
  std::vector<QPointF> polygon_;  // map coordinates
};

}  // namespace tolvane::desktop
