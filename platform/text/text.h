// Text helpers every part of the platform and the hosts needs. Names of fields, tables, registry
// keys, verbs and captions compare ignoring ASCII letter case, as data stores and the registry do;
// other bytes (UTF-8 sequences included) compare exactly, whatever the process's locale.
//
//   text::Lower("HKEY_Classes_Root")                 // "hkey_classes_root"
//   text::EqualIgnoringCase("OBJECTID", "objectid")  // true
#pragma once

#include <string>
#include <string_view>

namespace tolvane::text {

constexpr char LowerAscii(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

constexpr bool EqualIgnoringCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

}  // namespace tolvane::text
