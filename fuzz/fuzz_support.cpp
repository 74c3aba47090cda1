/*
 * Gives every fuzz target one per-process scratch folder, made on first use and removed at exit,
 * plus helpers that write inputs there, copy the fixture once, silence GDAL and split input into
 * lines.
 */
#include "fuzz_support.h"

#include <cpl_error.h>
#include <gdal.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace tolvane::fuzz {

namespace fs = std::filesystem;

namespace {

struct Scratch {
  fs::path dir;
  Scratch() {
    // Memory-backed when possible: every input is written to a file.
    const char* tmp = std::getenv("TMPDIR");
    std::error_code ec;
    // A non-empty TMPDIR wins; otherwise /dev/shm if it exists, else /tmp.
    const std::string base = tmp && *tmp                        ? tmp
                             : fs::is_directory("/dev/shm", ec) ? "/dev/shm"
                                                                : "/tmp";
    std::string pattern = base + "/tolvane-fuzz-XXXXXX";
    // mkdtemp replaces the XXXXXX in place with a unique name and creates the folder.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot create " + pattern);
    dir = pattern;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

}  // namespace

const fs::path& ScratchDir() {
  // A function-local static: built on the first call, destroyed at process exit.
  static Scratch scratch;
  return scratch.dir;
}

void WriteFile(const fs::path& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

fs::path FixtureCopy() {
  // Copied on the first call only; later calls return the same path.
  static const fs::path copy = [] {
    fs::path to = ScratchDir() / "atlas.gpkg";
    fs::copy_file(TOLVANE_FUZZ_FIXTURE, to, fs::copy_options::overwrite_existing);
    return to;
  }();
  return copy;
}

void QuietGdal() {
  GDALAllRegister();
  CPLSetErrorHandler(CPLQuietErrorHandler);
}

std::vector<std::string> Lines(const uint8_t* data, size_t size, size_t max_lines) {
  std::vector<std::string> lines;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t pos = 0;
  while (pos < text.size() && lines.size() < max_lines) {
    // A final line without '\n' still counts: "a\n\nb" gives "a", "", "b", while "a\n" gives just
    // "a".
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

}  // namespace tolvane::fuzz
