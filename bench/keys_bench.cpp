// CPU of reading biofile's object ids and `rarnum` from the atlas's north_atlas.gdb three ways:
// our own File Geodatabase reader (platform/data/fgdb_table.h, as the key reader uses it, ranges
// on threads included), GDAL's feature loop (other fields and the shape ignored) and GDAL's Arrow
// stream (same). Each reads the same rows and must find the same sum of ids and of rarnum; three
// rounds taking turns, medians of the process CPU time. Prints one key=value line:
//
//   own_ms=... loop_ms=... arrow_ms=... rows=... sum=...
//
// Usage: tolvane_bench_keys ATLAS_DIR   (scripts/bench prints the `keys:` line from it)
#include <gdal_priv.h>
#include <ogr_recordbatch.h>
#include <ogrsf_frmts.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/data/fgdb_table.h"

namespace fs = std::filesystem;
namespace data = tolvane::data;

namespace {

double CpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

struct Sum {
  int64_t rows = 0;
  int64_t ids = 0;
  int64_t keys = 0;
  bool operator==(const Sum&) const = default;
};

std::unique_ptr<GDALDataset> Open(const fs::path& gdb) {
  std::unique_ptr<GDALDataset> ds(
      GDALDataset::Open(gdb.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY));
  if (!ds || !ds->GetLayerByName("biofile")) {
    std::fprintf(stderr, "bench_keys: cannot open biofile in %s\n", gdb.c_str());
    std::exit(1);
  }
  return ds;
}

void OnlyRarnum(OGRLayer& layer) {
  OGRFeatureDefn* defn = layer.GetLayerDefn();
  std::vector<const char*> ignored;
  for (int i = 0; i < defn->GetFieldCount(); ++i)
    if (std::string(defn->GetFieldDefn(i)->GetNameRef()) != "rarnum")
      ignored.push_back(defn->GetFieldDefn(i)->GetNameRef());
  ignored.push_back("OGR_GEOMETRY");
  ignored.push_back("OGR_STYLE");
  ignored.push_back(nullptr);
  layer.SetIgnoredFields(ignored.data());
}

Sum Own(const fs::path& gdb) {
  auto ds = Open(gdb);  // for the layer's fields and count, as the key reader has them
  OGRLayer& layer = *ds->GetLayerByName("biofile");
  data::FgdbKeyRequest request;
  request.gdb = gdb;
  request.table = "biofile";
  OGRFeatureDefn* defn = layer.GetLayerDefn();
  for (int i = 0; i < defn->GetFieldCount(); ++i)
    request.layer_fields.emplace_back(defn->GetFieldDefn(i)->GetNameRef());
  request.fields = {static_cast<size_t>(defn->GetFieldIndex("rarnum"))};
  request.rows = layer.GetFeatureCount(FALSE);
  const data::KeyTable t = data::ReadFgdbKeys(request);
  Sum s;
  s.rows = static_cast<int64_t>(t.ids.size());
  for (size_t r = 0; r < t.ids.size(); ++r) {
    s.ids += t.ids[r];
    if (!t.columns[0].IsNull(r)) s.keys += t.columns[0].IntegerAt(r);
  }
  return s;
}

Sum Loop(const fs::path& gdb) {
  auto ds = Open(gdb);
  OGRLayer& layer = *ds->GetLayerByName("biofile");
  OnlyRarnum(layer);
  const int k = layer.GetLayerDefn()->GetFieldIndex("rarnum");
  Sum s;
  for (auto& f : layer) {
    ++s.rows;
    s.ids += f->GetFID();
    if (f->IsFieldSetAndNotNull(k)) s.keys += f->GetFieldAsInteger64(k);
  }
  return s;
}

Sum Arrow(const fs::path& gdb) {
  auto ds = Open(gdb);
  OGRLayer& layer = *ds->GetLayerByName("biofile");
  OnlyRarnum(layer);
  ArrowArrayStream stream{};
  const char* const options[] = {"MAX_FEATURES_IN_BATCH=65536", nullptr};
  if (!layer.GetArrowStream(&stream, const_cast<char**>(options))) std::exit(1);
  ArrowSchema schema{};
  stream.get_schema(&stream, &schema);
  int64_t key_child = -1;
  for (int64_t i = 0; i < schema.n_children; ++i)
    if (std::string(schema.children[i]->name) == "rarnum") key_child = i;
  schema.release(&schema);
  if (key_child < 0) std::exit(1);
  Sum s;
  for (;;) {
    ArrowArray batch{};
    if (stream.get_next(&stream, &batch) != 0 || !batch.release) break;
    if (batch.length == 0) {
      batch.release(&batch);
      break;
    }
    const ArrowArray& fids = *batch.children[0];
    const auto* ids = static_cast<const int64_t*>(fids.buffers[1]) + fids.offset;
    const ArrowArray& col = *batch.children[key_child];
    const auto* values = static_cast<const int32_t*>(col.buffers[1]) + col.offset;
    const auto* valid = static_cast<const uint8_t*>(col.buffers[0]);
    for (int64_t r = 0; r < batch.length; ++r) {
      s.ids += ids[r];
      const int64_t bit = col.offset + r;
      if (!valid || ((valid[bit >> 3] >> (bit & 7)) & 1)) s.keys += values[r];
    }
    s.rows += batch.length;
    batch.release(&batch);
  }
  stream.release(&stream);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tolvane_bench_keys ATLAS_DIR\n");
    return 2;
  }
  GDALAllRegister();
  CPLSetConfigOption("CPL_DEBUG", "OFF");
  const fs::path gdb = fs::path(argv[1]) / "north_atlas.gdb";
  const std::function<Sum(const fs::path&)> ways[] = {Own, Loop, Arrow};
  std::vector<double> ms[3];
  Sum first;
  Own(gdb);  // the files in the page cache for all three
  for (int round = 0; round < 3; ++round)
    for (int w = 0; w < 3; ++w) {
      const double start = CpuMs();
      const Sum s = ways[w](gdb);
      ms[w].push_back(CpuMs() - start);
      if (round == 0 && w == 0) first = s;
      if (!(s == first)) {
        std::fprintf(stderr, "bench_keys: way %d read other rows or values\n", w);
        return 1;
      }
    }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("own_ms=%.0f loop_ms=%.0f arrow_ms=%.0f rows=%lld sum=%lld\n", median(ms[0]),
              median(ms[1]), median(ms[2]), static_cast<long long>(first.rows),
              static_cast<long long>(first.keys));
  return 0;
}
