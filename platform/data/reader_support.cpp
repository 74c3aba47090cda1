/*
 * Holds the out-of-line parts of the reader helpers: date and time fields written as text without
 * snprintf in the common case, the warning line for unreadable shapes, the reporting thresholds of
 * ProgressCounter, and SQL identifier quoting. Report runs only on the owner thread, from Add or
 * Poll, and each call moves the next threshold one step past the count it reported.
 */
#include "platform/data/reader_support.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace tolvane::data {

namespace {

// Writes value as width digits (zero-padded); snprintf costs a visible share of a large load.
char* Digits(char* out, int value, int width) {
  // Digits are written from the right, so a value with more digits than width keeps only its
  // lowest ones, e.g. 123 at width 2 gives "23".
  if (value < 0) value = 0;
  for (int i = width - 1; i >= 0; --i, value /= 10) out[i] = static_cast<char>('0' + value % 10);
  return out + width;
}

}  // namespace

std::string_view FormatDate(const OGRField& f, OGRFieldType type, char (&buf)[64]) {
  const auto& d = f.Date;
  char* p = buf;
  if (type != OFTTime) {
    // A year above 9999 gets five digits, so 10000 prints whole.
    p = Digits(p, d.Year, d.Year > 9999 ? 5 : 4);
    *p++ = '-';
    p = Digits(p, d.Month, 2);
    *p++ = '-';
    p = Digits(p, d.Day, 2);
  }
  if (type == OFTDateTime) *p++ = ' ';
  if (type != OFTDate) {
    p = Digits(p, d.Hour, 2);
    *p++ = ':';
    p = Digits(p, d.Minute, 2);
    *p++ = ':';
    const int whole = static_cast<int>(d.Second);
    // A fraction goes through "%06.3f", so 7.5 seconds becomes "07.500". The clamp keeps p inside
    // buf even if snprintf fails and returns a negative count.
    if (static_cast<float>(whole) == d.Second) {
      p = Digits(p, whole, 2);
    } else {  // a fraction only when there is one
      const int n = std::snprintf(p, static_cast<size_t>(buf + sizeof buf - p), "%06.3f",
                                  static_cast<double>(d.Second));
      p += std::clamp(n, 0, 10);
    }
  }
  return std::string_view(buf, static_cast<size_t>(p - buf));
}

std::string UnreadableShapes::Line() const {
  if (count_ == 0) return "";
  std::vector<int64_t> first = first_;
  std::sort(first.begin(), first.end());
  std::string ids;
  for (int64_t oid : first) ids += (ids.empty() ? "" : ", ") + std::to_string(oid);
  // first_ holds the first five ids added, not the five smallest. They are sorted only for
  // display, and "..." marks that more rows exist.
  if (count_ > first_.size()) ids += ", ...";
  return std::to_string(count_) + (count_ == 1 ? " shape cannot" : " shapes cannot") +
         " be read and " + (count_ == 1 ? "is" : "are") + " left out (" +
         (count_ == 1 ? "id " : "ids ") + ids + ")";
}

// ---- ProgressCounter

ProgressCounter::ProgressCounter(Progress progress, uint64_t total)
    : progress_(std::move(progress)),
      owner_(std::this_thread::get_id()),
      total_(total),
      step_(std::max<uint64_t>(total / 200, 4096)) {
  // step_ is total/200 but at least 4096. A total of 2,000,000 gives a report every 10,000 rows,
  // and a total of 100,000 gives one every 4096.
  next_ = step_;
  if (progress_) progress_(0, total_);
}

void ProgressCounter::Report(uint64_t done) {
  next_ = done + step_;
  // done can exceed an underestimated total, so it is capped for the callback.
  if (progress_) progress_(std::min(done, total_), total_);
}

void ProgressCounter::Finish() {
  if (progress_) progress_(total_, total_);
}

std::string QuoteSqlName(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    // An embedded double quote is doubled: a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace tolvane::data
