#include "apps/tolvane/open_document.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "platform/data/document.h"

namespace tolvane::app {

namespace {

// A bar on stderr for loads that take longer than a moment, and only when stderr is a terminal.
class ProgressBar {
 public:
  explicit ProgressBar(std::string what)
      : what_(std::move(what)),
        tty_(isatty(STDERR_FILENO) != 0),
        start_(std::chrono::steady_clock::now()) {}
  ~ProgressBar() {
    if (drawn_) std::fprintf(stderr, "\r%*s\r", 72, "");
  }
  void operator()(uint64_t done, uint64_t total) {
    if (!tty_ || total == 0) return;
    if (!drawn_ && std::chrono::steady_clock::now() - start_ < std::chrono::milliseconds(300))
      return;
    drawn_ = true;
    const int width = 40;
    const int filled =
        static_cast<int>(static_cast<double>(done) / static_cast<double>(total) * width);
    std::fprintf(stderr, "\r%-24.24s [%-*.*s] %3d%%", what_.c_str(), width, filled,
                 "########################################",
                 static_cast<int>(100.0 * static_cast<double>(done) / static_cast<double>(total)));
    std::fflush(stderr);
  }

 private:
  std::string what_;
  bool tty_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

LoadedDocument OpenDocument(const std::filesystem::path& path,
                            std::function<void(const std::string&)> warning) {
  ProgressBar bar("loading " + path.filename().string());
  data::LoadOptions options;
  options.progress = [&bar](uint64_t done, uint64_t total) { bar(done, total); };
  options.warning = std::move(warning);
  data::LoadedDocument loaded = data::Open(path, options);
  LoadedDocument out;
  out.document = loaded.document;
  for (auto& ws : loaded.workspaces) out.keep_alive.push_back(ws);
  return out;
}

}  // namespace tolvane::app
