// A session on the large example atlas as the host sets it up: the GeoPackage loaded through
// platform/data as a one-map document, the platform installed, the command created, handed the
// application and clicked, with a scripted person choosing the biology layer and pressing OK.
//
//   AtlasSession& s = AtlasSession::Get();        // loads once per process
//   map::SelectByIds(*s.Map(), *s.Birds(), ids);  // a host selection tool: events, propagation
//   s.Failures();                                 // failed event calls the host would report
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "command/cAoTolvane.h"
#include "host/host.h"
#include "platform/data/document.h"
#include "platform/data/location_query.h"
#include "platform/forms/scripted_user.h"
#include "platform/forms/toolkit.h"
#include "platform/map/map.h"
#include "platform/map/object_factory.h"
#include "platform/map/relationship.h"

namespace bench {

namespace map = tolvane::map;

// The atlas folder: --atlas=DIR on the command line, else TOLVANE_BENCH_ATLAS, else
// build/bench-atlas. SetAtlasDir is called by main before any benchmark runs.
void SetAtlasDir(std::filesystem::path dir);
const std::filesystem::path& AtlasDir();
// north_atlas.gpkg inside the atlas folder; host::Error naming it when missing.
std::filesystem::path AtlasGeoPackage();

class AtlasSession {
 public:
  // The one session of this process, loaded on first use. End() closes it: it must run before
  // the thread's state goes away at exit, so main calls it (a session never ended is leaked).
  static AtlasSession& Get();
  static void End();
  ~AtlasSession();
  AtlasSession(const AtlasSession&) = delete;
  AtlasSession& operator=(const AtlasSession&) = delete;

  const host::Ref<map::Application>& App() const { return app_; }
  const host::Ref<map::Map>& Map() const { return map_; }
  const host::Ref<map::FeatureLayer>& Birds() const { return birds_; }
  const host::Ref<map::StandaloneTable>& Biofile() const { return biofile_; }
  const host::Ref<map::RelationshipClass>& Biorel() const { return biorel_; }
  const std::shared_ptr<map::WindowManager>& Windows() const { return windows_; }
  double LoadSeconds() const { return load_seconds_; }

  // The host's select tool current (both propagation copies run), or no tool (only the dialog's
  // copy runs: the bare propagation).
  void UseSelectTool(bool on);
  // Failed event calls since the last ClearFailures.
  const std::vector<host::Error>& Failures() const { return failures_; }
  void ClearFailures() { failures_.clear(); }

 private:
  AtlasSession();

  tolvane::data::LoadedDocument loaded_;
  std::shared_ptr<map::WindowManager> windows_;
  std::unique_ptr<map::ObjectFactory> factory_;
  tolvane::forms::Toolkit toolkit_;
  std::optional<map::PlatformScope> scope_;
  std::optional<tolvane::data::LocationQueryScope> location_;
  host::Ref<map::Application> app_;
  host::Ref<map::Map> map_;
  host::Ref<map::FeatureLayer> birds_;
  host::Ref<map::StandaloneTable> biofile_;
  host::Ref<map::RelationshipClass> biorel_;
  host::Ref<cAoTolvane> command_;
  std::vector<host::Error> failures_;
  host::FailedCallReporter previous_reporter_;
  double load_seconds_ = 0;
};

// A fixed-seed sample of n distinct identifiers out of ids (all of them when n >= ids.size()),
// ascending.
std::vector<int32_t> Sample(const std::vector<int32_t>& ids, size_t n, uint64_t seed);

// Resident set figures of this process, in bytes, from /proc/self/status.
uint64_t PeakRss();
uint64_t CurrentRss();

}  // namespace bench
