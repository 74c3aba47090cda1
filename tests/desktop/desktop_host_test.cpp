// The desktop host on the example atlas, offscreen, worked through its widgets as a person works
// them: the select tool's box, rows clicked in the table window, Shift and Ctrl on the map,
// sorting, the all/selected toggle, File > Open, the table of contents and the map tools. Every
// selection is checked against SQL over the same files. With TOLVANE_DESKTOP_SHOTS set to a
// folder, each scenario leaves a picture of the main window there.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QCompleter>
#include <QDialogButtonBox>
#include <QDockWidget>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>
#include <QTabBar>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <QWindow>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "apps/tolvane-desktop/column_read.h"
#include "apps/tolvane-desktop/desktop_platform.h"
#include "apps/tolvane-desktop/main_window.h"
#include "apps/tolvane-desktop/read_progress.h"
#include "apps/tolvane-desktop/table_dock.h"
#include "apps/tolvane-desktop/table_model.h"
#include "apps/tolvane-desktop/table_view.h"
#include "platform/component/registry_file.h"
#include "platform/component/runtime.h"
#include "platform/data/dataset.h"
#include "platform/forms/qt/fonts.h"
#include "platform/map/layers.h"
#include "platform/map/standalone_table.h"
#include "platform/map/windows.h"
#include "platform/map/workspace.h"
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

// Events run until done() holds: a state, never a time (the bound only ends a test that hangs).
bool Until(const std::function<bool()>& done) {
  QElapsedTimer waited;
  waited.start();
  while (!done()) {
    if (waited.elapsed() > 60000) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// Whether the window shows the widget as it would paint now: nothing of it left stale on screen.
bool ShownAsPaintedNow(QWidget* widget) {
  QWidget* top = widget->window();
  const QPoint at = widget->mapTo(top, QPoint(0, 0));
  const QImage shown =
      top->windowHandle()
          ->screen()
          ->grabWindow(top->winId(), at.x(), at.y(), widget->width(), widget->height())
          .toImage()
          .convertToFormat(QImage::Format_RGB32);
  return shown == widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// A heading clicked as a person clicks it; events run until the sort it asked for has its column.
void ClickHeading(TableView* view, int column) {
  QHeaderView* header = view->horizontalHeader();
  QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier,
                    QPoint(header->sectionViewportPosition(column) + 5, header->height() / 2));
  EXPECT_TRUE(Until([&] { return !view->Model()->Reading(); }));
  for (int i = 0; i < 3; ++i) QApplication::processEvents();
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

  // Clicks the command and links the birds layer through the dialog's widgets (or works the
  // dialogs through other lines).
  void Link(std::initializer_list<const char*> lines = {"choose Birds", "press OK"}) {
    std::size_t index = platform_->Commands().size();
    for (std::size_t i = 0; i < platform_->Commands().size(); ++i)
      if (platform_->Commands()[i].caption.find("Biology") != std::string::npos) index = i;
    ASSERT_LT(index, platform_->Commands().size());
    auto script = std::make_shared<forms::qt::WidgetScript>();
    for (const char* line : lines) script->Say(line);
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
  TableDock* BiofileDock() {
    auto tw = BiofileWindow();
    return tw ? window_->TableDockOf(tw->WindowHandle()) : nullptr;
  }
  // Switches the focus map through the Map box.
  void ChooseMap(const QString& name) {
    auto* box = window_->findChild<QComboBox*>();
    ASSERT_TRUE(box);
    box->setCurrentIndex(box->findText(name));
    Settle();
    ASSERT_EQ(platform_->FocusMap()->Name(), name.toStdString());
  }
  // Double-clicks a stand-alone table in the table of contents.
  void OpenFromContents(const QString& table) {
    QTreeWidget& toc = window_->Toc();
    QTreeWidgetItem* item = nullptr;
    for (auto* found : toc.findItems(table, Qt::MatchExactly | Qt::MatchRecursive, 0))
      if (found->text(1) == QStringLiteral("table")) item = found;
    ASSERT_TRUE(item);
    toc.scrollToItem(item);
    const QPoint at = toc.visualItemRect(item).center();
    QTest::mouseClick(toc.viewport(), Qt::LeftButton, Qt::NoModifier, at);
    QTest::mouseDClick(toc.viewport(), Qt::LeftButton, Qt::NoModifier, at);
    Settle();
  }
  // Works the next file dialog through its own API as soon as it is open.
  // Answers the next modal dialog once it is on screen. A question box that shows instead is
  // noted in *asked and turned down, so that a question the test did not expect cannot hang it.
  static void AnswerFileDialog(std::function<void(QFileDialog&)> answer,
                               std::string* asked = nullptr) {
    auto* timer = new QTimer(qApp);
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, answer, asked, tries = 0]() mutable {
      QWidget* modal = QApplication::activeModalWidget();
      if (auto* box = qobject_cast<QMessageBox*>(modal); box && box->isVisible()) {
        if (asked) *asked += box->text().toStdString();
        box->reject();
        return;
      }
      auto* dialog = qobject_cast<QFileDialog*>(modal);
      for (QWidget* w : QApplication::topLevelWidgets())
        if (!dialog && w->isVisible()) dialog = qobject_cast<QFileDialog*>(w);
      if ((!dialog || !dialog->isVisible()) && ++tries < 1000) return;
      timer->stop();
      timer->deleteLater();
      if (dialog) answer(*dialog);
    });
    timer->start();
  }
  // As a person does: goes to the file's folder, clicks into the name field, types the name over
  // what is there, presses Return. (A whole path is not typed: the dialog moves into each folder
  // as it is typed, on a thread of its own, and under load it can still be a folder behind when
  // Return is pressed; a person sees where it is before pressing Return. Save is not clicked:
  // Qt 6's button only opens a folder whose name is in the field.)
  static void TypeFileName(QFileDialog& d, const fs::path& file) {
    auto* edit = d.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_TRUE(edit);
    d.setDirectory(QString::fromStdString(file.parent_path().string()));
    ASSERT_EQ(fs::canonical(d.directory().absolutePath().toStdString()),
              fs::canonical(file.parent_path()));
    QTest::mouseClick(edit, Qt::LeftButton);
    QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(edit, QString::fromStdString(file.filename().string()));
    ASSERT_EQ(edit->text().toStdString(), file.filename().string());
    // The name completer's list would take the Return; a person closes it first.
    if (QCompleter* completer = edit->completer(); completer && completer->popup()->isVisible())
      completer->popup()->hide();
    // A list that opens late may still take one; a person presses Return again.
    for (int presses = 0; presses < 3 && d.isVisible(); ++presses)
      QTest::keyClick(edit, Qt::Key_Return);
    // Never left open: the test would wait on it for ever.
    if (d.isVisible()) {
      ADD_FAILURE() << "the file dialog did not take " << file;
      d.reject();
    }
  }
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

  // The column of a table window showing a field; -1 when it is not shown.
  static int ColumnOf(const TableModel& model, const std::string& field) {
    for (int c = 0; c < model.columnCount(); ++c)
      if (model.Table()->TableRef()->FieldsList().At(model.FieldOf(c)).NameRef() == field) return c;
    return -1;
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
  const QString title = window_->WindowOf(tw->WindowHandle())->windowTitle();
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
  auto click_heading = [&] { ClickHeading(view, column); };
  view->scrollTo(model.index(0, column));
  click_heading();
  auto up = names();
  EXPECT_TRUE(std::is_sorted(up.begin(), up.end()));
  EXPECT_NE(up.front(), up.back());
  EXPECT_TRUE(Until([&] { return ShownAsPaintedNow(view->verticalHeader()->viewport()); }));
  click_heading();
  auto down = names();
  EXPECT_TRUE(std::is_sorted(down.rbegin(), down.rend()));
  Shot("desktop-sorted.png");
  click_heading();  // back to table order
  EXPECT_EQ(model.OidAt(0), Biofile().TableRef()->OidAt(0));

  QTest::mouseClick(Toggle(QStringLiteral("Selected records")), Qt::LeftButton);
  Settle();
  EXPECT_EQ(model.rowCount(), selected);
}

// What the system sets on its table window (the field dialog's OK and Cancel, every selection
// change, a window opened from the contents) does not undo the person's choice of list.
TEST_F(DesktopHost, TheTableWindowKeepsThePersonsChoiceOfAllOrSelectedRecords) {
  Link();
  DragBox(map::Box(-70.5, 42.35, -70.3, 42.55));
  ASSERT_TRUE(Toggle(QStringLiteral("Selected records"))->isChecked());
  auto shows = [&](bool only_selected) {
    Settle();
    const QString which =
        only_selected ? QStringLiteral("Selected records") : QStringLiteral("All records");
    QToolButton* toggle = Toggle(which);
    if (!toggle) return std::string("no table window");
    if (!toggle->isChecked()) return which.toStdString() + " is not checked";
    const int rows = BiofileView()->model()->rowCount();
    const int wanted = only_selected ? Biofile().Selection()->Count()
                                     : static_cast<int>(Biofile().TableRef()->Size());
    return rows == wanted ? std::string() : "rows " + std::to_string(rows);
  };
  const std::initializer_list<const char*> field_ok = {
      "choose Birds", "press Select the fields to display", "press OK", "press OK"};
  const std::initializer_list<const char*> field_cancel = {
      "choose Birds", "press Select the fields to display", "press Cancel", "press OK"};
  for (const bool only_selected : {false, true}) {
    SCOPED_TRACE(only_selected ? "selected" : "all");
    QTest::mouseClick(
        Toggle(only_selected ? QStringLiteral("Selected records") : QStringLiteral("All records")),
        Qt::LeftButton);
    EXPECT_EQ(shows(only_selected), "");
    Link(field_ok);
    EXPECT_EQ(shows(only_selected), "") << "after the field dialog's OK";
    Link(field_cancel);
    EXPECT_EQ(shows(only_selected), "") << "after the field dialog's Cancel";
    window_->ClearSelection();
    EXPECT_EQ(shows(only_selected), "") << "after Clear selection";
    DragBox(map::Box(-70.5, 42.35, -70.3, 42.55));
    EXPECT_EQ(shows(only_selected), "") << "after a new selection";
    QDockWidget* dock = window_->WindowOf(BiofileWindow()->WindowHandle());
    QTest::mouseClick(
        dock->findChild<QAbstractButton*>(QStringLiteral("qt_dockwidget_closebutton")),
        Qt::LeftButton);
    Settle();
    ASSERT_FALSE(BiofileWindow());
    OpenFromContents(QStringLiteral("biofile"));
    EXPECT_EQ(shows(only_selected), "") << "reopened from the contents";
  }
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

// The column a heading sorts on, read after the open, shows the reading dialog, at once rather than
// after a second; its Cancel, clicked as a person clicks it, stops the read, keeps nothing of it,
// leaves the rows unsorted and shows no failure; the document stays usable and the next sort
// reads the column again.
TEST_F(DesktopHost, CancelOfAReadAfterTheOpenLeavesTheDocumentUsable) {
  Link();
  DragBox(map::Box(-70.5, 42.35, -70.3, 42.55));
  TableView* view = BiofileView();
  ASSERT_TRUE(view);
  TableModel& model = *view->Model();
  const map::Table& bio = *Biofile().TableRef();
  int column = -1;
  for (int c = 0; c < model.columnCount(); ++c)
    if (bio.FieldsList().At(model.FieldOf(c)).NameRef() == "name") column = c;
  ASSERT_GE(column, 0);
  ASSERT_FALSE(bio.IsRead(model.FieldOf(column)));
  auto click_heading = [&] { ClickHeading(view, column); };

  window_->LaterReads().SetAfter(std::chrono::milliseconds(0));
  // Floating, the table window is a window of its own: the dialog comes over it, not under it.
  TableDock* dock = BiofileDock();
  ASSERT_TRUE(dock);
  dock->setFloating(true);
  Settle();
  ASSERT_TRUE(dock->isFloating());
  QString shown;
  QWidget* over = nullptr;
  auto* clicker = new QTimer(qApp);
  clicker->setInterval(0);  // at every pass of the event loop, as soon as the dialog shows
  QObject::connect(clicker, &QTimer::timeout, clicker, [&, clicker] {
    QProgressDialog* dialog = window_->LaterReads().Dialog();
    if (!dialog || !dialog->isVisible()) return;
    shown = dialog->labelText();
    over = dialog->parentWidget() ? dialog->parentWidget()->window() : nullptr;
    QTest::mouseClick(dialog->findChild<QPushButton*>(), Qt::LeftButton);
    clicker->stop();
    clicker->deleteLater();
  });
  clicker->start();
  click_heading();
  EXPECT_EQ(shown, QStringLiteral("Reading name of biofile..."));
  EXPECT_TRUE(dock->isFloating());
  EXPECT_EQ(over, dock) << (over ? over->metaObject()->className() : "none");
  EXPECT_FALSE(window_->LaterReads().Dialog());
  EXPECT_FALSE(bio.IsRead(model.FieldOf(column)));
  EXPECT_EQ(model.SortColumn(), -1);  // not sorted, and the heading shows no arrow
  EXPECT_EQ(view->horizontalHeader()->sortIndicatorSection(), -1);
  EXPECT_TRUE(window_->ShownMessages().empty());

  const map::Envelope box = DragBox(map::Box(-70.45, 42.35, -70.3, 42.5));
  EXPECT_EQ(Ids(Biofile().Selection()), RecordsOfBirds(BirdsInBox(box)));
  // However few records are listed, a sort that must read its column first says so.
  QStringList said;
  QObject::connect(window_->statusBar(), &QStatusBar::messageChanged, window_.get(),
                   [&](const QString& text) { said << text; });
  ASSERT_LT(model.rowCount(), 1000);
  click_heading();
  EXPECT_TRUE(std::any_of(said.begin(), said.end(), [](const QString& t) {
    return t.startsWith(QStringLiteral("Sorting "));
  })) << said.join(QLatin1Char('|')).toStdString();
  QObject::disconnect(window_->statusBar(), &QStatusBar::messageChanged, window_.get(), nullptr);
  EXPECT_TRUE(bio.IsRead(model.FieldOf(column)));
  std::vector<QString> names;
  for (int r = 0; r < model.rowCount(); ++r)
    names.push_back(model.data(model.index(r, column)).toString());
  ASSERT_GT(names.size(), 2u);
  EXPECT_EQ(model.SortOrder(), Qt::AscendingOrder);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_TRUE(window_->ShownMessages().empty());
}

// A column source whose whole-column reads wait at a gate the test opens, as a large file keeps a
// read busy. Row r (of n) holds n - r, so a sort on the column reverses table order.
class GatedSource final : public map::ColumnSource {
 public:
  explicit GatedSource(int32_t field) : field_(field) {}
  void Open() { open_ = true; }
  bool Reading() const { return reading_; }
  bool ReadOn(std::thread::id thread) const { return read_on_.load() == thread; }

  void ReadColumns(map::Table& table, const std::vector<int32_t>&) override {
    read_on_ = std::this_thread::get_id();
    Wait(nullptr);
    Values(field_).Fill(table);
  }
  std::unique_ptr<ColumnsApart> ReadColumnsApart(const map::Table&, const std::vector<int32_t>&,
                                                 const ApartReport& report) override {
    read_on_ = std::this_thread::get_id();
    if (!Wait(report.cancel)) throw data::ReadCancelled("gated", "table 'records'");
    return std::make_unique<Values>(field_);
  }
  std::vector<host::Value> ReadRows(const map::Table&, size_t, size_t count,
                                    const std::vector<int32_t>& fields) override {
    return std::vector<host::Value>(count * fields.size());  // drawn empty until read
  }
  void ReadShapes(map::FeatureClass&) override {}

 private:
  struct Values final : ColumnsApart {
    explicit Values(int32_t f) : field(f) {}
    void Fill(map::Table& table) override {
      std::vector<int64_t> values(table.Size());
      for (size_t r = 0; r < values.size(); ++r)
        values[r] = static_cast<int64_t>(values.size() - r);
      map::ColumnRun run;
      run.kind = map::ColumnRun::Kind::kInt64;
      run.values = values.data();
      if (!table.IsRead(field)) table.FillColumn(field, run);
    }
    int32_t field;
  };
  // False when cancelled. A read on the window's own thread, which nothing can open while it
  // waits, gives up after a while rather than hang the test (which then fails on its thread).
  bool Wait(const std::atomic<bool>* cancel) {
    reading_ = true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!open_ && (cancel || std::chrono::steady_clock::now() < until)) {
      if (cancel && *cancel) {
        reading_ = false;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    reading_ = false;
    return true;
  }
  int32_t field_;
  std::atomic<bool> open_{false};
  std::atomic<bool> reading_{false};
  std::atomic<std::thread::id> read_on_{};
};

// A table window over 200 records whose "value" column is still to be read, behind a gate.
struct GatedWindow {
  GatedWindow() {
    EnsureApplication();
    auto ws = map::Workspace::Create("gated");
    table = ws->CreateTable("records", {{"name", map::kString}, {"value", map::kInteger}});
    source = std::make_shared<GatedSource>(table->FindField("value"));
    table->SetColumnSource(source, {table->FindField("value")});
    for (int i = 0; i < 200; ++i) {
      const std::string name = "n" + std::to_string(1000 + (i * 37) % 200);
      table->AddRow({map::Cell(std::string_view(name)), map::Cell(nullptr)});
    }
    standalone = host::MakeRef<map::StandaloneTable>(table, "records");
    manager = std::make_shared<map::WindowManager>();
    window = host::MakeRef<map::TableWindow>(manager);
    model = std::make_unique<TableModel>(standalone, window);
    view = std::make_unique<TableView>(model.get());
    progress = std::make_unique<ReadProgress>(view.get());
    progress->SetAfter(std::chrono::milliseconds(0));
    view->on_read = [this](ColumnRead& read) { progress->Follow(&read, view.get()); };
    view->resize(500, 300);
    view->show();
  }
  int Column(const std::string& field) const {
    for (int c = 0; c < model->columnCount(); ++c)
      if (table->FieldsList().At(model->FieldOf(c)).NameRef() == field) return c;
    return -1;
  }
  void Click(const std::string& field) {
    QHeaderView* header = view->horizontalHeader();
    QTest::mouseClick(
        header->viewport(), Qt::LeftButton, Qt::NoModifier,
        QPoint(header->sectionViewportPosition(Column(field)) + 5, header->height() / 2));
  }
  std::vector<int32_t> Oids() const {
    std::vector<int32_t> out;
    for (int r = 0; r < model->rowCount(); ++r) out.push_back(model->OidAt(r));
    return out;
  }

  host::Ref<map::Table> table;
  std::shared_ptr<GatedSource> source;
  host::Ref<map::StandaloneTable> standalone;
  std::shared_ptr<map::WindowManager> manager;
  host::Ref<map::TableWindow> window;
  std::unique_ptr<TableModel> model;
  std::unique_ptr<TableView> view;
  std::unique_ptr<ReadProgress> progress;
};

// While a sort's column is read, the window's thread is free: timers fire and the table paints;
// the rows keep their order (no half-read column) until the read ends, then the sort applies.
TEST(TableSortRead, TheColumnIsReadOffTheWindowsThreadAndTheSortAppliesWhenItEnds) {
  GatedWindow w;
  const std::vector<int32_t> table_order = w.Oids();
  w.Click("value");
  ASSERT_TRUE(Until([&] { return w.source->Reading(); }));
  EXPECT_FALSE(w.source->ReadOn(std::this_thread::get_id()));
  bool fired = false;
  QTimer::singleShot(0, [&] { fired = true; });
  int paints = 0;
  struct Counter : QObject {
    int& n;
    explicit Counter(int& count) : n(count) {}
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::Paint) ++n;
      return false;
    }
  } counter(paints);
  w.view->viewport()->installEventFilter(&counter);
  w.view->viewport()->update();
  ASSERT_TRUE(Until([&] { return fired && paints > 0; }));
  EXPECT_TRUE(w.source->Reading());
  EXPECT_TRUE(w.model->Reading());
  EXPECT_EQ(w.model->SortColumn(), -1);
  EXPECT_EQ(w.Oids(), table_order);
  ASSERT_TRUE(w.progress->Dialog());
  EXPECT_EQ(w.progress->Dialog()->labelText(), QStringLiteral("Reading value of records..."));

  w.source->Open();
  ASSERT_TRUE(Until([&] { return !w.model->Reading(); }));
  w.view->viewport()->removeEventFilter(&counter);
  EXPECT_EQ(w.model->SortColumn(), w.Column("value"));
  EXPECT_EQ(w.view->horizontalHeader()->sortIndicatorSection(), w.Column("value"));
  std::vector<int32_t> reversed(table_order.rbegin(), table_order.rend());
  EXPECT_EQ(w.Oids(), reversed);
  EXPECT_TRUE(Until([&] { return !w.progress->Dialog(); }));
  // The record ids beside the rows on screen are the sorted rows' too.
  EXPECT_TRUE(Until([&] { return ShownAsPaintedNow(w.view->verticalHeader()->viewport()); }));
}

// Cancel, a second sort and a new selection while the column is read: Cancel leaves the sort as
// it was; a later sort wins over the read (nothing stale applies when it ends); a sort that ends
// after the selection changed sorts the records listed then.
TEST(TableSortRead, CancelASecondSortAndANewSelectionDuringTheRead) {
  GatedWindow w;
  auto names = [&] {
    std::vector<QString> out;
    for (int r = 0; r < w.model->rowCount(); ++r)
      out.push_back(w.model->data(w.model->index(r, w.Column("name"))).toString());
    return out;
  };
  w.Click("name");  // read already: sorted at once
  ASSERT_FALSE(w.model->Reading());
  ASSERT_EQ(w.model->SortColumn(), w.Column("name"));
  const std::vector<int32_t> by_name = w.Oids();

  // Cancel, clicked in the dialog.
  w.Click("value");
  ASSERT_TRUE(Until([&] { return w.progress->Dialog() && w.progress->Dialog()->isVisible(); }));
  QTest::mouseClick(w.progress->Dialog()->findChild<QPushButton*>(), Qt::LeftButton);
  ASSERT_TRUE(Until([&] { return !w.model->Reading(); }));
  EXPECT_EQ(w.model->SortColumn(), w.Column("name"));
  EXPECT_EQ(w.view->horizontalHeader()->sortIndicatorSection(), w.Column("name"));
  EXPECT_EQ(w.Oids(), by_name);
  EXPECT_FALSE(w.table->IsRead(w.table->FindField("value")));
  EXPECT_TRUE(Until([&] { return !w.progress->Dialog(); }));

  // A second sort while reading: the descending sort on "name" applies at once and stays.
  w.Click("value");
  ASSERT_TRUE(Until([&] { return w.source->Reading(); }));
  w.Click("name");
  EXPECT_FALSE(w.model->Reading());
  EXPECT_FALSE(w.source->Reading());  // its read stopped
  EXPECT_EQ(w.model->SortColumn(), w.Column("name"));
  EXPECT_EQ(w.model->SortOrder(), Qt::DescendingOrder);
  const std::vector<QString> down = names();
  EXPECT_TRUE(std::is_sorted(down.rbegin(), down.rend()));
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
  EXPECT_EQ(w.model->SortColumn(), w.Column("name"));

  // The selection changes while reading: the sort applies to the records listed when it ends.
  w.window->SetShowSelected(true);
  w.standalone->SetSelectionSet(
      host::MakeRef<map::SelectionSet>(w.table, std::vector<int32_t>{3, 5, 7, 9, 11}));
  w.model->Update();
  w.Click("value");
  ASSERT_TRUE(Until([&] { return w.source->Reading(); }));
  w.standalone->SetSelectionSet(
      host::MakeRef<map::SelectionSet>(w.table, std::vector<int32_t>{20, 40, 60, 80}));
  w.model->Update();
  w.source->Open();
  ASSERT_TRUE(Until([&] { return !w.model->Reading(); }));
  EXPECT_EQ(w.model->SortColumn(), w.Column("value"));
  EXPECT_EQ(w.Oids(), (std::vector<int32_t>{80, 60, 40, 20}));
}

// The rows of biofile, first read when the command opens its table window: Cancel leaves them
// unread with no failure shown, the window's refreshes do not ask again (no dialog after dialog),
// and the person's next selection reads them and is exact.
TEST_F(DesktopHost, CancelledRowsAreNotAskedForAgainUntilThePersonActs) {
  ASSERT_FALSE(Biofile().TableRef()->RowsRead());
  window_->LaterReads().SetAfter(std::chrono::milliseconds(0));
  int dialogs = 0;
  QPointer<QProgressDialog> seen;
  auto clicker = std::make_unique<QTimer>();  // gone with the test, whatever fails
  QObject::connect(clicker.get(), &QTimer::timeout, clicker.get(), [&] {
    QProgressDialog* dialog = window_->LaterReads().Dialog();
    if (!dialog || !dialog->isVisible() || dialog == seen) return;
    seen = dialog;
    if (++dialogs == 1) QTest::mouseClick(dialog->findChild<QPushButton*>(), Qt::LeftButton);
  });
  clicker->start(0);
  Link();  // the command opens biofile's table window
  EXPECT_EQ(dialogs, 1);
  EXPECT_FALSE(Biofile().TableRef()->RowsRead());
  EXPECT_TRUE(window_->statusBar()->currentMessage().contains(QStringLiteral("cancelled")))
      << window_->statusBar()->currentMessage().toStdString();
  for (QElapsedTimer waited; !waited.isValid() || waited.elapsed() < 600;) {
    if (!waited.isValid()) waited.start();
    QApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  EXPECT_EQ(dialogs, 1);
  EXPECT_FALSE(Biofile().TableRef()->RowsRead());

  const map::Envelope box = DragBox(map::Box(-70.5, 42.35, -70.3, 42.55));
  EXPECT_GE(dialogs, 2);
  EXPECT_EQ(Ids(Biofile().Selection()), RecordsOfBirds(BirdsInBox(box)));
  EXPECT_TRUE(window_->ShownMessages().empty());
}

TEST_F(DesktopHost, FileOpenLeavesNoWindowOfTheOldDocument) {
  Link();
  ASSERT_TRUE(BiofileWindow());
  ASSERT_TRUE(
      window_->OpenPath(QString::fromStdString((AtlasDir() / "north_atlas.gpkg").string())));
  Settle();
  for (const auto& tw : platform_->Windows().TableWindows()) EXPECT_FALSE(tw->IsVisible());
  for (QDockWidget* dock : window_->findChildren<QDockWidget*>())
    if (dynamic_cast<TableDock*>(dock)) {
      EXPECT_FALSE(dock->isVisible()) << dock->windowTitle().toStdString();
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
  toc.scrollToItem(table_item);
  const QPoint at = toc.visualItemRect(table_item).center();
  // A double click is a press and release, then a second press that Qt reports as double.
  QTest::mouseClick(toc.viewport(), Qt::LeftButton, Qt::NoModifier, at);
  QTest::mouseDClick(toc.viewport(), Qt::LeftButton, Qt::NoModifier, at);
  Settle();
  ASSERT_EQ(platform_->Windows().TableWindows().size(), 1u);
  auto tw = platform_->Windows().TableWindows().front();
  EXPECT_TRUE(tw->ShowAliasNamesInColumnHeadings());
  const QString title = window_->WindowOf(tw->WindowHandle())->windowTitle();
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
  EXPECT_FALSE(window_->IdentifyWindow()->windowTitle().contains(QStringLiteral(": 0 ")));

  // A click two pixels outside the area's outline finds it too, as in any GIS.
  const double y = canvas.ToScreen(centre).y();
  int edge = -1;
  for (int x = static_cast<int>(canvas.ToScreen(QPointF(e.xmin, 0)).x()) - 1;
       x <= canvas.ToScreen(centre).x() && edge < 0; ++x)
    if (canvas.Covers(*Birds().Class(), row, canvas.ToWorld(QPointF(x, y)), 0)) edge = x;
  ASSERT_GE(edge, 0);
  const QPoint off(edge - 2, static_cast<int>(y));
  ASSERT_FALSE(canvas.Covers(*Birds().Class(), row, canvas.ToWorld(off), 0));
  window_->IdentifyWindow()->hide();
  QTest::mouseClick(&canvas, Qt::LeftButton, Qt::NoModifier, off);
  Settle();
  EXPECT_TRUE(window_->IdentifyWindow()->isVisible());
  EXPECT_FALSE(window_->IdentifyWindow()->windowTitle().contains(QStringLiteral(": 0 ")))
      << window_->IdentifyWindow()->windowTitle().toStdString();
}

// However the windows are placed (dragged, or restored from a session on another screen), the
// map keeps room to see and to drag a box in.
TEST_F(DesktopHost, PlacedOrRestoredWindowsLeaveTheMapUsable) {
  Link();
  TableDock* dock = BiofileDock();
  ASSERT_TRUE(dock);
  MapCanvas& canvas = window_->Canvas();
  auto usable = [&] {
    for (int i = 0; i < 5; ++i) Settle();
    return canvas.width() >= canvas.minimumWidth() && canvas.height() >= canvas.minimumHeight();
  };
  window_->addDockWidget(Qt::RightDockWidgetArea, dock);
  window_->resizeDocks({dock}, {window_->width()}, Qt::Horizontal);
  EXPECT_TRUE(usable()) << canvas.width() << " x " << canvas.height();
  Shot("desktop-map-room.png");
  window_->addDockWidget(Qt::BottomDockWidgetArea, dock);
  window_->resizeDocks({dock}, {window_->height()}, Qt::Vertical);
  EXPECT_TRUE(usable()) << canvas.width() << " x " << canvas.height();

  // A floating place on no screen (a session on a larger desk) is dropped: the window docks.
  dock->setFloating(true);
  dock->setGeometry(QRect(QPoint(-20000, -20000), QSize(600, 300)));
  Settle();
  window_->KeepMapUsable();
  Settle();
  EXPECT_FALSE(dock->isFloating());
  EXPECT_TRUE(usable());
}

// The tab bar of the main window that holds a dock's tab, and the tab's index.
std::pair<QTabBar*, int> TabOf(QMainWindow& window, QDockWidget* dock) {
  for (QTabBar* bar : window.findChildren<QTabBar*>(QString(), Qt::FindDirectChildrenOnly))
    for (int i = 0; i < bar->count(); ++i)
      if (bar->isVisible() && bar->tabText(i) == dock->windowTitle()) return {bar, i};
  return {nullptr, -1};
}

TEST_F(DesktopHost, ANewSelectionBringsTheLinkedTablesTabForwardAndTabsShowWholeTitles) {
  Link();
  TableDock* north = BiofileDock();
  ChooseMap(QStringLiteral("South"));
  Link();
  TableDock* south = BiofileDock();
  ASSERT_TRUE(north && south && north != south);
  ASSERT_TRUE(window_->tabifiedDockWidgets(south).contains(north));
  ASSERT_TRUE(north->LinkEnded());

  // The person looks at the ended link's records, then selects on the map. (The tab is clicked
  // once the bar shows it where it will stay: its title changed when the link ended.)
  auto [bar, tab] = TabOf(*window_, north);
  ASSERT_TRUE(bar);
  ASSERT_TRUE(QTest::qWaitFor([&, bar = bar, tab = tab] {
    return bar->tabAt(bar->tabRect(tab).center()) == tab && !bar->tabRect(tab).isEmpty();
  }));
  QTest::mouseClick(bar, Qt::LeftButton, Qt::NoModifier, bar->tabRect(tab).center());
  ASSERT_TRUE(QTest::qWaitFor([&] { return south->visibleRegion().isEmpty(); }))
      << "the ended link's tab did not come forward";
  window_->Canvas().ZoomToFull();
  const map::Envelope all = window_->Canvas().ViewExtent();
  const double w = all.xmax - all.xmin, h = all.ymax - all.ymin;
  DragBox(map::Box(all.xmin + w / 4, all.ymin + h / 4, all.xmax - w / 4, all.ymax - h / 4));
  ASSERT_GT(Biofile().Selection()->Count(), 0);
  EXPECT_FALSE(south->visibleRegion().isEmpty());
  EXPECT_TRUE(north->visibleRegion().isEmpty());
  Shot("desktop-linked-tab.png");

  // Picks in the ended link's window leave it in front.
  QTest::mouseClick(bar, Qt::LeftButton, Qt::NoModifier, bar->tabRect(tab).center());
  Settle();
  QTest::mouseClick(north->View()->viewport(), Qt::LeftButton, Qt::NoModifier,
                    north->View()->visualRect(north->View()->model()->index(0, 0)).center());
  Settle();
  EXPECT_FALSE(north->visibleRegion().isEmpty());

  // Each tab shows its whole title, the map's name included.
  for (int i = 0; i < bar->count(); ++i) {
    SCOPED_TRACE(bar->tabText(i).toStdString());
    EXPECT_GE(bar->tabRect(i).width(), bar->fontMetrics().horizontalAdvance(bar->tabText(i)));
  }
}

// Where a widget lies in its window.
QRect InWindow(QWidget* w, QWidget* window) {
  return QRect(w->mapTo(window, QPoint(0, 0)), w->size());
}

TEST_F(DesktopHost, TableWindowsDockBelowTheMapTabTogetherAndOpenAgainWhereTheyWere) {
  // The map in view before the table window docks stays in view after it.
  const map::Envelope before = window_->Canvas().ViewExtent();
  Link();
  TableDock* north = BiofileDock();
  ASSERT_TRUE(north);
  const map::Envelope after = window_->Canvas().ViewExtent();
  const double slack = 1e-9;
  EXPECT_TRUE(after.xmin <= before.xmin + slack && after.xmax >= before.xmax - slack &&
              after.ymin <= before.ymin + slack && after.ymax >= before.ymax - slack);
  EXPECT_FALSE(north->isFloating());
  EXPECT_EQ(window_->dockWidgetArea(north), Qt::BottomDockWidgetArea);
  EXPECT_FALSE(
      InWindow(&window_->Canvas(), window_.get()).intersects(InWindow(north, window_.get())));

  // A second table's window joins the first as a tab.
  ChooseMap(QStringLiteral("South"));
  OpenFromContents(QStringLiteral("biofile"));
  TableDock* south = BiofileDock();
  ASSERT_TRUE(south);
  ASSERT_NE(south, north);
  EXPECT_TRUE(window_->tabifiedDockWidgets(north).contains(south));
  Shot("desktop-docked-table.png");

  // Floated and moved, closed with its close box, opened again: where the user left it.
  south->setFloating(true);
  south->setGeometry(QRect(window_->mapToGlobal(QPoint(500, 260)), QSize(520, 300)));
  Settle();
  const QRect placed = south->geometry();
  auto* close = south->findChild<QAbstractButton*>(QStringLiteral("qt_dockwidget_closebutton"));
  ASSERT_TRUE(close);
  QTest::mouseClick(close, Qt::LeftButton);
  Settle();
  EXPECT_FALSE(BiofileWindow());
  EXPECT_FALSE(south->isVisible());
  OpenFromContents(QStringLiteral("biofile"));
  ASSERT_EQ(BiofileDock(), south);
  EXPECT_TRUE(south->isVisible() && south->isFloating());
  EXPECT_EQ(south->geometry(), placed);

  // The docked one too, reopened by the command's own apply.
  ChooseMap(QStringLiteral("North"));
  close = north->findChild<QAbstractButton*>(QStringLiteral("qt_dockwidget_closebutton"));
  QTest::mouseClick(close, Qt::LeftButton);
  Settle();
  EXPECT_FALSE(north->isVisible());
  Link();
  ASSERT_EQ(BiofileDock(), north);
  EXPECT_TRUE(north->isVisible());
  EXPECT_EQ(window_->dockWidgetArea(north), Qt::BottomDockWidgetArea);
}

TEST_F(DesktopHost, ZoomToSelectionFitsThePartOfTheMapNoFloatingWindowCovers) {
  Link();
  DragBox(map::Box(-70.5, 42.35, -70.3, 42.55));
  MapCanvas& canvas = window_->Canvas();
  // The table window floats over the right half of the map.
  TableDock* dock = BiofileDock();
  ASSERT_TRUE(dock);
  dock->setFloating(true);
  const QPoint origin = canvas.mapToGlobal(QPoint(0, 0));
  dock->setGeometry(
      QRect(origin + QPoint(canvas.width() / 2, 0), QSize(canvas.width() / 2, canvas.height())));
  Settle();
  const QRect visible = window_->VisibleMapRect();
  EXPECT_LE(visible.right(), canvas.width() / 2);
  EXPECT_GT(visible.width(), canvas.width() / 3);

  QAction* zoom = nullptr;
  for (QAction* a : window_->findChildren<QAction*>())
    if (a->text() == QStringLiteral("Zoom to selection")) zoom = a;
  ASSERT_TRUE(zoom);
  zoom->trigger();
  const map::Envelope chosen = canvas.SelectionExtent();
  const QRectF on_screen = QRectF(canvas.ToScreen(QPointF(chosen.xmin, chosen.ymax)),
                                  canvas.ToScreen(QPointF(chosen.xmax, chosen.ymin)));
  EXPECT_TRUE(QRectF(visible).adjusted(-1, -1, 1, 1).contains(on_screen))
      << on_screen.x() << "," << on_screen.y() << " " << on_screen.width() << "x"
      << on_screen.height();
  // It fills that part: no more room on both sides than the margin.
  EXPECT_GT(std::max(on_screen.width() / visible.width(), on_screen.height() / visible.height()),
            0.9);
}

TEST_F(DesktopHost, TheStatusBarAndTheContentsShowTheLinkAndAnEndedLinkIsMarked) {
  EXPECT_EQ(window_->LinkStatus(), QStringLiteral("Not linked"));
  Link();
  EXPECT_EQ(window_->LinkStatus(), QStringLiteral("Linked: Birds \u2194 biofile (map North)"));
  QTreeWidget& toc = window_->Toc();
  auto link_of = [&](const QString& name) {
    auto items = toc.findItems(name, Qt::MatchExactly | Qt::MatchRecursive, 0);
    return items.isEmpty() ? QStringLiteral("(absent)") : items.front()->text(4);
  };
  EXPECT_EQ(link_of(QStringLiteral("Birds")), QStringLiteral("\u2194 biofile"));
  EXPECT_EQ(link_of(QStringLiteral("biofile")), QStringLiteral("\u2194 Birds"));
  EXPECT_EQ(link_of(QStringLiteral("Shoreline")), QString());
  DragBox(map::Box(-70.5, 42.35, -70.3, 42.55));
  TableDock* north = BiofileDock();
  ASSERT_TRUE(north);
  EXPECT_FALSE(north->LinkEnded());
  Shot("desktop-link-status.png");

  // Linking the birds of another map ends this link (one link at a time).
  ChooseMap(QStringLiteral("South"));
  Link();
  EXPECT_EQ(window_->LinkStatus(), QStringLiteral("Linked: Birds \u2194 biofile (map South)"));
  EXPECT_TRUE(north->isVisible());
  EXPECT_TRUE(north->LinkEnded());
  EXPECT_TRUE(north->LinkNote()->isVisible());
  EXPECT_TRUE(north->LinkNote()->text().contains(QStringLiteral("map South")))
      << north->LinkNote()->text().toStdString();
  EXPECT_TRUE(north->windowTitle().contains(QStringLiteral("link ended")));
  ASSERT_TRUE(BiofileDock());
  EXPECT_FALSE(BiofileDock()->LinkEnded());
  EXPECT_FALSE(BiofileDock()->windowTitle().contains(QStringLiteral("link ended")));

  // As the note says: a record picked there selects no area any more.
  ChooseMap(QStringLiteral("North"));
  const Ints birds_before = Ids(Birds().Selection());
  QTest::mouseClick(north->View()->viewport(), Qt::LeftButton, Qt::NoModifier,
                    north->View()->visualRect(north->View()->model()->index(0, 0)).center());
  Settle();
  EXPECT_EQ(Ids(Biofile().Selection()).size(), 1u);
  EXPECT_EQ(Ids(Birds().Selection()), birds_before);
  // A cancelled run keeps the South link; the South table is still linked.
  ChooseMap(QStringLiteral("South"));
  Link({"press Cancel"});
  EXPECT_EQ(window_->LinkStatus(), QStringLiteral("Linked: Birds \u2194 biofile (map South)"));
}

TEST_F(DesktopHost, TableWindowKeysCopyAndTheListAPickWasMadeFrom) {
  Link();
  DragBox(map::Box(-70.5, 42.35, -70.3, 42.55));
  TableView* view = BiofileView();
  ASSERT_TRUE(view);
  TableModel& model = *view->Model();
  const int listed = model.rowCount();
  ASSERT_GT(listed, 5);
  auto oid = [&](int row) { return static_cast<int64_t>(model.OidAt(row)); };

  // A pick in "Selected records" keeps that list, with the pick highlighted.
  ClickRow(1);
  EXPECT_EQ(Ids(Biofile().Selection()), (Ints{oid(1)}));
  EXPECT_EQ(model.rowCount(), listed);
  EXPECT_TRUE(model.IsSelected(1) && !model.IsSelected(0));
  ClickRow(3, Qt::ControlModifier);
  EXPECT_EQ(Ids(Biofile().Selection()), (Ints{oid(1), oid(3)}));
  EXPECT_EQ(model.rowCount(), listed);

  // The keyboard: Shift+Down from the last pick, Space on the current row, Ctrl+A.
  view->setFocus();
  const struct {
    const char* what;
    std::function<void()> keys;
    Ints records;
  } steps[] = {
      {"shift+down twice",
       [&] {
         QTest::keyClick(view, Qt::Key_Down, Qt::ShiftModifier);
         QTest::keyClick(view, Qt::Key_Down, Qt::ShiftModifier);
       },
       {oid(3), oid(4), oid(5)}},
      {"up, space",
       [&] {
         QTest::keyClick(view, Qt::Key_Up);
         QTest::keyClick(view, Qt::Key_Space);
       },
       {oid(4)}},
      {"ctrl+space adds",
       [&] {
         QTest::keyClick(view, Qt::Key_Down);
         QTest::keyClick(view, Qt::Key_Space, Qt::ControlModifier);
       },
       {oid(4), oid(5)}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.keys();
    Settle();
    Ints want = step.records;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Ids(Biofile().Selection()), want);
    EXPECT_EQ(model.rowCount(), listed);
  }
  // The map followed the keys (checked once: the query is slow).
  EXPECT_EQ(Ids(Birds().Selection()), BirdsOfRecords({oid(4), oid(5)}));
  QTest::keySequence(view, QKeySequence::SelectAll);
  Settle();
  EXPECT_EQ(Biofile().Selection()->Count(), listed);
  EXPECT_GE(Birds().Selection()->Count(), 1);

  // Ctrl+C: the headings, then one tab-separated line a selected record, in shown order.
  QApplication::clipboard()->clear();
  ClickRow(2);
  ClickRow(4, Qt::ControlModifier);
  QTest::keySequence(view, QKeySequence::Copy);
  const QStringList lines =
      QApplication::clipboard()->text().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  ASSERT_EQ(lines.size(), 3);
  QStringList headings;
  for (int c = 0; c < model.columnCount(); ++c)
    headings << model.headerData(c, Qt::Horizontal).toString();
  EXPECT_EQ(lines[0], headings.join(QLatin1Char('\t')));
  for (int i = 0; i < 2; ++i) {
    const QStringList cells = lines[i + 1].split(QLatin1Char('\t'));
    ASSERT_EQ(cells.size(), model.columnCount());
    for (int c = 0; c < model.columnCount(); ++c)
      EXPECT_EQ(cells[c], model.data(model.index(i == 0 ? 2 : 4, c)).toString());
  }

  // A new selection on the map replaces the list.
  DragBox(map::Box(-70.55, 42.35, -70.45, 42.5));
  EXPECT_EQ(model.rowCount(), Biofile().Selection()->Count());
}

TEST_F(DesktopHost, ExportSelectedRecordsWritesCsvAndGeoPackageAndRefusesWhatItMustNot) {
  Link({"choose Birds", "press Select the fields to display", "check bxDatePub", "check bxRARNUM",
        "press OK", "press OK"});
  DragBox(map::Box(-70.5, 42.35, -70.3, 42.55));
  TableDock* dock = BiofileDock();
  ASSERT_TRUE(dock);
  const int64_t h = BiofileWindow()->WindowHandle();
  const Ints records = Ids(Biofile().Selection());
  ASSERT_FALSE(records.empty());
  const fs::path out = ScratchDir("desktop-export");
  fs::remove_all(out);
  fs::create_directories(out);

  // Through the button and its file dialog, which starts in a folder that can be written to.
  const fs::path gpkg = out / "spill.gpkg";
  QString started;
  AnswerFileDialog([&](QFileDialog& d) {
    started = d.directory().absolutePath();
    TypeFileName(d, gpkg);
  });
  QToolButton* button = dock->Button(QStringLiteral("Export selected records..."));
  ASSERT_TRUE(button && button->isEnabled());
  QTest::mouseClick(button, Qt::LeftButton);
  Settle();
  ASSERT_TRUE(fs::exists(gpkg)) << window_->statusBar()->currentMessage().toStdString();
  EXPECT_TRUE(QFileInfo(started).isWritable()) << started.toStdString();
  // The records by their identifiers, nulls kept as nulls.
  EXPECT_EQ(SqlIntegers(gpkg, "SELECT rowid FROM biofile"), records);
  EXPECT_EQ(
      SqlIntegers(gpkg, "SELECT rowid FROM biofile WHERE gen_spec IS NULL"),
      Sql("SELECT rowid FROM biofile WHERE gen_spec IS NULL AND rowid IN (" + List(records) + ")"));
  // Dates as dates, 32-bit integers as 32-bit integers (as in the atlas).
  auto declared = [&](const char* field) {
    return SqlIntegers(gpkg, std::string("SELECT CASE type WHEN 'DATE' THEN 1 WHEN 'MEDIUMINT' "
                                         "THEN 2 ELSE 0 END FROM pragma_table_info('biofile') "
                                         "WHERE name = '") +
                                 field + "'");
  };
  EXPECT_EQ(declared("date_pub"), Ints{1});
  EXPECT_EQ(declared("rarnum"), Ints{2});
  EXPECT_EQ(SqlIntegers(gpkg, "SELECT COUNT(*) FROM biofile WHERE date_pub IS NOT NULL"),
            SqlIntegers(gpkg, "SELECT COUNT(*) FROM biofile WHERE date(date_pub) = date_pub"));
  Shot("desktop-export.png");

  // The same GeoPackage again: no "replace it?" that would then be refused; the refusal names the
  // file and the dialog comes back in the folder last used.
  std::string asked;
  QString again_started, restarted, again_filter, again_name;
  const std::size_t messages_before = window_->ShownMessages().size();
  AnswerFileDialog(
      [&](QFileDialog& d) {
        again_started = d.directory().absolutePath();
        again_filter = d.selectedNameFilter();
        again_name = QFileInfo(d.selectedFiles().value(0)).fileName();
        TypeFileName(d, gpkg);
        AnswerFileDialog(
            [&](QFileDialog& again) {
              restarted = again.directory().absolutePath();
              again.reject();
            },
            &asked);
      },
      &asked);
  QTest::mouseClick(dock->Button(QStringLiteral("Export selected records...")), Qt::LeftButton);
  Settle();
  EXPECT_EQ(asked, "");
  EXPECT_EQ(again_started.toStdString(), fs::canonical(out).string());
  // It starts on the format last written too.
  EXPECT_EQ(again_filter.toStdString(), "GeoPackage (*.gpkg)");
  EXPECT_EQ(again_name.toStdString(), "biofile-selected.gpkg");
  EXPECT_EQ(restarted.toStdString(), fs::canonical(out).string());
  ASSERT_EQ(window_->ShownMessages().size(), messages_before + 1)
      << window_->statusBar()->currentMessage().toStdString();
  EXPECT_NE(window_->ShownMessages().back().find("never replaced"), std::string::npos);

  // A CSV file: the record id, then the shown fields under their names, one line a record, every
  // value quoted.
  const fs::path csv = out / "spill.csv";
  ASSERT_TRUE(window_->ExportSelected(h, QString::fromStdString(csv.string())));
  std::ifstream in(csv);
  std::string line;
  std::getline(in, line);
  const map::FieldList& list = Biofile().TableRef()->FieldsList();
  std::string names = "\"" + list.At(0).NameRef() + "\"";
  for (int32_t f : Biofile().ShownFields())
    if (f != 0) names += ",\"" + list.At(f).NameRef() + "\"";
  EXPECT_EQ(line, names);
  std::size_t lines = 0, quoted = 0;
  Ints ids;
  while (std::getline(in, line)) {
    ++lines;
    const std::string id = line.substr(0, line.find(','));
    if (id.size() < 3 || id.front() != '"' || id.back() != '"' ||
        id.find_first_not_of("0123456789", 1) != id.size() - 1) {
      ADD_FAILURE() << "no quoted record id first: " << line;
      break;
    }
    ids.push_back(std::stoll(id.substr(1)));
    // Every value quoted: no comma outside quotes is followed by anything but a quote.
    if (line.find(",\"") != std::string::npos && line.find(",,") == std::string::npos) ++quoted;
  }
  EXPECT_EQ(lines, records.size());
  EXPECT_EQ(quoted, lines);
  EXPECT_EQ(ids, records);

  // Refused, each with a message naming the file, and nothing written: a GeoPackage that
  // exists, the open document, an unknown kind of file; with nothing selected, no file at all.
  const auto before = data::testing::FileHashes(out);
  const std::size_t messages = window_->ShownMessages().size();
  for (const fs::path& target : {gpkg, Document(), out / "spill.txt"}) {
    SCOPED_TRACE(target.string());
    EXPECT_FALSE(window_->ExportSelected(h, QString::fromStdString(target.string())));
    ASSERT_FALSE(window_->ShownMessages().empty());
    EXPECT_NE(window_->ShownMessages().back().find(target.filename().string()), std::string::npos)
        << window_->ShownMessages().back();
  }
  EXPECT_EQ(window_->ShownMessages().size(), messages + 3);
  window_->ClearSelection();
  Settle();
  EXPECT_FALSE(dock->Button(QStringLiteral("Export selected records..."))->isEnabled());
  EXPECT_FALSE(window_->ExportSelected(h, QString::fromStdString((out / "none.csv").string())));
  EXPECT_FALSE(fs::exists(out / "none.csv"));
  EXPECT_EQ(data::testing::FileHashes(out), before);
}

TEST_F(DesktopHost, ColumnWidthsStayWhenTheShownFieldsChange) {
  Link();
  TableView* view = BiofileView();
  ASSERT_TRUE(view);
  TableModel& model = *view->Model();
  auto column_of = [&](const std::string& field) { return ColumnOf(model, field); };
  const int name = column_of("name");
  ASSERT_GE(name, 0);
  ASSERT_LT(column_of("jan"), 0);
  view->horizontalHeader()->resizeSection(name, 333);
  Link({"choose Birds", "press Select the fields to display", "check bxJan", "press OK",
        "press OK"});
  view = BiofileView();
  ASSERT_TRUE(view);
  ASSERT_GE(column_of("jan"), 0);
  EXPECT_EQ(view->horizontalHeader()->sectionSize(column_of("name")), 333);
  // The new column is as wide as its heading.
  EXPECT_LT(view->horizontalHeader()->sectionSize(column_of("jan")), 200);
}

// The sort follows its field when the shown fields change, and ends, arrow and all, when the
// field is hidden.
TEST_F(DesktopHost, TheSortStaysOnItsFieldOrEndsWhenItIsHidden) {
  Link();
  DragBox(map::Box(-70.5, 42.35, -70.3, 42.55));
  TableView* view = BiofileView();
  ASSERT_TRUE(view);
  TableModel& model = *view->Model();
  auto column_of = [&](const std::string& field) { return ColumnOf(model, field); };
  auto sorted_by_name = [&] {
    std::vector<QString> names;
    for (int r = 0; r < model.rowCount(); ++r)
      names.push_back(model.data(model.index(r, column_of("name"))).toString());
    return std::is_sorted(names.begin(), names.end()) && names.front() != names.back();
  };
  QHeaderView* header = view->horizontalHeader();
  const int name = column_of("name");
  ASSERT_GT(name, 0);
  // The first rows set the columns' widths: "name" as wide as the widest name in view.
  int widest = 0;
  for (int r = 0; r < model.rowCount(); ++r) {
    const QRect cell = view->visualRect(model.index(r, name));
    if (cell.top() > view->viewport()->height()) break;
    widest = std::max(
        widest, view->fontMetrics().horizontalAdvance(model.data(model.index(r, name)).toString()));
  }
  ASSERT_GT(widest, 0);
  EXPECT_GE(header->sectionSize(name), std::min(widest, 300));
  ClickHeading(view, name);
  ASSERT_EQ(model.SortColumn(), name);
  ASSERT_TRUE(sorted_by_name());

  // A field before it hidden: the sort moves with "name".
  Link({"choose Birds", "press Select the fields to display", "uncheck bxElement", "press OK",
        "press OK"});
  ASSERT_EQ(BiofileView(), view);
  ASSERT_EQ(column_of("name"), name - 1);
  EXPECT_EQ(model.SortColumn(), name - 1);
  EXPECT_EQ(header->sortIndicatorSection(), name - 1);
  EXPECT_TRUE(sorted_by_name());

  // "name" hidden: the sort ends and no heading shows an arrow.
  Link({"choose Birds", "press Select the fields to display", "uncheck bxName", "press OK",
        "press OK"});
  ASSERT_LT(column_of("name"), 0);
  EXPECT_EQ(model.SortColumn(), -1);
  EXPECT_EQ(header->sortIndicatorSection(), -1);
  std::vector<int32_t> oids;
  for (int r = 0; r < model.rowCount(); ++r) oids.push_back(model.OidAt(r));
  EXPECT_TRUE(std::is_sorted(oids.begin(), oids.end()));
}

// Which way the arrow in a heading points, against the same heading with the other arrow: -1
// up, +1 down. Where the two differ, an upward arrow has its ink low, a downward one high.
int ArrowDirection(const QImage& heading, const QImage& other) {
  int first = -1, last = -1;
  for (int y = 0; y < heading.height(); ++y)
    for (int x = 0; x < heading.width(); ++x)
      if (heading.pixel(x, y) != other.pixel(x, y)) {
        if (first < 0) first = y;
        last = y;
      }
  if (first < 0) return 0;
  const double middle = (first + last) / 2.0;
  long top = 0, bottom = 0;
  for (int y = first; y <= last; ++y)
    for (int x = 0; x < heading.width(); ++x)
      if (heading.pixel(x, y) != other.pixel(x, y))
        (y < middle ? top : bottom) += 255 - qGray(heading.pixel(x, y));
  return top < bottom ? -1 : top > bottom ? 1 : 0;
}

TEST_F(DesktopHost, TheSortArrowPointsUpForAscendingAndOpenStartsInTheDocumentsFolder) {
  Link();
  TableView* view = BiofileView();
  ASSERT_TRUE(view);
  QHeaderView* header = view->horizontalHeader();
  const QRect section(header->sectionViewportPosition(1), 0, header->sectionSize(1),
                      header->height());
  auto grab = [&] { return header->viewport()->grab(section).toImage(); };
  auto click = [&] { ClickHeading(view, 1); };
  click();
  ASSERT_EQ(view->Model()->SortOrder(), Qt::AscendingOrder);
  const QImage ascending = grab();
  click();
  ASSERT_EQ(view->Model()->SortOrder(), Qt::DescendingOrder);
  const QImage descending = grab();
  EXPECT_EQ(ArrowDirection(ascending, descending), -1);
  EXPECT_EQ(ArrowDirection(descending, ascending), 1);

  QString started;
  AnswerFileDialog([&](QFileDialog& d) {
    started = d.directory().absolutePath();
    d.reject();
  });
  QAction* open = nullptr;
  for (QAction* a : window_->findChildren<QAction*>())
    if (a->text().startsWith(QStringLiteral("&Open map document"))) open = a;
  ASSERT_TRUE(open);
  open->trigger();
  Settle();
  EXPECT_EQ(started, QString::fromStdString(fs::canonical(AtlasDir()).string()));
}

}  // namespace
}  // namespace tolvane::desktop
