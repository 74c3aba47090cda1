// What the dataset readers share (the feature loop in dataset_reader.cpp, the Arrow stream in
// columnar_reader.cpp, the key reader): progress over a load, shapes that cannot be read, dates as
// text, names quoted for SQLite. Internal to platform/data; it looks at no reader.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/data/dataset.h"
#include "platform/data/gdal_support.h"
#include "platform/data/pg_watch.h"

namespace tolvane::data {

// Rows read over every dataset of a load. Readers on any thread add to it; the callback runs only
// on the thread that made the counter (Poll there reports what other threads added).
class ProgressCounter {
 public:
  ProgressCounter(Progress progress, uint64_t total);
  void Add(uint64_t rows) {
    if (std::atomic<uint64_t>* arrived = tls_rows_arrived)
      arrived->fetch_add(rows, std::memory_order_relaxed);
    const uint64_t done = done_.fetch_add(rows, std::memory_order_relaxed) + rows;
    // next_ is the owner's: other threads must not even read it.
    if (std::this_thread::get_id() == owner_ && done >= next_) Report(done);
  }
  void Poll() {
    const uint64_t done = done_.load(std::memory_order_relaxed);
    if (done >= next_) Report(done);
  }
  void Finish();

  // Asks every reader of this load to stop at its next batch (one dataset failed).
  void Cancel() { cancelled_.store(true, std::memory_order_relaxed); }
  // Also stops when flag is set (the user's cancel).
  void StopWith(const std::atomic<bool>* flag) { stop_ = flag; }
  bool Cancelled() const {
    return cancelled_.load(std::memory_order_relaxed) ||
           (stop_ && stop_->load(std::memory_order_relaxed));
  }

 private:
  void Report(uint64_t done);

  Progress progress_;
  std::thread::id owner_;
  uint64_t total_;
  std::atomic<uint64_t> done_{0};
  std::atomic<bool> cancelled_{false};
  const std::atomic<bool>* stop_ = nullptr;
  uint64_t step_;
  uint64_t next_;  // touched by the owner only
};

// Rows of a layer whose stored shape cannot be read (not well-known binary, cut short, a
// coordinate that is not a number): they are kept without a shape, and told in one warning line.
class UnreadableShapes {
 public:
  void Add(int64_t oid) {
    if (first_.size() < 5) first_.push_back(oid);
    ++count_;
  }
  uint64_t Count() const noexcept { return count_; }
  // Rows a reader got no shape for, which may or may not have one stored (GDAL's stream hands
  // out a shape it cannot decode as none): the caller asks the dataset.
  std::vector<int64_t> shapeless;
  // "N shapes cannot be read and are left out (ids 1, 2, 3, ...)"; empty when none.
  std::string Line() const;

 private:
  uint64_t count_ = 0;
  std::vector<int64_t> first_;
};

// A shape's envelope the model can index: every bound a number.
inline bool UsableEnvelope(const OGREnvelope& e) {
  return std::isfinite(e.MinX) && std::isfinite(e.MinY) && std::isfinite(e.MaxX) &&
         std::isfinite(e.MaxY);
}

// Raised by a reader that sees a layer's rows come out of identifier order.
struct OutOfOrder {
  std::string layer;
};

// A date, date-time or time field as text: "YYYY-MM-DD", "YYYY-MM-DD HH:MM:SS", "HH:MM:SS" (a
// fraction of a second only when there is one). buf holds the text.
std::string_view FormatDate(const OGRField& field, OGRFieldType type, char (&buf)[64]);

// name as an SQL identifier ("" doubled), whatever it holds.
std::string QuoteSqlName(std::string_view name);

}  // namespace tolvane::data
