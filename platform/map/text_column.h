// The storage of one text column. Catalogue text repeats a great deal (month flags, kinds, species
// names), so values are kept once in a dictionary and each row holds a 1-, 2- or 4-byte code,
// widened as the dictionary grows. A column whose values are mostly distinct is turned into plain
// packed text with offsets once its dictionary passes a size where codes stop paying.
//
//   TextColumn c;
//   c.Append("X"); c.AppendNull(); c.Append("X");
//   c.IsNull(1);   // true
//   c.At(2);       // "X", stored once
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/map/schema.h"

namespace tolvane::map {

class TextColumn {
 public:
  void Reserve(size_t rows);
  void Append(std::string_view value) {
    // A short value equal to the one before: the common run of month flags and kinds.
    if (!plain_ && value.size() <= 7 && last_code_ && Pack(value) == last_packed_) {
      PushCode(last_code_);
      ++rows_;
      return;
    }
    AppendSlow(value);
  }
  void AppendNull();
  // Appends rows values at once: value i is text[offsets[i], offsets[i + 1]), or null where
  // valid says the row holds none.
  void AppendRun(const char* text, const int32_t* offsets, const Validity& valid, size_t rows);

  size_t Size() const noexcept { return rows_; }
  bool IsNull(size_t row) const;
  // The value of a row that is not null; valid until the next Append.
  std::string_view At(size_t row) const;

 private:
  // A value of up to 7 bytes and its length in one integer.
  static uint64_t Pack(std::string_view value) {
    uint64_t packed = uint64_t{value.size()} << 56;
    for (size_t i = 0; i < value.size(); ++i)
      packed |= uint64_t{static_cast<uint8_t>(value[i])} << (8 * i);
    return packed;
  }
  void PushCode(uint32_t code) {
    if (width_ == 1 && code <= 0xff) {
      codes_.push_back(static_cast<uint8_t>(code));
    } else {
      PushWideCode(code);
    }
  }
  void PushWideCode(uint32_t code);
  void AppendSlow(std::string_view value);
  uint32_t Code(size_t row) const {
    switch (width_) {
      case 1:
        return codes_[row];
      case 2:
        return reinterpret_cast<const uint16_t*>(codes_.data())[row];
      default:
        return reinterpret_cast<const uint32_t*>(codes_.data())[row];
    }
  }
  void Widen(int width);
  uint32_t Intern(std::string_view value);
  uint32_t InternShort(uint64_t packed, std::string_view value);
  uint32_t AddEntry(std::string_view value);
  std::string_view Entry(uint32_t entry) const;
  void Rehash(size_t slots);
  void GoPlain();

  size_t rows_ = 0;
  size_t reserved_ = 0;
  bool plain_ = false;

  // Dictionary: code 0 is null, code c > 0 is entry c - 1.
  int width_ = 1;
  std::vector<uint8_t> codes_;
  std::vector<char> dict_text_;
  std::vector<uint64_t> dict_end_;
  std::vector<uint32_t> slots_;  // open addressing over the long entries: code, 0 when empty
  size_t long_entries_ = 0;
  // Values of up to 7 bytes, packed into one integer with their length, compare as integers.
  std::vector<uint64_t> short_keys_;
  std::vector<uint32_t> short_codes_;  // beside short_keys_: code, 0 when empty
  size_t short_entries_ = 0;
  uint64_t last_packed_ = 0;  // the previous short value and its code: runs skip the probe
  uint32_t last_code_ = 0;

  // Plain: text packed, end offset per row, nulls as bits.
  std::vector<char> text_;
  std::vector<uint64_t> end_;
  std::vector<uint64_t> null_bits_;
};

}  // namespace tolvane::map
