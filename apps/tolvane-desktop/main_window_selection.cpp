// Selections made by the tools and table windows, the link they follow, Identify.
#include "apps/tolvane-desktop/main_window.h"

#include <QHeaderView>
#include <QLabel>
#include <QStatusBar>
#include <QTreeWidget>

#include "apps/tolvane-desktop/main_window_internal.h"
#include "apps/tolvane-desktop/table_model.h"
#include "platform/map/layers.h"
#include "platform/map/tools.h"
#include "platform/qt_host/message_box.h"

namespace tolvane::desktop {

using namespace main_window_internal;

QString MainWindow::LinkView::Text() const {
  // Examples: layers {A, B} with no tables give "A ↔ B"; layers {A} and tables {T} give "A ↔ T";
  // no layers and tables {T} give just "T", because the empty left side adds no arrow.
  const QStringList ends = layers + tables;
  if (ends.isEmpty()) return {};
  // Layer to table, or (no table end) layer to layer.
  const QStringList left = tables.isEmpty() ? QStringList(ends.mid(0, 1)) : layers;
  const QStringList right = tables.isEmpty() ? QStringList(ends.mid(1)) : tables;
  QString text = left.join(QStringLiteral(", "));
  if (!right.isEmpty())
    text += (text.isEmpty() ? QString() : QStringLiteral(" \u2194 ")) +
            right.join(QStringLiteral(", "));
  // With map M, the text becomes "A ↔ T (map M)".
  return map.isEmpty() ? text : QStringLiteral("%1 (map %2)").arg(text, map);
}

MainWindow::LinkView MainWindow::CurrentLink() const {
  // The command watches the selection events of the two ends it links; nothing else of this
  // host does, so the watched objects are the link.
  LinkView link;
  // With no document the link is empty, and ShowLink shows "Not linked".
  map::Document* doc = platform_.Doc();
  if (!doc) return link;
  for (const auto& m : doc->Maps()) {
    bool here = false;
    map::ForEachFeatureLayer(m->Layers(), [&](const host::Ref<map::FeatureLayerBase>& layer) {
      const map::FeatureLayerBase& l = *layer;
      // A layer is an end if anything watches either its layer-selection events or its
      // table-selection events.
      if (l.host::EventSource<host::FeatureLayerSelectionEvents>::SinkCount() == 0 &&
          l.host::EventSource<host::TableSelectionEvents>::SinkCount() == 0)
        return;
      // The objects set keeps a layer met twice, in two maps or twice in one, from being named
      // twice.
      if (link.objects.insert(static_cast<const void*>(layer.Get())).second)
        link.layers << Q(layer->Name());
      here = true;
    });
    for (const auto& t : m->Tables()) {
      if (t->host::EventSource<host::TableSelectionEvents>::SinkCount() == 0) continue;
      if (link.objects.insert(static_cast<const void*>(t.Get())).second)
        link.tables << Q(t->Name());
      here = true;
    }
    // Only the first map that holds an end is named.
    if (here && link.map.isEmpty()) link.map = Q(m->Name());
  }
  return link;
}

QString MainWindow::LinkStatus() const {
  return link_label_->text();
}

void MainWindow::ShowLink(const LinkView& link) {
  const QString text = link.Text();
  const QString shown =
      text.isEmpty() ? QStringLiteral("Not linked") : QStringLiteral("Linked: %1").arg(text);
  // The label is set only when its text differs.
  if (link_label_->text() != shown) link_label_->setText(shown);
  // In the table of contents: each linked layer or table names the other end.
  for (const auto& [item, object] : toc_objects_) {
    QString other;
    if (link.objects.count(object)) {
      QStringList ends = link.layers + link.tables;
      // The item's own name is removed once, so on item A with ends {A, T} the column reads "↔ T".
      ends.removeOne(item->text(kLayerColumn));
      other = QStringLiteral("\u2194 ") + ends.join(QStringLiteral(", "));
    }
    // Text and bold font change only when the link column differs, and the layer name turns bold
    // exactly when it is linked.
    if (item->text(kLinkColumn) != other) {
      item->setText(kLinkColumn, other);
      QFont font = item->font(kLayerColumn);
      font.setBold(!other.isEmpty());
      item->setFont(kLayerColumn, font);
    }
  }
}

void MainWindow::SelectRectangle(const map::Envelope& box, map::Combination how) {
  auto focus = platform_.FocusMap();
  if (!focus) return;
  try {
    map::SelectByRectangle(*focus, box, how);
  } catch (const host::Error& e) {
    // After any failure, cancelled or not, AfterSelection still runs, so the display shows
    // whatever selection the map now holds.
    if (!TellIfCancelled(e)) ShowFailure(QStringLiteral("Select"), PlainText(e.Description()));
  }
  AfterSelection();
}

void MainWindow::SelectPolygon(const std::string& wkt, map::Combination how) {
  auto focus = platform_.FocusMap();
  if (!focus) return;
  try {
    map::SelectByLocation(*focus, wkt, map::SpatialRelation::kIntersects, how);
  } catch (const host::Error& e) {
    if (!TellIfCancelled(e))
      ShowFailure(QStringLiteral("Select by polygon"), PlainText(e.Description()));
  }
  AfterSelection();
}

void MainWindow::SelectRecords(map::StandaloneTable& table, const std::vector<int32_t>& ids,
                               TableModel* picked_in) {
  try {
    map::SelectByIds(table, ids);
    // The table model keeps the rows of the table's new selection; this is skipped when
    // SelectByIds throws.
    if (picked_in) picked_in->KeepRows(table.Selection());
  } catch (const host::Error& e) {
    if (!TellIfCancelled(e))
      ShowFailure(QStringLiteral("Select records"), PlainText(e.Description()));
  }
  AfterSelection();
}

void MainWindow::ClearSelection() {
  auto focus = platform_.FocusMap();
  if (!focus) return;
  try {
    map::ClearSelection(*focus);
  } catch (const host::Error& e) {
    if (!TellIfCancelled(e))
      ShowFailure(QStringLiteral("Clear selection"), PlainText(e.Description()));
  }
  AfterSelection();
}

void MainWindow::AfterSelection() {
  canvas_->SelectionChanged();
  // The signature is taken after the change handled here, so only a later change, made elsewhere,
  // makes it differ.
  selection_signature_ = SelectionSignature();
  Guarded([this] {
    // Linked tables come forward first, then the table of contents is rebuilt, then the other
    // windows are synced.
    BringLinkedTablesForward();
    RebuildToc();
    SyncWindows();
  });
}

std::string MainWindow::SelectionSignature() const {
  // Which set each layer and table of the focus map holds: a replaced set is a new object.
  std::string signature;
  auto focus = platform_.FocusMap();
  if (!focus) return signature;
  map::ForEachFeatureLayer(focus->Layers(), [&](const host::Ref<map::FeatureLayerBase>& layer) {
    // Each entry is the address of a selection object, or 0 when there is none. A set that is
    // replaced gets a new address, but a set changed in place keeps its old one and goes
    // unnoticed.
    signature += std::to_string(reinterpret_cast<uintptr_t>(layer->Selection().Get())) + ",";
  });
  for (const auto& t : focus->Tables())
    signature += std::to_string(reinterpret_cast<uintptr_t>(t->Selection().Get())) + ",";
  return signature;
}

void MainWindow::ZoomToSelection() {
  const map::Envelope extent = canvas_->SelectionExtent();
  if (extent.IsEmpty()) {
    statusBar()->showMessage(QStringLiteral("Nothing is selected"), 5000);
    return;
  }
  canvas_->FitExtent(extent, VisibleMapRect());
}

void MainWindow::Identify(const QPointF& world, double tolerance) {
  auto focus = platform_.FocusMap();
  if (!focus) return;
  // The Identify dock is built on first use and reused afterwards; each call clears its tree.
  if (!identify_) {
    auto* tree = new QTreeWidget;
    tree->setColumnCount(2);
    tree->setHeaderLabels({QStringLiteral("Field"), QStringLiteral("Value")});
    tree->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    identify_ = new NoticeDock(QStringLiteral("Identify"), tree, this);
    identify_->setObjectName(QStringLiteral("identify"));
    addDockWidget(Qt::RightDockWidgetArea, identify_);
    resizeDocks({identify_}, {360}, Qt::Horizontal);
  }
  auto* tree = static_cast<QTreeWidget*>(identify_->widget());
  tree->clear();
  // The search box is 2 × tolerance wide in world units; the canvas passes 3 pixels times its
  // scale.
  const map::Envelope near = map::Box(world.x() - tolerance, world.y() - tolerance,
                                      world.x() + tolerance, world.y() + tolerance);
  int found = 0;
  // The layers drawn on top first; in each, the features under the point.
  map::ForEachFeatureLayer(focus->Layers(), [&](const host::Ref<map::FeatureLayerBase>& layer) {
    // Layers without a feature class, and layers hidden on the canvas, are skipped.
    if (!layer->Class() || !canvas_->LayerVisible(layer.Get())) return;
    const map::FeatureClass& fc = *layer->Class();
    // RowsIntersecting finds candidates by envelope, and Covers then tests the drawn shape against
    // the point.
    for (std::size_t row : fc.RowsIntersecting(near)) {
      if (!canvas_->Covers(fc, row, world, tolerance)) continue;
      auto* item = new QTreeWidgetItem(tree);
      item->setText(0, Q(layer->Name()));
      item->setText(
          1, QStringLiteral("%1 %2").arg(Q(fc.FieldsList().At(0).NameRef())).arg(fc.OidAt(row)));
      item->setIcon(0, Swatch(canvas_->ColourOf(layer.Get())));
      for (int32_t f = 1; f < fc.FieldCount(); ++f) {
        // Geometry fields are left out, since their values are shapes, not text.
        if (fc.TypeOf(f) == map::FieldType::kGeometry) continue;
        auto* field = new QTreeWidgetItem(item);
        const map::Field& info = fc.FieldsList().At(f);
        field->setText(0, Q(info.AliasRef().empty() ? info.NameRef() : info.AliasRef()));
        field->setText(1, Q(fc.ValueAt(row, f).ToString()));
      }
      // Only the first feature found is expanded; the rest stay folded.
      item->setExpanded(++found == 1);
    }
  });
  // An empty result shows a placeholder line rather than a blank tree.
  if (found == 0) new QTreeWidgetItem(tree, {QStringLiteral("(nothing here)")});
  identify_->setWindowTitle(QStringLiteral("Identify: %1 feature(s)").arg(found));
  identify_->show();
  identify_->raise();
}

}  // namespace tolvane::desktop
