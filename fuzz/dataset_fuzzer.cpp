// The dataset loader over mutated GeoPackages: each input is written as a .gpkg file, loaded whole,
// and opened lazily with every column, page and shape read afterwards; a workspace or a DataError,
// never a crash, and never a byte of the file changed.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/data/dataset.h"

using namespace tolvane;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietGdal();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path dir = fuzz::ScratchDir() / "dataset";
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directory(dir);
  const fs::path path = dir / "input.gpkg";
  fuzz::WriteFile(path, data, size);
  try {
    auto ws = data::OpenDataset(path);
    if (!ws) __builtin_trap();
  } catch (const data::DataError&) {
  }
  try {
    data::LoadOptions lazy;
    lazy.lazy = true;
    auto ws = data::OpenDataset(path, lazy);
    if (!ws) __builtin_trap();
    for (const auto& t : ws->Tables()) {
      try {
        for (int32_t k = 0; k < t->FieldCount() && t->Size() > 0; ++k) t->ValueAt(t->Size() - 1, k);
        std::vector<int32_t> all;
        for (int32_t k = 0; k < t->FieldCount(); ++k) all.push_back(k);
        t->ReadColumns(all);
        if (auto* fc = dynamic_cast<map::FeatureClass*>(t.Get()); fc && fc->Size() > 0)
          fc->ShapeAt(0);
      } catch (const host::Error&) {
      }
    }
  } catch (const data::DataError&) {
  }
  // Read-only: the file is as written, and nothing was added beside it.
  std::ifstream in(path, std::ios::binary);
  const std::string after{std::istreambuf_iterator<char>(in), {}};
  if (after.size() != size || (size && std::memcmp(after.data(), data, size) != 0))
    __builtin_trap();
  if (std::distance(fs::directory_iterator(dir), fs::directory_iterator()) != 1) __builtin_trap();
  return 0;
}
