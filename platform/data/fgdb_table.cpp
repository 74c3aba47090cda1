/*
 * Reads the integer, real and text key columns of one table straight from a folder dataset's
 * .gdbtable and .gdbtablx files, checking every byte it reads. On any doubt it throws
 * FgdbHandOver, which ReadFgdbKeys lets win over every other failure. FgdbTableFile first looks
 * the table's name up in the catalogue table to find its file. FgdbTable then parses the header,
 * the field descriptions and the row index, and ReadRows walks index places into column vectors.
 * ReadFgdbKeys checks that the table matches GDAL's layer, splits the rows over threads that each
 * open the files on their own, and joins the parts in row order. Size, time and inode stamps taken
 * when a file is opened let it refuse files that changed during the read.
 */
#include "platform/data/fgdb_table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <thread>

#include "platform/map/huge_pages.h"

namespace tolvane::data {

namespace fs = std::filesystem;

namespace {

// Every doubt about the files ends up here, carrying a reason, so any malformed or unexpected
// input stops the direct read instead of giving wrong values.
[[noreturn]] void HandOver(std::string why) {
  throw FgdbHandOver{std::move(why)};
}

// These readers are little-endian: the byte at the lowest address is the lowest. For example, the
// bytes 01 02 give U16 = 0x0201 = 513. They read bytes one at a time, so unaligned data needs no
// pointer cast.
uint16_t U16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t U32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t U64(const uint8_t* p) {
  return static_cast<uint64_t>(U32(p)) | (static_cast<uint64_t>(U32(p + 4)) << 32);
}
int16_t I16(const uint8_t* p) {
  return static_cast<int16_t>(U16(p));
}
int32_t I32(const uint8_t* p) {
  return static_cast<int32_t>(U32(p));
}
double F64(const uint8_t* p) {
  const uint64_t bits = U64(p);
  double d;
  // Going through memcpy keeps reading the bits as a float defined even when the bytes are
  // unaligned.
  std::memcpy(&d, &bits, sizeof d);
  return d;
}
float F32(const uint8_t* p) {
  const uint32_t bits = U32(p);
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// A read cursor over bytes whose every step is checked against the end.
struct Cursor {
  const uint8_t* at;
  const uint8_t* end;

  size_t Left() const { return static_cast<size_t>(end - at); }
  // Hands out n bytes and moves past them. If n is more than what is left, it hands over rather
  // than reading outside the buffer.
  const uint8_t* Take(size_t n, const char* what) {
    if (n > Left()) HandOver(std::string(what) + " runs past its end");
    const uint8_t* p = at;
    at += n;
    return p;
  }
  uint8_t Byte(const char* what) { return *Take(1, what); }
  // A variable-length unsigned integer of at most 32 bits (7 bits a byte, low first): at most 5
  // bytes, the fifth holding no more than 4 bits, as GDAL reads it without loss.
  uint32_t VarUInt(const char* what) {
    // For example, the bytes 0x96 0x01 give 0x16 + (1 << 7) = 150. At the fifth byte (shift 28)
    // only the low 4 bits still fit in 32 bits, so any of bits 0x70 set there is an overflow, and
    // a continuation bit there would mean a sixth byte.
    uint32_t value = 0;
    for (int shift = 0;; shift += 7) {
      if (at >= end) HandOver(std::string(what) + ": a length runs past its end");
      const uint8_t b = *at++;
      if (shift == 28 && (b & 0x70) != 0) HandOver(std::string(what) + ": a length overflows");
      value |= static_cast<uint32_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return value;
      if (shift == 28) HandOver(std::string(what) + ": a length of more than 5 bytes");
    }
  }
};

// UTF-16LE of count units as UTF-8; a lone surrogate is handed over.
std::string Utf16(const uint8_t* p, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    // A high surrogate must be followed by a low one. For example, 0xD83D then 0xDE00 give 0x10000
    // + (0x3D << 10) + 0x200 = 0x1F600, which is then written as four UTF-8 bytes.
    uint32_t c = U16(p + 2 * i);
    if (c >= 0xd800 && c < 0xdc00) {
      if (i + 1 == count) HandOver("a name ends within a surrogate pair");
      const uint32_t low = U16(p + 2 * (i + 1));
      if (low < 0xdc00 || low >= 0xe000) HandOver("a name holds a lone surrogate");
      c = 0x10000 + ((c - 0xd800) << 10) + (low - 0xdc00);
      ++i;
    } else if (c >= 0xdc00 && c < 0xe000) {
      HandOver("a name holds a lone surrogate");
    }
    // A zero unit hands over, so no name read here ever holds an embedded NUL.
    if (c == 0) HandOver("a name holds a NUL");
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xe0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return out;
}

// Whether text is well-formed UTF-8 without a NUL (GDAL's loop would cut it there).
bool CleanUtf8(const uint8_t* p, size_t n) {
  size_t i = 0;
  while (i < n) {
    const uint8_t b = p[i];
    if (b >= 0x01 && b < 0x80) {
      ++i;
      continue;
    }
    if (b == 0) return false;
    size_t more;
    uint32_t c;
    // The lead bytes 0xC0, 0xC1 and 0xF5 upward, and stray continuation bytes, fall to the else
    // branch and fail. The checks after decoding refuse overlong three- and four-byte forms,
    // surrogates and values past 0x10FFFF.
    if (b >= 0xc2 && b < 0xe0) {
      more = 1;
      c = b & 0x1f;
    } else if (b >= 0xe0 && b < 0xf0) {
      more = 2;
      c = b & 0x0f;
    } else if (b >= 0xf0 && b < 0xf5) {
      more = 3;
      c = b & 0x07;
    } else {
      return false;
    }
    // The continuation bytes must lie inside n. The test is written as n - i - 1 because i < n
    // here, so it cannot wrap.
    if (more > n - i - 1) return false;
    for (size_t k = 1; k <= more; ++k) {
      const uint8_t t = p[i + k];
      if ((t & 0xc0) != 0x80) return false;
      c = (c << 6) | (t & 0x3f);
    }
    if ((more == 2 && (c < 0x800 || (c >= 0xd800 && c < 0xe000))) ||
        (more == 3 && (c < 0x10000 || c > 0x10ffff)))
      return false;
    i += more + 1;
  }
  return true;
}

// The size of a fixed-size value, or 0 for one with a length first (or none at all).
size_t FixedSize(FgdbFieldType type) {
  // These are the sizes of values stored inline in a row. A result of 0 means either that a length
  // comes first (see Sized) or, for the object id, that the value takes no row bytes at all.
  switch (type) {
    case kFgdbInt16:
      return 2;
    case kFgdbInt32:
    case kFgdbFloat32:
      return 4;
    case kFgdbFloat64:
    case kFgdbDateTime:
    case kFgdbInt64:
    case kFgdbDate:
    case kFgdbTime:
      return 8;
    case kFgdbGuid:
    case kFgdbGlobalId:
      return 16;
    case kFgdbDateTimeOffset:
      return 10;
    default:
      return 0;
  }
}

bool Sized(FgdbFieldType type) {
  return type == kFgdbString || type == kFgdbXml || type == kFgdbGeometry || type == kFgdbBinary;
}

// Holds the size, the modification time in nanoseconds and the inode of an open file.
// File::Changed compares a fresh stamp against the one taken when the file was opened.
struct Stamp {
  off_t size = 0;
  int64_t mtime_ns = 0;
  ino_t inode = 0;
  bool operator==(const Stamp&) const = default;
};

Stamp StampOf(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) HandOver("cannot stat a file");
  // Anything but a regular file hands over, so a directory, device or pipe is never read.
  if (!S_ISREG(st.st_mode)) HandOver("not a regular file");
  return Stamp{st.st_size,
               static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
               st.st_ino};
}

// A file read through a window of bytes, each read checked against the file's size.
class File {
 public:
  explicit File(const fs::path& path) {
    // O_NONBLOCK keeps the open from waiting, for example on a pipe, which StampOf then refuses.
    // The size taken here bounds every later read.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) HandOver("cannot open " + path.filename().string());
    stamp_ = StampOf(fd_);
    size_ = static_cast<uint64_t>(stamp_.size);
  }
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  uint64_t Size() const { return size_; }
  // A failed fstat counts as a change. So does any difference in size, modification time or inode
  // since opening, as when the file is replaced by a rename.
  bool Changed() const {
    struct stat st {};
    if (fstat(fd_, &st) != 0) return true;
    const Stamp now{st.st_size,
                    static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                    st.st_ino};
    return !(now == stamp_);
  }

  // n bytes at offset; valid until the next call.
  const uint8_t* At(uint64_t offset, size_t n, const char* what) {
    // The test is arranged so that offset + n never overflows. A request lying wholly inside the
    // current window is served from it without a read.
    if (offset > size_ || n > size_ - offset)
      HandOver(std::string(what) + " lies past the file's end");
    if (offset >= start_ && offset - start_ + n <= have_) return buf_.data() + (offset - start_);
    // Reads at least 1 MiB, or n if that is larger, cut off at the file's end. For example, 40
    // bytes at offset 0 of a 10 000-byte file read all 10 000 bytes, so the small reads that
    // follow are hits. A miss refills buf_, which invalidates every pointer handed out before it.
    const size_t want =
        static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(n, kWindow), size_ - offset));
    if (buf_.size() < want) buf_.resize(want);
    size_t got = 0;
    while (got < want) {
      const ssize_t r =
          ::pread(fd_, buf_.data() + got, want - got, static_cast<off_t>(offset + got));
      // pread is retried after a signal. An error or an early end of file hands over, and have_ is
      // cleared so that no later call serves bytes from a half-filled buffer.
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        have_ = 0;
        HandOver(std::string(what) + " cannot be read");
      }
      got += static_cast<size_t>(r);
    }
    start_ = offset;
    have_ = got;
    return buf_.data();
  }

 private:
  static constexpr uint64_t kWindow = 1 << 20;
  int fd_ = -1;
  Stamp stamp_;
  uint64_t size_ = 0;
  std::vector<uint8_t> buf_;
  uint64_t start_ = 0;
  size_t have_ = 0;
};

}  // namespace

// The two open files of a table. FgdbTable keeps them for ReadRows and Changed.
struct FgdbTable::Files {
  File table;
  File index;  // absent for a table of no valid rows (GDAL reads no index then)
  bool has_index;
  // Without an index, the index member opens the table file again so that it is always
  // constructed; has_index records whether it is the real index.
  Files(const fs::path& t, const fs::path& x, bool with_index)
      : table(t), index(with_index ? x : t), has_index(with_index) {}
};

// Only these field types become key columns: both integer widths as map::kInteger, both float
// widths as map::kDouble, and text as map::kString. Any other type leaves as untouched and returns
// false.
bool FgdbKeyType(FgdbFieldType type, map::FieldType& as) {
  switch (type) {
    case kFgdbInt16:
    case kFgdbInt32:
      as = map::kInteger;
      return true;
    case kFgdbFloat32:
    case kFgdbFloat64:
      as = map::kDouble;
      return true;
    case kFgdbString:
      as = map::kString;
      return true;
    default:
      return false;
  }
}

FgdbTable::FgdbTable(const fs::path& gdbtable) {
  fs::path index_path = gdbtable;
  index_path.replace_extension(".gdbtablx");
  // The header first, on its own, to know whether there is an index to read.
  {
    // A separate File reads the header first, because Files must know whether to open an index.
    // The header is then read again through files_ and compared, which catches a change between
    // the two opens.
    File t(gdbtable);
    const uint8_t* h = t.At(0, 40, "the header");
    if (I32(h) != 3) HandOver("table version " + std::to_string(I32(h)) + " is not known");
    if (I32(h + 4) < 0) HandOver("a negative count of rows");
    valid_rows_ = I32(h + 4);
  }
  files_ = std::make_unique<Files>(gdbtable, index_path, valid_rows_ > 0);
  File& t = files_->table;
  const uint8_t* h = t.At(0, 40, "the header");
  if (I32(h) != 3 || I32(h + 4) != valid_rows_) HandOver("the header changed while it was read");
  // The header's bytes 8 to 11 give the largest row length, which bounds every row ReadRows
  // accepts. Bytes 32 to 39 give where the field descriptions start.
  const int32_t largest = I32(h + 8);
  if (largest < 0) HandOver("a negative largest row");
  largest_row_ = static_cast<uint32_t>(largest);
  const uint64_t desc_at = U64(h + 32);
  // Right after the header, or (the fields changed since) further on.
  if (desc_at < 40) HandOver("field descriptions within the header");

  // Field descriptions.
  const uint8_t* d = t.At(desc_at, 14, "the field descriptions");
  // The description block starts with its own size, counted after those 4 bytes, so it ends at
  // desc_at + 4 + desc_size. The next 10 bytes hold the version, shape type, flags and field
  // count, which leaves desc_size - 10 bytes of fields starting at desc_at + 14.
  const uint32_t desc_size = U32(d);
  if (desc_size < 10 || desc_size > 10 * 1024 * 1024)
    HandOver("field descriptions of an unlikely size");
  if (U32(d + 4) != 4) HandOver("field description version " + std::to_string(U32(d + 4)));
  const uint8_t geom_type = d[8];
  if (geom_type > 5 && geom_type != 9) HandOver("a table shape type not known");
  if ((d[9] & 1) == 0) HandOver("text not in UTF-8");
  // Bits 0x80 and 0x40 of byte 11 say whether shapes carry Z and M. Each one that is set adds 16
  // bytes to a shape field's extent below.
  const bool has_z = (d[11] & 0x80) != 0;
  const bool has_m = (d[11] & 0x40) != 0;
  const size_t field_count = U16(d + 12);
  const uint64_t desc_end = desc_at + 4 + desc_size;
  if (desc_end > t.Size()) HandOver("field descriptions past the file's end");
  desc_at_ = desc_at;
  desc_end_ = desc_end;
  const uint8_t* body = t.At(desc_at + 14, desc_size - 10, "the field descriptions");
  // The bytes are copied because the next call to At may move the window away from them.
  std::vector<uint8_t> copy(body, body + (desc_size - 10));  // At's window moves on
  Cursor c{copy.data(), copy.data() + copy.size()};
  bool have_oid = false, have_shape = false;
  size_t nullable = 0;
  // Each field is a name (a count byte, then that many UTF-16 units), an alias that is skipped, a
  // type byte, and then a part laid out by type. Everything is read through the cursor, so a block
  // that is too short hands over.
  for (size_t i = 0; i < field_count; ++i) {
    FgdbField f;
    const size_t name_units = c.Byte("a field name");
    f.name = Utf16(c.Take(2 * name_units, "a field name"), name_units);
    const size_t alias_units = c.Byte("a field alias");
    c.Take(2 * alias_units, "a field alias");
    const uint8_t type = c.Byte("a field type");
    // Type bytes past kFgdbDateTimeOffset are unknown, and a raster field hands over outright.
    if (type > kFgdbDateTimeOffset) HandOver("field type " + std::to_string(type) + " not known");
    f.type = static_cast<FgdbFieldType>(type);
    switch (f.type) {
      case kFgdbRaster:
        HandOver("a raster field");
      case kFgdbGeometry: {
        // A table may have at most one shape field. Its flags give nullability, and a
        // reference-system text with a 16-bit length is then skipped.
        if (have_shape) HandOver("two shape fields");
        have_shape = true;
        c.Byte("a shape field");
        const uint8_t flags = c.Byte("a shape field");
        f.nullable = (flags & 1) != 0;
        const size_t wkt_bytes = U16(c.Take(2, "a reference system"));
        c.Take(wkt_bytes, "a reference system");
        const uint8_t geom_flags = c.Byte("a shape field");
        // Bits 2 and 4 of geom_flags add M and Z. The fixed block is 4 doubles plus 3 for each
        // added dimension, so with both it is 4 + 6 = 10 doubles, or 80 bytes.
        const bool ms = (geom_flags & 2) != 0, zs = (geom_flags & 4) != 0;
        // Origins and scales, tolerances, then the extent.
        c.Take(8 * (4 + 3 * (size_t{ms} + size_t{zs})), "a shape field's origins");
        // Looks back to the third double of that block whatever the dimensions, and refuses it
        // when it is zero. For example, with neither dimension 32 bytes were taken and the
        // look-back is 16.
        if (F64(c.at - 8 * (2 + 3 * (size_t{ms} + size_t{zs}))) == 0)
          HandOver("a shape field's scale is zero");
        c.Take(8 * 4, "a shape field's extent");
        if (has_z) c.Take(16, "a shape field's extent");
        if (has_m) c.Take(16, "a shape field's extent");
        c.Byte("a shape field's grid");
        // A byte, then a grid count that must be 1 to 3, then that many doubles.
        const uint32_t grids = U32(c.Take(4, "a shape field's grid"));
        if (grids == 0 || grids > 3) HandOver("a shape field's grid count");
        c.Take(8 * grids, "a shape field's grid");
        break;
      }
      case kFgdbString: {
        // A text field has a width that must not be negative, a flags byte, and a default whose
        // length is a variable-length integer. The default's bytes follow only when flag 4 is set.
        const int32_t width = I32(c.Take(4, "a text field"));
        if (width < 0) HandOver("a negative text width");
        const uint8_t flags = c.Byte("a text field");
        const uint32_t default_size = c.VarUInt("a text field's default");
        if (flags & 4) c.Take(default_size, "a text field's default");
        f.nullable = (flags & 1) != 0;
        break;
      }
      case kFgdbObjectId:
      case kFgdbBinary:
      case kFgdbGuid:
      case kFgdbGlobalId:
      case kFgdbXml: {
        c.Byte("a field");
        const uint8_t flags = c.Byte("a field");
        f.nullable = (flags & 1) != 0;
        // The object id's flags must be exactly 2, which has bit 1 clear, so it is never nullable
        // and takes no null bit. It must also appear exactly once.
        if (f.type == kFgdbObjectId) {
          if (flags != 2) HandOver("an object id field with unusual flags");
          if (have_oid) HandOver("two object id fields");
          have_oid = true;
        }
        break;
      }
      default: {
        // Other types have a byte, a flags byte and a one-byte default length; the default's bytes
        // follow only when flag 4 is set.
        c.Byte("a field");
        const uint8_t flags = c.Byte("a field");
        const uint8_t default_size = c.Byte("a field");
        if (flags & 4) c.Take(default_size, "a field's default");
        f.nullable = (flags & 1) != 0;
        break;
      }
    }
    if (f.nullable) ++nullable;
    fields_.push_back(std::move(f));
  }
  if (!have_oid) HandOver("no object id field");
  // Each row starts with one null bit per nullable field, in field order, rounded up to whole
  // bytes. For example, 9 nullable fields give 2 bytes.
  null_bytes_ = (nullable + 7) / 8;

  // The row index.
  if (!files_->has_index) return;  // no valid row: GDAL reads none
  File& x = files_->index;
  // The index header gives a version, the count of blocks present, a row count, and the width of
  // each offset, which must be 4 to 6 bytes.
  const uint8_t* xh = x.At(0, 16, "the row index header");
  if (I32(xh) != 3) HandOver("row index version " + std::to_string(I32(xh)) + " is not known");
  blocks_present_ = U32(xh + 4);
  const int32_t total = I32(xh + 8);
  offset_size_ = U32(xh + 12);
  if (offset_size_ < 4 || offset_size_ > 6) HandOver("row index offsets of an unknown size");
  if (blocks_present_ == 0 ? total != 0 : total < 0) HandOver("an unlikely row index count");
  index_rows_ = total;
  // Offsets sit in blocks of 1024 after the 16-byte header, and the trailer follows them. For
  // example, 5-byte offsets in 2 blocks put the trailer at 16 + 5 * 1024 * 2 = 10256.
  const uint64_t trailer = 16 + uint64_t{offset_size_} * 1024 * blocks_present_;
  if (trailer > x.Size()) HandOver("the row index is cut short");
  if (blocks_present_ != 0) {
    const uint8_t* tr = x.At(trailer, 16, "the row index trailer");
    // The trailer holds a word count, a bit count and a block count. When there are no words, the
    // bit count must equal the blocks present and no block map is read. Otherwise a bitmap of bits
    // blocks marks which blocks are stored.
    const uint32_t words = U32(tr);
    const uint32_t bits = U32(tr + 4);
    const uint32_t blocks_again = U32(tr + 8);
    if (blocks_again != blocks_present_) HandOver("the row index trailer disagrees");
    if (bits > 1 + INT32_MAX / 1024) HandOver("an unlikely block map");
    if (words == 0) {
      if (bits != blocks_present_) HandOver("the row index trailer disagrees");
      if (static_cast<uint64_t>(index_rows_) > blocks_present_ * 1024)
        HandOver("more rows than blocks of the row index");
    } else {
      if (static_cast<uint64_t>(index_rows_) > uint64_t{bits} * 1024)
        HandOver("more rows than the block map holds");
      const size_t map_bytes = (bits + 7) / 8;
      if (map_bytes > uint64_t{words} * 4) HandOver("the block map is shorter than its bits");
      const uint8_t* m = x.At(trailer + 16, map_bytes, "the block map");
      block_map_.assign(m, m + map_bytes);
      uint64_t count = 0;
      // blocks_before_[b] counts the present blocks before b, which turns a block number into its
      // place among the stored offsets. For example, map bits 1, 0, 1 give 0, 1, 1, so block 2 is
      // stored second.
      blocks_before_.resize(bits);
      for (uint32_t b = 0; b < bits; ++b) {
        blocks_before_[b] = count;
        count += (block_map_[b >> 3] >> (b & 7)) & 1;
      }
      if (count != blocks_present_) HandOver("the block map disagrees with its count");
      // Every row's block must be inside the map.
      if (static_cast<uint64_t>(index_rows_) > uint64_t{bits} * 1024)
        HandOver("rows past the block map");
    }
  }
  // Every valid row needs a place in the index, so the header's count may not exceed the index's
  // count.
  if (valid_rows_ > index_rows_) HandOver("more valid rows than places in the row index");
}

FgdbTable::~FgdbTable() = default;

bool FgdbTable::Changed() const {
  // True when the table file's stamp, or the real index's stamp, differs from the one taken when
  // it was opened.
  return files_->table.Changed() || (files_->has_index && files_->index.Changed());
}

void FgdbTable::ReadRows(int64_t first, int64_t end, const std::vector<size_t>& positions,
                         KeyTable& out, const std::function<void(uint64_t)>& progress) {
  // Appends rows first to end - 1, clamped to the index, to out: an id for each stored row and,
  // for each k, the value of field positions[k] into out.columns[k]. Fields after the last wanted
  // one are never decoded, so reading a row stops at its last wanted field.
  if (first < 0) first = 0;
  if (end > index_rows_) end = index_rows_;
  if (first >= end) return;
  // The caller must set up out.columns: one column per position, each with its type, and each text
  // column starting with offset 0, as ReadFgdbKeys does.
  if (positions.size() != out.columns.size()) HandOver("columns not set up");
  // What to do with each field up to the last one wanted: skip, or read into a column.
  size_t last = 0;
  for (size_t p : positions) {
    if (p >= fields_.size()) HandOver("no such field");
    map::FieldType as;
    if (!FgdbKeyType(fields_[p].type, as))
      HandOver("field '" + fields_[p].name + "' is not a key type");
    last = std::max(last, p + 1);
  }
  // target maps a field index to its column, or to -1 for a field that is only skipped. For
  // example, positions {3, 1} give target {-1, 1, -1, 0}.
  std::vector<int> target(last, -1);
  for (size_t k = 0; k < positions.size(); ++k) {
    if (target[positions[k]] >= 0) HandOver("a field asked twice");
    target[positions[k]] = static_cast<int>(k);
  }
  // One step a field up to the last one wanted: its null flag, its size, where it goes.
  struct Step {
    FgdbFieldType type;
    bool nullable;
    bool sized;   // a variable-length length first
    size_t size;  // else its fixed size (0 for the object id, which is not stored)
    int target;   // the column it is read into, or -1
  };
  std::vector<Step> steps;
  for (size_t i = 0; i < last; ++i) {
    const FgdbField& f = fields_[i];
    Step step{f.type, f.nullable, Sized(f.type), FixedSize(f.type), target[i]};
    // A field of unknown size before the last wanted one hands over, because the row cannot be
    // walked past it. Fields after the last wanted one are never checked.
    if (!step.sized && step.size == 0 && f.type != kFgdbObjectId)
      HandOver("a field of no known size");
    steps.push_back(step);
  }
  File& t = files_->table;
  File& x = files_->index;
  const uint64_t table_size = t.Size();
  uint64_t pending = 0;
  for (int64_t row = first; row < end; ++row) {
    // Rows are counted in blocks of 1024. With a block map, an absent block skips all its rows at
    // once, and a present block's place is its rank among the stored blocks. For example, row 2050
    // in block 2, with blocks_before_[2] = 1, reads place 1 * 1024 + 2 = 1026.
    const uint64_t block = static_cast<uint64_t>(row) / 1024;
    uint64_t place = static_cast<uint64_t>(row);
    if (!block_map_.empty()) {
      if (((block_map_[block >> 3] >> (block & 7)) & 1) == 0) {
        row = static_cast<int64_t>((block + 1) * 1024) - 1;  // the whole block is absent
        continue;
      }
      place = blocks_before_[block] * 1024 + static_cast<uint64_t>(row) % 1024;
    }
    const uint8_t* o = x.At(16 + place * offset_size_, offset_size_, "a row offset");
    uint64_t offset = 0;
    // Each offset is little-endian and offset_size_ bytes wide. An offset of 0 marks a deleted
    // row, which gets no id.
    for (uint32_t b = 0; b < offset_size_; ++b) offset |= static_cast<uint64_t>(o[b]) << (8 * b);
    if (offset == 0) continue;  // deleted
    if (offset < 40) HandOver("a row offset points into the header");
    // The row's length hands over if its top bit is set, if it is shorter than the null flags,
    // longer than the header's largest row or past the file's end, or if the row overlaps the
    // field descriptions.
    const uint32_t length = U32(t.At(offset, 4, "a row's length"));
    if (length & 0x80000000u) HandOver("a row marked deleted in the index's place");
    if (length < null_bytes_) HandOver("a row shorter than its null flags");
    if (length > largest_row_) HandOver("a row longer than the header's largest");
    if (length > table_size - offset - 4) HandOver("a row runs past the file's end");
    if (offset + 4 + length > desc_at_ && offset < desc_end_)
      HandOver("a row overlaps the field descriptions");
    const uint8_t* blob = t.At(offset + 4, length, "a row");
    const uint8_t* p = blob + null_bytes_;
    const uint8_t* const e = blob + length;
    size_t nullable_seen = 0;
    // Ids are the row number plus one, so the first row has id 1 and deleted or absent rows leave
    // gaps.
    out.ids.push_back(row + 1);
    for (const Step& step : steps) {
      // The null bit of the nth nullable field is bit n % 8 of byte n / 8. A null value takes no
      // bytes. A wanted null gets a null flag and a placeholder so the column stays row-aligned:
      // 0, or for text a repeat of the last offset, which gives an empty slice.
      if (step.nullable) {
        const bool null = ((blob[nullable_seen >> 3] >> (nullable_seen & 7)) & 1) != 0;
        ++nullable_seen;
        if (null) {
          if (step.target < 0) continue;
          KeyColumn& col = out.columns[static_cast<size_t>(step.target)];
          col.null.push_back(1);
          if (col.type == map::kInteger)
            col.integers.push_back(0);
          else if (col.type == map::kDouble)
            col.reals.push_back(0);
          else
            col.offsets.push_back(static_cast<int32_t>(col.text.size()));
          continue;
        }
      }
      size_t size = step.size;
      if (step.sized) {
        // A length below 0x80 takes one byte and is read inline; a longer one goes through the
        // checked VarUInt.
        if (p < e && *p < 0x80) {
          size = *p++;
        } else {
          Cursor c{p, e};
          size = c.VarUInt("a row");
          p = c.at;
        }
      }
      // Every value must lie inside the row, whether it is skipped or read.
      if (size > static_cast<size_t>(e - p)) HandOver("a row: a value runs past its end");
      const uint8_t* v = p;
      p += size;
      if (step.target < 0) continue;
      KeyColumn& col = out.columns[static_cast<size_t>(step.target)];
      col.null.push_back(0);
      switch (step.type) {
        case kFgdbInt16:
          col.integers.push_back(I16(v));
          break;
        case kFgdbInt32:
          col.integers.push_back(I32(v));
          break;
        case kFgdbFloat32:
          col.reals.push_back(static_cast<double>(F32(v)));
          break;
        case kFgdbFloat64:
          col.reals.push_back(F64(v));
          break;
        case kFgdbString:
          if (!CleanUtf8(v, size)) HandOver("text not in UTF-8 or holding a NUL");
          // Text offsets are int32, so a column's text must stay within INT32_MAX bytes.
          if (col.text.size() + size > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
            HandOver("more than 2 GB of text");
          col.text.append(reinterpret_cast<const char*>(v), size);
          col.offsets.push_back(static_cast<int32_t>(col.text.size()));
          break;
        default:
          HandOver("not a key type");
      }
    }
    // Progress is reported in batches of 4096, with the rest after the loop. Only rows actually
    // read count, not deleted or absent ones.
    if (progress && ++pending == 4096) {
      progress(pending);
      pending = 0;
    }
  }
  if (progress && pending) progress(pending);
}

fs::path FgdbTableFile(const fs::path& gdb, const std::string& name) {
  // Finds a table's file through the catalogue table, using its text field named Name (the last
  // one, if there are several). The one row whose name matches exactly gives the file name from
  // its id in 8 hex digits; for example, id 9 gives a00000009.gdbtable. Null names are skipped,
  // and no match or two matches hand over.
  FgdbTable catalogue(gdb / "a00000001.gdbtable");
  size_t name_at = catalogue.Fields().size();
  for (size_t i = 0; i < catalogue.Fields().size(); ++i)
    if (catalogue.Fields()[i].name == "Name" && catalogue.Fields()[i].type == kFgdbString)
      name_at = i;
  if (name_at == catalogue.Fields().size()) HandOver("the catalogue has no Name field");
  KeyTable names;
  KeyColumn col;
  col.type = map::kString;
  col.offsets.push_back(0);
  names.columns.push_back(std::move(col));
  catalogue.ReadRows(0, catalogue.IndexRows(), {name_at}, names);
  int64_t found = -1;
  for (size_t r = 0; r < names.ids.size(); ++r) {
    if (names.columns[0].IsNull(r) || names.columns[0].TextAt(r) != name) continue;
    if (found >= 0) HandOver("two tables named '" + name + "'");
    found = names.ids[r];
  }
  if (found < 0) HandOver("no table named '" + name + "' in the catalogue");
  char file[32];
  std::snprintf(file, sizeof file, "a%08" PRIx64 ".gdbtable", static_cast<uint64_t>(found));
  return gdb / file;
}

KeyTable ReadFgdbKeys(const FgdbKeyRequest& request,
                      const std::function<void(uint64_t)>& progress) {
  // request.fields index the attribute fields (all fields but the object id and shape), not the
  // table's own fields. Those attribute fields must match GDAL's layer in name and order, and when
  // request.rows is not negative the valid row counts must agree too.
  const fs::path file = FgdbTableFile(request.gdb, request.table);
  FgdbTable table(file);
  // The table must be the one GDAL reads: the same attribute fields, in order, and row count.
  std::vector<size_t> attribute;
  for (size_t i = 0; i < table.Fields().size(); ++i) {
    const FgdbFieldType type = table.Fields()[i].type;
    if (type != kFgdbObjectId && type != kFgdbGeometry) attribute.push_back(i);
  }
  if (attribute.size() != request.layer_fields.size())
    HandOver("the table's fields are not GDAL's layer's");
  for (size_t i = 0; i < attribute.size(); ++i)
    if (table.Fields()[attribute[i]].name != request.layer_fields[i])
      HandOver("the table's fields are not GDAL's layer's");
  if (request.rows >= 0 && request.rows != table.ValidRows())
    HandOver("GDAL's layer counts other rows");

  KeyTable shape;  // the columns, set up
  shape.name = request.table;
  std::vector<size_t> positions;
  for (size_t k : request.fields) {
    if (k >= attribute.size()) HandOver("no such field");
    const FgdbField& f = table.Fields()[attribute[k]];
    KeyColumn col;
    col.name = f.name;
    if (!FgdbKeyType(f.type, col.type)) HandOver("field '" + f.name + "' is not a key type");
    if (col.IsText()) col.offsets.push_back(0);
    shape.columns.push_back(std::move(col));
    positions.push_back(attribute[k]);
  }

  const int64_t rows = table.IndexRows();
  // With rows_per_part set, the part count is the least of the core count, the valid rows divided
  // by rows_per_part, and max_parts (0 taken as 1), and never below 1. For example, 8 cores, 1 000
  // 000 rows at 300 000 a part, and max_parts 4 give 3 parts.
  int64_t parts = 1;
  if (request.rows_per_part > 0) {
    const auto cores = static_cast<int64_t>(std::max(1u, std::thread::hardware_concurrency()));
    parts = std::min<int64_t>({cores, table.ValidRows() / request.rows_per_part,
                               static_cast<int64_t>(std::max(1u, request.max_parts))});
    parts = std::max<int64_t>(parts, 1);
  }
  std::vector<KeyTable> pieces(static_cast<size_t>(parts), shape);
  auto reserve = [&](KeyTable& piece, size_t n) {
    map::ReserveHuge(piece.ids, n);
    for (KeyColumn& col : piece.columns) {
      map::ReserveHuge(col.null, n);
      if (col.type == map::kInteger)
        map::ReserveHuge(col.integers, n);
      else if (col.type == map::kDouble)
        map::ReserveHuge(col.reals, n);
      else
        map::ReserveHuge(col.offsets, n + 1);
    }
  };
  std::vector<std::exception_ptr> failures(pieces.size());
  auto read = [&](size_t k) {
    try {
      // Part k reads the index rows from rows*k/parts up to rows*(k+1)/parts, so the parts cover
      // the index exactly. For example, 10 rows in 3 parts give 0-3, 3-6 and 6-10.
      const int64_t first = rows * static_cast<int64_t>(k) / parts;
      const int64_t end = rows * static_cast<int64_t>(k + 1) / parts;
      // The first range's room holds every row: the others are appended to it without a copy.
      const int64_t room = k == 0 && parts > 1 ? std::min(table.ValidRows(), rows) : end - first;
      // The reservation is capped at 50 million rows; beyond that the vectors grow as they fill.
      reserve(pieces[k], static_cast<size_t>(std::min<int64_t>(room, 50'000'000)));
      if (k == 0) {
        table.ReadRows(first, end, positions, pieces[k], progress);
      } else {
        FgdbTable own(file);  // its own files: nothing shared between threads
        // After it opens, this part checks that the row counts match the shared table, and after
        // reading it checks that its own files did not change.
        if (own.ValidRows() != table.ValidRows() || own.IndexRows() != rows)
          HandOver("the table changed while it was read");
        own.ReadRows(first, end, positions, pieces[k], progress);
        if (own.Changed()) HandOver("the table changed while it was read");
      }
    } catch (...) {
      failures[k] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  // Parts 1 and up run on their own threads while this thread reads part 0 with the shared table.
  // Every failure is stored in failures, so all threads are joined before anything is rethrown.
  for (size_t k = 1; k < pieces.size(); ++k) threads.emplace_back(read, k);
  read(0);
  for (std::thread& th : threads) th.join();
  // A hand-over anywhere wins over any other failure (GDAL reads the table then); then the first.
  for (const std::exception_ptr& f : failures) {
    if (!f) continue;
    try {
      std::rethrow_exception(f);
    } catch (const FgdbHandOver&) {
      throw;
    } catch (...) {
    }
  }
  // With no hand-over among them, the first failure in part order is rethrown.
  for (const std::exception_ptr& f : failures)
    if (f) std::rethrow_exception(f);
  // The shared table is checked for a change only after every part has finished.
  if (table.Changed()) HandOver("the table changed while it was read");

  KeyTable out = std::move(pieces[0]);
  size_t total = out.ids.size();
  for (size_t k = 1; k < pieces.size(); ++k) total += pieces[k].ids.size();
  // The rows read must equal the header's valid count. For example, a header of 100 with 98 rows
  // found hands over.
  if (total != static_cast<size_t>(table.ValidRows()))
    HandOver("the row index holds " + std::to_string(total) + " rows, the header " +
             std::to_string(table.ValidRows()));
  // Parts are appended to part 0 in order, so the ids stay ascending. Each appended part is
  // emptied so its memory is released before the next append.
  if (pieces.size() > 1) {
    reserve(out, total);
    for (size_t k = 1; k < pieces.size(); ++k) {
      KeyTable& b = pieces[k];
      if (!AppendKeyRows(out, b).empty()) HandOver("more than 2 GB of text");
      b = KeyTable{};
    }
  }
  return out;
}

}  // namespace tolvane::data
