/*
 * Builds the benchmarks' single session on the example atlas. It opens the GeoPackage as a
 * document, installs the platform and location-query scopes, then creates the command, hands it
 * the application and clicks it while a scripted person links BIRDS, checking that BIRDS, biofile
 * and BIOREL exist. Once setup succeeds, failed event calls go to failures_ through a swapped-in
 * reporter until the destructor restores the previous one. Sample and the resident-set helpers
 * supply benchmark inputs and memory figures.
 */
#include "atlas_session.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <random>
#include <string_view>

#include "command/modGlobals.h"

namespace bench {

namespace {

// Initialised once, on first call, from the environment; SetAtlasDir overwrites it afterwards.
std::filesystem::path& Dir() {
  static std::filesystem::path dir = [] {
    const char* env = std::getenv("TOLVANE_BENCH_ATLAS");
    return std::filesystem::path(env && *env ? env : "build/bench-atlas");
  }();
  return dir;
}

// Returns the number after key on the first matching line, in kB as the file gives it; 0 when the
// file or the key is missing.
uint64_t StatusKiB(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key)) return std::strtoull(line.c_str() + key.size(), nullptr, 10);
  return 0;
}

}  // namespace

void SetAtlasDir(std::filesystem::path dir) {
  Dir() = std::move(dir);
}

const std::filesystem::path& AtlasDir() {
  return Dir();
}

std::filesystem::path AtlasGeoPackage() {
  auto path = Dir() / "north_atlas.gpkg";
  if (!std::filesystem::exists(path))
    throw host::Error::InvalidArgument("bench", "no example atlas at " + path.string() +
                                                    " (run tolvane-example-atlas --scale 100000)");
  return path;
}

namespace {
AtlasSession* g_session = nullptr;
}  // namespace

AtlasSession& AtlasSession::Get() {
  // Created on first use; after End, a later Get builds a fresh session.
  if (!g_session) g_session = new AtlasSession();
  return *g_session;
}

void AtlasSession::End() {
  delete g_session;
  g_session = nullptr;
}

AtlasSession::AtlasSession() {
  const auto start = std::chrono::steady_clock::now();
  // Opened as the hosts open it (lazily); TOLVANE_BENCH_OPEN=full loads everything first.
  tolvane::data::LoadOptions options;
  const char* open = std::getenv("TOLVANE_BENCH_OPEN");
  // Lazy unless the variable is exactly "full".
  options.lazy = !open || std::string_view(open) != "full";
  loaded_ = tolvane::data::OpenDatasetAsDocument(AtlasGeoPackage(), options);
  // Times only the dataset open, not the platform or command setup that follows.
  load_seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  windows_ = std::make_shared<map::WindowManager>();
  factory_ = std::make_unique<map::ObjectFactory>(windows_);
  host::Platform platform = map::MakePlatform(*factory_, *windows_);
  platform.forms = &toolkit_;
  scope_.emplace(platform);
  location_.emplace();

  app_ = host::MakeRef<map::Application>(loaded_.document);
  map_ = loaded_.document->Focus();
  for (const auto& layer : map_->Layers())
    if (auto fl = std::dynamic_pointer_cast<map::FeatureLayer>(layer.Shared()))
      if (fl->Name() == "BIRDS") birds_ = fl;
  for (const auto& t : map_->Tables())
    if (t->Name() == "biofile") biofile_ = t;
  biorel_ = loaded_.workspaces.front()->FindRelationshipClass("BIOREL");
  if (!birds_ || !biofile_ || !biorel_)
    throw host::Error::InvalidArgument("bench", "the atlas lacks BIRDS, biofile or BIOREL");

  // As the host does: create, hand over the application, click; the person links the birds.
  command_ = host::MakeRef<cAoTolvane>();
  if (command_->OnCreate(host::Ref<host::Object>(app_)) != host::kOk)
    throw host::Error::InvalidArgument("bench", "OnCreate failed");
  auto user = std::make_shared<tolvane::forms::ScriptedUser>();
  user->Choose("BIRDS").Press("OK");
  toolkit_.SetUser(user);
  // The click must use up every scripted answer and leave g_pSelOrig set, or setup fails.
  if (command_->OnClick() != host::kOk || user->Pending() != 0 || !modGlobals::g_pSelOrig)
    throw host::Error::InvalidArgument("bench", "the Biology Search dialog did not link BIRDS");
  if (!windows_->Notices().empty())
    throw host::Error::InvalidArgument(
        "bench", "linking showed a message: " + windows_->Notices().front().text);
  // Installed only after linking, so failures during setup are not collected.
  previous_reporter_ =
      host::SetFailedCallReporter([this](const host::Error& e) { failures_.push_back(e); });
  // The table window has shown its first 1,000 rows: columns read then must not slow what follows.
  const auto& data = biofile_->TableRef();
  // Reads every shown field of the first 1,000 rows (fewer if the table is smaller), so these lazy
  // reads happen now rather than inside timed work.
  for (size_t r = 0; r < std::min<size_t>(1000, data->Size()); ++r)
    for (int32_t f : biofile_->ShownFields()) data->ValueAt(r, f);
}

AtlasSession::~AtlasSession() {
  // The command is released before the shared globals, and only then is the previous reporter put
  // back.
  command_.Reset();
  modGlobals::ReleaseAll();
  host::SetFailedCallReporter(std::move(previous_reporter_));
}

void AtlasSession::UseSelectTool(bool on) {
  app_->SetCurrentTool(on ? std::string(map::kSelectToolName) : std::string());
}

// Always sorted ascending, and the same seed gives the same sample; e.g. ten ids with n = 3 make
// three swaps and keep the first three, and n at or above the size returns every id.
std::vector<int32_t> Sample(const std::vector<int32_t>& ids, size_t n, uint64_t seed) {
  std::vector<int32_t> out = ids;
  if (n < out.size()) {
    std::mt19937_64 rng(seed);
    // Partial Fisher-Yates: the first n places get a uniform sample.
    for (size_t i = 0; i < n; ++i) {
      std::uniform_int_distribution<size_t> pick(i, out.size() - 1);
      std::swap(out[i], out[pick(rng)]);
    }
    out.resize(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

uint64_t PeakRss() {
  // VmHWM is the peak resident size in kB, converted here to bytes.
  return StatusKiB("VmHWM:") * 1024;
}

uint64_t CurrentRss() {
  return StatusKiB("VmRSS:") * 1024;
}

}  // namespace bench
