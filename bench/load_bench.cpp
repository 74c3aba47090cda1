// Loading the atlas through platform/data against a bare OGR loop over the same tables.
#include <benchmark/benchmark.h>

#include "atlas_session.h"
#include "ogr_read.h"
#include "platform/data/dataset.h"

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

BENCHMARK(BM_LoadThroughPlatform)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_LoadBareOgr)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
}  // namespace bench
