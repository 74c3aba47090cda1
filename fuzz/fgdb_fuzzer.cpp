// Our own File Geodatabase key reader over mutated tables: each input is a .gdbtable and its
// .gdbtablx (a 32-bit little-endian length of the first, then the first, then the second), put
// in place of a table of a small File Geodatabase made at start (every key type, nulls, a deleted
// row, a shape). The key columns are read through GDAL's loop and through our reader: no crash,
// and either a hand-over or exactly GDAL's answer; our reader answering where GDAL fails, or
// answering otherwise, is a finding (a trap).
//
// TOLVANE_FGDB_SEED=FILE writes the starting table as an input to FILE (the seed in
// corpus/fgdb) and exits.
#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/data/fgdb_table.h"
#include "platform/data/key_columns.h"
#include "platform/data/layer_keys.h"

using namespace tolvane;
namespace fs = std::filesystem;

namespace {

fs::path gdb;
fs::path table_file;

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void MakeFixture() {
  gdb = fuzz::ScratchDir() / "fixture.gdb";
  GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("OpenFileGDB");
  std::unique_ptr<GDALDataset> ds(driver->Create(gdb.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
  if (!ds) __builtin_trap();
  OGRLayer* layer = ds->CreateLayer("t", nullptr, wkbPoint, nullptr);
  auto field = [&](const char* name, OGRFieldType type, OGRFieldSubType sub = OFSTNone) {
    OGRFieldDefn f(name, type);
    f.SetSubType(sub);
    layer->CreateField(&f);
  };
  field("small", OFTInteger, OFSTInt16);
  field("n32", OFTInteger);
  field("single", OFTReal, OFSTFloat32);
  field("real", OFTReal);
  field("text", OFTString);
  field("day", OFTDate);
  field("last", OFTString);
  for (int i = 0; i < 5; ++i) {
    OGRFeature f(layer->GetLayerDefn());
    if (i != 2) {
      f.SetField("small", -i);
      f.SetField("n32", 100000 * i);
      f.SetField("single", 0.5 * i);
      f.SetField("real", 0.1 * i);
      f.SetField("text", i == 1 ? "Ærø ✓" : "k");
      f.SetField("day", 2024, 1, 1 + i);
      f.SetField("last", "z");
      OGRPoint p(i, -i);
      f.SetGeometry(&p);
    }
    if (layer->CreateFeature(&f) != OGRERR_NONE) __builtin_trap();
  }
  if (layer->DeleteFeature(4) != OGRERR_NONE) __builtin_trap();
  ds.reset();
  table_file = data::FgdbTableFile(gdb, "t");
}

// The key columns of t through the key reader, with our reader on or off; nothing on an error.
std::optional<data::KeyTable> Read(bool own) {
  data::SetOwnFgdbReader(own);
  try {
    data::KeyColumnReader reader(gdb);
    return reader.Read({"t", {"small", "n32", "single", "real", "text", "last"}});
  } catch (const data::DataError&) {
    return std::nullopt;
  }
}

bool Same(const data::KeyTable& a, const data::KeyTable& b) {
  if (a.ids != b.ids || a.columns.size() != b.columns.size()) return false;
  for (size_t c = 0; c < a.columns.size(); ++c) {
    const data::KeyColumn& x = a.columns[c];
    const data::KeyColumn& y = b.columns[c];
    if (x.type != y.type || x.null != y.null || x.integers != y.integers ||
        x.offsets != y.offsets || x.text != y.text || x.reals.size() != y.reals.size() ||
        (!x.reals.empty() &&
         std::memcmp(x.reals.data(), y.reals.data(), x.reals.size() * sizeof(double)) != 0))
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietGdal();
  MakeFixture();
  if (const char* seed = std::getenv("TOLVANE_FGDB_SEED")) {
    fs::path x = table_file;
    x.replace_extension(".gdbtablx");
    const std::string t = Slurp(table_file), tx = Slurp(x);
    const uint32_t n = static_cast<uint32_t>(t.size());
    std::ofstream out(seed, std::ios::binary);
    const char len[4] = {static_cast<char>(n), static_cast<char>(n >> 8),
                         static_cast<char>(n >> 16), static_cast<char>(n >> 24)};
    out.write(len, 4);
    out << t << tx;
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint32_t n = static_cast<uint32_t>(data[0]) | (static_cast<uint32_t>(data[1]) << 8) |
                     (static_cast<uint32_t>(data[2]) << 16) |
                     (static_cast<uint32_t>(data[3]) << 24);
  if (n > size - 4) return 0;
  fs::path x = table_file;
  x.replace_extension(".gdbtablx");
  fuzz::WriteFile(table_file, data + 4, n);
  fuzz::WriteFile(x, data + 4 + n, size - 4 - n);

  // Our reader on its own: a table or a hand-over, never a crash.
  try {
    data::FgdbKeyRequest request;
    request.gdb = gdb;
    request.table = "t";
    request.layer_fields = {"small", "n32", "single", "real", "text", "day", "last"};
    request.fields = {0, 1, 2, 3, 4, 6};
    request.rows_per_part = 1;  // ranges on threads too
    data::ReadFgdbKeys(request);
  } catch (const data::FgdbHandOver&) {
  }

  // Through the key reader: GDAL's answer, with our reader on or off.
  const data::OwnFgdbCounts before = data::OwnFgdbReaderCounts();
  const std::optional<data::KeyTable> own = Read(true);
  const bool read_own = data::OwnFgdbReaderCounts().reads != before.reads;
  const std::optional<data::KeyTable> gdal = Read(false);
  data::SetOwnFgdbReader(true);
  if (read_own && (!gdal || !own || !Same(*own, *gdal))) {
    std::fprintf(stderr, "our reader answered %s where GDAL's loop %s\n", own ? "rows" : "nothing",
                 gdal ? "answered otherwise" : "failed");
    __builtin_trap();
  }
  return 0;
}
