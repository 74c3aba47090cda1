// The propagation as a user meets it: a host selection tool changes the selection of the biology
// layer (or of biofile), the events run both copies of the propagation and the map handler, and
// the other end ends up selected. Also the bare core (one cursor walk, one related-objects call,
// a new selection set) and select by location with everything behind it.
//
// Arguments: N selected (0 = all of them).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "atlas_session.h"
#include "command/Propagation.h"
#include "platform/data/location_query.h"
#include "platform/map/tools.h"

namespace bench {
namespace {

AtlasSession* Session(benchmark::State& state) {
  try {
    return &AtlasSession::Get();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
  return nullptr;
}

size_t Wanted(const benchmark::State& state) {
  return state.range(0) <= 0 ? SIZE_MAX : static_cast<size_t>(state.range(0));
}

bool Clean(benchmark::State& state, AtlasSession& s) {
  if (s.Failures().empty()) return true;
  const std::string text = "an event call failed: " + s.Failures().front().Description();
  state.SkipWithError(text.c_str());
  return false;
}

void Counters(benchmark::State& state, size_t selected, size_t related) {
  state.counters["n"] = static_cast<double>(selected);
  state.counters["related"] = static_cast<double>(related);
}

// ---- areas to records

// One user action: the select tool current, so the command's copy, the dialog's copy and the map
// handler (propagation again, then the field choice and the table window) all run.
void BM_UserSelectsAreas(benchmark::State& state) {
  AtlasSession* s = Session(state);
  if (!s) return;
  const auto ids = Sample(s->Birds()->Class()->Oids(), Wanted(state), 1);
  s->UseSelectTool(true);
  s->ClearFailures();
  for (auto _ : state) map::SelectByIds(*s->Map(), *s->Birds(), ids);
  if (Clean(state, *s)) Counters(state, ids.size(), s->Biofile()->Selection()->Ids().size());
}

// No current tool: only the dialog's copy runs, once. The tool's own work (a selection set of the
// ids, two events) is included; nothing else is.
void BM_PropagateAreas(benchmark::State& state) {
  AtlasSession* s = Session(state);
  if (!s) return;
  const auto ids = Sample(s->Birds()->Class()->Oids(), Wanted(state), 1);
  s->UseSelectTool(false);
  s->ClearFailures();
  for (auto _ : state) map::SelectByIds(*s->Map(), *s->Birds(), ids);
  if (Clean(state, *s)) Counters(state, ids.size(), s->Biofile()->Selection()->Ids().size());
  s->UseSelectTool(true);
}

// The core both copies share, alone: cursor walk, related objects, identifier array, new set.
void BM_RelatedSelectionAreas(benchmark::State& state) {
  AtlasSession* s = Session(state);
  if (!s) return;
  const auto ids = Sample(s->Birds()->Class()->Oids(), Wanted(state), 1);
  auto source = host::MakeRef<map::SelectionSet>(s->Birds()->Class(), ids);
  host::Ref<host::ITable> target = s->Biofile()->TableRef();
  size_t related = 0;
  for (auto _ : state) {
    auto result = Propagation::RelatedSelection(s->Biorel(), source, target);
    related = static_cast<size_t>(result->Count());
    benchmark::DoNotOptimize(result);
  }
  Counters(state, ids.size(), related);
}

// ---- records to areas

void BM_UserSelectsRecords(benchmark::State& state) {
  AtlasSession* s = Session(state);
  if (!s) return;
  const auto ids = Sample(s->Biofile()->TableRef()->Oids(), Wanted(state), 2);
  s->UseSelectTool(true);
  s->ClearFailures();
  for (auto _ : state) map::SelectByIds(*s->Biofile(), ids);
  if (Clean(state, *s)) Counters(state, ids.size(), s->Birds()->Selection()->Ids().size());
}

void BM_PropagateRecords(benchmark::State& state) {
  AtlasSession* s = Session(state);
  if (!s) return;
  const auto ids = Sample(s->Biofile()->TableRef()->Oids(), Wanted(state), 2);
  s->UseSelectTool(false);
  s->ClearFailures();
  for (auto _ : state) map::SelectByIds(*s->Biofile(), ids);
  if (Clean(state, *s)) Counters(state, ids.size(), s->Birds()->Selection()->Ids().size());
  s->UseSelectTool(true);
}

void BM_RelatedSelectionRecords(benchmark::State& state) {
  AtlasSession* s = Session(state);
  if (!s) return;
  const auto ids = Sample(s->Biofile()->TableRef()->Oids(), Wanted(state), 2);
  auto source = host::MakeRef<map::SelectionSet>(s->Biofile()->TableRef(), ids);
  host::Ref<host::ITable> target = s->Birds()->Class();
  size_t related = 0;
  for (auto _ : state) {
    auto result = Propagation::RelatedSelection(s->Biorel(), source, target);
    related = static_cast<size_t>(result->Count());
    benchmark::DoNotOptimize(result);
  }
  Counters(state, ids.size(), related);
}

// ---- select by location, then everything the user waits for

std::string Rectangle(double x0, double y0, double x1, double y1) {
  char buf[256];
  std::snprintf(buf, sizeof buf, "POLYGON((%.9f %.9f,%.9f %.9f,%.9f %.9f,%.9f %.9f,%.9f %.9f))", x0,
                y0, x1, y0, x1, y1, x0, y1, x0, y0);
  return buf;
}

struct Polygon {
  std::string wkt;
  size_t areas = 0;  // areas the tool selects with it
};

// A rectangle around the middle of the biology layer holding about a tenth of its areas under
// the exact predicate.
const Polygon& TenthPolygon(AtlasSession& s) {
  static const Polygon polygon = [&] {
    const map::FeatureClass& fc = *s.Birds()->Class();
    const map::Envelope e = fc.Extent();
    const double cx = (e.xmin + e.xmax) / 2, cy = (e.ymin + e.ymax) / 2;
    const double w = e.xmax - e.xmin, h = e.ymax - e.ymin;
    const size_t want = fc.Size() / 10;
    auto at = [&](double f) {
      return Rectangle(cx - f * w / 2, cy - f * h / 2, cx + f * w / 2, cy + f * h / 2);
    };
    auto count = [&](double f) {
      auto q = tolvane::data::CompileLocationQuery(at(f), map::SpatialRelation::kIntersects);
      return tolvane::data::RowsMatching(fc, q).size();
    };
    double lo = 0, hi = 1;
    for (int i = 0; i < 30; ++i) {
      const double mid = (lo + hi) / 2;
      (count(mid) < want ? lo : hi) = mid;
    }
    return Polygon{at(hi), count(hi)};
  }();
  return polygon;
}

void BM_RoadSelectByLocation(benchmark::State& state) {
  AtlasSession* s = Session(state);
  if (!s) return;
  const std::string& wkt = TenthPolygon(*s).wkt;
  s->UseSelectTool(true);
  s->ClearFailures();
  const int32_t refreshes_before = s->Windows()->TableWindows().empty()
                                       ? 0
                                       : s->Windows()->TableWindows().front()->RefreshCount();
  for (auto _ : state) map::SelectByLocation(*s->Map(), wkt, map::SpatialRelation::kIntersects);
  if (!Clean(state, *s)) return;
  Counters(state, TenthPolygon(*s).areas, s->Biofile()->Selection()->Ids().size());
  // Replacements are silent, so the areas stay as the tool selected them.
  state.counters["areas_after"] = static_cast<double>(s->Birds()->Selection()->Ids().size());
  const auto& windows = s->Windows()->TableWindows();
  state.counters["refreshes_per_action"] =
      windows.empty() ? 0
                      : static_cast<double>(windows.front()->RefreshCount() - refreshes_before) /
                            static_cast<double>(state.iterations());
}

// The location query alone, as the tool runs it (candidates from the envelope index, then GEOS).
void BM_LocationQueryOnly(benchmark::State& state) {
  AtlasSession* s = Session(state);
  if (!s) return;
  const std::string& wkt = TenthPolygon(*s).wkt;
  size_t found = 0;
  for (auto _ : state) {
    auto q = tolvane::data::CompileLocationQuery(wkt, map::SpatialRelation::kIntersects);
    found = tolvane::data::RowsMatching(*s->Birds()->Class(), q).size();
  }
  Counters(state, found, 0);
}

constexpr int kReps = 9;

void Sizes(benchmark::internal::Benchmark* b) {
  for (int64_t n : {1000, 10000, 100000, 0}) b->Arg(n);
  b->ArgName("N")->Unit(benchmark::kMillisecond)->MinTime(0.1)->Repetitions(kReps);
  b->ReportAggregatesOnly(true);
}

void RecordSizes(benchmark::internal::Benchmark* b) {
  for (int64_t n : {1000, 10000, 100000, 0}) b->Arg(n);
  b->ArgName("N")->Unit(benchmark::kMillisecond)->MinTime(0.1)->Repetitions(kReps);
  b->ReportAggregatesOnly(true);
}

BENCHMARK(BM_UserSelectsAreas)->Apply(Sizes);
BENCHMARK(BM_PropagateAreas)->Apply(Sizes);
BENCHMARK(BM_RelatedSelectionAreas)->Apply(Sizes);
BENCHMARK(BM_UserSelectsRecords)->Apply(RecordSizes);
BENCHMARK(BM_PropagateRecords)->Apply(RecordSizes);
BENCHMARK(BM_RelatedSelectionRecords)->Apply(RecordSizes);
BENCHMARK(BM_RoadSelectByLocation)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.1)
    ->Repetitions(kReps)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_LocationQueryOnly)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.1)
    ->Repetitions(kReps)
    ->ReportAggregatesOnly(true);

}  // namespace
}  // namespace bench
