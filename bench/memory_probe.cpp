// Memory of a session holding the atlas, in a process of its own so the peak is this session's.
//
//   tolvane_bench_memory session ATLAS   peak RSS of a session: load, link, propagate both ways
//   tolvane_bench_memory ogr ATLAS       peak RSS of the bare OGR loop over the same tables
//   tolvane_bench_memory tables ATLAS    heap bytes the model keeps per table, per row, per index
//
// Prints key=value lines.
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "atlas_session.h"
#include "ogr_read.h"
#include "platform/data/dataset.h"
#include "platform/map/tools.h"
#include "platform/map/workspace.h"

namespace {

namespace fs = std::filesystem;
namespace map = tolvane::map;

// This uses glibc's mallinfo2. uordblks counts allocated chunks in the arena, and hblkhd adds the
// large blocks served by mmap, so both kinds of allocation are included.
uint64_t HeapInUse() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

void Print(const char* key, uint64_t value) {
  std::printf("%s=%llu\n", key, static_cast<unsigned long long>(value));
}

// Baseline RSS is taken before Get loads the atlas, so the growth from loading shows as the
// difference between the readings.
int Session() {
  Print("baseline_rss", bench::CurrentRss());
  auto& s = bench::AtlasSession::Get();
  Print("loaded_rss", bench::CurrentRss());
  Print("loaded_heap", HeapInUse());
  // Both directions once, so the relationship's indexes exist as in a session in use.
  map::SelectByIds(*s.Map(), *s.Birds(), s.Birds()->Class()->Oids());
  map::SelectByIds(*s.Biofile(), s.Biofile()->TableRef()->Oids());
  // A failed event call would make the memory figures describe an incomplete session, so the probe
  // fails instead.
  if (!s.Failures().empty()) {
    std::fprintf(stderr, "an event call failed: %s\n", s.Failures().front().what());
    return 1;
  }
  Print("session_rss", bench::CurrentRss());
  Print("session_heap", HeapInUse());
  Print("peak_rss", bench::PeakRss());
  Print("disk_bytes", fs::file_size(bench::AtlasGeoPackage()));
  bench::AtlasSession::End();
  return 0;
}

int Ogr() {
  Print("baseline_rss", bench::CurrentRss());
  auto totals = bench::ReadWithOgr(bench::AtlasGeoPackage());
  Print("features", totals.features);
  Print("peak_rss", bench::PeakRss());
  return 0;
}

// A copy of table in a workspace of its own, built as the loader builds it.
host::Ref<map::Table> Copy(map::Workspace& ws, const map::Table& t) {
  std::vector<map::FieldSpec> fields;
  const auto& list = t.FieldsList();
  for (int32_t k = 1; k < list.FieldCount(); ++k)
    fields.emplace_back(list.At(k).NameRef(), list.At(k).Type(), list.At(k).AliasRef());
  auto* fc = dynamic_cast<const map::FeatureClass*>(&t);
  host::Ref<map::Table> out;
  host::Ref<map::FeatureClass> out_fc;
  if (fc) {
    out_fc = ws.CreateFeatureClass(t.DatasetName(), fields, t.OIDFieldName(),
                                   list.At(fc->ShapeField()).NameRef());
    out = out_fc;
  } else {
    out = ws.CreateTable(t.DatasetName(), fields, t.OIDFieldName());
  }
  // Reserving first means vector regrowth does not inflate the measured bytes.
  out->Reserve(t.Size());
  std::vector<map::Cell> cells;
  for (size_t r = 0; r < t.Size(); ++r) {
    cells.clear();
    for (int32_t k = 1; k < list.FieldCount(); ++k) {
      // Geometry fields get no cell, because the shape travels through AddFeature. A present value
      // is added and the loop continues; a missing one reaches the break and becomes a null cell.
      // For example, an integer field with no value gives nullptr.
      switch (list.At(k).Type()) {
        case map::kGeometry:
          continue;
        case map::kInteger:
          if (auto v = t.IntegerAt(r, k)) {
            cells.emplace_back(*v);
            continue;
          }
          break;
        case map::kDouble:
          if (auto v = t.RealAt(r, k)) {
            cells.emplace_back(*v);
            continue;
          }
          break;
        default:
          if (auto v = t.TextAt(r, k)) {
            cells.emplace_back(*v);
            continue;
          }
          break;
      }
      cells.emplace_back(nullptr);
    }
    if (out_fc) {
      auto shape = fc->ShapeAt(r);
      out_fc->AddFeature(t.OidAt(r), shape.envelope, cells, shape.payload);
    } else {
      out->AddRow(t.OidAt(r), cells);
    }
  }
  return out;
}

// The source dataset is opened before any measurement, and each copy's heap growth is read
// separately, which gives the bytes per table.
int Tables() {
  auto source = tolvane::data::OpenDataset(bench::AtlasGeoPackage());
  auto rel = source->FindRelationshipClass("BIOREL");
  if (!rel) return 1;
  const auto& def = rel->Definition();
  auto ws = map::Workspace::Create("copy", "fid");
  std::vector<host::Ref<map::Table>> copies;
  for (const auto& t : {def.origin, def.destination, def.mapping}) {
    const uint64_t before = HeapInUse();
    copies.push_back(Copy(*ws, *t));
    const uint64_t bytes = HeapInUse() - before;
    const std::string name = t->DatasetName();
    Print((name + "_rows").c_str(), t->Size());
    Print((name + "_bytes").c_str(), bytes);
  }
  // The original definition is kept, with its three tables pointed at the copies.
  map::RelationshipSpec copy_spec = def;
  copy_spec.origin = copies[0];
  copy_spec.destination = copies[1];
  copy_spec.mapping = copies[2];
  auto copy = ws->CreateRelationshipClass(copy_spec);
  std::vector<size_t> all_areas(copies[0]->Size()), all_records(copies[1]->Size());
  for (size_t i = 0; i < all_areas.size(); ++i) all_areas[i] = i;
  for (size_t i = 0; i < all_records.size(); ++i) all_records[i] = i;
  uint64_t before = HeapInUse();
  // Asking for every row's related rows makes the relationship build its index. The result is
  // emptied before the reading, so only what the relationship keeps stays counted.
  auto forward = copy->RelatedRows(all_areas, true);
  forward = {};
  Print("forward_index_bytes", HeapInUse() - before);
  before = HeapInUse();
  auto backward = copy->RelatedRows(all_records, false);
  backward = {};
  Print("backward_index_bytes", HeapInUse() - before);
  return 0;
}

// Repeats one operation for a profiler: areas|records|bare-areas|bare-records|road, n, count.
int Profile(const std::string& what, size_t n, int count) {
  auto& s = bench::AtlasSession::Get();
  const bool areas = what.ends_with("areas");
  const auto ids = bench::Sample(
      areas ? s.Birds()->Class()->Oids() : s.Biofile()->TableRef()->Oids(), n, areas ? 1 : 2);
  s.UseSelectTool(!what.starts_with("bare"));
  std::fprintf(stderr, "profile: running\n");
  for (int i = 0; i < count; ++i) {
    if (what == "road") {
      const map::Envelope e = s.Birds()->Class()->Extent();
      const double cx = (e.xmin + e.xmax) / 2, cy = (e.ymin + e.ymax) / 2;
      const double w = (e.xmax - e.xmin) * 0.16, h = (e.ymax - e.ymin) * 0.16;
      char wkt[256];
      std::snprintf(wkt, sizeof wkt, "POLYGON((%f %f,%f %f,%f %f,%f %f,%f %f))", cx - w, cy - h,
                    cx + w, cy - h, cx + w, cy + h, cx - w, cy + h, cx - w, cy - h);
      map::SelectByLocation(*s.Map(), wkt, map::SpatialRelation::kIntersects);
    } else if (areas) {
      map::SelectByIds(*s.Map(), *s.Birds(), ids);
    } else {
      map::SelectByIds(*s.Biofile(), ids);
    }
  }
  bench::AtlasSession::End();
  return 0;
}

}  // namespace

// Profile mode takes six arguments, and the other modes take three. The numbers go through
// strtoull and atoi, so malformed text reads as 0.
int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "profile") == 0) {
    bench::SetAtlasDir(argv[2]);
    return Profile(argv[3], std::strtoull(argv[4], nullptr, 10), std::atoi(argv[5]));
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s session|ogr|tables ATLAS_DIR\n", argv[0]);
    return 2;
  }
  bench::SetAtlasDir(argv[2]);
  try {
    if (std::strcmp(argv[1], "session") == 0) return Session();
    if (std::strcmp(argv[1], "ogr") == 0) return Ogr();
    if (std::strcmp(argv[1], "tables") == 0) return Tables();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", argv[1], e.what());
    return 1;
  }
  std::fprintf(stderr, "unknown mode %s\n", argv[1]);
  return 2;
}
