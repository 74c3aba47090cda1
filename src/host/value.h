// A field value as rows hand it out: null, integer, real, text or Boolean.
//
//   Value v = row->GetValue(k);
//   int32_t id = v.ToLong();   // CLng: Error 94 for null, 13 for text that is no number, 6 on
//   overflow
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace host {

class Value {
 public:
  using Storage = std::variant<std::monostate, int64_t, double, std::string, bool>;

  Value() = default;
  Value(int64_t v) : v_(v) {}                   // NOLINT
  Value(int32_t v) : v_(int64_t{v}) {}          // NOLINT
  Value(double v) : v_(v) {}                    // NOLINT
  Value(std::string v) : v_(std::move(v)) {}    // NOLINT
  Value(const char* v) : v_(std::string(v)) {}  // NOLINT
  Value(bool v) : v_(v) {}                      // NOLINT

  bool IsNull() const noexcept { return std::holds_alternative<std::monostate>(v_); }
  const Storage& Raw() const noexcept { return v_; }

  // Conversion to a 32-bit integer, rounding half to even as the original environment does.
  int32_t ToLong() const;
  // Text form; null gives the empty string.
  std::string ToString() const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  Storage v_;
};

}  // namespace host
