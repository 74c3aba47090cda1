// The terminal host on the example atlas: the demo script, the link checked against independent
// SQL over the same files, the atlas left untouched, and bad input.
#include "apps/tolvane/session.h"

#include <gdal_priv.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <new>
#include <sstream>
#include <streambuf>

#include "platform/component/registry_file.h"
#include "platform/component/runtime.h"
#include "tests/platform_data/atlas_environment.h"
#include "tests/support/allocations.h"

namespace tolvane::app {
namespace {

namespace fs = std::filesystem;
using data::testing::AtlasDir;
using data::testing::FileHashes;
using data::testing::ScratchDir;
using data::testing::SqlIntegers;

// A closed ring in longitude and latitude whose last point repeats the first; Inside reads it with
// SRID 4326.
constexpr const char* kSpill =
    "POLYGON((-70.5 42.4,-70.33 42.45,-70.36 42.62,-70.48 42.58,-70.5 42.4))";

// Hands the given lines to a session in order. Where gives the count handed out so far, so after
// the first line it reads "test:1".
class Lines final : public LineSource {
 public:
  explicit Lines(std::vector<std::string> lines) : lines_(std::move(lines)) {}
  bool Next(std::string& line) override {
    if (next_ == lines_.size()) return false;
    line = lines_[next_++];
    return true;
  }
  std::string Where() const override { return "test:" + std::to_string(next_); }

 private:
  std::vector<std::string> lines_;
  std::size_t next_ = 0;
};

// A registry with the command registered, shared by the tests of this program.
const fs::path& Registry() {
  // A function-local static, so the registry file is written and the library registered once per
  // process, on the first call.
  static const fs::path path = [] {
    fs::path p = ScratchDir("registry") / "registry.reg";
    component::RegistryFile registry(p);
    component::Runtime runtime(registry);
    runtime.RegisterServer(TOLVANE_LIBRARY);
    return p;
  }();
  return path;
}

class SessionTest : public ::testing::Test {
 protected:
  SessionTest() {
    SessionOptions options;
    options.registry = Registry();
    options.out = &out_;
    options.err = &err_;
    session_ = std::make_unique<Session>(options);
  }

  // The line source lives only for this call; the session keeps no reference to it afterwards.
  bool Run(std::vector<std::string> lines) {
    Lines source(std::move(lines));
    return session_->Run(source);
  }

  // The identifiers `selection NAME` prints.
  std::vector<int64_t> Selected(const std::string& name) {
    // Swapping with a fresh stream empties out_, so only this command's output is parsed. The
    // header line is skipped, and the second line's integers are read up to the first word that is
    // not a number.
    std::ostringstream().swap(out_);
    EXPECT_TRUE(Run({"selection \"" + name + "\""})) << err_.str();
    std::istringstream text(out_.str());
    std::string header, ids;
    std::getline(text, header);
    std::getline(text, ids);
    std::vector<int64_t> out;
    std::istringstream words(ids);
    for (int64_t id = 0; words >> id;) out.push_back(id);
    return out;
  }

  std::ostringstream out_;
  std::ostringstream err_;
  std::unique_ptr<Session> session_;
};

// The session is destroyed before the second hash, so anything it would write on teardown is
// caught too.
TEST_F(SessionTest, DemoScriptRunsToItsEndAndLeavesTheAtlasUntouched) {
  const auto before = FileHashes(AtlasDir());
  session_->Open(AtlasDir() / "example.tvmap.json");
  std::ifstream script(TOLVANE_DEMO_SCRIPT);
  std::vector<std::string> lines;
  for (std::string line; std::getline(script, line);) lines.push_back(line);
  ASSERT_TRUE(Run(lines)) << err_.str();
  EXPECT_EQ(err_.str(), "");
  EXPECT_NE(out_.str().find("Birds: 5 selected"), std::string::npos) << out_.str();
  EXPECT_NE(out_.str().find("columns: name, jan, feb, mar, apr, may, jun, jul, aug, sep, oct, "
                            "nov, dec_"),
            std::string::npos);
  session_.reset();
  EXPECT_EQ(FileHashes(AtlasDir()), before);
}

// With the host's select tool current both copies of the link run, and each end gets exactly what
// is related to what the person selected, which stays as selected: by outline, by box, by records.
struct LinkCase {
  const char* dataset;
  const char* layer;
  const char* species;
  const char* outline;
  // Read by InBox as xmin, ymin, xmax, ymax.
  double box[4];
  // The areas' related records, and the records' related areas, as SQL over the file.
  const char* records_sql;
  const char* areas_sql;
};

std::string Inside(const char* outline) {
  return std::string("ST_Intersects(a.SHAPE, ST_GeomFromText('") + outline + "', 4326))";
}

std::string InBox(const double (&b)[4]) {
  std::ostringstream text;
  text.precision(17);
  text << "ST_MaxX(a.SHAPE) >= " << b[0] << " AND ST_MinX(a.SHAPE) <= " << b[2]
       << " AND ST_MaxY(a.SHAPE) >= " << b[1] << " AND ST_MinY(a.SHAPE) <= " << b[3];
  return text.str();
}

// Replaces the first eight-character @INSIDE@. Text without it makes find return npos, and replace
// then throws out_of_range.
std::string With(std::string sql, const std::string& condition) {
  return sql.replace(sql.find("@INSIDE@"), 8, condition);
}

TEST_F(SessionTest, LinkSelectsExactlyWhatIndependentSqlRelates) {
  // The first case goes through the BIOREL join table from areas to records; the second joins
  // areas straight to records by RARNUM.
  const LinkCase cases[] = {
      {"north_atlas.gdb",
       "BIRDS",
       "Roseate tern",
       kSpill,  // many-to-many through BIOREL
       {-70.5, 42.35, -70.3, 42.55},
       "SELECT DISTINCT b.rowid FROM biofile b JOIN BIOREL m ON m.RARNUM = b.rarnum "
       "JOIN BIRDS a ON a.AREA_ID = m.AREA_ID WHERE @INSIDE@",
       "SELECT DISTINCT a.rowid FROM BIRDS a JOIN BIOREL m ON m.AREA_ID = a.AREA_ID "
       "JOIN biofile b ON b.rarnum = m.RARNUM WHERE b.name = 'Roseate tern'"},
      {"south_atlas.gdb",
       "SHELLFISH",
       "Bay scallop",  // one-to-many, the first class naming it
       "POLYGON((-70.6 41.3,-70.3 41.35,-70.35 41.6,-70.55 41.55,-70.6 41.3))",
       {-70.6, 41.3, -70.4, 41.5},
       "SELECT DISTINCT b.rowid FROM biofile b JOIN SHELLFISH a ON a.RARNUM = b.rarnum "
       "WHERE @INSIDE@",
       "SELECT DISTINCT a.rowid FROM SHELLFISH a JOIN biofile b ON b.rarnum = a.RARNUM "
       "WHERE b.name = 'Bay scallop'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dataset);
    const fs::path dataset = AtlasDir() / c.dataset;
    // All cases share one session; opening the next dataset replaces the previous one.
    session_->Open(dataset);
    const std::string areas_in = std::string("SELECT a.rowid FROM ") + c.layer + " a WHERE ";
    // click, choose and press OK write the link before anything is selected, so the outline
    // selection is the first to propagate.
    ASSERT_TRUE(Run({"click", std::string("choose ") + c.layer, "press OK",
                     std::string("select ") + c.layer + " intersects " + c.outline}))
        << err_.str();
    const auto records = SqlIntegers(dataset, With(c.records_sql, Inside(c.outline)));
    // A non-empty expectation keeps the equality below from passing on two empty lists.
    EXPECT_FALSE(records.empty());
    EXPECT_EQ(Selected("biofile"), records);
    EXPECT_EQ(Selected(c.layer), SqlIntegers(dataset, areas_in + Inside(c.outline)));

    std::ostringstream box;
    box.precision(17);
    // Printed with the same precision as InBox, so the session and the SQL see the same doubles.
    box << "select box " << c.box[0] << ' ' << c.box[1] << ' ' << c.box[2] << ' ' << c.box[3];
    ASSERT_TRUE(Run({box.str()})) << err_.str();
    const auto boxed = SqlIntegers(dataset, areas_in + InBox(c.box));
    EXPECT_FALSE(boxed.empty());
    EXPECT_EQ(Selected(c.layer), boxed);
    EXPECT_EQ(Selected("biofile"), SqlIntegers(dataset, With(c.records_sql, InBox(c.box))));

    // Now the selection starts at the records, and the areas must follow through the link.
    ASSERT_TRUE(Run({std::string("select biofile where name = \"") + c.species + "\""}))
        << err_.str();
    const auto areas = SqlIntegers(dataset, c.areas_sql);
    EXPECT_FALSE(areas.empty());
    EXPECT_EQ(Selected(c.layer), areas);
    EXPECT_EQ(Selected("biofile"),
              SqlIntegers(dataset, std::string("SELECT rowid FROM biofile WHERE name = '") +
                                       c.species + "'"));
  }
}

// Announced replacements let each copy answer the other: the areas grow past the outline, and
// the session is exact again once the setting is off.
TEST_F(SessionTest, AnnouncedReplacementsWidenTheSelectionUntilTurnedOff) {
  const fs::path dataset = AtlasDir() / "north_atlas.gdb";
  session_->Open(dataset);
  const auto inside = SqlIntegers(dataset, "SELECT a.rowid FROM BIRDS a WHERE " + Inside(kSpill));
  const std::string select = std::string("select BIRDS intersects ") + kSpill;
  ASSERT_TRUE(Run({"click", "choose BIRDS", "press OK", "set announce-replacements on", select}))
      << err_.str();
  const auto widened = Selected("BIRDS");
  EXPECT_GT(widened.size(), inside.size());
  // std::includes needs both lists sorted ascending; together with the size check it proves a
  // strict superset.
  EXPECT_TRUE(std::includes(widened.begin(), widened.end(), inside.begin(), inside.end()));

  std::ostringstream().swap(out_);
  // A bare "set" prints the settings, and the expected text shows that OFF is accepted in capitals
  // and echoed in lower case.
  ASSERT_TRUE(Run({"set", "set announce-replacements OFF", "set", select})) << err_.str();
  EXPECT_NE(out_.str().find("announce-replacements on\nannounce-replacements off\n"),
            std::string::npos)
      << out_.str();
  EXPECT_EQ(Selected("BIRDS"), inside);
}

// Everything a person can ask of a session over a lazily opened atlas, whose columns are read when
// first needed, is answered exactly as over a fully loaded one: each case runs in two fresh
// sessions and the outputs must be equal (and say something).
TEST(LazySession, AnswersExactlyAsAFullLoad) {
  const std::string doc = (AtlasDir() / "example.tvmap.json").string();
  const std::string link = "click\nchoose Birds\npress OK";
  const struct {
    const char* name;
    std::string script;
  } cases[] = {
      {"areas to records", link + "\nselect box -70.5 42.35 -70.3 42.55\nselection Birds\n"
                                  "selection biofile\nwindow biofile"},
      {"records to areas by a column not read yet",
       link + "\nselect biofile where name = \"Roseate tern\"\nselection Birds\n"
              "selection biofile\nwindow biofile"},
      {"a null and a number not read yet",
       link + "\nselect biofile where conc = \"\"\nselection biofile\n"
              "select biofile where g_source = 2\nselection Birds"},
      {"the field display", link + "\nselect biofile where name = \"Roseate tern\"\nclick\n"
                                   "choose Birds\npress \"Select the fields to display\"\n"
                                   "press \"Clear All Checkboxes\"\ncheck bxName\n"
                                   "press \"Select all months\"\npress OK\npress OK\n"
                                   "select biofile where name = \"Roseate tern\"\n"
                                   "window biofile"},
      {"many records as CSV", link + "\nselect biofile where s_source = 1\nwindow biofile --csv"},
      {"by outline", link + std::string("\nselect Birds intersects ") + kSpill +
                         "\nselection biofile\nwindow biofile --csv"},
  };
  // Each run builds a fresh session whose first line opens the document. Output and error are
  // joined, so a difference in either fails the comparison.
  auto run = [&](const std::string& script, bool lazy) {
    SessionOptions options;
    options.registry = Registry();
    options.lazy_open = lazy;
    std::ostringstream out, err;
    options.out = &out;
    options.err = &err;
    Session session(options);
    std::vector<std::string> lines{"open " + doc};
    std::istringstream text(script);
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    Lines source(lines);
    EXPECT_TRUE(session.Run(source)) << err.str();
    return out.str() + err.str();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string full = run(c.script, false);
    // More than three newlines proves the full run said something, so two empty outputs cannot
    // match.
    EXPECT_GT(std::count(full.begin(), full.end(), '\n'), 3) << full;
    EXPECT_EQ(run(c.script, true), full);
  }
}

// A dataset changed by another program after the open: one line, the document opened again, and
// answers from the new data only.
TEST_F(SessionTest, ADatasetChangedAfterOpenIsOpenedAgainWithOneLine) {
  const fs::path dir = ScratchDir("changed_session");
  const fs::path gpkg = dir / "north_atlas.gpkg";
  // Works on a copy, so the update below never touches the shared atlas.
  fs::copy_file(AtlasDir() / "north_atlas.gpkg", gpkg);
  session_->Open(gpkg);
  ASSERT_TRUE(Run({"select biofile where rarnum = 1"})) << err_.str();
  {
    // The dataset is closed when the block ends, before the session reads again.
    std::unique_ptr<GDALDataset> ds(
        GDALDataset::Open(gpkg.c_str(), GDAL_OF_VECTOR | GDAL_OF_UPDATE));
    ASSERT_TRUE(ds);
    ds->ExecuteSQL("UPDATE biofile SET name = 'Changed tern' WHERE fid = 3", nullptr, nullptr);
  }
  std::ostringstream().swap(out_);
  ASSERT_TRUE(Run({"select biofile where name = \"Changed tern\"", "selection biofile"}))
      << err_.str();
  EXPECT_EQ(err_.str(),
            gpkg.string() + " changed since it was opened: opening " + gpkg.string() + " again\n");
  // Only fid 3 carries the new name, so the answer comes from the changed data alone.
  EXPECT_EQ(Selected("biofile"), std::vector<int64_t>{3});
}

// Standard error as a person's terminal gets it, where an interrupt (Ctrl+C, a real signal) lands
// as soon as a bar naming interrupt is drawn.
class InterruptingTerminal final : public std::streambuf {
 public:
  std::string interrupt;
  std::string text;

 protected:
  // Single characters are stored but not checked; only bulk writes through xsputn can raise the
  // interrupt.
  int overflow(int c) override {
    if (c != traits_type::eof()) text += static_cast<char>(c);
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    text.append(s, static_cast<size_t>(n));
    // The interrupt is cleared before raising, so one test case gets exactly one SIGINT.
    if (!interrupt.empty() && text.find(interrupt + " [") != std::string::npos) {
      interrupt.clear();
      std::raise(SIGINT);
    }
    return n;
  }
};

// Reads after the open show a bar (here at once, not after a second); an interrupt during one stops
// it and every read of the rest of that line, told once, keeping nothing; the next line reads again
// and answers exactly.
TEST_F(SessionTest, ReadsAfterTheOpenShowProgressAndAnInterruptStopsThem) {
  InterruptingTerminal terminal;
  std::ostream progress(&terminal);
  SessionOptions options;
  options.registry = Registry();
  options.out = &out_;
  options.err = &err_;
  // Keeping on after an error lets the interrupted line report and the next line run in the same
  // session.
  options.stop_at_first_error = false;
  options.progress = &progress;
  options.progress_after = std::chrono::milliseconds(0);
  // The old session is destroyed before the new one is built.
  session_.reset();  // one session per thread at a time
  session_ = std::make_unique<Session>(options);
  const fs::path dataset = AtlasDir() / "north_atlas.gdb";
  session_->Open(AtlasDir() / "example.tvmap.json");
  ASSERT_TRUE(Run({"click", "choose Birds", "press OK"})) << err_.str();
  const double box[4] = {-70.5, 42.35, -70.3, 42.55};
  const struct {
    const char* line;
    std::string records_sql;
  } cases[] = {
      {"select box -70.5 42.35 -70.3 42.55",  // the link reads biofile's keys
       With("SELECT DISTINCT b.rowid FROM biofile b JOIN BIOREL m ON m.RARNUM = b.rarnum "
            "JOIN BIRDS a ON a.AREA_ID = m.AREA_ID WHERE @INSIDE@",
            InBox(box))},
      {"select biofile where name = \"Roseate tern\"",  // a column not read yet
       "SELECT rowid FROM biofile WHERE name = 'Roseate tern'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const std::vector<int64_t> before = Selected("biofile");
    std::ostringstream().swap(out_);
    std::ostringstream().swap(err_);
    terminal.text.clear();
    // Matched with " [" appended, so the interrupt fires only once a bar has started, not on some
    // other mention of the name.
    terminal.interrupt = "reading biofile of north_atl";
    Run({c.line});
    const std::string told = out_.str() + err_.str();
    // An empty interrupt means the signal was raised, which proves a bar was drawn.
    EXPECT_EQ(terminal.interrupt, "") << "no bar drawn: " << terminal.text;
    const auto at = told.find("'biofile': reading it was cancelled");
    ASSERT_NE(at, std::string::npos) << told;
    // The search resumes 40 characters past the first message, so a second "cancelled" means the
    // cancellation was told twice.
    EXPECT_EQ(told.find("cancelled", at + 40), std::string::npos) << "told twice: " << told;
    // The cancelled read kept nothing, so the selection is what it was before the line.
    EXPECT_EQ(Selected("biofile"), before);

    terminal.text.clear();
    // Rerunning the same line must now read through: the bar reaches 100% and the answer matches
    // SQL.
    ASSERT_TRUE(Run({c.line})) << err_.str();
    EXPECT_NE(terminal.text.find("reading biofile of north_atl ["), std::string::npos)
        << terminal.text;
    EXPECT_NE(terminal.text.find("100%"), std::string::npos) << terminal.text;
    EXPECT_EQ(Selected("biofile"), SqlIntegers(dataset, c.records_sql));
  }
}

// Each case gets a fresh session; the run must fail with exactly one line of error that contains
// the given text.
TEST_F(SessionTest, BadInputGivesOneLineNamingTheProblem) {
  const fs::path scratch = ScratchDir("bad");
  std::ofstream(scratch / "notes.txt") << "not a dataset\n";
  std::ofstream(scratch / "broken.json") << "{ \"maps\": [ }\n";
  struct Case {
    std::vector<std::string> lines;
    std::string error;  // part of the message
  };
  const std::string doc = (AtlasDir() / "example.tvmap.json").string();
  const Case cases[] = {
      {{"open " + (scratch / "missing.gdb").string()}, "missing.gdb"},
      {{"open " + (scratch / "notes.txt").string()}, "notes.txt"},
      {{"open " + (scratch / "broken.json").string()}, "broken.json"},
      {{"open " + doc, "frobnicate"}, "unknown line 'frobnicate'"},
      {{"open " + doc, "press OK"}, "no dialog is open"},
      {{"open " + doc, "selection Owls"}, "no feature layer or stand-alone table named 'Owls'"},
      {{"open " + doc, "select Birds intersects POLYGON((0 0, 1 1"}, "POLYGON((0 0, 1 1"},
      {{"open " + doc, "select Birds where NOSUCH = 1"}, "NOSUCH"},
      {{"open " + doc, "focus Atlantis"}, "no map named 'Atlantis'"},
      {{"set announce-replacements maybe"}, "usage: set announce-replacements on|off"},
      {{"open " + doc, "select \"Birds"}, "unterminated quote"},
      {{"layers"}, "no document is open"},
      {{"open " + doc, "click", "tool none"}, "cannot be used while the dialog \"Biology Search\""},
      {{"open " + doc, std::string("select Birds ids 1\0x", 20)}, "'1\\0x'"},
      {{"open " + doc, "select box 0 nan 1 1"}, "YMIN 'nan' is not finite"},
      {{"open " + doc, "select Birds ids " + std::string(kMaxLineBytes, '1')},
       "the line is longer than 16 MB, the limit for one line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines.back());
    SessionOptions options;
    options.registry = Registry();
    std::ostringstream out, err;
    options.out = &out;
    options.err = &err;
    Session session(options);
    Lines source(c.lines);
    EXPECT_FALSE(session.Run(source));
    const std::string message = err.str();
    EXPECT_NE(message.find(c.error), std::string::npos) << message;
    EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
  }
}

// What registering the real library wrote: the class with apartment threading in this library,
// its type library, and the interface key that names both.
TEST(RealLibrary, RegistryEntries) {
  // Reads back the file written by Registry; paths are normalized before comparing, so separators
  // and dot segments do not matter.
  component::RegistryFile r(Registry());
  const std::string library = fs::absolute(TOLVANE_LIBRARY).lexically_normal().string();
  const auto clsid = r.GetValue("HKCR\\Tolvane.cAoTolvane\\Clsid");
  ASSERT_TRUE(clsid);
  const std::string cls = "HKCR\\CLSID\\" + *clsid;
  EXPECT_EQ(r.GetValue(cls), "Tolvane.cAoTolvane");
  EXPECT_EQ(r.GetValue(cls + "\\InprocServer32", "ThreadingModel"), "Apartment");
  EXPECT_EQ(fs::path(r.GetValue(cls + "\\InprocServer32").value_or("")).lexically_normal(),
            library);
  EXPECT_EQ(r.GetValue(cls + "\\ProgID"), "Tolvane.cAoTolvane");
  const auto libid = r.GetValue(cls + "\\TypeLib");
  ASSERT_TRUE(libid);
  const std::string lib = "HKCR\\TypeLib\\" + *libid + "\\1.0";
  EXPECT_EQ(r.GetValue(lib), "Tolvane");
  EXPECT_EQ(fs::path(r.GetValue(lib + "\\409\\win32").value_or("")).lexically_normal(), library);
  std::vector<std::string> interfaces;
  // The prefix has 28 characters (17 + 1 + 9 + 1), so no backslash from index 28 on means a key
  // directly under Interface rather than one of its subkeys.
  for (const std::string& key : r.Keys())
    if (key.rfind("HKEY_CLASSES_ROOT\\Interface\\", 0) == 0 &&
        key.find('\\', 28) == std::string::npos)
      interfaces.push_back(key);
  ASSERT_EQ(interfaces.size(), 1u);
  const std::string& itf = interfaces[0];
  EXPECT_EQ(r.GetValue(itf), "_cAoTolvane");
  EXPECT_EQ(r.GetValue(itf + "\\ProxyStubClsid32"), "{00020424-0000-0000-C000-000000000046}");
  EXPECT_EQ(r.GetValue(itf + "\\TypeLib"), *libid);
  EXPECT_EQ(r.GetValue(itf + "\\TypeLib", "Version"), "1.0");
}

// Skipped where allocations cannot be counted.
TEST(Tokens, ALongLineCostsMemoryInProportionAndKeepsItsRests) {
  if (!testing::kCountsAllocations)
    GTEST_SKIP() << "no allocation count beside the thread sanitizer";
  std::string line = "select Birds intersects ";
  // 24 characters of command, 6000 words of seven characters, then an 18-character comment.
  for (int i = 0; i < 6000; ++i) line += "123456 ";
  line += "# trailing comment";
  const uint64_t before = testing::AllocatedBytes();
  const Tokens t = Tokenize(line);
  EXPECT_LT(testing::AllocatedBytes() - before, 32 * line.size());
  // select, Birds, intersects and the 6000 numbers make 6003; the comment adds no word.
  ASSERT_EQ(t.words.size(), 6003u);
  // Rest keeps the original text from position 24 for 6000 * 7 - 1 = 41999 characters, so the last
  // number's trailing space and the comment are dropped.
  EXPECT_EQ(t.Rest(3), line.substr(24, 6000 * 7 - 1));
  // Quotes are kept in the rest, a # inside quotes is text, and the two spaces before the comment
  // are trimmed.
  EXPECT_EQ(Tokenize("a \"b # c\" d  # e").Rest(1), "\"b # c\" d");
}

TEST(Tokens, ReadLineStopsALongLineAtTheLimitAndEndsTheInput) {
  std::istringstream short_lines("first\nnext\nlast");
  std::string line;
  for (const char* want : {"first", "next", "last"}) {
    ASSERT_TRUE(ReadLine(short_lines, line));
    EXPECT_EQ(line, want);
  }
  // The last line has no newline, yet it is still returned; only the call after it fails.
  EXPECT_FALSE(ReadLine(short_lines, line));

  std::istringstream in(std::string(kMaxLineBytes + 10, 'x') + "\nnext\nlast");
  ASSERT_TRUE(ReadLine(in, line));
  // One byte more than the limit is returned, which lets the caller tell an overlong line from one
  // exactly at the limit.
  EXPECT_EQ(line.size(), kMaxLineBytes + 1);
  EXPECT_THROW(Tokenize(line), std::invalid_argument);
  // The long run is kMaxLineBytes + 10 x's; one more than the limit was read, leaving 9 x's plus
  // the 10 characters of "\nnext\nlast".
  EXPECT_EQ(in.rdbuf()->in_avail(), 9 + 10);  // nothing read past the limit
  // After an overlong line the input counts as ended, even though more lines remain.
  EXPECT_FALSE(ReadLine(in, line));
}

TEST(Messages, AreWholeAndSayWhenMemoryRanOut) {
  // The eight-character message keeps its NUL, written out as backslash-zero.
  EXPECT_EQ(MessageOf(LineError(std::string("bad \0 id", 8))), "bad \\0 id");
  EXPECT_EQ(MessageOf(std::bad_alloc()),
            "out of memory: the line asks for more than this machine has");
}

}  // namespace
}  // namespace tolvane::app
