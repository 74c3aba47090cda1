#include "apps/tolvane/open_document.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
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

std::atomic<bool> g_interrupted{false};

extern "C" void OnInterrupt(int) {
  g_interrupted.store(true);
}

// While it lives an interrupt stops the load instead of the program.
class InterruptStopsLoad {
 public:
  InterruptStopsLoad() {
    g_interrupted = false;
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    installed_ = sigaction(SIGINT, &action, &previous_) == 0;
  }
  ~InterruptStopsLoad() {
    if (installed_) sigaction(SIGINT, &previous_, nullptr);
  }
  InterruptStopsLoad(const InterruptStopsLoad&) = delete;
  InterruptStopsLoad& operator=(const InterruptStopsLoad&) = delete;

 private:
  struct sigaction previous_ {};
  bool installed_ = false;
};

}  // namespace

LoadedDocument OpenDocument(const std::filesystem::path& path,
                            std::function<void(const std::string&)> warning, bool lazy) {
  ProgressBar bar("loading " + path.filename().string());
  InterruptStopsLoad interrupt;
  data::LoadOptions options;
  options.progress = [&bar](uint64_t done, uint64_t total) { bar(done, total); };
  options.warning = std::move(warning);
  options.lazy = lazy;
  options.cancel = &g_interrupted;
  auto loaded = std::make_shared<data::LoadedDocument>(data::Open(path, options));
  LoadedDocument out;
  out.document = loaded->document;
  out.keep_alive.push_back(loaded);
  out.changed = [weak = std::weak_ptr<data::LoadedDocument>(loaded)] {
    auto held = weak.lock();
    return held ? data::ChangedDataset(*held) : std::string();
  };
  return out;
}

}  // namespace tolvane::app
