/*
 * Builds the example atlas once per test run and gives tests paths into it, fresh scratch folders,
 * and independent GDAL and byte-level reads to check loads against. A global gtest environment
 * registers GDAL's drivers and makes a folder named after the process id under the system
 * temporary folder. It then runs the atlas generator into that folder's atlas subfolder and
 * removes everything at teardown. AtlasDir and ScratchDir both hang off that root, so they only
 * make sense once SetUp has run.
 */
#include "tests/platform_data/atlas_environment.h"

#include <gdal_priv.h>
#include <gtest/gtest.h>
#include <ogrsf_frmts.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>

namespace tolvane::data::testing {

namespace fs = std::filesystem;

namespace {

fs::path g_root;

// Wraps s in single quotes for the shell, turning each quote inside it into '\'' (close, escaped
// quote, reopen): it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class AtlasEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    GDALAllRegister();
    g_root = fs::temp_directory_path() / ("tolvane_data_test_" + std::to_string(getpid()));
    // Clears anything a run with the same process id left behind.
    fs::remove_all(g_root);
    fs::create_directories(g_root);
    const std::string command =
        Quote(TOLVANE_EXAMPLE_ATLAS) + " " + Quote((g_root / "atlas").string()) + " >/dev/null";
    const int status = std::system(command.c_str());
    // A failed generator fails SetUp, and the message shows the exact command.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
  }
  void TearDown() override { fs::remove_all(g_root); }
};

[[maybe_unused]] const auto* const g_environment =
    ::testing::AddGlobalTestEnvironment(new AtlasEnvironment);

}  // namespace

const fs::path& AtlasDir() {
  // Fixed at the first call, so that call must come after SetUp has set g_root.
  static const fs::path dir = g_root / "atlas";
  return dir;
}

fs::path ScratchDir(const std::string& name) {
  const fs::path dir = g_root / "scratch" / name;
  // Wipes any earlier folder of that name, so a second call with the same name starts empty.
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::vector<int64_t> SqlIntegers(const fs::path& dataset, const std::string& sql) {
  std::unique_ptr<GDALDataset> ds(
      GDALDataset::Open(dataset.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY));
  EXPECT_TRUE(ds) << dataset;
  if (!ds) return {};
  std::vector<int64_t> out;
  OGRLayer* result = ds->ExecuteSQL(sql.c_str(), nullptr, "SQLITE");
  EXPECT_TRUE(result) << sql << ": " << CPLGetLastErrorMsg();
  if (!result) return out;
  for (auto& f : *result) out.push_back(f->GetFieldAsInteger64(0));
  ds->ReleaseResultSet(result);
  // Sorted so callers compare the values as a set, whatever order SQLite returns the rows in.
  std::sort(out.begin(), out.end());
  return out;
}

std::map<std::string, uint64_t> FileHashes(const fs::path& path) {
  std::map<std::string, uint64_t> out;
  auto hash = [](const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (char c; in.get(c);) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return h;
  };
  // A folder is keyed by paths relative to it, and only regular files are hashed; a single file is
  // keyed by its bare name.
  if (fs::is_directory(path)) {
    for (const auto& e : fs::recursive_directory_iterator(path))
      if (e.is_regular_file()) out[fs::relative(e.path(), path).string()] = hash(e.path());
  } else {
    out[path.filename().string()] = hash(path);
  }
  return out;
}

}  // namespace tolvane::data::testing
