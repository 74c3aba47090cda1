// A throw-away PostgreSQL server for tests: initdb in a temporary folder, its Unix socket in that
// folder, TCP on 127.0.0.1 only at a free port, stopped and removed by Stop() or the destructor.
// Run as root (as CI is), the server runs as the unprivileged user `postgres` that Debian's
// package creates, since initdb and postgres refuse root.
//
//   PgServer server;
//   server.Start();                       // std::runtime_error saying why it cannot
//   server.Psql("atlas", "CREATE ROLE analyst LOGIN PASSWORD 'x'");
//   std::string admin = server.AdminConnection("atlas");   // superuser over the socket
#pragma once

#include <filesystem>
#include <string>

namespace tolvane::testing {

class PgServer {
 public:
  PgServer() = default;
  ~PgServer();
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  void Start();
  void Stop();

  int Port() const noexcept { return port_; }
  const std::filesystem::path& SocketDir() const noexcept { return dir_; }
  const std::filesystem::path& LogFile() const noexcept { return log_; }
  // "PG:host=<socket folder> port=<port> dbname=<database> user=postgres" (no password needed).
  std::string AdminConnection(const std::string& database) const;
  // Runs SQL through psql as the superuser; std::runtime_error with psql's output on failure.
  void Psql(const std::string& database, const std::string& sql) const;
  // Stops (SIGSTOP) and continues (SIGCONT) the server and every process it started, as a hung
  // host would: the kernel still answers for it.
  void Pause() const;
  void Resume() const;

 private:
  std::string AsServerUser(const std::string& command) const;
  void SignalAll(int signal) const;

  std::filesystem::path bin_;
  std::filesystem::path dir_;
  std::filesystem::path log_;
  int port_ = 0;
  bool running_ = false;
};

// A command's standard output, and its exit status (-1 when it could not run).
struct CommandResult {
  int status = -1;
  std::string output;
};
CommandResult RunCommand(const std::string& command);

// Quoted for the shell.
std::string ShellQuote(const std::string& s);

}  // namespace tolvane::testing
