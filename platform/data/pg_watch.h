// A bound on how long a read waits for a PostgreSQL server that has stopped answering. Internal to
// platform/data.
//
// A stopped server (SIGSTOP, a hung host behind a live kernel) keeps its TCP connection alive:
// keepalives and tcp_user_timeout are answered by the kernel, and statement_timeout runs on the
// server itself, so none of them ends the wait. While a Waiting lives, a thread of the watch looks
// at the rows arriving on the reading thread; when none arrive for the limit, it shuts down the
// sockets this process opened to the server, so the blocked read fails at once, and Watched turns
// whatever the read then reports into one line naming the source and the table.
//
//   auto watch = std::make_shared<PgWatch>(display, PgWaitLimit());
//   DatasetPtr ds = watch->Connecting([&] { return OpenTheDataset(); });
//   Watched(watch.get(), "table 'biofile'", [&] { ReadAllRows(); });
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/data/error.h"

namespace tolvane::data {

// Rows that arrived on this thread, counted for the watch armed here; null when none is.
inline thread_local std::atomic<uint64_t>* tls_rows_arrived = nullptr;

// How long a read may see no rows: TOLVANE_PG_TIMEOUT (whole seconds, 1 to 86400), else 20 s.
// DataError naming the variable when it is set to anything else.
std::chrono::seconds PgWaitLimit();

class PgWatch {
 public:
  PgWatch(std::string display, std::chrono::seconds limit)
      : display_(std::move(display)), limit_(limit) {}
  PgWatch(const PgWatch&) = delete;
  PgWatch& operator=(const PgWatch&) = delete;
  ~PgWatch();

  // Runs open (which makes the connection) with the watch armed, and remembers the sockets that
  // appeared meanwhile. Connections are made one at a time, so no other one's socket is taken.
  template <class Open>
  auto Connecting(Open&& open) -> decltype(open()) {
    std::lock_guard one_at_a_time(ConnectMutex());
    {
      std::lock_guard lock(mutex_);
      before_ = SocketInodes();
      connected_ = false;
    }
    Waiting waiting(*this);
    auto ds = open();
    std::lock_guard lock(mutex_);
    KeepSockets(NewSockets());
    connected_ = true;
    return ds;
  }

  // Arms the watch on this thread while it lives; nested ones change nothing.
  class Waiting {
   public:
    explicit Waiting(PgWatch& watch);
    ~Waiting();
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

   private:
    PgWatch* watch_ = nullptr;  // null when nested
    std::atomic<uint64_t>* previous_ = nullptr;
  };

  // True once the watch has shut the connection down.
  bool Cut() const { return cut_.load(); }
  // DataError "DISPLAY: WHERE: the server sent nothing for N s ..." when the watch cut.
  void ThrowIfCut(const std::string& where) const;

 private:
  struct Socket {
    int fd;
    ino_t inode;
  };
  static std::mutex& ConnectMutex();
  static std::set<ino_t> SocketInodes();
  std::vector<Socket> NewSockets() const;                // with mutex_ held
  void KeepSockets(const std::vector<Socket>& sockets);  // with mutex_ held
  void Run();
  void ShutDown();  // with mutex_ held

  const std::string display_;
  const std::chrono::seconds limit_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool armed_ = false;
  bool connected_ = false;
  std::set<ino_t> before_;  // sockets open before the connection was made
  // Our own duplicates of the connection's sockets, once made: shutting one down reaches the
  // connection without touching a descriptor libpq may be closing at that moment.
  std::vector<int> kept_;
  std::atomic<uint64_t> rows_{0};
  std::atomic<bool> cut_{false};
  std::thread thread_;
};

// Runs read with watch armed (no watch: just runs it). When the watch cut the connection
// meanwhile, what read threw or returned gives way to the watch's one line, naming the table the
// failure named, else where.
template <class Read>
auto Watched(PgWatch* watch, const std::string& where, Read&& read) -> decltype(read()) {
  if (!watch) return read();
  PgWatch::Waiting waiting(*watch);
  try {
    if constexpr (std::is_void_v<decltype(read())>) {
      read();
      watch->ThrowIfCut(where);
    } else {
      auto result = read();
      watch->ThrowIfCut(where);
      return result;
    }
  } catch (const DataError& e) {
    watch->ThrowIfCut(e.Where().empty() ? where : e.Where());
    throw;
  } catch (...) {
    watch->ThrowIfCut(where);
    throw;
  }
}

}  // namespace tolvane::data
