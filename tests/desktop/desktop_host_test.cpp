// The desktop host on the example atlas, offscreen, worked through its widgets as a person works
// them: the select tool's box, rows clicked in the table window, Shift and Ctrl on the map,
// sorting, the all/selected toggle, File > Open, the table of contents and the map tools. Every
// selection is checked against SQL over the same files. With TOLVANE_DESKTOP_SHOTS set to a
// folder, each scenario leaves a picture of the main window there.
#include <gtest/gtest.h>

#include <QApplication>
#include <QHeaderView>
#include <QProgressDialog>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <algorithm>
#include <sstream>

#include "apps/tolvane-desktop/desktop_platform.h"
#include "apps/tolvane-desktop/floating_window.h"
#include "apps/tolvane-desktop/main_window.h"
#include "apps/tolvane-desktop/table_model.h"
#include "apps/tolvane-desktop/table_view.h"
#include "platform/component/registry_file.h"
#include "platform/component/runtime.h"
#include "platform/forms/qt/fonts.h"
#include "platform/map/layers.h"
#include "tests/platform_data/atlas_environment.h"

namespace tolvane::desktop {
namespace {

namespace fs = std::filesystem;
using data::testing::AtlasDir;
using data::testing::ScratchDir;
using data::testing::SqlIntegers;
using Ints = std::vector<int64_t>;

const fs::path& Registry() {
  static const fs::path path = [] {
    fs::path p = ScratchDir("desktop-registry") / "registry.reg";
    component::RegistryFile registry(p);
    component::Runtime runtime(registry);
    runtime.RegisterServer(TOLVANE_LIBRARY);
    return p;
  }();
  return path;
}

void EnsureApplication() {
  if (QApplication::instance()) return;
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  static int argc = 1;
  static char name[] = "desktop_host_tests";
  static char* argv[] = {name, nullptr};
  new QApplication(argc, argv);
  forms::qt::LoadDialogFonts();
}

std::string List(const Ints& ids) {
  std::string out;
  for (int64_t id : ids) out += (out.empty() ? "" : ",") + std::to_string(id);
  return out.empty() ? "NULL" : out;
}

// SQL over north_atlas.gdb, which the document's focus map "North" shows.
Ints Sql(const std::string& sql) {
  return SqlIntegers(AtlasDir() / "north_atlas.gdb", sql);
}
Ints BirdsInBox(const map::Envelope& b) {
  std::ostringstream sql;
  sql.precision(17);
  sql << "SELECT a.rowid FROM BIRDS a WHERE ST_MaxX(a.SHAPE) >= " << b.xmin
      << " AND ST_MinX(a.SHAPE) <= " << b.xmax << " AND ST_MaxY(a.SHAPE) >= " << b.ymin
      << " AND ST_MinY(a.SHAPE) <= " << b.ymax;
  return Sql(sql.str());
}
Ints RecordsOfBirds(const Ints& birds) {
  return Sql(
      "SELECT DISTINCT b.rowid FROM biofile b JOIN BIOREL m ON m.RARNUM = b.rarnum "
      "WHERE m.AREA_ID IN (SELECT AREA_ID FROM BIRDS WHERE rowid IN (" +
      List(birds) + "))");
}
Ints BirdsOfRecords(const Ints& records) {
  return Sql(
      "SELECT DISTINCT a.rowid FROM BIRDS a JOIN BIOREL m ON m.AREA_ID = a.AREA_ID "
      "JOIN biofile b ON b.rarnum = m.RARNUM WHERE b.rowid IN (" +
      List(records) + ")");
}

Ints Ids(const host::Ref<map::SelectionSet>& selection) {
  Ints out;
  if (selection)
    for (int32_t id : selection->Ids()) out.push_back(id);
  return out;
}

class DesktopHost : public ::testing::Test {
 protected:
  DesktopHost() {
    EnsureApplication();
    platform_ = std::make_unique<DesktopPlatform>(DesktopPlatform::Options{Registry()});
    platform_->LoadCommands();
    window_ = std::make_unique<MainWindow>(*platform_, /*interactive=*/false);
    window_->show();
    EXPECT_TRUE(window_->OpenPath(QString::fromStdString(Document().string())));
    Settle();
    window_->Canvas().ZoomToFull();
  }
  ~DesktopHost() override {
    window_.reset();
    platform_.reset();
    QApplication::processEvents();
  }

  static fs::path Document() { return AtlasDir() / "example.tvmap.json"; }
  static void Settle() {
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
  }

  // Clicks the command and links the birds layer through the dialog's widgets.
  void Link() {
    std::size_t index = platform_->Commands().size();
    for (std::size_t i = 0; i < platform_->Commands().size(); ++i)
      if (platform_->Commands()[i].caption.find("Biology") != std::string::npos) index = i;
    ASSERT_LT(index, platform_->Commands().size());
    auto script = std::make_shared<forms::qt::WidgetScript>();
    script->Say("choose Birds").Say("press OK");
    auto previous = platform_->Toolkit().SetScript(script);
    window_->ClickCommand(index);
    platform_->Toolkit().SetScript(previous);
    ASSERT_TRUE(script->Empty());
    Settle();
  }

  map::FeatureLayerBase& Birds() {
    map::FeatureLayerBase* found = nullptr;
    map::ForEachFeatureLayer(platform_->FocusMap()->Layers(),
                             [&](const host::Ref<map::FeatureLayerBase>& l) {
                               if (l->Name() == "Birds") found = l.Get();
                             });
    EXPECT_TRUE(found);
    return *found;
  }
  map::StandaloneTable& Biofile() { return *platform_->FocusMap()->Tables().front(); }
  host::Ref<map::TableWindow> BiofileWindow() {
    for (const auto& tw : platform_->Windows().TableWindows())
      if (tw->IsVisible() &&
          host::As<map::StandaloneTable>(tw->StandaloneTable()).Get() == &Biofile())
        return tw;
    return nullptr;
  }
  TableView* BiofileView() {
    auto tw = BiofileWindow();
    return tw ? window_->TableViewOf(tw->WindowHandle()) : nullptr;
  }
  QToolButton* Toggle(const QString& text) {
    auto tw = BiofileWindow();
    if (!tw) return nullptr;
    for (auto* b : window_->WindowOf(tw->WindowHandle())->findChildren<QToolButton*>())
      if (b->text() == text) return b;
    return nullptr;
  }

  // A drag of the select tool over a map box, keys held; returns the box the canvas made of the
  // pixels it was given.
  map::Envelope DragBox(const map::Envelope& want, Qt::KeyboardModifiers keys = Qt::NoModifier) {
    MapCanvas& canvas = window_->Canvas();
    const QPoint a = canvas.ToScreen(QPointF(want.xmin, want.ymax)).toPoint();
    const QPoint b = canvas.ToScreen(QPointF(want.xmax, want.ymin)).toPoint();
    QTest::mousePress(&canvas, Qt::LeftButton, keys, a);
    QTest::mouseMove(&canvas, b);
    QTest::mouseRelease(&canvas, Qt::LeftButton, keys, b);
    Settle();
    const QPointF lo = canvas.ToWorld(QPointF(a.x(), b.y()));
    const QPointF hi = canvas.ToWorld(QPointF(b.x(), a.y()));
    return map::Box(lo.x(), lo.y(), hi.x(), hi.y());
  }

  void ClickRow(int row, Qt::KeyboardModifiers keys = Qt::NoModifier) {
    TableView* view = BiofileView();
    ASSERT_TRUE(view);
    view->scrollTo(view->model()->index(row, 0));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, keys,
                      view->visualRect(view->model()->index(row, 0)).center());
    Settle();
  }

  void Shot(const char* name) {
    const QByteArray dir = qgetenv("TOLVANE_DESKTOP_SHOTS");
    if (dir.isEmpty()) return;
    Settle();
    window_->grab().save(QString::fromUtf8(dir) + QStringLiteral("/") + QString::fromLatin1(name));
  }

  std::unique_ptr<DesktopPlatform> platform_;
  std::unique_ptr<MainWindow> window_;
};

TEST_F(DesktopHost, SelectToolBoxSelectsExactlyTheRelatedRecordsAndKeepsTheAreas) {
  Link();
  const map::Envelope box = DragBox(map::Box(-70.5, 42.35, -70.3, 42.55));
  const Ints birds = BirdsInBox(box);
  ASSERT_FALSE(birds.empty());
  EXPECT_EQ(Ids(Birds().Selection()), birds);
  const Ints records = RecordsOfBirds(birds);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(Ids(Biofile().Selection()), records);

  // The table window came to the front showing those records, titled with its table and map.
  auto tw = BiofileWindow();
  ASSERT_TRUE(tw);
  EXPECT_EQ(platform_->Windows().Front(), tw->WindowHandle());
  EXPECT_EQ(BiofileView()->model()->rowCount(), static_cast<int>(records.size()));
  const QString title = window_->WindowOf(tw->WindowHandle())->Title();
  EXPECT_TRUE(title.contains(QStringLiteral("biofile")) && title.contains(QStringLiteral("North")))
      << title.toStdString();
  EXPECT_TRUE(window_->ShownMessages().empty());
}

TEST_F(DesktopHost, RowsClickedInTheTableWindowSelectRecordsAndExactlyTheirAreas) {
  Link();
  QToolButton* all = Toggle(QStringLiteral("All records"));
  ASSERT_TRUE(all);
  QTest::mouseClick(all, Qt::LeftButton);
  Settle();
  TableView* view = BiofileView();
  ASSERT_EQ(view->model()->rowCount(), static_cast<int>(Biofile().TableRef()->Size()));
  auto oid = [&](int row) { return static_cast<int64_t>(view->Model()->OidAt(row)); };

  const struct {
    const char* what;
    std::function<void()> click;
    Ints records;
  } steps[] = {
      {"click", [&] { ClickRow(2); }, {oid(2)}},
      {"shift-click", [&] { ClickRow(5, Qt::ShiftModifier); }, {oid(2), oid(3), oid(4), oid(5)}},
      {"ctrl-click takes one out",
       [&] { ClickRow(3, Qt::ControlModifier); },
       {oid(2), oid(4), oid(5)}},
      {"ctrl-click on a row header adds one",
       [&] {
         QHeaderView* header = view->verticalHeader();
         QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::ControlModifier,
                           QPoint(header->width() / 2, header->sectionViewportPosition(9) + 5));
         Settle();
       },
       {oid(2), oid(4), oid(5), oid(9)}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.click();
    EXPECT_EQ(Ids(Biofile().Selection()), step.records);
    EXPECT_EQ(Ids(Birds().Selection()), BirdsOfRecords(step.records));
    EXPECT_TRUE(view->Model()->IsSelected(2));
  }
  Shot("desktop-table-rows.png");
}

TEST_F(DesktopHost, ShiftAddsToAndCtrlTakesFromTheMapSelection) {
  Link();
  const map::Envelope west = DragBox(map::Box(-70.55, 42.35, -70.45, 42.5));
  const Ints a = BirdsInBox(west);
  const map::Envelope east = DragBox(map::Box(-70.4, 42.4, -70.3, 42.55), Qt::ShiftModifier);
  const Ints b = BirdsInBox(east);
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  Ints both;
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(both));
  EXPECT_EQ(Ids(Birds().Selection()), both);
  EXPECT_EQ(Ids(Biofile().Selection()), RecordsOfBirds(both));
  Shot("desktop-shift-add.png");

  DragBox(west, Qt::ControlModifier);
  Ints left;
  std::set_difference(both.begin(), both.end(), a.begin(), a.end(), std::back_inserter(left));
  EXPECT_EQ(Ids(Birds().Selection()), left);
  EXPECT_EQ(Ids(Biofile().Selection()), RecordsOfBirds(left));
  Shot("desktop-ctrl-remove.png");
}

TEST_F(DesktopHost, HeadingsSortAndTheToggleShowsAllOrSelectedRecords) {
  Link();
  DragBox(map::Box(-70.5, 42.35, -70.3, 42.55));
  TableView* view = BiofileView();
  ASSERT_TRUE(view);
  TableModel& model = *view->Model();
  const int selected = Biofile().Selection()->Count();
  ASSERT_GT(selected, 2);
  EXPECT_EQ(model.rowCount(), selected);  // the command starts the window on "selected"
  EXPECT_TRUE(Toggle(QStringLiteral("Selected records"))->isChecked());

  QTest::mouseClick(Toggle(QStringLiteral("All records")), Qt::LeftButton);
  Settle();
  EXPECT_FALSE(BiofileWindow()->ShowSelected());
  EXPECT_EQ(model.rowCount(), static_cast<int>(Biofile().TableRef()->Size()));
  EXPECT_TRUE(Toggle(QStringLiteral("All records"))->isChecked());
  Shot("desktop-all-records.png");

  // The "name" column; the headings are aliases, as the command asked.
  int column = -1;
  for (int c = 0; c < model.columnCount(); ++c)
    if (Biofile().TableRef()->FieldsList().At(model.FieldOf(c)).NameRef() == "name") column = c;
  ASSERT_GE(column, 0);
  auto names = [&] {
    std::vector<QString> out;
    for (int r = 0; r < model.rowCount(); ++r)
      out.push_back(model.data(model.index(r, column)).toString());
    return out;
  };
  QHeaderView* header = view->horizontalHeader();
  auto click_heading = [&] {
    QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier,
                      QPoint(header->sectionViewportPosition(column) + 5, header->height() / 2));
    Settle();
  };
  view->scrollTo(model.index(0, column));
  click_heading();
  auto up = names();
  EXPECT_TRUE(std::is_sorted(up.begin(), up.end()));
  EXPECT_NE(up.front(), up.back());
  click_heading();
  auto down = names();
  EXPECT_TRUE(std::is_sorted(down.rbegin(), down.rend()));
  Shot("desktop-sorted.png");
  click_heading();  // back to table order
  EXPECT_EQ(model.OidAt(0), Biofile().TableRef()->OidAt(0));

  QTest::mouseClick(Toggle(QStringLiteral("Selected records")), Qt::LeftButton);
  Settle();
  EXPECT_EQ(model.rowCount(), selected);
  // A new run of the command starts it on "selected" again.
  QTest::mouseClick(Toggle(QStringLiteral("All records")), Qt::LeftButton);
  Link();
  EXPECT_TRUE(BiofileWindow()->ShowSelected());
  EXPECT_EQ(model.rowCount(), Biofile().Selection()->Count());
}

// The loading dialog's Cancel stops an open; the document open before stays as it was, link and
// all.
TEST_F(DesktopHost, CancelledOpenLeavesThePreviousDocument) {
  Link();
  const auto* before = platform_->Doc();
  const int records = Biofile().Selection() ? Biofile().Selection()->Count() : 0;
  bool pressed = false;
  // Runs from the dialog's first progress report, as a person's click would land.
  QTimer::singleShot(0, window_.get(), [&] {
    for (auto* dialog : window_->findChildren<QProgressDialog*>())
      if (auto* cancel = dialog->findChild<QPushButton*>()) {
        cancel->click();
        pressed = true;
      }
  });
  EXPECT_FALSE(
      window_->OpenPath(QString::fromStdString((AtlasDir() / "north_atlas.gpkg").string())));
  Settle();
  EXPECT_TRUE(pressed);
  EXPECT_EQ(platform_->Doc(), before);
  ASSERT_TRUE(BiofileWindow());
  EXPECT_EQ(Biofile().Selection() ? Biofile().Selection()->Count() : 0, records);
  DragBox(map::Box(-70.5, 42.35, -70.3, 42.55));
  EXPECT_EQ(Ids(Biofile().Selection()), RecordsOfBirds(Ids(Birds().Selection())));
}

TEST_F(DesktopHost, FileOpenLeavesNoWindowOfTheOldDocument) {
  Link();
  ASSERT_TRUE(BiofileWindow());
  ASSERT_TRUE(
      window_->OpenPath(QString::fromStdString((AtlasDir() / "north_atlas.gpkg").string())));
  Settle();
  for (const auto& tw : platform_->Windows().TableWindows()) EXPECT_FALSE(tw->IsVisible());
  for (QWidget* w : window_->findChildren<QWidget*>()) {
    if (auto* frame = dynamic_cast<FloatingWindow*>(w)) {
      EXPECT_FALSE(frame->isVisible()) << frame->Title().toStdString();
    }
  }
  Shot("desktop-file-open.png");

  // A table window opened from the table of contents names the new map and shows aliases.
  QTreeWidget& toc = window_->Toc();
  QTreeWidgetItem* table_item = nullptr;
  for (int i = 0; i < toc.topLevelItemCount(); ++i)
    if (toc.topLevelItem(i)->childCount() > 0 &&
        toc.topLevelItem(i)->text(0) == QStringLiteral("Stand-alone tables"))
      table_item = toc.topLevelItem(i)->child(0);
  ASSERT_TRUE(table_item);
  Q_EMIT toc.itemDoubleClicked(table_item, 0);
  Settle();
  ASSERT_EQ(platform_->Windows().TableWindows().size(), 1u);
  auto tw = platform_->Windows().TableWindows().front();
  EXPECT_TRUE(tw->ShowAliasNamesInColumnHeadings());
  const QString title = window_->WindowOf(tw->WindowHandle())->Title();
  EXPECT_TRUE(title.contains(QString::fromStdString(platform_->FocusMap()->Name())))
      << title.toStdString();
}

TEST_F(DesktopHost, TableOfContentsAndMapToolsDoWhatTheySay) {
  Link();
  QTreeWidget& toc = window_->Toc();
  MapCanvas& canvas = window_->Canvas();
  QTreeWidgetItem* birds =
      toc.findItems(QStringLiteral("Birds"), Qt::MatchExactly | Qt::MatchRecursive).value(0);
  ASSERT_TRUE(birds);
  EXPECT_FALSE(birds->icon(0).isNull());  // the colour key
  // Every layer name fits its column.
  const QFontMetrics metrics(toc.font());
  for (auto* item : toc.findItems(QStringLiteral("*"), Qt::MatchWildcard | Qt::MatchRecursive))
    EXPECT_GE(toc.header()->sectionSize(0), metrics.horizontalAdvance(item->text(0)))
        << item->text(0).toStdString();
  birds->setCheckState(0, Qt::Unchecked);
  EXPECT_FALSE(canvas.LayerVisible(&Birds()));
  birds = toc.findItems(QStringLiteral("Birds"), Qt::MatchExactly | Qt::MatchRecursive).value(0);
  birds->setCheckState(0, Qt::Checked);
  EXPECT_TRUE(canvas.LayerVisible(&Birds()));

  // Zoom to selection shows the selection, closer than the full extent.
  DragBox(map::Box(-70.5, 42.35, -70.3, 42.55));
  const map::Envelope full = canvas.ViewExtent();
  window_->ZoomToSelection();
  const map::Envelope chosen = canvas.SelectionExtent();
  const map::Envelope view = canvas.ViewExtent();
  EXPECT_LT(view.xmax - view.xmin, full.xmax - full.xmin);
  EXPECT_TRUE(view.xmin <= chosen.xmin && view.xmax >= chosen.xmax && view.ymin <= chosen.ymin &&
              view.ymax >= chosen.ymax);

  // Identify lists the area under the point.
  const std::size_t row = *Birds().Class()->RowOf(Birds().Selection()->Ids().front());
  const map::Envelope e = Birds().Class()->ShapeAt(row).envelope;
  canvas.SetTool(MapCanvas::Tool::kIdentify);
  const QPointF centre((e.xmin + e.xmax) / 2, (e.ymin + e.ymax) / 2);
  QTest::mouseClick(&canvas, Qt::LeftButton, Qt::NoModifier, canvas.ToScreen(centre).toPoint());
  Settle();
  ASSERT_TRUE(window_->IdentifyWindow());
  EXPECT_TRUE(window_->IdentifyWindow()->isVisible());
  EXPECT_FALSE(window_->IdentifyWindow()->Title().contains(QStringLiteral(": 0 ")));
}

}  // namespace
}  // namespace tolvane::desktop
