#include "platform/data/gdal_support.h"

#include <cpl_string.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/data/error.h"
#include "platform/data/gdal_compat.h"

namespace tolvane::data {

namespace fs = std::filesystem;

namespace {

// GDAL's lines raised where no GdalErrors listens (a thread GDAL starts itself) go nowhere rather
// than to stderr; the reader that needs them collects them on its own thread.
void CPL_STDCALL Unheard(CPLErr, CPLErrorNum, const char*) {}

}  // namespace

void EnsureGdal() {
  static std::once_flag once;
  std::call_once(once, [] {
    GDALAllRegister();
    // A host that set a handler of its own (QGIS does) keeps it.
    const CPLErrorHandler previous = CPLSetErrorHandler(&Unheard);
    if (previous != &CPLDefaultErrorHandler) CPLSetErrorHandler(previous);
  });
}

GdalErrors::GdalErrors() {
  CPLPushErrorHandlerEx(&GdalErrors::Handler, this);
  CPLErrorReset();
}

GdalErrors::~GdalErrors() {
  CPLPopErrorHandler();
}

void GdalErrors::Clear() {
  failed_ = false;
  failure_.clear();
  CPLErrorReset();
}

void CPL_STDCALL GdalErrors::Handler(CPLErr level, CPLErrorNum, const char* message) {
  auto* self = static_cast<GdalErrors*>(CPLGetErrorHandlerUserData());
  if (!self || level < CE_Failure || self->failed_ || compat::IsUndecodableShape(message)) return;
  self->failed_ = true;
  self->failure_ = message ? message : "unknown GDAL failure";
}

void DatasetCloser::operator()(GDALDataset* ds) const {
  GDALClose(ds);
  std::error_code ec;
  if (!scratch.empty()) fs::remove_all(scratch, ec);
}

int KeptDescriptor(const fs::path& file) {
  // Closing any descriptor of a file drops every lock this process holds on it, SQLite's too: a
  // header read that opened and closed the file let another program commit in the middle of a
  // load's snapshot. One descriptor per file, then, never closed.
  static std::mutex mutex;
  static std::map<std::pair<dev_t, ino_t>, int> kept;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  std::lock_guard lock(mutex);
  if (auto it = kept.find({st.st_dev, st.st_ino}); it != kept.end()) return it->second;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  // The name may now lead to another file than the one looked at: keyed by what was opened, and
  // a descriptor of a file already kept stays open too.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    static std::vector<int> strays;
    strays.push_back(fd);
    errno = EINVAL;
    return -1;
  }
  return kept.emplace(std::pair{st.st_dev, st.st_ino}, fd).first->second;
}

bool ReadFileHeader(const fs::path& file, void* into, size_t size) {
  const int fd = KeptDescriptor(file);
  if (fd < 0) return false;
  size_t got = 0;
  while (got < size) {
    const ssize_t n =
        ::pread(fd, static_cast<char*>(into) + got, size - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

namespace {

// SQLite folds a write-ahead log into the database, or rolls back a hot journal, when it opens
// one, and GDAL checkpoints the log when it closes: each rewrites the user's file.
const char* const kSideFiles[] = {"-wal", "-journal"};

fs::path WithSuffix(const fs::path& file, const char* suffix) {
  return fs::path(file.string() + suffix);
}

// Looked for beside the real file: SQLite names them after the path it opens, and GDAL opens
// what a link points to.
bool HasSideFile(const fs::path& real) {
  std::error_code ec;
  for (const char* suffix : kSideFiles)
    if (fs::exists(WithSuffix(real, suffix), ec) || fs::is_symlink(WithSuffix(real, suffix), ec))
      return true;
  return false;
}

// A database in write-ahead-log mode (header bytes 18 and 19 are 2) makes even a reader create
// the log and its index beside it.
bool InLogMode(const fs::path& real) {
  unsigned char header[20] = {};
  if (!ReadFileHeader(real, header, sizeof header)) return false;
  return std::memcmp(header, "SQLite format 3", 15) == 0 && (header[18] == 2 || header[19] == 2);
}

// Whether a file of path could be opened now, and twice more for SQLite's own handles: an open
// that failed for want of descriptors says so rather than "not a dataset".
std::string DescriptorShortage(const fs::path& path) {
  int fds[3] = {-1, -1, -1};
  int error = 0;
  for (int& fd : fds) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      error = errno;
      break;
    }
  }
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
  if (error != EMFILE && error != ENFILE) return "";
  return std::string("cannot be opened: ") + std::strerror(error) +
         " (raise the limit with 'ulimit -n')";
}

// GDAL opens every table file of a File Geodatabase: a FIFO or device among them would block it
// or feed it without end.
void CheckGdbFolder(const fs::path& folder, const std::string& display) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& entry = it->path();
    std::error_code sec;
    const fs::file_status st = fs::status(entry, sec);
    if (fs::is_regular_file(st)) continue;
    const std::string name = entry.filename().string();
    if (fs::is_directory(st)) {
      for (const char* kind : {".gdbtable", ".gdbtablx", ".gdbindexes", ".spx", ".atx"})
        if (name.size() > std::strlen(kind) &&
            name.compare(name.size() - std::strlen(kind), std::string::npos, kind) == 0)
          throw DataError(display, "", name + ": is a folder where a table file belongs");
      continue;
    }
    throw DataError(display, "",
                    name + (fs::exists(st) ? ": is neither a regular file nor a folder"
                                           : ": is a link to nothing"));
  }
}

constexpr const char* kBusyWait = "busy_timeout=10000";

// One read transaction over the whole load: SQLite lets no writer commit while it lasts, so every
// table comes from one committed state. A writer in the middle of its commit is waited for.
void HoldSnapshot(GDALDataset& ds, const std::string& display) {
  GdalErrors errors;
  auto run = [&](const char* sql) {
    if (OGRLayer* rows = ds.ExecuteSQL(sql, nullptr, nullptr)) {
      OGRFeatureUniquePtr(rows->GetNextFeature());
      ds.ReleaseResultSet(rows);
    }
  };
  if (ds.StartTransaction() != OGRERR_NONE && !errors.Failed())
    throw DataError(display, "", "cannot be read in one snapshot");
  run("SELECT count(*) FROM sqlite_master");
  if (errors.Failed())
    throw DataError(display, "", "cannot be read in one snapshot: " + errors.Failure());
}

// A private folder removed with everything in it unless its dataset took it over.
class Scratch {
 public:
  ~Scratch() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  void Create(const std::string& display) {
    std::error_code ec;
    std::string name = (fs::temp_directory_path(ec) / "tolvane-XXXXXX").string();
    if (ec || !::mkdtemp(name.data()))
      throw DataError(display, "",
                      std::string("cannot be copied for reading without changing it: no "
                                  "temporary folder: ") +
                          std::strerror(errno));
    path_ = name;
  }
  const fs::path& Path() const noexcept { return path_; }
  fs::path Release() noexcept { return std::exchange(path_, {}); }

 private:
  fs::path path_;
};

// SQLite's lock bytes of a database file: a reader holds a read lock on the shared range, a
// writer needs a write lock on all of it before it changes a page of the file.
constexpr off_t kSqliteSharedFirst = 0x40000000 + 2;
constexpr off_t kSqliteSharedSize = 510;

// A database file under a shared lock as SQLite's readers take it: while it is held no writer can
// change the file or finish a commit, so the file and its journal agree. A writer in the middle
// of its commit is waited for (10 s at most). The lock belongs to the kept descriptor's open file
// (an OFD lock): letting it go leaves the locks SQLite holds in this process on the file alone.
class SharedLock {
 public:
  SharedLock(const fs::path& file, const std::string& display) : fd_(KeptDescriptor(file)) {
    if (fd_ < 0)
      throw DataError(display, "", std::string("cannot be read: ") + std::strerror(errno));
    struct flock lock = Range(F_RDLCK);
    for (int waited_ms = 0; ::fcntl(fd_, F_OFD_SETLK, &lock) != 0; waited_ms += 10) {
      if ((errno != EACCES && errno != EAGAIN && errno != EINTR) || waited_ms >= 10000) {
        const int error = errno;
        throw DataError(display, "",
                        error == EACCES || error == EAGAIN
                            ? "another program kept writing it for 10 s; try again"
                            : std::string("cannot be locked for reading: ") + std::strerror(error));
      }
      ::usleep(10000);
    }
  }
  ~SharedLock() {
    struct flock unlock = Range(F_UNLCK);
    ::fcntl(fd_, F_OFD_SETLK, &unlock);
  }
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;

  void CopyTo(const fs::path& to, std::error_code& ec) const {
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
      ec.assign(errno, std::generic_category());
      return;
    }
    char buffer[1 << 16];
    for (off_t at = 0;;) {
      const ssize_t got = ::pread(fd_, buffer, sizeof buffer, at);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        if (got < 0) ec.assign(errno, std::generic_category());
        break;
      }
      for (ssize_t put = 0; put < got;) {
        const ssize_t n = ::write(out, buffer + put, static_cast<size_t>(got - put));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          ec.assign(errno, std::generic_category());
          ::close(out);
          return;
        }
        put += n;
      }
      at += got;
    }
    if (::close(out) != 0 && !ec) ec.assign(errno, std::generic_category());
  }

 private:
  static struct flock Range(short type) {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = kSqliteSharedFirst;
    range.l_len = kSqliteSharedSize;
    return range;
  }

  int fd_;
};

// Copies file and its side files into scratch and lets SQLite bring the copy up to date there.
// The file is copied under SQLite's shared lock, so a live writer cannot commit between copying
// the file and its journal (a mix of two generations).
fs::path RecoveredCopy(const fs::path& file, const std::string& display, Scratch& scratch) {
  scratch.Create(display);
  const fs::path copy = scratch.Path() / file.filename();
  const SharedLock locked(file, display);
  for (const char* suffix : {"", kSideFiles[0], kSideFiles[1]}) {
    const fs::path from = WithSuffix(file, suffix);
    std::error_code ec;
    if (*suffix && !fs::exists(from, ec)) continue;
    const fs::path to = WithSuffix(copy, suffix);
    if (*suffix && !fs::is_regular_file(from, ec))
      throw DataError(display, "",
                      from.filename().string() + ": is neither a regular file nor a folder");
    if (*suffix) {
      fs::copy_file(from, to, ec);
    } else {
      locked.CopyTo(to, ec);
    }
    if (!ec) fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write, ec);
    if (ec)
      throw DataError(display, "",
                      "cannot be copied for reading without changing it: " +
                          from.filename().string() + ": " + ec.message());
  }
  static const char* const kGeoPackage[] = {"GPKG", nullptr};
  GdalErrors quiet;  // a failure shows when the copy is opened for reading
  DatasetPtr(GDALDataset::Open(copy.c_str(), GDAL_OF_VECTOR | GDAL_OF_UPDATE, kGeoPackage));
  return copy;
}

}  // namespace

void ReleaseSnapshot(GDALDataset& ds) {
  GdalErrors quiet;  // a private copy holds none
  ds.CommitTransaction();
}

HeldSnapshot::HeldSnapshot(GDALDataset* ds, const std::string& display) : ds_(ds) {
  if (ds_) HoldSnapshot(*ds_, display);
}

HeldSnapshot::~HeldSnapshot() {
  if (ds_) ReleaseSnapshot(*ds_);
}

void RefuseNul(const fs::path& path) {
  const std::string& raw = path.native();
  if (raw.find('\0') == std::string::npos) return;
  std::string shown;
  for (char c : raw) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
  throw DataError(shown, "", "the name holds a NUL character (\\0)");
}

DatasetPtr OpenReadOnly(const fs::path& path, const std::string& display) {
  RefuseNul(path);
  EnsureGdal();
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (!fs::exists(status)) {
    if (ec && ec != std::errc::no_such_file_or_directory)
      throw DataError(display, "", "cannot be reached: " + ec.message());
    throw DataError(display, "", "no such file or folder");
  }
  const bool file = fs::is_regular_file(status);
  if (!file && !fs::is_directory(status))
    throw DataError(display, "", "is neither a regular file nor a folder");
  if (::access(path.c_str(), R_OK) != 0)
    throw DataError(display, "", std::string("cannot be read: ") + std::strerror(errno));
  if (file && fs::file_size(path, ec) == 0)
    throw DataError(display, "", "is empty, not a File Geodatabase or GeoPackage");
  fs::path real = fs::canonical(path, ec);
  if (ec) real = path;
  if (!file) CheckGdbFolder(real, display);

  // A private copy is the only file nothing else can write: there SQLite may skip its locks.
  // Elsewhere SQLite's shared locks keep a writer from committing while the load reads.
  Scratch scratch;
  const bool copy = file && (HasSideFile(real) || InLogMode(real));
  const fs::path open = copy ? RecoveredCopy(real, display, scratch) : real;
  CPLStringList options;
  if (copy) options.SetNameValue("IMMUTABLE", "YES");

  static const char* const kDrivers[] = {"OpenFileGDB", "GPKG", nullptr};
  GdalErrors errors;
  // Opening reads under shared locks too: a writer in the middle of its commit is waited for
  // rather than taken for a missing table.
  struct WaitForWriters {
    WaitForWriters() { CPLSetThreadLocalConfigOption("OGR_SQLITE_PRAGMA", kBusyWait); }
    ~WaitForWriters() { CPLSetThreadLocalConfigOption("OGR_SQLITE_PRAGMA", nullptr); }
  } wait;
  DatasetPtr ds(
      GDALDataset::Open(open.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY, kDrivers, options.List()));
  if (!ds) {
    if (std::string shortage = DescriptorShortage(open); !shortage.empty())
      throw DataError(display, "", shortage);
    if (errors.Failed())
      throw DataError(display, "",
                      "cannot be opened as a File Geodatabase or GeoPackage: " + errors.Failure());
    throw DataError(display, "",
                    "is not a File Geodatabase (.gdb folder) or GeoPackage (.gpkg file)");
  }
  ds.get_deleter().scratch = scratch.Release();
  if (errors.Failed()) throw DataError(display, "", "cannot be read: " + errors.Failure());
  if (file && !copy) HoldSnapshot(*ds, display);
  return ds;
}

}  // namespace tolvane::data
