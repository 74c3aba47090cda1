// tolvane-example-atlas: writes the example atlases and their map document into a folder.
//
//   tolvane-example-atlas [--scale N] [--force] [--postgis CONNECTION] OUTDIR
//
// Exit status: 0 written, 1 a file could not be written (one line on stderr naming it), 2 usage.

#include <gdal_priv.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "atlas_content.h"
#include "atlas_writer.h"
#include "map_document.h"
#include "postgis_loader.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kProgram = "tolvane-example-atlas";
// Upper bound for --scale, checked by ParseScale. The usage text puts 10 × N biofile records in
// each atlas, so this allows up to 50,000,000 records.
constexpr int kMaxScale = 5'000'000;

constexpr const char* kUsage =
    "Usage: tolvane-example-atlas [--scale N] [--force] [--postgis CONNECTION] OUTDIR\n"
    "\n"
    "Writes the example atlases into OUTDIR:\n"
    "  north_atlas.gdb     File Geodatabase, north region\n"
    "  south_atlas.gdb     File Geodatabase, south region\n"
    "  north_atlas.gpkg    GeoPackage copy of the north atlas\n"
    "  example.tvmap.json  map document over the three\n"
    "\n"
    "Options:\n"
    "  --scale N   N biology areas per atlas and 10 x N biofile records (default 120)\n"
    "  --force     replace those files when they exist (nothing else in OUTDIR is touched)\n"
    "  --postgis CONNECTION\n"
    "              also load both atlases into that PostgreSQL/PostGIS database (schemas north\n"
    "              and south; e.g. PG:host=localhost dbname=atlas user=loader; the password from\n"
    "              PGPASSWORD or ~/.pgpass) and write example.postgis.tvmap.json over it; with\n"
    "              --force, tables of those names there are replaced\n"
    "  --help      show this text\n";

// Thrown by the helpers in this file and caught in main. Main prints it as one line, "program:
// path: problem", and returns 1.
struct Failure {
  fs::path path;
  std::string problem;
};

// Filled by ParseArguments. Each --scale replaces the previous value, so the last one given wins.
struct Options {
  int scale = atlas::kDefaultAreas;
  bool force = false;
  std::string postgis;  // a "PG:" connection, or empty
  // The single positional argument. It may still need creating; PrepareOutDir does that.
  fs::path out_dir;
};

// Never returns. It prints exactly one line to stderr and exits with status 2, so callers need no
// error path after it; the test counts that single newline.
[[noreturn]] void UsageError(const std::string& problem) {
  std::cerr << kProgram << ": " << problem << " (try --help)\n";
  std::exit(2);
}

// std::from_chars must consume the whole text, so "5x", " 5" and "+5" are all rejected. An
// out-of-range number sets ec and is rejected too. For example, "ten" gives
// errc::invalid_argument, which becomes a usage error.
int ParseScale(const std::string& text) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < atlas::kLayerCount ||
      value > kMaxScale) {
    UsageError("--scale wants a whole number from " + std::to_string(atlas::kLayerCount) + " to " +
               std::to_string(kMaxScale) + ", not '" + text + "'");
  }
  return value;
}

Options ParseArguments(int argc, char** argv) {
  Options options;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Help ends parsing at once with status 0, so arguments after it are never checked.
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      std::exit(0);
    } else if (arg == "--force") {
      options.force = true;
    } else if (arg == "--postgis") {
      // Checked before consuming argv[i + 1], so a trailing "--postgis" is a usage error rather
      // than a read of argv[argc].
      if (i + 1 >= argc) UsageError("--postgis needs a connection (PG:dbname=...)");
      options.postgis = argv[++i];
    } else if (arg == "--scale") {
      if (i + 1 >= argc) UsageError("--scale needs a number");
      options.scale = ParseScale(argv[++i]);
    } else if (arg.rfind("--scale=", 0) == 0) {
      options.scale = ParseScale(arg.substr(8));
    } else if (arg == "--") {
      for (++i; i < argc; ++i) positional.emplace_back(argv[i]);
    } else if (arg.size() > 1 && arg[0] == '-') {
      UsageError("unknown option '" + arg + "'");
    } else {
      positional.push_back(arg);
    }
  }
  // Both no folder (an empty command line) and two folders ("a b") are usage errors.
  if (positional.size() != 1) UsageError("expected one output folder");
  options.out_dir = positional.front();
  return options;
}

// The paths this program writes, and the side files SQLite may leave beside the GeoPackage.
std::vector<fs::path> OwnPaths(const fs::path& dir) {
  // The SQLite side files are listed so that a run without --force refuses to write beside stale
  // ones, and --force clears them along with the rest.
  return {dir / atlas::kNorthGdb,
          dir / atlas::kSouthGdb,
          dir / atlas::kNorthGpkg,
          dir / (std::string(atlas::kNorthGpkg) + "-journal"),
          dir / (std::string(atlas::kNorthGpkg) + "-wal"),
          dir / (std::string(atlas::kNorthGpkg) + "-shm"),
          dir / atlas::kMapDocument,
          dir / atlas::kPostgisDocument};
}

// Either marker file is enough. An error while checking counts as not found, so the folder is
// refused rather than removed.
bool LooksLikeGeodatabase(const fs::path& dir) {
  std::error_code ec;
  return fs::is_regular_file(dir / "gdb", ec) ||
         fs::is_regular_file(dir / "a00000001.gdbtable", ec);
}

// Refuses existing outputs unless forced; when forced removes them, and only them, once all of
// them have been found to be ours.
void ClearOwnPaths(const Options& options) {
  // Two passes. Every path is checked first, and any refusal throws before the first removal, so a
  // refused run leaves all existing outputs in place.
  std::vector<std::pair<fs::path, bool>> doomed;  // path, is a geodatabase folder
  for (const fs::path& path : OwnPaths(options.out_dir)) {
    std::error_code ec;
    // symlink_status judges a link itself rather than its target. A link is neither a directory
    // nor a regular file, so both checks below refuse it and nothing is followed into.
    const fs::file_status status = fs::symlink_status(path, ec);
    // A missing path is the normal case. Any other error stops the run.
    if (ec && ec != std::errc::no_such_file_or_directory) throw Failure{path, ec.message()};
    if (!fs::exists(status)) continue;
    if (!options.force) throw Failure{path, "already exists (use --force to replace it)"};
    const bool gdb = path.extension() == ".gdb";
    // remove_all is only allowed on a .gdb path that is a real directory carrying a geodatabase
    // marker.
    if (gdb && (!fs::is_directory(status) || !LooksLikeGeodatabase(path))) {
      throw Failure{path, "is not a File Geodatabase; left in place"};
    }
    if (!gdb && !fs::is_regular_file(status)) {
      throw Failure{path, "is not a regular file; left in place"};
    }
    doomed.emplace_back(path, gdb);
  }
  // The first failed removal throws, and paths already removed before it stay removed.
  for (const auto& [path, gdb] : doomed) {
    std::error_code ec;
    if (gdb) {
      fs::remove_all(path, ec);
    } else {
      fs::remove(path, ec);
    }
    if (ec) throw Failure{path, "cannot remove: " + ec.message()};
  }
}

// If status fails, for example on a missing folder, the folder is created. create_directories
// returns false without an error when nothing needed creating, so only a set ec counts as failure.
void PrepareOutDir(const Options& options) {
  std::error_code ec;
  const fs::file_status status = fs::status(options.out_dir, ec);
  if (fs::exists(status)) {
    if (!fs::is_directory(status)) throw Failure{options.out_dir, "is not a folder"};
  } else if (!fs::create_directories(options.out_dir, ec) && ec) {
    throw Failure{options.out_dir, "cannot create folder: " + ec.message()};
  }
  // Runs before any atlas is generated, so a refusal costs no generation time.
  ClearOwnPaths(options);
}

// Returns an empty Progress when stderr is not a terminal. Redirected runs, like the test's
// "2>file", then see only the one failure line. The label is captured by value, so the callback
// does not depend on `dataset` staying alive.
atlas::Progress MakeProgress(const fs::path& dataset) {
  if (isatty(STDERR_FILENO) == 0) return nullptr;
  const std::string label = dataset.filename().string();
  return [label](const std::string& what, int64_t done, int64_t total) {
    // "\r" returns to the line start and "\033[K" clears the rest, so each update overwrites the
    // previous one on the same line.
    std::fprintf(stderr, "\r%s: %s %lld/%lld\033[K", label.c_str(), what.c_str(),
                 static_cast<long long>(done), static_cast<long long>(total));
    if (done == total) std::fputc('\r', stderr);
    std::fflush(stderr);
  };
}

void WriteDataset(const atlas::Atlas& content, const fs::path& path, atlas::Format format) {
  try {
    // Only WriteError is caught here. Other exceptions leave any partial dataset behind and reach
    // main's last handler.
    atlas::WriteAtlas(content, path, format, MakeProgress(path));
  } catch (const atlas::WriteError& e) {
    // What was begun in this run is ours to take away again.
    std::error_code ec;
    fs::remove_all(path, ec);
    // The writer's own path is reported, which may differ from `path`.
    throw Failure{e.Path(), e.what()};
  }
  // Erases the progress text left on the terminal line before "wrote" is printed.
  if (isatty(STDERR_FILENO) != 0) std::fputs("\033[K", stderr);
  std::cout << "wrote " << path.string() << "\n";
}

// Binary mode writes the text byte for byte. close() comes before the check so that a failed final
// flush also shows in the stream state.
void WriteMapDocument(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  out.close();
  if (!out) throw Failure{path, "cannot write the map document"};
  std::cout << "wrote " << path.string() << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  Options options = ParseArguments(argc, argv);
  if (!options.postgis.empty()) {
    try {
      // The connection is checked and replaced by CheckConnection's result before anything on disk
      // is touched. Its WriteError becomes a usage error with status 2.
      options.postgis = atlas::CheckConnection(options.postgis);
    } catch (const atlas::WriteError& e) {
      UsageError(e.what());
    }
  }
  // The quiet handler keeps GDAL's own messages off stderr. Failures reach the user only through
  // the exceptions caught below.
  GDALAllRegister();
  CPLPushErrorHandler(CPLQuietErrorHandler);
  try {
    PrepareOutDir(options);
    const fs::path& dir = options.out_dir;
    {
      // Each atlas lives in its own block, so north is released before south is generated. Both
      // north datasets are written from the same generated content.
      const atlas::Atlas north = atlas::GenerateAtlas(atlas::NorthRegion(), options.scale);
      WriteDataset(north, dir / atlas::kNorthGdb, atlas::Format::kFileGeodatabase);
      WriteDataset(north, dir / atlas::kNorthGpkg, atlas::Format::kGeoPackage);
    }
    {
      const atlas::Atlas south = atlas::GenerateAtlas(atlas::SouthRegion(), options.scale);
      WriteDataset(south, dir / atlas::kSouthGdb, atlas::Format::kFileGeodatabase);
    }
    // Written only after all three datasets have succeeded.
    WriteMapDocument(dir / atlas::kMapDocument, atlas::MapDocumentText());
    if (!options.postgis.empty()) {
      std::vector<atlas::Region> regions = {atlas::NorthRegion(), atlas::SouthRegion()};
      // Declared in the order a File Geodatabase lists its classes, so links pick the same one.
      for (atlas::Region& r : regions)
        std::sort(r.relationships.begin(), r.relationships.end(),
                  [](const auto& a, const auto& b) { return a.name < b.name; });
      // Takes the same force flag, so tables of these names in the database are only replaced with
      // --force.
      atlas::LoadIntoPostgis(options.postgis, dir, regions, options.force);
      std::cout << "loaded " << dir.string() << "/*.gdb into " << options.postgis << "\n";
      WriteMapDocument(dir / atlas::kPostgisDocument,
                       atlas::PostgisDocumentText(options.postgis, regions));
    }
  } catch (const Failure& f) {
    std::cerr << kProgram << ": " << f.path.string() << ": " << f.problem << "\n";
    return 1;
  } catch (const atlas::WriteError& e) {
    std::cerr << kProgram << ": " << e.Path().string() << ": " << e.what() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << kProgram << ": " << options.out_dir.string() << ": " << e.what() << "\n";
    return 1;
  }
  return 0;
}
