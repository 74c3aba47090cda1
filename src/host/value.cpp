/*
 * Converts a Value to a 32-bit integer or to text by visiting whichever variant alternative it
 * holds, with one visitor for each conversion. Integers are range-checked, while reals and numeric
 * text are rounded half to even through one shared helper. Failures are raised as host errors
 * named for CLng.
 */
#include "host/value.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "host/error.h"

namespace host {

namespace {

// The range is checked after rounding: 2147483647.4 rounds to 2147483647 and passes, but
// 2147483647.5 rounds to the even 2147483648 and overflows.
int32_t RoundToLong(double d) {
  if (!std::isfinite(d)) throw Error::Overflow("CLng");
  const double r = std::nearbyint(d);  // default rounding mode: half to even
  if (r < static_cast<double>(std::numeric_limits<int32_t>::min()) ||
      r > static_cast<double>(std::numeric_limits<int32_t>::max()))
    throw Error::Overflow("CLng");
  return static_cast<int32_t>(r);
}

}  // namespace

int32_t Value::ToLong() const {
  struct Visitor {
    int32_t operator()(std::monostate) const {
      throw Error(err::kInvalidUseOfNull, "CLng", "Invalid use of Null");
    }
    int32_t operator()(int64_t v) const {
      if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
        throw Error::Overflow("CLng");
      return static_cast<int32_t>(v);
    }
    int32_t operator()(double v) const { return RoundToLong(v); }
    int32_t operator()(const std::string& s) const {
      // Only spaces and tabs are trimmed, and blank text is a type mismatch. from_chars must
      // consume the whole trimmed span, so " 2.5 " gives 2, while "2.5x" or a leading '+' fails.
      std::size_t b = s.find_first_not_of(" \t");
      std::size_t e = s.find_last_not_of(" \t");
      if (b == std::string::npos) throw Error::TypeMismatch("CLng");
      double d = 0;
      auto [ptr, ec] = std::from_chars(s.data() + b, s.data() + e + 1, d);
      if (ec != std::errc() || ptr != s.data() + e + 1) throw Error::TypeMismatch("CLng");
      return RoundToLong(d);
    }
    int32_t operator()(bool v) const { return v ? -1 : 0; }
  };
  return std::visit(Visitor{}, v_);
}

std::string Value::ToString() const {
  struct Visitor {
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(int64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const {
      char buf[32];
      auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v);
      return ec == std::errc() ? std::string(buf, ptr) : std::string("?");
    }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(bool v) const { return v ? "True" : "False"; }
  };
  return std::visit(Visitor{}, v_);
}

}  // namespace host
