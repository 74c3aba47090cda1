// The dataset loader over mutated GeoPackages: each input is written as a .gpkg file, loaded whole,
// and opened lazily with every column, page and shape read afterwards; a workspace or a DataError,
// never a crash, and never a byte of the file changed. An input holding the separator below is a
// database, then its write-ahead log: both are written, and the database is opened through a
// symbolic link to it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "platform/data/dataset.h"

using namespace tolvane;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietGdal();
  return 0;
}

namespace {

constexpr std::string_view kWalSeparator = "--tolvane-wal--";

bool Holds(const fs::path& path, std::string_view bytes) {
  std::ifstream in(path, std::ios::binary);
  const std::string now{std::istreambuf_iterator<char>(in), {}};
  return now == bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path dir = fuzz::ScratchDir() / "dataset";
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directory(dir);
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find(kWalSeparator);
  const std::string_view db = input.substr(0, split);
  const std::string_view wal = split == std::string_view::npos
                                   ? std::string_view()
                                   : input.substr(split + kWalSeparator.size());
  const fs::path path = dir / "input.gpkg";
  fuzz::WriteFile(path, reinterpret_cast<const uint8_t*>(db.data()), db.size());
  fs::path open = path;
  size_t files = 1;
  if (split != std::string_view::npos) {
    fuzz::WriteFile(dir / "input.gpkg-wal", reinterpret_cast<const uint8_t*>(wal.data()),
                    wal.size());
    open = dir / "link.gpkg";
    fs::create_symlink("input.gpkg", open);
    files = 3;
  }
  try {
    auto ws = data::OpenDataset(open);
    if (!ws) __builtin_trap();
  } catch (const data::DataError&) {
  }
  try {
    data::LoadOptions lazy;
    lazy.lazy = true;
    auto ws = data::OpenDataset(open, lazy);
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
  // Read-only: the files are as written, and nothing was added beside them.
  if (!Holds(path, db)) __builtin_trap();
  if (files == 3 && !Holds(dir / "input.gpkg-wal", wal)) __builtin_trap();
  if (static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator())) !=
      files)
    __builtin_trap();
  return 0;
}
