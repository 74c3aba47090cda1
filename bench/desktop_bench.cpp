// The desktop host at atlas scale, offscreen: opening the map document against the terminal
// host's load of it, one box of the select tool from mouse release to the repainted canvas and
// table window against the engine's road for the same box, a map switch and clear. Prints one
// line of figures last:
//
//   desktop: open_vs_load=A select_vs_road=B switch_ms=C clear_ms=D
//
// Usage: tolvane_bench_desktop ATLAS_DIR [REPEATS]   (times are wall milliseconds, medians)
#include <QApplication>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "apps/tolvane-desktop/desktop_platform.h"
#include "apps/tolvane-desktop/main_window.h"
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

double Ms(const std::function<void()>& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void Settle() {
  for (int i = 0; i < 3; ++i) QApplication::processEvents();
}

// What the person waits for after a gesture: the canvas and the table windows drawn again.
void Repaint(MainWindow& window) {
  window.Canvas().repaint();
  for (QWidget* w : window.findChildren<QWidget*>())
    if (auto* view = dynamic_cast<tolvane::desktop::TableView*>(w); view && view->isVisible())
      view->viewport()->repaint();
}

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
    const double open_ms = Ms([&] {
      window.OpenPath(QString::fromStdString(document.string()));
      window.repaint();
    });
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
    const QPoint a = canvas.ToScreen(QPointF(box.xmin, box.ymax)).toPoint();
    const QPoint b = canvas.ToScreen(QPointF(box.xmax, box.ymin)).toPoint();
    const QPointF lo = canvas.ToWorld(QPointF(a.x(), b.y()));
    const QPointF hi = canvas.ToWorld(QPointF(b.x(), a.y()));
    const map::Envelope drawn = map::Box(lo.x(), lo.y(), hi.x(), hi.y());

    std::vector<double> road, select, clear;
    std::size_t areas = 0, records = 0;
    for (int i = 0; i < repeats; ++i) {
      road.push_back(Ms([&] { map::SelectByRectangle(focus, drawn); }));
      map::ClearSelection(focus);
      Settle();
      QTest::mousePress(&canvas, Qt::LeftButton, Qt::NoModifier, a);
      QTest::mouseMove(&canvas, b);
      select.push_back(Ms([&] {
        QTest::mouseRelease(&canvas, Qt::LeftButton, Qt::NoModifier, b);
        Repaint(window);
      }));
      areas = static_cast<std::size_t>(birds->Selection()->Count());
      records = static_cast<std::size_t>(focus.Tables().front()->Selection()->Count());
      Settle();
      clear.push_back(Ms([&] {
        window.ClearSelection();
        Repaint(window);
      }));
      Settle();
    }

    std::vector<double> switches;
    const int maps = static_cast<int>(platform.Doc()->Maps().size());
    for (int i = 0; i < repeats && maps > 1; ++i) {
      switches.push_back(Ms([&] {
        window.SwitchMap((i + 1) % maps);
        Repaint(window);
      }));
      Settle();
    }

    const double r = Median(road), s = Median(select);
    std::fprintf(stderr,
                 "desktop (wall ms, median of %d): terminal load %.0f, desktop open %.0f; box of "
                 "%zu areas -> %zu records: engine road %.1f, desktop %.1f; clear %.1f; map "
                 "switch %.1f\n",
                 repeats, load_ms, open_ms, areas, records, r, s, Median(clear), Median(switches));
    std::printf("desktop: open_vs_load=%.2f select_vs_road=%.2f switch_ms=%.1f clear_ms=%.1f\n",
                open_ms / load_ms, r > 0 ? s / r : 0.0, Median(switches), Median(clear));
  } catch (const std::exception& e) {
    std::cerr << "tolvane_bench_desktop: " << e.what() << '\n';
    fs::remove_all(scratch);
    return 1;
  }
  fs::remove_all(scratch);
  return 0;
}
