/*
 * Stores one text column either as a dictionary with a per-row code or as plain concatenated text
 * with per-row end offsets. Short values of up to 7 bytes are looked up as packed integers in
 * their own open-addressed table. Longer values are hashed into a table that points at dictionary
 * entries. Both tables add to one dictionary, so codes stay dense, start at 1 and leave 0 for
 * null. Codes are stored in a byte vector whose width grows from 1 to 2 to 4 bytes as needed. Once
 * the dictionary is large relative to the row count, GoPlain rewrites every row as plain text and
 * drops all dictionary state.
 */
#include "platform/map/text_column.h"

#include <bit>
#include <cstring>
#include <functional>

namespace tolvane::map {

namespace {

// Past this many entries a dictionary holding mostly distinct values turns plain.
constexpr size_t kMaxUsefulEntries = 65535;

// Both hash tables take the low bits of the result under a power-of-two mask, so the shifts fold
// high-bit differences into those low bits.
uint64_t MixBits(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return x;
}

uint64_t Load8(const char* p) {
  uint64_t x;
  std::memcpy(&x, p, 8);
  return x;
}

// Catalogue values of 8 to 24 bytes (names, kinds, dates) are covered by three overlapping
// loads, a good deal cheaper than a byte-wise hash; longer ones take the library's.
size_t Hash(std::string_view s) {
  const size_t n = s.size();
  // Below 8 bytes a load would read past the value, so only 8 to 24 bytes take the three-load
  // path.
  if (n < 8 || n > 24) return std::hash<std::string_view>{}(s);
  const char* p = s.data();
  // For n = 12 the loads start at offsets 0, 2 and 4; for n = 8 all three cover the same bytes.
  // Adding n keeps values of different lengths whose loaded bytes coincide apart.
  return MixBits(Load8(p) ^ MixBits(Load8(p + (n - 8) / 2) ^ MixBits(Load8(p + n - 8) + n)));
}

// The same integer as TextColumn::Pack for a value of up to 7 bytes, from two overlapping loads
// instead of a loop over the bytes (the overlap ORs equal bytes into equal places).
uint64_t PackByLoads(const char* p, size_t n) {
  // For n = 5, a holds bytes 0 to 3 and b holds bytes 1 to 4 shifted up one byte, so each byte
  // lands in byte i as in Pack. This matches Pack only in little-endian byte order, which is why
  // AppendRun checks the byte order first.
  uint64_t x = 0;
  if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    x = a | (uint64_t{b} << (8 * (n - 4)));
  } else if (n >= 2) {
    uint16_t a, b;
    std::memcpy(&a, p, 2);
    std::memcpy(&b, p + n - 2, 2);
    x = a | (uint64_t{b} << (8 * (n - 2)));
  } else if (n == 1) {
    x = static_cast<uint8_t>(p[0]);
  }
  return x | (uint64_t{n} << 56);
}

}  // namespace

// reserved_ is kept so that Widen and GoPlain can reserve for the full expected row count, not
// just the rows present so far.
void TextColumn::Reserve(size_t rows) {
  reserved_ = rows;
  if (plain_) {
    end_.reserve(rows);
    null_bits_.reserve((rows + 63) / 64);
  } else {
    codes_.reserve(rows * static_cast<size_t>(width_));
  }
}

// dict_end_ holds cumulative end offsets, and entry is 0-based. For example, "ab" then "cde" gives
// dict_end_ {2, 5}, and Entry(1) spans bytes [2, 5).
std::string_view TextColumn::Entry(uint32_t entry) const {
  const uint64_t begin = entry == 0 ? 0 : dict_end_[entry - 1];
  return std::string_view(dict_text_.data() + begin, dict_end_[entry] - begin);
}

bool TextColumn::IsNull(size_t row) const {
  // row must be below Size(); null_bits_ holds one word per started group of 64 rows.
  if (plain_) return (null_bits_[row / 64] >> (row % 64)) & 1;
  return Code(row) == 0;
}

std::string_view TextColumn::At(size_t row) const {
  if (plain_) {
    // A null plain row has begin equal to end, so it reads as an empty view.
    const uint64_t begin = row == 0 ? 0 : end_[row - 1];
    return std::string_view(text_.data() + begin, end_[row] - begin);
  }
  const uint32_t code = Code(row);
  return code == 0 ? std::string_view() : Entry(code - 1);
}

// Every code is read through Code(r) at the old width, so width_ may only change after the copy.
void TextColumn::Widen(int width) {
  std::vector<uint8_t> wider;
  wider.reserve(std::max(reserved_, rows_) * static_cast<size_t>(width));
  wider.resize(rows_ * static_cast<size_t>(width));
  for (size_t r = 0; r < rows_; ++r) {
    const uint32_t code = Code(r);
    if (width == 2) {
      const auto c16 = static_cast<uint16_t>(code);
      std::memcpy(wider.data() + 2 * r, &c16, 2);
    } else {
      std::memcpy(wider.data() + 4 * r, &code, 4);
    }
  }
  codes_ = std::move(wider);
  width_ = width;
}

void TextColumn::PushWideCode(uint32_t code) {
  // A code above 0xffff at width 1 widens twice in one call, first to 2 and then to 4.
  if (width_ == 1 && code > 0xff) Widen(2);
  if (width_ == 2 && code > 0xffff) Widen(4);
  if (width_ == 1) {
    codes_.push_back(static_cast<uint8_t>(code));
    return;
  }
  uint8_t bytes[4];
  if (width_ == 2) {
    const auto c16 = static_cast<uint16_t>(code);
    std::memcpy(bytes, &c16, 2);
  } else {
    std::memcpy(bytes, &code, 4);
  }
  codes_.insert(codes_.end(), bytes, bytes + width_);
}

// slots must be a power of two for the mask. Values of up to 7 bytes live in the short table and
// are skipped here. Each slot stores e + 1, the entry's code, so 0 marks an empty slot.
void TextColumn::Rehash(size_t slots) {
  slots_.assign(slots, 0);
  const size_t mask = slots - 1;
  for (uint32_t e = 0; e < dict_end_.size(); ++e) {
    if (Entry(e).size() <= 7) continue;
    size_t at = Hash(Entry(e)) & mask;
    while (slots_[at]) at = (at + 1) & mask;
    slots_[at] = e + 1;
  }
}

// The new dictionary size equals the new entry's code, so the first entry gets code 1 and is read
// back as Entry(0).
uint32_t TextColumn::AddEntry(std::string_view value) {
  dict_text_.insert(dict_text_.end(), value.begin(), value.end());
  dict_end_.push_back(dict_text_.size());
  return static_cast<uint32_t>(dict_end_.size());
}

uint32_t TextColumn::InternShort(uint64_t packed, std::string_view value) {
  // last_code_ of 0 means the cache is empty, so an equal packed value alone is not enough.
  if (packed == last_packed_ && last_code_) return last_code_;
  if (short_keys_.empty()) {
    short_keys_.assign(64, 0);
    short_codes_.assign(64, 0);
  }
  size_t mask = short_keys_.size() - 1;
  size_t at = MixBits(packed) & mask;
  // Probing ends at the first empty slot. This always terminates because growth keeps the table at
  // most half full.
  for (; short_codes_[at]; at = (at + 1) & mask) {
    if (short_keys_[at] == packed) {
      last_packed_ = packed;
      return last_code_ = short_codes_[at];
    }
  }
  const uint32_t code = AddEntry(value);
  short_keys_[at] = packed;
  short_codes_[at] = code;
  // The table doubles once it is more than half full. For example, the 33rd key in 64 slots moves
  // everything into 128 slots, re-probed under the new mask.
  if (2 * ++short_entries_ > short_keys_.size()) {
    std::vector<uint64_t> keys = std::move(short_keys_);
    std::vector<uint32_t> codes = std::move(short_codes_);
    short_keys_.assign(keys.size() * 2, 0);
    short_codes_.assign(keys.size() * 2, 0);
    mask = short_keys_.size() - 1;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (!codes[i]) continue;
      size_t to = MixBits(keys[i]) & mask;
      while (short_codes_[to]) to = (to + 1) & mask;
      short_keys_[to] = keys[i];
      short_codes_[to] = codes[i];
    }
  }
  last_packed_ = packed;
  return last_code_ = code;
}

uint32_t TextColumn::Intern(std::string_view value) {
  if (value.size() <= 7) return InternShort(Pack(value), value);
  // Clears the repeat cache, so a short value after a long one is looked up in the short table
  // instead.
  last_code_ = 0;
  if (slots_.empty()) Rehash(64);
  const size_t mask = slots_.size() - 1;
  size_t at = Hash(value) & mask;
  for (; slots_[at]; at = (at + 1) & mask)
    if (Entry(slots_[at] - 1) == value) return slots_[at];
  const uint32_t code = AddEntry(value);
  slots_[at] = code;
  // Like the short table, this one doubles once it is more than half full.
  if (2 * ++long_entries_ > slots_.size()) Rehash(slots_.size() * 2);
  return code;
}

void TextColumn::GoPlain() {
  std::vector<char> text;
  std::vector<uint64_t> end;
  // Buffers are sized for the larger of the reserved and current row counts. The null words are
  // trimmed to one per started group of 64 rows afterwards. Appends push a new word exactly when
  // rows_ reaches a multiple of 64, so for 100 rows there are 2 words and row 128 adds the third.
  std::vector<uint64_t> nulls((std::max(reserved_, rows_) + 63) / 64, 0);
  end.reserve(std::max(reserved_, rows_));
  for (size_t r = 0; r < rows_; ++r) {
    const uint32_t code = Code(r);
    if (code == 0) {
      nulls[r / 64] |= uint64_t{1} << (r % 64);
    } else {
      const std::string_view v = Entry(code - 1);
      text.insert(text.end(), v.begin(), v.end());
    }
    // Null rows also push an end offset, which gives them an empty span.
    end.push_back(text.size());
  }
  nulls.resize((rows_ + 63) / 64);
  text_ = std::move(text);
  end_ = std::move(end);
  null_bits_ = std::move(nulls);
  plain_ = true;
  // All dictionary state is released, and nothing here sets plain_ back to false.
  codes_ = {};
  dict_text_ = {};
  dict_end_ = {};
  slots_ = {};
  short_keys_ = {};
  short_codes_ = {};
  last_code_ = 0;
}

void TextColumn::AppendSlow(std::string_view value) {
  // The column turns plain when there are at least 65535 entries and more than one entry per four
  // rows. For example, 65535 entries over 200000 rows gives 262140 > 200000, so it turns plain.
  // The same entries over 300000 rows stay as a dictionary.
  if (!plain_ && dict_end_.size() >= kMaxUsefulEntries && dict_end_.size() * 4 > rows_) {
    GoPlain();
  }
  if (plain_) {
    text_.insert(text_.end(), value.begin(), value.end());
    end_.push_back(text_.size());
    if (rows_ % 64 == 0) null_bits_.push_back(0);
    ++rows_;
    return;
  }
  PushCode(Intern(value));
  ++rows_;
}

void TextColumn::AppendRun(const char* text, const int32_t* offsets, const Validity& valid,
                           size_t rows) {
  for (size_t i = 0; i < rows; ++i) {
    // offsets needs rows + 1 elements, because value i ends at offsets[i + 1].
    if (!valid.Holds(i)) {
      AppendNull();
      continue;
    }
    const std::string_view value(text + offsets[i],
                                 static_cast<size_t>(offsets[i + 1] - offsets[i]));
    if constexpr (std::endian::native == std::endian::little) {
      if (!plain_ && value.size() <= 7) {
        const uint64_t packed = PackByLoads(value.data(), value.size());
        if (last_code_ && packed == last_packed_) {
          PushCode(last_code_);
          ++rows_;
          continue;
        }
        // With a full dictionary, the value goes through AppendSlow, which can turn the column
        // plain.
        if (dict_end_.size() < kMaxUsefulEntries) {
          PushCode(InternShort(packed, value));
          ++rows_;
          continue;
        }
      }
    }
    AppendSlow(value);
  }
}

void TextColumn::AppendNull() {
  if (plain_) {
    end_.push_back(text_.size());
    if (rows_ % 64 == 0) null_bits_.push_back(0);
    null_bits_[rows_ / 64] |= uint64_t{1} << (rows_ % 64);
    ++rows_;
    return;
  }
  PushCode(0);
  ++rows_;
}

}  // namespace tolvane::map
