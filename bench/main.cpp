// Benchmarks on the large example atlas. Takes Google Benchmark's flags and --atlas=DIR.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "atlas_session.h"

// --atlas=DIR is removed before Google Benchmark parses the flags, because it would otherwise
// count as unrecognized.
int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--atlas=", 8) == 0) {
      bench::SetAtlasDir(argv[i] + 8);
    } else {
      args.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 2;
  benchmark::RunSpecifiedBenchmarks();
  // The shared session is ended before Shutdown.
  bench::AtlasSession::End();
  benchmark::Shutdown();
  return 0;
}
