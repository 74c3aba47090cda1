#include "platform/data/pg_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace tolvane::data {

namespace {

constexpr std::chrono::seconds kDefaultWait{20};
constexpr long kLongestWait = 86400;
constexpr std::chrono::milliseconds kLook{200};

// The inode of the socket open as fd; 0 when fd is not a socket.
ino_t SocketInode(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return 0;
  return st.st_ino;
}

// Every open descriptor of this process that is a socket, with its inode.
std::vector<std::pair<int, ino_t>> OpenSockets() {
  std::vector<std::pair<int, ino_t>> out;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return out;
  const int own = ::dirfd(dir);
  while (const dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end || fd == own) continue;
    if (const ino_t inode = SocketInode(static_cast<int>(fd)))
      out.emplace_back(static_cast<int>(fd), inode);
  }
  ::closedir(dir);
  return out;
}

}  // namespace

std::chrono::seconds PgWaitLimit() {
  const char* text = std::getenv("TOLVANE_PG_TIMEOUT");
  if (!text) return kDefaultWait;
  char* end = nullptr;
  const long seconds = std::strtol(text, &end, 10);
  if (end == text || *end || seconds < 1 || seconds > kLongestWait)
    throw DataError("TOLVANE_PG_TIMEOUT", "",
                    "must be a whole number of seconds from 1 to " + std::to_string(kLongestWait) +
                        " (how long to wait for a PostgreSQL server that sends nothing)");
  return std::chrono::seconds(seconds);
}

std::mutex& PgWatch::ConnectMutex() {
  static std::mutex mutex;
  return mutex;
}

std::set<ino_t> PgWatch::SocketInodes() {
  std::set<ino_t> out;
  for (const auto& [fd, inode] : OpenSockets()) out.insert(inode);
  return out;
}

std::vector<PgWatch::Socket> PgWatch::NewSockets() const {
  std::vector<Socket> out;
  for (const auto& [fd, inode] : OpenSockets()) {
    if (before_.count(inode)) continue;
    // Only a stream socket connected to a peer can be libpq's.
    int type = 0;
    socklen_t length = sizeof type;
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0)
      continue;
    out.push_back({fd, inode});
  }
  return out;
}

PgWatch::~PgWatch() {
  for (const int fd : kept_) ::close(fd);
}

void PgWatch::KeepSockets(const std::vector<Socket>& sockets) {
  for (const Socket& s : sockets) {
    const int own = ::fcntl(s.fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) continue;
    // The descriptor may have been closed and reused between the look and the copy.
    if (SocketInode(own) == s.inode)
      kept_.push_back(own);
    else
      ::close(own);
  }
}

PgWatch::Waiting::Waiting(PgWatch& watch) {
  std::lock_guard lock(watch.mutex_);
  if (watch.armed_) return;
  watch_ = &watch;
  watch.armed_ = true;
  previous_ = tls_rows_arrived;
  tls_rows_arrived = &watch.rows_;
  watch.thread_ = std::thread([&watch] { watch.Run(); });
}

PgWatch::Waiting::~Waiting() {
  if (!watch_) return;
  {
    std::lock_guard lock(watch_->mutex_);
    watch_->armed_ = false;
  }
  watch_->wake_.notify_all();
  watch_->thread_.join();
  tls_rows_arrived = previous_;
}

void PgWatch::Run() {
  std::unique_lock lock(mutex_);
  uint64_t seen = rows_.load();
  auto last = std::chrono::steady_clock::now();
  while (armed_ && !cut_.load()) {
    wake_.wait_for(lock, kLook);
    if (!armed_) return;
    const auto now = std::chrono::steady_clock::now();
    if (const uint64_t rows = rows_.load(); rows != seen) {
      seen = rows;
      last = now;
    } else if (now - last >= limit_) {
      ShutDown();
    }
  }
}

void PgWatch::ShutDown() {
  // Told before the read it wakes can ask.
  cut_.store(true);
  if (connected_) {
    for (const int fd : kept_) ::shutdown(fd, SHUT_RDWR);
    return;
  }
  // Still connecting: the descriptors are libpq's, so only shut down (it closes them), and only
  // while each is still the socket it was.
  for (const Socket& s : NewSockets())
    if (SocketInode(s.fd) == s.inode) ::shutdown(s.fd, SHUT_RDWR);
}

void PgWatch::ThrowIfCut(const std::string& where) const {
  if (!cut_.load()) return;
  throw DataError(display_, where,
                  "the server sent nothing for " + std::to_string(limit_.count()) +
                      " s (stopped or held up); gave up waiting (TOLVANE_PG_TIMEOUT sets the "
                      "wait in seconds)");
}

}  // namespace tolvane::data
