/*
 * Shows load progress on a terminal and lets Ctrl+C cancel a load instead of ending the program.
 * ProgressBar draws a bar in place once a read has run longer than a delay. InterruptStopsLoad
 * swaps in a SIGINT handler that only sets the shared atomic flag g_interrupted, and puts the
 * previous handler back when it is destroyed. OpenDocument wires both into data::LoadOptions for
 * the open itself. LaterReadBar does the same for reads after the open, through callbacks that
 * hold only a weak reference to its state. Both paths use g_interrupted as their cancel flag, and
 * only Clear resets it outside an open.
 */
#include "apps/tolvane/open_document.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>

#include "platform/data/document.h"

namespace tolvane::app {

namespace {

// A bar for reads that take longer than a moment, drawn in place on out (null: none).
class ProgressBar {
 public:
  // The delay counts from when the bar is made, not from the first progress call.
  ProgressBar(std::string what, std::ostream* out, std::chrono::milliseconds after)
      : what_(std::move(what)),
        out_(out),
        after_(after),
        start_(std::chrono::steady_clock::now()) {}
  ~ProgressBar() {
    // The line is blanked only if something was drawn; 72 blanks is the visible width that
    // operator() writes.
    if (drawn_) *out_ << '\r' << std::string(72, ' ') << '\r' << std::flush;
  }
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;
  void operator()(uint64_t done, uint64_t total) {
    if (!out_ || total == 0) return;
    // Nothing is drawn until after_ has passed; once the bar is drawn, every later call redraws it
    // whatever the time.
    if (!drawn_ && std::chrono::steady_clock::now() - start_ < after_) return;
    drawn_ = true;
    const int width = 36;
    // For example, done 50 and total 200 give filled 9 of 36 and 25%.
    const int filled =
        static_cast<int>(static_cast<double>(done) / static_cast<double>(total) * width);
    char line[128];
    // The label is cut or padded to 28 columns. The precision takes the first filled '#'
    // characters and pads them to 36, so the line is 72 visible columns after the '\r'.
    std::snprintf(line, sizeof line, "\r%-28.28s [%-*.*s] %3d%%", what_.c_str(), width, filled,
                  "####################################",
                  static_cast<int>(100.0 * static_cast<double>(done) / static_cast<double>(total)));
    *out_ << line << std::flush;
  }

 private:
  std::string what_;
  std::ostream* out_;
  std::chrono::milliseconds after_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point start_;
};

// The same flag is passed as cancel to every open and to every later read.
std::atomic<bool> g_interrupted{false};

// Only an atomic store happens in the handler.
extern "C" void OnInterrupt(int) {
  g_interrupted.store(true);
}

// While it lives an interrupt stops the load instead of the program.
class InterruptStopsLoad {
 public:
  // Later reads pass false, so an interrupt already seen keeps cancelling until Clear resets the
  // flag.
  explicit InterruptStopsLoad(bool clear = true) {
    if (clear) g_interrupted = false;
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    // installed_ records success, so the destructor restores only a handler it actually replaced.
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

struct LaterReadBar::State {
  std::ostream* out = nullptr;
  std::chrono::milliseconds after{};
  // Reads may start inside reads (of another dataset): the outermost one shows.
  int depth = 0;
  // Both exist only between the outermost begin and its matching end.
  std::optional<ProgressBar> bar;
  std::optional<InterruptStopsLoad> interrupt;
};

LaterReadBar::LaterReadBar(std::ostream* out, std::chrono::milliseconds after)
    : state_(std::make_shared<State>()) {
  state_->out = out;
  state_->after = after;
  auto reads = std::make_shared<data::LaterReads>();
  // The callbacks hold only a weak reference, because reads_ can be shared through Reads() and
  // outlive this object; after that they do nothing.
  std::weak_ptr<State> weak = state_;
  reads->begin = [weak](const std::string& what, uint64_t) {
    auto s = weak.lock();
    // For example, an outer begin moves depth from 0 to 1 and creates the bar; a nested begin
    // moves it from 1 to 2 and returns.
    if (!s || s->depth++ > 0) return;
    s->bar.emplace("reading " + what, s->out, s->after);
    s->interrupt.emplace(/*clear=*/false);
  };
  reads->progress = [weak](uint64_t done, uint64_t total) {
    auto s = weak.lock();
    if (s && s->depth == 1 && s->bar) (*s->bar)(done, total);
  };
  reads->end = [weak] {
    auto s = weak.lock();
    // Only the end that brings depth back to 0 erases the bar and restores the previous SIGINT
    // handler.
    if (!s || --s->depth > 0) return;
    s->bar.reset();
    s->interrupt.reset();
  };
  reads->cancel = &g_interrupted;
  reads_ = std::move(reads);
}

void LaterReadBar::Clear() {
  g_interrupted = false;
}

LoadedDocument OpenDocument(const std::filesystem::path& path,
                            std::function<void(const std::string&)> warning, bool lazy,
                            std::shared_ptr<const data::LaterReads> later) {
  // The bar appears only when stderr is a terminal, and only for loads longer than 300 ms.
  ProgressBar bar("loading " + path.filename().string(),
                  isatty(STDERR_FILENO) ? &std::cerr : nullptr, std::chrono::milliseconds(300));
  // Each open starts with a cleared flag. The handler is restored on return or on a throw.
  InterruptStopsLoad interrupt;
  data::LoadOptions options;
  // The lambda captures bar by reference; bar lives until this function returns.
  options.progress = [&bar](uint64_t done, uint64_t total) { bar(done, total); };
  options.warning = std::move(warning);
  options.lazy = lazy;
  options.later = std::move(later);
  options.cancel = &g_interrupted;
  // The load result is placed in a shared_ptr so that keep_alive owns it and changed can watch it
  // weakly.
  auto loaded = std::make_shared<data::LoadedDocument>(data::Open(path, options));
  LoadedDocument out;
  out.document = loaded->document;
  out.keep_alive.push_back(loaded);
  // Once the keep_alive entries are released, changed returns an empty string.
  out.changed = [weak = std::weak_ptr<data::LoadedDocument>(loaded)] {
    auto held = weak.lock();
    return held ? data::ChangedDataset(*held) : std::string();
  };
  return out;
}

}  // namespace tolvane::app
