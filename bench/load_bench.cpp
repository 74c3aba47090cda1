// Loading the atlas through platform/data against bare GDAL reads of the same tables (feature by
// feature, and through the Arrow stream), and opening the three-dataset map document as the
// terminal host does, against the row-by-row, one-dataset-after-another path. CPU time is the
// whole process's, so work on other threads (datasets side by side, GDAL's own) counts too.
#include <benchmark/benchmark.h>

#include "atlas_session.h"
#include "ogr_read.h"
#include "platform/data/dataset.h"
#include "platform/data/document.h"

namespace bench {
namespace {

void BM_LoadThroughPlatform(benchmark::State& state) {
  try {
    const auto path = AtlasGeoPackage();
    size_t rows = 0;
    for (auto _ : state) {
      auto ws = tolvane::data::OpenDataset(path);
      state.PauseTiming();
      rows = 0;
      for (const auto& t : ws->Tables()) rows += t->Size();
      ws.reset();
      state.ResumeTiming();
    }
    state.counters["rows"] = static_cast<double>(rows);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

void BM_LoadBareOgr(benchmark::State& state) {
  try {
    const auto path = AtlasGeoPackage();
    OgrTotals t;
    for (auto _ : state) t = ReadWithOgr(path);
    state.counters["rows"] = static_cast<double>(t.features);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

void BM_LoadBareArrow(benchmark::State& state) {
  try {
    const auto path = AtlasGeoPackage();
    OgrTotals t;
    for (auto _ : state) t = ReadWithArrow(path);
    state.counters["rows"] = static_cast<double>(t.features);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

// Arg 0: as loading works now; arg 1: row by row, one dataset after another.
void BM_OpenDocument(benchmark::State& state) {
  try {
    const auto path = AtlasDir() / "example.tvmap.json";
    tolvane::data::LoadOptions options;
    options.row_by_row = state.range(0) == 1;
    uint64_t last = 0;
    options.progress = [&last](uint64_t done, uint64_t) { last = done; };
    size_t rows = 0;
    for (auto _ : state) {
      auto loaded = tolvane::data::Open(path, options);
      state.PauseTiming();
      rows = 0;
      for (const auto& ws : loaded.workspaces)
        for (const auto& t : ws->Tables()) rows += t->Size();
      loaded = {};
      state.ResumeTiming();
    }
    state.counters["rows"] = static_cast<double>(rows);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

void Loading(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)
      ->MeasureProcessCPUTime()
      ->Iterations(1)
      ->Repetitions(5)
      ->ReportAggregatesOnly(true);
}

BENCHMARK(BM_LoadThroughPlatform)->Apply(Loading);
BENCHMARK(BM_LoadBareOgr)->Apply(Loading);
BENCHMARK(BM_LoadBareArrow)->Apply(Loading);
BENCHMARK(BM_OpenDocument)->ArgName("row_by_row")->Arg(0)->Arg(1)->Apply(Loading);

}  // namespace
}  // namespace bench
