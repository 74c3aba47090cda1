// The desktop host at atlas scale, offscreen: opening the map document against the terminal
// host's load of it, one box of the select tool from mouse release to the repainted canvas and
// table window against the engine's road for the same box, a map switch and clear. Prints one
// line of figures last:
//
//   desktop: open_vs_load=A select_vs_road=B switch_ms=C clear_ms=D sort_ms=E first_sort_stall_ms=F
//
// Usage: tolvane_bench_desktop ATLAS_DIR [REPEATS]   (times are CPU milliseconds, medians)
#include <QApplication>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "apps/tolvane-desktop/desktop_platform.h"
#include "apps/tolvane-desktop/main_window.h"
#include "apps/tolvane-desktop/read_progress.h"
#include "apps/tolvane-desktop/table_model.h"
#include "apps/tolvane-desktop/table_view.h"
#include "apps/tolvane/session.h"
#include "platform/component/registry_file.h"
#include "platform/component/runtime.h"
#include "platform/forms/qt/widget_script.h"
#include "platform/map/layers.h"
#include "platform/map/tools.h"

namespace fs = std::filesystem;
using tolvane::desktop::DesktopPlatform;
using tolvane::desktop::MainWindow;
namespace map = tolvane::map;

namespace {

// CPU milliseconds of the process: the build machine is shared, and wall time swings with the
// others' work.
double CpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double Ms(const std::function<void()>& fn) {
  const double start = CpuMs();
  fn();
  return CpuMs() - start;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void Settle() {
  for (int i = 0; i < 3; ++i) QApplication::processEvents();
}

class PaintCounter final : public QObject {
 public:
  int paints = 0;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    return false;
  }
};

map::FeatureLayerBase* Layer(const map::Map& m, const std::string& name) {
  map::FeatureLayerBase* found = nullptr;
  map::ForEachFeatureLayer(m.Layers(), [&](const host::Ref<map::FeatureLayerBase>& l) {
    if (!found && l->Name() == name) found = l.Get();
  });
  return found;
}

// A box around the middle of the layer holding about `want` areas (by envelope).
map::Envelope BoxHolding(const map::FeatureClass& fc, std::size_t want) {
  const map::Envelope e = fc.Extent();
  const double cx = (e.xmin + e.xmax) / 2, cy = (e.ymin + e.ymax) / 2;
  const double w = e.xmax - e.xmin, h = e.ymax - e.ymin;
  auto at = [&](double f) {
    return map::Box(cx - f * w / 2, cy - f * h / 2, cx + f * w / 2, cy + f * h / 2);
  };
  double lo = 0, hi = 1;
  for (int i = 0; i < 30; ++i) {
    const double mid = (lo + hi) / 2;
    (fc.RowsIntersecting(at(mid)).size() < want ? lo : hi) = mid;
  }
  return at(hi);
}

// Presses the table window's "All records" or "Selected records" button as a person does.
void Show(tolvane::desktop::TableView& view, const QString& which) {
  for (auto* button : view.parentWidget()->findChildren<QToolButton*>())
    if (button->text() == which) QTest::mouseClick(button, Qt::LeftButton);
  Settle();
}

// The column under a heading; -1 when none.
int ColumnHeaded(const tolvane::desktop::TableModel& model, const QString& heading) {
  for (int c = 0; c < model.columnCount(); ++c)
    if (model.headerData(c, Qt::Horizontal).toString() == heading) return c;
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: tolvane_bench_desktop ATLAS_DIR [REPEATS]\n";
    return 2;
  }
  const fs::path atlas = argv[1];
  const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 9;
  const fs::path document = atlas / "example.tvmap.json";
  if (!fs::is_regular_file(document)) {
    std::cerr << "tolvane_bench_desktop: no map document at " << document << '\n';
    return 1;
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);

  const fs::path scratch =
      fs::temp_directory_path() /
      ("tolvane_bench_desktop_" + std::to_string(QCoreApplication::applicationPid()));
  fs::create_directories(scratch);
  const fs::path registry = scratch / "registry.reg";
  {
    tolvane::component::RegistryFile file(registry);
    tolvane::component::Runtime runtime(file);
    runtime.RegisterServer(TOLVANE_LIBRARY);
  }

  try {
    // The terminal host's load of the document: open, then the command loaded for it.
    double load_ms = 0;
    {
      std::ostringstream out, err;
      tolvane::app::SessionOptions options;
      options.registry = registry;
      options.out = &out;
      options.err = &err;
      tolvane::app::Session session(options);
      load_ms = Ms([&] { session.Open(document); });
    }

    DesktopPlatform platform({registry});
    platform.LoadCommands();
    MainWindow window(platform, /*interactive=*/false);
    window.resize(1280, 800);
    window.show();
    Settle();
    PaintCounter canvas_paints, table_paints;
    window.Canvas().installEventFilter(&canvas_paints);
    const double open_ms = Ms([&] {
      window.OpenPath(QString::fromStdString(document.string()));
      Settle();
    });
    if (canvas_paints.paints == 0) throw std::runtime_error("the opened map was not drawn");
    Settle();

    // Link the birds layer as a person does.
    std::size_t command = platform.Commands().size();
    for (std::size_t i = 0; i < platform.Commands().size(); ++i)
      if (platform.Commands()[i].caption.find("Biology") != std::string::npos) command = i;
    if (command == platform.Commands().size())
      throw std::runtime_error("the command is not registered");
    auto script = std::make_shared<tolvane::forms::qt::WidgetScript>();
    script->Say("choose Birds").Say("press OK");
    platform.Toolkit().SetScript(script);
    window.ClickCommand(command);
    platform.Toolkit().SetScript(nullptr);
    Settle();

    map::Map& focus = *platform.FocusMap();
    map::FeatureLayerBase* birds = Layer(focus, "Birds");
    if (!birds) throw std::runtime_error("no layer Birds in the focus map");
    const map::Envelope box = BoxHolding(*birds->Class(), birds->Class()->Size() / 100);
    auto& canvas = window.Canvas();
    canvas.ZoomToFull();
    Settle();

    // First, before any other read can touch it: the first sort on a column ("Seasonality
    // Summary") of every record, from the table window's "All records", as a person clicks its
    // heading; the column is read then. Timed as the person sees it, in wall time: the longest
    // the event loop went without a turn, until the sort applied, and whether the "Reading"
    // dialog showed.
    long long stall_ms = -1;
    long long sorted_ms = -1;
    bool reading_shown = false;
    bool column_unread = false;
    int stall_rows = 0;
    // The longest the event loop went without a turn while gesture and what it left ran.
    auto longest_gap = [&](const std::function<void()>& gesture,
                           const std::function<bool()>& done) {
      QElapsedTimer clock;
      long long last = 0, longest = 0;
      QTimer turn;
      turn.setInterval(0);
      QObject::connect(&turn, &QTimer::timeout, [&] {
        const long long now = clock.elapsed();
        longest = std::max(longest, now - last);
        last = now;
        reading_shown = reading_shown || window.LaterReads().Dialog();
      });
      clock.start();
      turn.start();
      gesture();
      longest = std::max(longest, clock.elapsed() - last);
      while (!done()) QApplication::processEvents(QEventLoop::AllEvents, 10);
      const long long took = clock.elapsed();
      Settle();
      turn.stop();
      return std::make_pair(longest, took);
    };
    for (QWidget* w : window.findChildren<QWidget*>()) {
      auto* view = dynamic_cast<tolvane::desktop::TableView*>(w);
      if (!view || !view->isVisible() || stall_ms >= 0) continue;
      Show(*view, QStringLiteral("All records"));
      auto& model = *view->Model();
      const int column = ColumnHeaded(model, QStringLiteral("Seasonality Summary"));
      if (column < 0) continue;
      view->scrollTo(model.index(0, column));
      Settle();
      QHeaderView* header = view->horizontalHeader();
      stall_rows = model.rowCount();
      column_unread = !model.Table()->TableRef()->IsRead(model.FieldOf(column));
      const auto [longest, took] = longest_gap(
          [&] {
            QTest::mouseClick(
                header->viewport(), Qt::LeftButton, Qt::NoModifier,
                QPoint(header->sectionViewportPosition(column) + 5, header->height() / 2));
          },
          [&] { return model.SortColumn() == column; });
      stall_ms = longest;
      sorted_ms = took;
      // Back to table order (descending, then none), so that the figures below start as before.
      for (int i = 0; i < 2; ++i)
        QTest::mouseClick(
            header->viewport(), Qt::LeftButton, Qt::NoModifier,
            QPoint(header->sectionViewportPosition(column) + 5, header->height() / 2));
      Show(*view, QStringLiteral("Selected records"));
    }
    if (stall_ms < 0) throw std::runtime_error("no table window with a Seasonality column");
    const bool sort_dialog = reading_shown;
    // Then about twenty thousand records by a box, as in a person's try-out at scale 100,000:
    // the longest the event loop went without a turn until their first picture was drawn.
    long long wide_stall_ms = -1;
    int wide_records = 0;
    {
      const map::Envelope wide = BoxHolding(*birds->Class(), birds->Class()->Size() * 55 / 1000);
      const QPoint from = canvas.ToScreen(QPointF(wide.xmin, wide.ymax)).toPoint();
      const QPoint to = canvas.ToScreen(QPointF(wide.xmax, wide.ymin)).toPoint();
      QTest::mousePress(&canvas, Qt::LeftButton, Qt::NoModifier, from);
      QTest::mouseMove(&canvas, to);
      wide_stall_ms =
          longest_gap([&] { QTest::mouseRelease(&canvas, Qt::LeftButton, Qt::NoModifier, to); },
                      [] { return true; })
              .first;
      wide_records = focus.Tables().front()->Selection()->Count();
    }
    window.ClearSelection();
    Settle();

    const QPoint a = canvas.ToScreen(QPointF(box.xmin, box.ymax)).toPoint();
    const QPoint b = canvas.ToScreen(QPointF(box.xmax, box.ymin)).toPoint();
    const QPointF lo = canvas.ToWorld(QPointF(a.x(), b.y()));
    const QPointF hi = canvas.ToWorld(QPointF(b.x(), a.y()));
    const map::Envelope drawn = map::Box(lo.x(), lo.y(), hi.x(), hi.y());

    // Paints are counted so that a figure never leaves out a picture it should include.
    for (QWidget* w : window.findChildren<QWidget*>())
      if (auto* view = dynamic_cast<tolvane::desktop::TableView*>(w))
        view->viewport()->installEventFilter(&table_paints);
    // A gesture, then everything it leaves for the event loop (the repaints) until idle.
    auto until_drawn = [&](const std::function<void()>& gesture, std::vector<double>& into) {
      const int c = canvas_paints.paints, t = table_paints.paints;
      const double first = Ms(gesture);
      const double painting = Ms([] {
        QApplication::sendPostedEvents();  // the repaints the gesture asked for
        QApplication::processEvents();
      });
      if (canvas_paints.paints == c) throw std::runtime_error("the canvas was not repainted");
      if (table_paints.paints == t) throw std::runtime_error("the table window was not repainted");
      into.push_back(first + painting);
      return first;
    };

    std::vector<double> road, select, clear, release;
    std::size_t areas = 0, records = 0;
    for (int i = 0; i < repeats; ++i) {
      road.push_back(Ms([&] { map::SelectByRectangle(focus, drawn); }));
      window.ClearSelection();
      Settle();
      QTest::mousePress(&canvas, Qt::LeftButton, Qt::NoModifier, a);
      QTest::mouseMove(&canvas, b);
      Settle();
      release.push_back(until_drawn(
          [&] { QTest::mouseRelease(&canvas, Qt::LeftButton, Qt::NoModifier, b); }, select));
      areas = static_cast<std::size_t>(birds->Selection()->Count());
      records = static_cast<std::size_t>(focus.Tables().front()->Selection()->Count());
      until_drawn([&] { window.ClearSelection(); }, clear);
    }

    std::vector<double> switches;
    std::string first_visits;
    const int maps = static_cast<int>(platform.Doc()->Maps().size());
    for (int i = 0; i < std::min(repeats, 25) + maps - 1 && maps > 1; ++i) {
      const double ms = Ms([&] {
        window.SwitchMap((i + 1) % maps);
        Settle();
      });
      // Every map once before the timed switches: the first picture of a map is part of opening it.
      if (i < maps - 1) {
        first_visits += (first_visits.empty() ? "" : ", ") + std::to_string(static_cast<int>(ms));
      } else {
        switches.push_back(ms);
      }
      Settle();
    }

    // Every record of the table window sorted on its "Name" heading, as a click on it does
    // (ascending; the next two clicks, descending and back to table order, are not timed).
    window.SwitchMap(0);
    Settle();
    std::vector<double> sorts;
    int sorted_rows = 0;
    for (QWidget* w : window.findChildren<QWidget*>()) {
      auto* view = dynamic_cast<tolvane::desktop::TableView*>(w);
      if (!view || !view->isVisible() || !sorts.empty()) continue;
      Show(*view, QStringLiteral("All records"));
      auto& model = *view->Model();
      const int column = ColumnHeaded(model, QStringLiteral("Name"));
      if (column < 0) throw std::runtime_error("the table window shows no Name column");
      view->scrollTo(model.index(0, column));
      QHeaderView* header = view->horizontalHeader();
      auto click = [&] {
        QTest::mouseClick(
            header->viewport(), Qt::LeftButton, Qt::NoModifier,
            QPoint(header->sectionViewportPosition(column) + 5, header->height() / 2));
        Settle();
      };
      sorted_rows = model.rowCount();
      for (int i = 0; i < repeats; ++i) {
        sorts.push_back(Ms(click));
        click();
        click();
      }
    }
    if (sorts.empty()) throw std::runtime_error("no table window to sort");

    const double r = Median(road), s = Median(select);
    std::fprintf(stderr,
                 "desktop (CPU ms, median of %d): terminal load %.0f, desktop open %.0f; box of "
                 "%zu areas -> %zu records: engine road %.2f, desktop %.2f (the release itself "
                 "%.2f, the rest repaints); clear %.1f; map switch %.1f (first visits %s); "
                 "sort of %d records %.0f; first sort of a column (%s) over all %d records: "
                 "sorted after %lld ms, longest event-loop gap %lld ms (wall), Reading dialog %s; "
                 "first picture of %d records by a box: longest event-loop gap %lld ms (wall)\n",
                 repeats, load_ms, open_ms, areas, records, r, s, Median(release), Median(clear),
                 Median(switches), first_visits.c_str(), sorted_rows, Median(sorts),
                 column_unread ? "unread before" : "already read", stall_rows, sorted_ms, stall_ms,
                 sort_dialog ? "shown" : "not shown", wide_records, wide_stall_ms);
    std::printf(
        "desktop: open_vs_load=%.2f select_vs_road=%.2f switch_ms=%.1f clear_ms=%.1f "
        "sort_ms=%.0f first_sort_stall_ms=%lld\n",
        open_ms / load_ms, r > 0 ? s / r : 0.0, Median(switches), Median(clear), Median(sorts),
        stall_ms);
  } catch (const std::exception& e) {
    std::cerr << "tolvane_bench_desktop: " << e.what() << '\n';
    fs::remove_all(scratch);
    return 1;
  }
  fs::remove_all(scratch);
  return 0;
}
