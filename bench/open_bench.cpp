// From starting the terminal host's `open` of the map document to the end of the first box
// selection of 1% of the birds areas with their related records selected, in a process of its
// own (nothing read before), opened lazily or loaded whole. Prints key=value lines:
//
//   wall_ms=... cpu_ms=... peak_rss=... disk_bytes=... records=...
//
// Usage: tolvane_bench_open ATLAS_DIR lazy|full [DOCUMENT]   (scripts/bench runs it several
// times; DOCUMENT, by default ATLAS_DIR/example.tvmap.json, e.g. one over PostGIS)
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "apps/tolvane/session.h"
#include "atlas_session.h"
#include "platform/component/registry_file.h"
#include "platform/component/runtime.h"
#include "platform/map/layers.h"
#include "platform/map/map.h"

namespace fs = std::filesystem;
namespace map = tolvane::map;

namespace {

// Hands the session a fixed list of command lines, one per Next call; Where gives "bench:N", where
// N is the number of lines handed out so far.
class Lines final : public tolvane::app::LineSource {
 public:
  explicit Lines(std::vector<std::string> lines) : lines_(std::move(lines)) {}
  bool Next(std::string& line) override {
    // Returns false once every line has been handed out, which ends the session's run.
    if (next_ == lines_.size()) return false;
    line = lines_[next_++];
    return true;
  }
  std::string Where() const override { return "bench:" + std::to_string(next_); }

 private:
  std::vector<std::string> lines_;
  std::size_t next_ = 0;
};

// CPU time of the whole process, across all its threads, in milliseconds.
double CpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Sums the sizes of the three atlas stores: a file counts its own size, a directory the sizes of
// every regular file below it, and a missing name adds nothing.
uint64_t DiskBytes(const fs::path& atlas) {
  uint64_t bytes = 0;
  for (const char* name : {"north_atlas.gpkg", "north_atlas.gdb", "south_atlas.gdb"}) {
    const fs::path p = atlas / name;
    if (fs::is_regular_file(p)) bytes += fs::file_size(p);
    if (fs::is_directory(p))
      for (const auto& e : fs::recursive_directory_iterator(p))
        if (e.is_regular_file()) bytes += e.file_size();
  }
  return bytes;
}

// A box around the middle of the layer holding about `want` areas (by envelope).
map::Envelope BoxHolding(const map::FeatureClass& fc, std::size_t want) {
  const map::Envelope e = fc.Extent();
  const double cx = (e.xmin + e.xmax) / 2, cy = (e.ymin + e.ymax) / 2;
  const double w = e.xmax - e.xmin, h = e.ymax - e.ymin;
  auto at = [&](double f) {
    return map::Box(cx - f * w / 2, cy - f * h / 2, cx + f * w / 2, cy + f * h / 2);
  };
  // Bisects the fraction f of the extent's width and height over 30 halvings. With want 200, if f
  // = 0.5 finds 150 rows, lo becomes 0.5 and f = 0.75 is tried next. The result is the smallest
  // tried box holding at least want rows, or the whole extent if even that holds fewer.
  double lo = 0, hi = 1;
  for (int i = 0; i < 30; ++i) {
    const double mid = (lo + hi) / 2;
    (fc.RowsIntersecting(at(mid)).size() < want ? lo : hi) = mid;
  }
  return at(hi);
}

}  // namespace

int main(int argc, char** argv) {
  // A wrong argument count or an unknown mode exits with status 2.
  if ((argc != 3 && argc != 4) ||
      (std::string(argv[2]) != "lazy" && std::string(argv[2]) != "full")) {
    std::cerr << "usage: tolvane_bench_open ATLAS_DIR lazy|full [DOCUMENT]\n";
    return 2;
  }
  const fs::path atlas = argv[1];
  const fs::path document = argc == 4 ? fs::path(argv[3]) : atlas / "example.tvmap.json";
  // The process id in the name keeps runs that overlap from sharing a scratch directory.
  const fs::path scratch = fs::temp_directory_path() /
                           ("tolvane_bench_open_" + std::to_string(static_cast<long>(getpid())));
  fs::create_directories(scratch);
  const fs::path registry = scratch / "registry.reg";
  {
    // The braces end the file and runtime objects before the session is handed the registry path.
    tolvane::component::RegistryFile file(registry);
    tolvane::component::Runtime runtime(file);
    runtime.RegisterServer(TOLVANE_LIBRARY);
  }
  int status = 0;
  try {
    // The session's output is captured so that the error text can go into the exceptions below.
    std::ostringstream out, err;
    tolvane::app::SessionOptions options;
    options.registry = registry;
    options.out = &out;
    options.err = &err;
    options.lazy_open = std::string(argv[2]) == "lazy";
    tolvane::app::Session session(options);

    // Timing starts before Open, so opening, linking and the selection are all counted.
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = CpuMs();
    session.Open(document);
    Lines link({"click", "choose Birds", "press OK"});
    if (!session.Run(link)) throw std::runtime_error("linking Birds failed: " + err.str());
    // The box is the person's choice, not the program's work: not timed.
    const auto paused = std::chrono::steady_clock::now();
    const double cpu_paused = CpuMs();
    map::FeatureClass* birds = nullptr;
    // Takes the first feature layer named Birds in the focus map.
    map::ForEachFeatureLayer(session.Doc()->Focus()->Layers(),
                             [&](const host::Ref<map::FeatureLayerBase>& l) {
                               if (!birds && l->Name() == "Birds") birds = l->Class().Get();
                             });
    if (!birds) throw std::runtime_error("no layer Birds in the focus map");
    // One percent of the areas: 20000 areas give a box holding about 200.
    const map::Envelope box = BoxHolding(*birds, birds->Size() / 100);
    std::ostringstream line;
    // Seventeen digits make the coordinates survive the round trip through the command text.
    line.precision(17);
    line << "select box " << box.xmin << ' ' << box.ymin << ' ' << box.xmax << ' ' << box.ymax;
    const auto resumed = std::chrono::steady_clock::now();
    const double cpu_resumed = CpuMs();
    Lines select({line.str()});
    if (!session.Run(select)) throw std::runtime_error("the box selection failed: " + err.str());
    // Leaves out the untimed box search: start 0, paused 400, resumed 900 and end 1000 give 100 +
    // 400 = 500 ms.
    const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                                  resumed + (paused - start))
                            .count();
    const double cpu = CpuMs() - cpu_resumed + (cpu_paused - cpu_start);
    std::printf("wall_ms=%.0f cpu_ms=%.0f peak_rss=%llu disk_bytes=%llu\n", wall, cpu,
                static_cast<unsigned long long>(bench::PeakRss()),
                static_cast<unsigned long long>(DiskBytes(atlas)));
  } catch (const std::exception& e) {
    std::cerr << "tolvane_bench_open: " << e.what() << '\n';
    status = 1;
  }
  std::error_code ec;
  // The error_code overload means a failed cleanup cannot throw and override the status.
  fs::remove_all(scratch, ec);
  return status;
}
