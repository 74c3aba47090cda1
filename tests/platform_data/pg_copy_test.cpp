// The strict parser of PostgreSQL's binary COPY stream: a stream as the server writes it decodes
// to the same table in pieces of any size, and every kind of damage is an error, never a guess.
#include "platform/data/pg_copy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace tolvane::data {
namespace {

// Builds a stream: the header, then tuples of fields, then the trailer.
struct Stream {
  // Starts with the 11-byte signature and eight zero bytes, 19 bytes in all. The damage cases
  // below treat bytes 11 to 14 as flags and bytes 15 to 18 as the header-extension length.
  std::string bytes = std::string("PGCOPY\n\xff\r\n\0", 11) + std::string(8, '\0');

  // Writes v as size bytes, most significant first; Be(0x0102, 2) gives 0x01 then 0x02. Any bits
  // above size bytes are dropped.
  static std::string Be(uint64_t v, int size) {
    std::string out;
    for (int i = size - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xff);
    return out;
  }
  // Each tuple opens with its field count as two big-endian bytes.
  Stream& Tuple(int16_t fields) {
    bytes += Be(static_cast<uint16_t>(fields), 2);
    return *this;
  }
  // A field is a four-byte length followed by its bytes; Null writes the length 0xffffffff and no
  // bytes.
  Stream& Field(const std::string& value) {
    bytes += Be(value.size(), 4) + value;
    return *this;
  }
  Stream& Null() {
    bytes += Be(0xffffffffu, 4);
    return *this;
  }
  Stream& Int(uint64_t v, int size) { return Field(Be(v, size)); }
  // The double's bit pattern goes out as an eight-byte big-endian integer field.
  Stream& Real(double d) {
    uint64_t v;
    std::memcpy(&v, &d, 8);
    return Int(v, 8);
  }
  Stream& End() {
    // The trailer is a field count of 0xffff.
    bytes += Be(0xffff, 2);
    return *this;
  }
};

// The columns match kWires by position: int2 and bool both go into integer columns, float8 into a
// double column and text into a string column.
KeyTable Shape() {
  KeyTable t;
  t.columns.resize(4);
  const char* names[] = {"small", "flag", "weight", "name"};
  const map::FieldType types[] = {map::kInteger, map::kInteger, map::kDouble, map::kString};
  for (size_t c = 0; c < 4; ++c) {
    t.columns[c].name = names[c];
    t.columns[c].type = types[c];
  }
  // The text column holds one offset, 0, before any row is parsed.
  t.columns[3].offsets.push_back(0);
  return t;
}

const std::vector<PgWire> kWires = {PgWire::kInt2, PgWire::kBool, PgWire::kFloat8, PgWire::kText};

// Two rows with every kind, negative values, nulls, multi-byte text and an empty text; the
// second without a shape.
std::string Good() {
  // Nine fields per row: the eight-byte identifier, the four columns, then four reals that become
  // the envelope (checked below as xmin -1 and ymax 4). The small value -3 is sent as its 16-bit
  // pattern 0xfffd.
  Stream s;
  s.Tuple(9).Int(7, 8).Int(static_cast<uint16_t>(-3), 2).Int(1, 1).Real(2.5).Field("Ærø 日本");
  s.Real(-1).Real(-2).Real(3).Real(4);
  // Row two has a null small and weight, a false flag, empty text and four null envelope values.
  // These must parse to an empty envelope rather than an error.
  s.Tuple(9).Int(9, 8).Null().Int(0, 1).Null().Field("");
  s.Null().Null().Null().Null();
  return s.End().bytes;
}

KeyTable Parse(const std::string& bytes, size_t piece) {
  KeyTable t = Shape();
  // kInt8 is the identifier's wire type, and true says each row ends with four envelope values.
  // The empty-table test uses kInt4 and false instead.
  PgBinaryCopy copy(PgWire::kInt8, kWires, true, t);
  // The last piece may be shorter than the others; substr clips it at the end of the stream.
  for (size_t at = 0; at < bytes.size(); at += piece)
    copy.Feed(std::string_view(bytes).substr(at, piece));
  copy.Finish();
  return t;
}

TEST(PgBinaryCopy, DecodesEveryKindAlikeInPiecesOfAnySize) {
  const std::string bytes = Good();
  // Pieces of 1, 5 and 19 bytes split the header, lengths and values across Feed calls, so the
  // parser must carry partial data from one call to the next.
  for (size_t piece : {bytes.size(), size_t{1}, size_t{5}, size_t{19}}) {
    SCOPED_TRACE(piece);
    const KeyTable t = Parse(bytes, piece);
    EXPECT_EQ(t.ids, (std::vector<int64_t>{7, 9}));
    // A null still takes a slot in the value vector, holding 0, and is marked 1 in the null
    // vector.
    EXPECT_EQ(t.columns[0].integers, (std::vector<int64_t>{-3, 0}));
    EXPECT_EQ(t.columns[0].null, (std::vector<uint8_t>{0, 1}));
    EXPECT_EQ(t.columns[1].integers, (std::vector<int64_t>{1, 0}));
    EXPECT_EQ(t.columns[1].null, (std::vector<uint8_t>{0, 0}));
    EXPECT_EQ(t.columns[2].reals, (std::vector<double>{2.5, 0}));
    EXPECT_EQ(t.columns[2].null, (std::vector<uint8_t>{0, 1}));
    EXPECT_EQ(t.columns[3].TextAt(0), "Ærø 日本");
    EXPECT_EQ(t.columns[3].TextAt(1), "");
    EXPECT_EQ(t.columns[3].null, (std::vector<uint8_t>{0, 0}));
    ASSERT_EQ(t.envelopes.size(), 2u);
    EXPECT_EQ(t.envelopes[0].xmin, -1);
    EXPECT_EQ(t.envelopes[0].ymax, 4);
    EXPECT_TRUE(t.envelopes[1].IsEmpty());
  }
}

TEST(PgBinaryCopy, AnEmptyTableIsTheHeaderAndTheTrailer) {
  KeyTable t = Shape();
  PgBinaryCopy copy(PgWire::kInt4, kWires, false, t);
  // A stream with no rows: the 19-byte header followed directly by the trailer.
  copy.Feed(Stream().End().bytes);
  copy.Finish();
  EXPECT_EQ(copy.Rows(), 0u);
  EXPECT_TRUE(t.ids.empty());
}

TEST(PgBinaryCopy, DamageIsAnErrorNamingIt) {
  const std::string good = Good();
  // The first 19 bytes are the header; the first tuple's field count sits at bytes 19 and 20, so
  // the cases splice new counts in there.
  const std::string header(good.data(), 19);
  auto one_row = [&](auto&& fields) {
    Stream s;
    s.Tuple(9).Int(1, 8);
    fields(s);
    return s.End().bytes;
  };
  auto with_id = [](auto&& id) {
    Stream s;
    s.Tuple(9);
    id(s);
    s.Int(1, 2).Int(1, 1).Real(1).Field("a").Null().Null().Null().Null();
    return s.End().bytes;
  };
  struct Case {
    const char* what;
    std::string bytes;
    const char* says;
  };
  // "Cut in a row" drops nine bytes: the two-byte trailer plus seven bytes of the last two null
  // lengths, so the stream ends inside a length. The length 0xfffffffe is -2 as a signed 32-bit
  // value, which is distinct from the -1 that marks null.
  const Case cases[] = {
      {"no signature", "PGCOPX" + good.substr(6), "signature"},
      {"a critical flag", good.substr(0, 11) + std::string("\0\1\0\0", 4) + good.substr(15),
       "flags"},
      {"a huge header extension", good.substr(0, 15) + std::string("\x7f\0\0\0", 4), "extension"},
      {"cut in the header", good.substr(0, 13), "before its header"},
      {"cut in a row", good.substr(0, good.size() - 9), "without its end"},
      {"no trailer", good.substr(0, good.size() - 2), "without its end"},
      {"bytes after the trailer", good + "x", "after the end"},
      {"too few fields", header + Stream::Be(8, 2) + good.substr(21), "has 8 fields"},
      {"a field of negative length", header + Stream::Be(9, 2) + Stream::Be(0xfffffffe, 4),
       "negative length"},
      {"no identifier", with_id([](Stream& s) { s.Null(); }), "no object identifier"},
      {"an identifier of 4 bytes where 8 are due", with_id([](Stream& s) { s.Int(1, 4); }),
       "identifier has 4 bytes"},
      {"an integer of the wrong size", one_row([](Stream& s) {
         s.Int(1, 4).Int(1, 1).Real(1).Field("a").Null().Null().Null().Null();
       }),
       "'small' has 4 bytes"},
      {"a Boolean that is neither", one_row([](Stream& s) {
         s.Int(1, 2).Int(2, 1).Real(1).Field("a").Null().Null().Null().Null();
       }),
       "neither true nor false"},
      {"a NUL in text", one_row([](Stream& s) {
         s.Int(1, 2).Int(1, 1).Real(1).Field(std::string("a\0b", 3)).Null().Null().Null().Null();
       }),
       "holds a NUL"},
      {"part of an envelope", one_row([](Stream& s) {
         s.Int(1, 2).Int(1, 1).Real(1).Field("a").Real(1).Null().Null().Null();
       }),
       "part of an envelope"},
      {"an envelope value of 4 bytes", one_row([](Stream& s) {
         s.Int(1, 2).Int(1, 1).Real(1).Field("a").Int(1, 4).Real(1).Real(1).Real(1);
       }),
       "envelope value has 4 bytes"},
  };
  // Each case is parsed whole and then in three-byte pieces, so the damage must be caught wherever
  // a boundary between Feed calls falls.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (size_t piece : {c.bytes.size(), size_t{3}}) {
      // Stays empty if no PgCopyError is thrown; no case's text is found in an empty string, so a
      // stream that parses cleanly fails the check.
      std::string problem;
      try {
        Parse(c.bytes, piece);
      } catch (const PgCopyError& e) {
        problem = e.problem;
      }
      EXPECT_NE(problem.find(c.says), std::string::npos) << "'" << problem << "'";
    }
  }
}

}  // namespace
}  // namespace tolvane::data
