// The watch on a database connection, over a socket pair standing in for libpq's socket: a peer
// that keeps sending rows is never cut, one that goes silent is cut after the wait, and the read
// blocked on it then ends with the watch's one line.
#include "platform/data/pg_watch.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace tolvane::data {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

struct Pair {
  int ours = -1;
  int server = -1;
  ~Pair() {
    ::close(ours);
    ::close(server);
  }
};

// Blocks until the peer sends a byte or the socket is shut down; true for a byte.
bool ReceiveOne(int fd) {
  char c;
  return ::recv(fd, &c, 1, 0) == 1;
}

TEST(PgWatch, CutsOnlyAConnectionThatSendsNothingForTheWait) {
  PgWatch watch("PG:dbname=test", seconds(1));
  Pair pair;
  watch.Connecting([&] {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    pair.ours = fds[0];
    pair.server = fds[1];
    return 0;
  });

  // Rows arriving every 300 ms for twice the wait: the connection stays.
  Watched(&watch, "table 'alive'", [&] {
    for (int i = 0; i < 7; ++i) {
      ASSERT_EQ(::send(pair.server, "r", 1, 0), 1);
      ASSERT_TRUE(ReceiveOne(pair.ours));
      if (tls_rows_arrived) tls_rows_arrived->fetch_add(1);
      std::this_thread::sleep_for(milliseconds(300));
    }
  });
  EXPECT_FALSE(watch.Cut());

  // Then nothing: the blocked read ends once the wait is over, with the watch's line.
  const auto start = steady_clock::now();
  std::string message;
  try {
    Watched(&watch, "table 'silent'", [&] {
      if (!ReceiveOne(pair.ours)) throw DataError("PG:dbname=test", "table 'silent'", "cut short");
    });
  } catch (const DataError& e) {
    message = e.Description();
  }
  EXPECT_TRUE(watch.Cut());
  EXPECT_GE(steady_clock::now() - start, seconds(1));
  EXPECT_NE(message.find("PG:dbname=test: table 'silent': the server sent nothing for 1 s"),
            std::string::npos)
      << message;
}

TEST(PgWatch, TheWaitComesFromTheEnvironment) {
  const std::pair<const char*, long> cases[] = {
      {nullptr, 20}, {"5", 5}, {"86400", 86400}, {"0", -1}, {"-3", -1}, {"5s", -1}, {"", -1}};
  for (const auto& [text, seconds_expected] : cases) {
    SCOPED_TRACE(text ? text : "(unset)");
    if (text) {
      ::setenv("TOLVANE_PG_TIMEOUT", text, 1);
    } else {
      ::unsetenv("TOLVANE_PG_TIMEOUT");
    }
    if (seconds_expected < 0) {
      EXPECT_THROW(PgWaitLimit(), DataError);
    } else {
      EXPECT_EQ(PgWaitLimit(), seconds(seconds_expected));
    }
  }
  ::unsetenv("TOLVANE_PG_TIMEOUT");
}

}  // namespace
}  // namespace tolvane::data
