// Opening lazily reads identifiers, join keys and envelopes only; every other value, read when
// first used (a page of rows, or a whole column), equals what a full load gives. A dataset that
// changes after open is never read again: the read fails naming it, never mixing two versions.

#include <gdal_priv.h>
#include <gtest/gtest.h>
#include <ogrsf_frmts.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "platform/data/dataset.h"
#include "platform/data/document.h"
#include "tests/platform_data/atlas_environment.h"

namespace tolvane::data {
namespace {

namespace fs = std::filesystem;
using testing::AtlasDir;
using testing::FileHashes;
using testing::ScratchDir;

LoadOptions Lazy() {
  LoadOptions o;
  o.lazy = true;
  return o;
}

void ExpectSame(const map::Table& lazy, const map::Table& full) {
  SCOPED_TRACE("table " + full.DatasetName());
  ASSERT_EQ(lazy.Oids(), full.Oids());
  ASSERT_EQ(lazy.FieldCount(), full.FieldCount());
  const auto* lfc = dynamic_cast<const map::FeatureClass*>(&lazy);
  const auto* ffc = dynamic_cast<const map::FeatureClass*>(&full);
  ASSERT_EQ(lfc == nullptr, ffc == nullptr);
  // Single values first, as a table window asks for them (pages), then whole columns.
  const size_t n = full.Size();
  for (size_t r : {size_t{0}, n / 2, n - 1, size_t{700}, size_t{1}}) {
    if (r >= n) continue;
    for (int32_t k = 0; k < full.FieldCount(); ++k)
      ASSERT_EQ(lazy.ValueAt(r, k), full.ValueAt(r, k)) << "row " << r << ", field " << k;
  }
  std::vector<int32_t> all(static_cast<size_t>(full.FieldCount()));
  for (int32_t k = 0; k < full.FieldCount(); ++k) all[static_cast<size_t>(k)] = k;
  lazy.ReadColumns(all);
  for (size_t r = 0; r < n; ++r)
    for (int32_t k = 0; k < full.FieldCount(); ++k)
      ASSERT_EQ(lazy.ValueAt(r, k), full.ValueAt(r, k)) << "row " << r << ", field " << k;
  if (!ffc) return;
  for (size_t r = 0; r < n; ++r) {
    const map::ShapeView a = lfc->ShapeAt(r);
    const map::ShapeView b = ffc->ShapeAt(r);
    ASSERT_EQ(a.envelope.IsEmpty(), b.envelope.IsEmpty()) << "row " << r;
    if (!a.envelope.IsEmpty()) {
      ASSERT_EQ(
          std::vector<double>({a.envelope.xmin, a.envelope.ymin, a.envelope.xmax, a.envelope.ymax}),
          std::vector<double>(
              {b.envelope.xmin, b.envelope.ymin, b.envelope.xmax, b.envelope.ymax}));
    }
    ASSERT_TRUE(std::equal(a.payload.begin(), a.payload.end(), b.payload.begin(), b.payload.end()))
        << "row " << r;
  }
}

TEST(LazyOpen, ReadsKeysFirstAndTheRestAsWhatAFullLoadGives) {
  const auto before = FileHashes(AtlasDir());
  const fs::path doc = AtlasDir() / "example.tvmap.json";
  auto lazy = OpenDocument(doc, Lazy());
  auto full = OpenDocument(doc);
  ASSERT_EQ(lazy.workspaces.size(), full.workspaces.size());
  for (size_t w = 0; w < full.workspaces.size(); ++w) {
    const auto& lt = lazy.workspaces[w]->Tables();
    const auto& ft = full.workspaces[w]->Tables();
    ASSERT_EQ(lt.size(), ft.size());
    // Only what relationship classes join on is there at first.
    for (const auto& t : lt) {
      if (t->DatasetName() != "biofile") continue;
      EXPECT_TRUE(t->IsRead(t->FindField("rarnum")));
      EXPECT_FALSE(t->IsRead(t->FindField("name")));
    }
    for (size_t i = 0; i < ft.size(); ++i) ExpectSame(*lt[i], *ft[i]);
  }
  EXPECT_EQ(ChangedDataset(lazy), "");
  EXPECT_EQ(FileHashes(AtlasDir()), before);
}

// Changes another program makes after the open.
void UpdateRow(const fs::path& gpkg) {
  std::unique_ptr<GDALDataset> ds(GDALDataset::Open(gpkg.c_str(), GDAL_OF_VECTOR | GDAL_OF_UPDATE));
  ASSERT_TRUE(ds);
  ds->ExecuteSQL("UPDATE biofile SET name = 'changed' WHERE fid = 1", nullptr, nullptr);
}
void Rewrite(const fs::path& gpkg) {
  const fs::path other = gpkg.parent_path() / "other.gpkg";
  fs::copy_file(gpkg, other);
  UpdateRow(other);
  fs::rename(other, gpkg);
}
void RewriteGdbTable(const fs::path& gdb) {
  // The biofile table's rows rewritten in place by another writer.
  std::unique_ptr<GDALDataset> ds(GDALDataset::Open(gdb.c_str(), GDAL_OF_VECTOR | GDAL_OF_UPDATE));
  ASSERT_TRUE(ds);
  OGRLayer* bio = ds->GetLayerByName("biofile");
  ASSERT_TRUE(bio);
  OGRFeatureUniquePtr f(bio->GetFeature(1));
  ASSERT_TRUE(f);
  f->SetField("name", "changed");
  ASSERT_EQ(bio->SetFeature(f.get()), OGRERR_NONE);
}

TEST(LazyOpen, ADatasetChangedAfterOpenIsNamedAndNeverMixed) {
  const struct {
    const char* name;
    const char* dataset;
    void (*change)(const fs::path&);
  } cases[] = {
      {"row updated", "north_atlas.gpkg", UpdateRow},
      {"file rewritten", "north_atlas.gpkg", Rewrite},
      {"geodatabase table rewritten", "north_atlas.gdb", RewriteGdbTable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = ScratchDir("lazy_changed");
    const fs::path path = dir / c.dataset;
    fs::copy(AtlasDir() / c.dataset, path, fs::copy_options::recursive);
    auto loaded = Open(path, Lazy());
    auto bio = FindTableIgnoringCase(*loaded.workspaces[0], "biofile");
    ASSERT_TRUE(bio);
    const int32_t name = bio->FindField("name");
    const host::Value first = bio->ValueAt(0, name);  // a page read before the change stays
    c.change(path);
    EXPECT_EQ(ChangedDataset(loaded), path.string());
    EXPECT_EQ(bio->ValueAt(0, name), first);
    for (auto read : {+[](const map::Table&t, int32_t k) { t.ValueAt(t.Size() - 1, k); },
                      +[](const map::Table&t, int32_t k) { t.ReadColumn(k); }}) {
      try {
        read(*bio, name);
        ADD_FAILURE() << "read after the change";
      } catch (const DataError& e) {
        EXPECT_EQ(e.File(), path.string());
        EXPECT_NE(e.Problem().find("changed since it was opened"), std::string::npos)
            << e.Description();
      }
    }
    EXPECT_FALSE(bio->IsRead(name));

    // Rows not read before the change are not read from the changed file either, however asked.
    const fs::path untouched = ScratchDir("lazy_changed_unread") / c.dataset;
    fs::copy(AtlasDir() / c.dataset, untouched, fs::copy_options::recursive);
    auto unread = Open(untouched, Lazy());
    auto bio_unread = FindTableIgnoringCase(*unread.workspaces[0], "biofile");
    ASSERT_TRUE(bio_unread);
    EXPECT_FALSE(bio_unread->RowsRead());
    c.change(untouched);
    EXPECT_EQ(ChangedDataset(unread), untouched.string());
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        bio_unread->Size();
        ADD_FAILURE() << "rows read after the change";
      } catch (const DataError& e) {
        EXPECT_EQ(e.File(), untouched.string());
        EXPECT_NE(e.Problem().find("changed since it was opened"), std::string::npos)
            << e.Description();
      }
    }
    EXPECT_FALSE(bio_unread->RowsRead());
  }
}

TEST(LazyOpen, CancelStopsTheOpen) {
  std::atomic<bool> cancel{false};
  LoadOptions options = Lazy();
  options.cancel = &cancel;
  options.progress = [&](uint64_t, uint64_t) { cancel = true; };
  EXPECT_THROW(OpenDocument(AtlasDir() / "example.tvmap.json", options), ReadCancelled);
  options.lazy = false;
  cancel = false;
  EXPECT_THROW(OpenDataset(AtlasDir() / "north_atlas.gpkg", options), ReadCancelled);
}

// Reads after the open are told to the host (begin, progress, end) and stop when it cancels:
// nothing of a stopped read is kept, a read that starts while the cancel is set stops at once, and
// once the host clears it the next use reads again and gives what a full load gives.
TEST(LazyOpen, ReadsAfterTheOpenAreToldAndACancelKeepsNothing) {
  struct Heard {
    std::vector<std::string> begun;
    int ended = 0;
    uint64_t last = 0, total = 0;
  };
  const struct {
    const char* name;
    const char* table;
    std::function<void(map::Table&)> use;
  } cases[] = {
      {"rows", "biofile", [](map::Table& t) { t.Size(); }},
      {"a column", "biofile", [](map::Table& t) { t.ReadColumn(t.FindField("name")); }},
      {"shapes", "BIRDS", [](map::Table& t) { dynamic_cast<map::FeatureClass&>(t).ShapeAt(0); }},
  };
  for (const char* dataset : {"north_atlas.gdb", "north_atlas.gpkg"}) {
    const auto full = OpenDataset(AtlasDir() / dataset);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(dataset) + ": " + c.name);
      std::atomic<bool> cancel{false};
      Heard heard;
      auto later = std::make_shared<LaterReads>();
      later->begin = [&](const std::string& what, uint64_t) { heard.begun.push_back(what); };
      bool press = false;  // cancels at the first progress report, as a person's press lands
      later->progress = [&](uint64_t done, uint64_t total) {
        heard.last = done;
        heard.total = total;
        if (press) cancel = true;
      };
      later->end = [&] { ++heard.ended; };
      later->cancel = &cancel;
      LoadOptions options = Lazy();
      options.later = later;
      const auto ws = OpenDataset(AtlasDir() / dataset, options);
      auto table = FindTableIgnoringCase(*ws, c.table);
      ASSERT_TRUE(table);
      if (std::string(c.name) != "rows") table->Size();
      heard = Heard();

      press = true;
      EXPECT_THROW(c.use(*table), ReadCancelled);
      press = false;
      EXPECT_THROW(c.use(*table), ReadCancelled);
      EXPECT_EQ(heard.begun.size(), 2u);
      EXPECT_EQ(heard.ended, 2);
      EXPECT_EQ(table->RowsRead(), std::string(c.name) != "rows");
      if (const int32_t name = table->FindField("name"); name >= 0) {
        EXPECT_FALSE(table->IsRead(name));
      }

      cancel = false;
      heard = Heard();
      c.use(*table);
      ASSERT_EQ(heard.begun.size(), 1u);
      EXPECT_EQ(heard.begun[0], std::string(c.table) + " of " + dataset);
      EXPECT_EQ(heard.ended, 1);
      EXPECT_GT(heard.total, 0u);
      EXPECT_EQ(heard.last, heard.total);
      ExpectSame(*table, *FindTableIgnoringCase(*full, c.table));
    }
  }
}

// A column read apart, on a thread of its own, leaves the table as it is until the table's own
// thread hands it over; what the table's thread asks of the dataset meanwhile fails at once
// rather than wait; the host's reading dialog is not told of it, and its cancel keeps nothing.
TEST(LazyOpen, AColumnReadApartIsHandedOverAndTurnsOtherReadsAwayMeanwhile) {
  for (const char* dataset : {"north_atlas.gdb", "north_atlas.gpkg"}) {
    SCOPED_TRACE(dataset);
    const auto full = OpenDataset(AtlasDir() / dataset);
    int told = 0;
    auto later = std::make_shared<LaterReads>();
    later->begin = [&](const std::string&, uint64_t) { ++told; };
    LoadOptions options = Lazy();
    options.later = later;
    const auto ws = OpenDataset(AtlasDir() / dataset, options);
    auto table = FindTableIgnoringCase(*ws, "biofile");
    ASSERT_TRUE(table);
    table->Size();
    told = 0;
    const int32_t name = table->FindField("name");
    int32_t other = -1;
    for (int32_t k = 1; k < table->FieldCount() && other < 0; ++k)
      if (k != name && !table->IsRead(k)) other = k;
    ASSERT_FALSE(table->IsRead(name));
    ASSERT_GE(other, 0);

    std::atomic<bool> inside{false}, release{false};
    map::ColumnSource::ApartReport report;
    report.progress = [&](uint64_t, uint64_t) {
      inside = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    std::unique_ptr<map::ColumnSource::ColumnsApart> kept;
    std::exception_ptr failure;
    std::thread reader([&] {
      try {
        kept = table->Source()->ReadColumnsApart(*table, {name}, report);
      } catch (...) {
        failure = std::current_exception();
      }
    });
    while (!inside) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Waiting here would wait for ever: the read apart holds on until this thread lets it go.
    EXPECT_THROW(table->ReadColumn(other), ReadBusy);
    EXPECT_THROW(table->ValueAt(0, other), ReadBusy);
    release = true;
    reader.join();
    ASSERT_FALSE(failure);
    ASSERT_TRUE(kept);
    EXPECT_FALSE(table->IsRead(name));  // read, not handed over yet
    kept->Fill(*table);
    EXPECT_TRUE(table->IsRead(name));
    EXPECT_EQ(told, 0);
    const auto& whole = *FindTableIgnoringCase(*full, "biofile");
    for (size_t r = 0; r < whole.Size(); ++r)
      ASSERT_EQ(table->ValueAt(r, name), whole.ValueAt(r, name)) << "row " << r;

    std::atomic<bool> cancel{true};
    report.progress = nullptr;
    report.cancel = &cancel;
    EXPECT_THROW(table->Source()->ReadColumnsApart(*table, {other}, report), ReadCancelled);
    EXPECT_FALSE(table->IsRead(other));
    table->ReadColumn(other);  // the dataset is free again
    EXPECT_TRUE(table->IsRead(other));
  }
}

}  // namespace
}  // namespace tolvane::data
