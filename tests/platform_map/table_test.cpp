/*
 * Checks the map platform's tables: field lists and lookup, typed row values and identifiers,
 * refusal of bad rows and bad column runs without partial change, the narrow contract of Select,
 * selection sets and plain object sets. Tests build tables through Builder and read failures as
 * host error numbers through ErrorNumber, which returns the number of a thrown host::Error, 0 when
 * nothing is thrown, and lets other exceptions pass.
 */
#include <gtest/gtest.h>

#include <limits>

#include "host/error.h"
#include "platform/map/builder.h"
#include "platform/map/selection.h"

namespace tolvane::map {
namespace {

int32_t ErrorNumber(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const host::Error& e) {
    return e.Number();
  }
  return 0;
}

TEST(Table, FieldsComeWithTheIdentifierFirstAndAreFoundIgnoringCase) {
  Builder b;
  // The second Workspace argument names the identifier field each table of that workspace gets at
  // index 0.
  auto t = b.Workspace("atlas", "fid")
               .Table("biofile", {{"element", kString, "Element name"}, {"RARNUM", kInteger}});
  auto fields = t->Fields();
  // Two declared fields plus the identifier field.
  ASSERT_EQ(fields->FieldCount(), 3);
  EXPECT_EQ(fields->Field(0)->Name(), "fid");
  EXPECT_EQ(fields->Field(0)->Type(), host::FieldType::kObjectId);
  EXPECT_EQ(t->OIDFieldName(), "fid");
  EXPECT_EQ(fields->Field(1)->AliasName(), "Element name");
  EXPECT_EQ(fields->Field(2)->AliasName(), "RARNUM");  // no alias: the name
  // Lookup ignores case but needs the whole name, so "rarnu" and the empty name give -1.
  EXPECT_EQ(fields->FindField("ELEMENT"), 1);
  EXPECT_EQ(fields->FindField("rarnum"), 2);
  EXPECT_EQ(fields->FindField("FID"), 0);
  EXPECT_EQ(fields->FindField("rarnu"), -1);
  EXPECT_EQ(fields->FindField(""), -1);
  // One past the last index is refused with a subscript error rather than -1.
  EXPECT_EQ(ErrorNumber([&] { fields->Field(3); }), host::err::kSubscriptOutOfRange);
}

TEST(Table, RowsKeepTypedValuesNullsAndAscendingIdentifiers) {
  Builder b;
  auto ws = b.Workspace("atlas");
  // Row 1 has a value in every field, row 2 a null in every field.
  auto t = ws.Table("t", {{"n", kInteger}, {"x", kDouble}, {"s", kString}},
                    {{5, 1.5, "a"}, {nullptr, nullptr, nullptr}});
  // The explicit identifier is 93; the integer field takes a value beyond 32 bits and the double
  // field takes the integer 2.
  t->AddRow(-7 + 100, {int64_t{1} << 40, 2, ""});
  EXPECT_EQ(t->RowCount(), 3);
  EXPECT_EQ(t->Oids(), (std::vector<int32_t>{1, 2, 93}));
  // RowAt takes a row index, not an identifier: index 2 is the row with identifier 93.
  auto row = t->RowAt(2);
  EXPECT_EQ(row->OID(), 93);
  // Value index 0 is the identifier field, so the declared fields start at 1.
  EXPECT_EQ(row->GetValue(0), host::Value(93));
  EXPECT_EQ(row->GetValue(1), host::Value(int64_t{1} << 40));
  // The integer 2 given for the double field reads back as 2.0.
  EXPECT_EQ(row->GetValue(2), host::Value(2.0));
  EXPECT_EQ(row->GetValue(3), host::Value(""));  // empty text is not null
  EXPECT_TRUE(t->RowAt(1)->GetValue(3).IsNull());
  EXPECT_EQ(t->RowAt(0)->GetValue(3), host::Value("a"));
  EXPECT_TRUE(host::SameObject(row->Table(), host::Ref<host::ITable>(t)));
  // A negative value index gives kInvalidArg, unlike Field's subscript error.
  EXPECT_EQ(ErrorNumber([&] { row->GetValue(-1); }), host::err::kInvalidArg);
  // RowOf maps an identifier to its row index; no row has identifier 3, so the result is empty.
  EXPECT_EQ(t->RowOf(93), 2u);
  EXPECT_FALSE(t->RowOf(3));
}

TEST(Table, BadRowsAreRefusedWholeWithTheReason) {
  Builder b;
  auto t = b.Workspace("atlas").Table("t", {{"n", kInteger}, {"s", kString}});
  // The only row, with identifier 10.
  t->AddRow(10, {1, "a"});
  struct Case {
    const char* what;
    std::function<void()> add;
  } cases[] = {
      {"identifier not ascending",
       [&] {
         // 10 is taken already; an explicit identifier must be greater than the last one.
         t->AddRow(10, {1, "b"});
       }},
      {"too few values", [&] { t->AddRow({1}); }},
      {"text in an integer field",
       [&] {
         t->AddRow({"x", "b"});
       }},
      {"fraction in an integer field",
       [&] {
         t->AddRow({1.5, "b"});
       }},
      {"number in a text field",
       [&] {
         t->AddRow({1, 2});
       }},
  };
  for (const auto& c : cases) {
    try {
      c.add();
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const host::Error& e) {
      // The error source names the table, and RowCount staying 1 shows no bad row is partly added.
      EXPECT_NE(e.Source().find("table t"), std::string::npos) << c.what;
    }
    EXPECT_EQ(t->RowCount(), 1) << c.what;
  }
  // Without an explicit identifier a row takes one more than the highest, so 11.
  t->AddRow({2, "b"});  // next identifier after 10
  EXPECT_EQ(t->OidAt(1), 11);
  // Field names that differ only in case clash, in line with the case-insensitive lookup.
  EXPECT_THROW(b.Workspace("w").Table("u", {{"a", kInteger}, {"A", kString}}), host::Error);
}

// A run of rows given column by column reads back as the same rows added one by one would, and a
// bad run is refused whole.
TEST(Table, RunsOfColumnsAddRowsAndBadRunsAreRefusedWhole) {
  Builder b;
  auto ws = b.Workspace("atlas");
  auto fc = ws.FeatureClass("areas", {{"n", kInteger}, {"x", kDouble}, {"s", kString}}, {});
  // The feature with identifier 1, at row index 0.
  fc->AddFeature(1, Box(0, 0, 1, 1), {7, 0.5, "a"});

  const int64_t oids[] = {4, 9, 10};
  const int32_t ints[] = {-1, 99, 3};
  const double reals[] = {1.5, 0, 2.5};
  const char text[] = "owltern";
  // The offsets slice "owltern" into "owl" (0 to 3), an empty string (3 to 3) and "tern" (3 to 7).
  const int32_t offsets[] = {0, 3, 3, 7};
  // Bits 0 and 2 set and bit 1 clear, from bit offset 0, make the middle row null in the columns
  // using this bitmap.
  const uint8_t middle_null[] = {0b101};
  // The middle row gets a default envelope.
  const map::Envelope shapes[] = {Box(2, 2, 3, 3), {}, Box(-1, -1, 0, 0)};
  const uint8_t payload[] = {1, 2, 3, 4, 5};
  // Payload slices: bytes {1, 2} for the first row, none for the second, {3, 4, 5} for the third.
  const int32_t payload_offsets[] = {0, 2, 2, 5};
  const ColumnRun columns[] = {
      {ColumnRun::Kind::kInt32, ints, nullptr, {middle_null, 0}},
      {ColumnRun::Kind::kReal, reals, nullptr, {}},
      {ColumnRun::Kind::kText, offsets, text, {middle_null, 0}},
  };
  // Three rows with identifiers 4, 9 and 10, all after the existing 1.
  RowRun run{3, oids, columns, shapes, payload_offsets, payload};

  struct Bad {
    const char* what;
    RowRun run;
  };
  const ColumnRun swapped[] = {columns[1], columns[0], columns[2]};
  // Starts past 1 but repeats 4 inside the run.
  const int64_t repeated[] = {4, 4, 5};
  // 2^31 is one above the int32 maximum.
  const int64_t too_big[] = {4, 5, int64_t{1} << 31};
  const map::Envelope not_finite[] = {
      Box(0, 0, 1, 1), {}, {0, 0, std::numeric_limits<double>::infinity(), 1}};
  const Bad bad[] = {
      {"identifier not past the last", {3, repeated, columns, shapes}},
      {"identifier outside 32 bits", {3, too_big, columns, shapes}},
      {"real run in an integer field", {3, oids, swapped, shapes}},
      {"too few columns", {3, oids, std::span(columns, 2), shapes}},
      {"shape not finite", {3, oids, columns, not_finite}},
  };
  // Each bad run throws and the table keeps its one row, so no part of a refused run is stored.
  for (const Bad& c : bad) {
    EXPECT_THROW(fc->AddRun(c.run), host::Error) << c.what;
    EXPECT_EQ(fc->Size(), 1u) << c.what;
  }

  // AddRun returns the row index of its first added row, here 1 after the existing row 0.
  EXPECT_EQ(fc->AddRun(run), 1u);
  EXPECT_EQ(fc->Oids(), (std::vector<int32_t>{1, 4, 9, 10}));
  const int32_t n = fc->FindField("n");
  const int32_t s = fc->FindField("s");
  EXPECT_EQ(fc->IntegerAt(1, n), -1);
  // Row index 2 (identifier 9) is null through the clear bit 1.
  EXPECT_TRUE(fc->IsNull(2, n));
  EXPECT_EQ(fc->IntegerAt(3, n), 3);
  // The real column has no bitmap, so its 0 in the middle row is a value, not a null.
  EXPECT_EQ(fc->RealAt(2, fc->FindField("x")), 0.0);
  EXPECT_EQ(fc->TextAt(1, s), "owl");
  EXPECT_TRUE(fc->IsNull(2, s));
  EXPECT_EQ(fc->TextAt(3, s), "tern");
  // Payload offsets 0, 2, 2, 5 give 2, 0 and 3 bytes; the third row's payload starts at byte 3.
  EXPECT_EQ(fc->ShapeAt(1).payload.size(), 2u);
  EXPECT_TRUE(fc->ShapeAt(2).payload.empty());
  EXPECT_EQ(fc->ShapeAt(3).payload[0], 3);
  // Row indices come back: row 0 (0 to 1), row 1 (2 to 3, overlapping up to 2.5) and row 3 (-1 to
  // 0) meet the box, row 2's default envelope does not.
  EXPECT_EQ(fc->RowsIntersecting(Box(-0.5, -0.5, 2.5, 2.5)), (std::vector<size_t>{0, 1, 3}));
  fc->AddFeature(Box(5, 5, 6, 6), {nullptr, nullptr, nullptr});
  // A feature without identifier takes 11, one past the run's 10.
  EXPECT_EQ(fc->OidAt(4), 11);
  EXPECT_EQ(fc->ShapeAt(4).envelope.xmin, 5);

  // Columns without a null among them (no bitmap), 32-bit numbers into the 64-bit field.
  const int64_t later[] = {20, 21};
  const int32_t whole[] = {-7, std::numeric_limits<int32_t>::max()};
  const double more[] = {-0.25, 8};
  // With only two rows, offsets 0, 3, 3 are read: "owl" and the empty string.
  const ColumnRun dense[] = {{ColumnRun::Kind::kInt32, whole, nullptr, {}},
                             {ColumnRun::Kind::kReal, more, nullptr, {}},
                             {ColumnRun::Kind::kText, offsets, text, {}}};
  const map::Envelope two[] = {Box(7, 7, 8, 8), Box(9, 9, 10, 10)};
  // Returns 5, the index following rows 0 to 4.
  EXPECT_EQ(fc->AddRun({2, later, dense, two}), 5u);
  EXPECT_EQ(fc->IntegerAt(5, n), -7);
  // The int32 maximum lands in the 64-bit field as a value, not a null.
  EXPECT_EQ(fc->IntegerAt(6, n), std::numeric_limits<int32_t>::max());
  EXPECT_FALSE(fc->IsNull(6, n));
  EXPECT_EQ(fc->RealAt(5, fc->FindField("x")), -0.25);
  EXPECT_TRUE(fc->IsNull(4, n));  // the row added one by one before keeps its nulls
  EXPECT_EQ(fc->OidAt(6), 21);
}

TEST(Table, SelectAcceptsOnlyTheEmptyNormalSelection) {
  Builder b;
  auto t = b.Workspace("atlas").Table("t", {{"n", kInteger}}, {{1}, {2}});
  // Only the code pair (3, 3) with both object arguments null is accepted, giving an empty
  // selection over this table.
  auto sel = t->Select(nullptr, 3, 3, nullptr);
  EXPECT_EQ(sel->Count(), 0);
  EXPECT_TRUE(host::SameObject(sel->Target(), host::Ref<host::ITable>(t)));
  // Every other pair tried, swapped or out of range, is refused.
  for (auto codes : {std::pair{1, 3}, {2, 3}, {3, 1}, {3, 2}, {0, 0}, {4, 3}})
    EXPECT_EQ(ErrorNumber([&] { t->Select(nullptr, codes.first, codes.second, nullptr); }),
              host::err::kInvalidArgument)
        << codes.first << "," << codes.second;
  // A non-null object in either object argument is refused as well.
  auto something = host::MakeRef<ObjectSet>();
  EXPECT_EQ(ErrorNumber([&] { t->Select(something, 3, 3, nullptr); }), host::err::kInvalidArgument);
  EXPECT_EQ(ErrorNumber([&] { t->Select(nullptr, 3, 3, something); }), host::err::kInvalidArgument);
}

TEST(SelectionSet, KeepsDistinctIdsAscendingAndItsCursorSkipsMissingRows) {
  Builder b;
  auto t = b.Workspace("atlas").Table("t", {{"n", kInteger}}, {{10}, {20}, {30}});
  auto sel = t->Select(nullptr, 3, 3, nullptr);
  // Duplicates collapse and 99, which has no row, is still kept: four ids, ascending.
  for (int32_t id : {3, 1, 3, 99, 1, 2}) sel->Add(id);
  EXPECT_EQ(sel->Count(), 4);
  EXPECT_EQ(host::As<SelectionSet>(sel)->Ids(), (std::vector<int32_t>{1, 2, 3, 99}));
  // The cursor walks the ids in order, skips 99 because no row has it, and stays exhausted after
  // the end.
  auto cursor = sel->Search(nullptr, false);
  std::vector<int32_t> seen;
  while (auto row = cursor->NextRow()) seen.push_back(row->OID());
  EXPECT_EQ(seen, (std::vector<int32_t>{1, 2, 3}));
  EXPECT_FALSE(cursor->NextRow());
  // A non-null filter passed to Search is refused.
  EXPECT_EQ(ErrorNumber([&] { sel->Search(host::MakeRef<ObjectSet>(), false); }),
            host::err::kInvalidArgument);
}

TEST(ObjectSet, EnumeratesInAddOrderAndResets) {
  Builder b;
  auto t = b.Workspace("atlas").Table("t", {{"n", kInteger}}, {{10}, {20}});
  // A set from the factory takes any object, rows or not.
  auto set = b.Factory().NewSet();
  set->Add(t->RowAt(1));
  set->Add(t->RowAt(0));
  auto other = std::make_shared<ImageLayer>("x");
  set->Add(host::Ref<host::Object>(other));  // not a row: the set still takes it
  EXPECT_EQ(set->Count(), 3);
  // Next returns objects in the order they were added, row 2 before row 1.
  EXPECT_EQ(host::As<host::IRow>(set->Next())->OID(), 2);
  EXPECT_EQ(host::As<host::IRow>(set->Next())->OID(), 1);
  EXPECT_TRUE(host::SameObject(set->Next(), host::Ref<host::Object>(other)));
  EXPECT_FALSE(set->Next());
  // Reset restarts enumeration from the first added object.
  set->Reset();
  EXPECT_EQ(host::As<host::IRow>(set->Next())->OID(), 2);
}

}  // namespace
}  // namespace tolvane::map
