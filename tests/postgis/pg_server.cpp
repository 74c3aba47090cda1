/*
 * Runs a throw-away PostgreSQL server for tests by shelling out to the newest installed initdb and
 * pg_ctl, then drives it through psql and process signals. Start picks the server's programs,
 * makes a temporary folder (handed to user postgres when running as root), initialises a cluster
 * there and tries up to three free loopback ports. Every later call reuses bin_, dir_ and port_,
 * so Start must come first. Commands go through RunCommand, which merges standard error into the
 * captured output, and ShellQuote, which keeps each path or SQL text one shell word. Stop, also
 * run by the destructor, stops the server at once and deletes the folder.
 */
#include "tests/postgis/pg_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace tolvane::testing {

namespace fs = std::filesystem;

namespace {

// The newest installed server's programs (Debian keeps them out of PATH).
fs::path ServerBin() {
  // Only version folders holding bin/initdb count; a missing /usr/lib/postgresql sets ec and
  // leaves the list empty instead of throwing.
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec))
    if (fs::exists(e.path() / "bin" / "initdb")) found.push_back(e.path() / "bin");
  if (found.empty())
    throw std::runtime_error(
        "no PostgreSQL server under /usr/lib/postgresql (scripts/setup installs postgresql)");
  // Versions compare as numbers, so 9 sorts before 16, where as strings "16" would sort first; a
  // folder name not starting with digits makes stoi throw.
  std::sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) {
    return std::stoi(a.parent_path().filename()) < std::stoi(b.parent_path().filename());
  });
  return found.back();
}

// Binding port 0 lets the kernel choose an unused port, read back with getsockname; the socket
// closes before the server binds, so another process may take the port meanwhile, which is why
// Start retries.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("no socket for finding a free port");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  if (port == 0) throw std::runtime_error("no free port on 127.0.0.1");
  return port;
}

}  // namespace

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  // Each single quote becomes '\'' (close the quote, an escaped quote, reopen): it's becomes
  // 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

CommandResult RunCommand(const std::string& command) {
  CommandResult result;
  // Merging standard error puts initdb's, pg_ctl's and psql's complaints into the output that the
  // exceptions quote.
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return result;
  std::array<char, 4096> buf;
  for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0;)
    result.output.append(buf.data(), n);
  const int status = ::pclose(pipe);
  // A command killed by a signal reports -1, as does one popen could not start.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

PgServer::~PgServer() {
  Stop();
}

std::string PgServer::AsServerUser(const std::string& command) const {
  // Only root must switch to user postgres; any other caller runs the server as itself.
  if (::geteuid() != 0) return command;
  // From a folder the server's user may enter (the caller's may be root's own).
  return "cd " + ShellQuote(dir_.string()) + " && runuser -u postgres -- " + command;
}

void PgServer::Start() {
  bin_ = ServerBin();
  // As root the server's user must reach the folder: /tmp rather than a TMPDIR of root's own.
  const fs::path parent = ::geteuid() == 0 ? fs::path("/tmp") : fs::temp_directory_path();
  std::string templ = (parent / "tolvane_pg_XXXXXX").string();
  if (!::mkdtemp(templ.data())) throw std::runtime_error("cannot create a temporary folder");
  dir_ = templ;
  log_ = dir_ / "server.log";
  if (::geteuid() == 0) {
    const passwd* pw = ::getpwnam("postgres");
    if (!pw)
      throw std::runtime_error(
          "running as root, and there is no user 'postgres' to run the server as "
          "(scripts/setup installs postgresql, which creates it)");
    if (::chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0)
      throw std::runtime_error("cannot hand " + dir_.string() + " to user postgres");
  }
  // Local connections are trusted (the socket is in our own folder); TCP ones need a password.
  const CommandResult init = RunCommand(AsServerUser(
      ShellQuote((bin_ / "initdb").string()) + " -D " + ShellQuote((dir_ / "data").string()) +
      " -U postgres -E UTF8 --no-locale --no-sync --auth-local=trust --auth-host=scram-sha-256"));
  if (init.status != 0) throw std::runtime_error("initdb failed: " + init.output);
  // The loop ends at the first successful start; each retry takes a fresh port in case the last
  // one was taken.
  for (int attempt = 0; attempt < 3 && !running_; ++attempt) {
    port_ = FreePort();
    const std::string options = "-c listen_addresses=127.0.0.1 -p " + std::to_string(port_) +
                                " -k " + dir_.string() + " -c fsync=off -c full_page_writes=off";
    const CommandResult start = RunCommand(AsServerUser(
        ShellQuote((bin_ / "pg_ctl").string()) + " -D " + ShellQuote((dir_ / "data").string()) +
        " -l " + ShellQuote(log_.string()) + " -o " + ShellQuote(options) + " -w -t 60 start"));
    running_ = start.status == 0;
  }
  if (!running_) {
    const CommandResult log = RunCommand("tail -n 20 " + ShellQuote(log_.string()));
    throw std::runtime_error("the server did not start: " + log.output);
  }
}

void PgServer::Stop() {
  if (running_) {
    RunCommand(AsServerUser(ShellQuote((bin_ / "pg_ctl").string()) + " -D " +
                            ShellQuote((dir_ / "data").string()) + " -m immediate -w stop"));
    running_ = false;
  }
  // Clearing dir_ makes a second Stop, such as the destructor's after an explicit one, do nothing.
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    dir_.clear();
  }
}

std::string PgServer::AdminConnection(const std::string& database) const {
  return "PG:host=" + dir_.string() + " port=" + std::to_string(port_) + " dbname=" + database +
         " user=postgres";
}

void PgServer::Psql(const std::string& database, const std::string& sql) const {
  const CommandResult r = RunCommand(
      "psql -X -q -v ON_ERROR_STOP=1 -h " + ShellQuote(dir_.string()) + " -p " +
      std::to_string(port_) + " -U postgres -d " + ShellQuote(database) + " -c " + ShellQuote(sql));
  if (r.status != 0) throw std::runtime_error("psql: " + sql + ": " + r.output);
}

void PgServer::SignalAll(int signal) const {
  // The postmaster's pid heads postmaster.pid; its children are found by their parent's pid.
  std::ifstream pid_file(dir_ / "data" / "postmaster.pid");
  pid_t postmaster = 0;
  if (!(pid_file >> postmaster) || postmaster <= 0)
    throw std::runtime_error("no postmaster.pid in " + dir_.string());
  std::vector<pid_t> pids{postmaster};
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    // Only numeric /proc entries are processes; names like self are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // pid (comm) state ppid ...: comm may hold blanks, so read after its closing parenthesis.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    // Only direct children of the postmaster are collected, not their descendants.
    if (rest >> state >> parent && parent == postmaster) pids.push_back(std::stoi(name));
  }
  // kill's failures are ignored, so a process that has already exited does not stop the rest being
  // signalled.
  for (pid_t pid : pids) ::kill(pid, signal);
}

void PgServer::Pause() const {
  SignalAll(SIGSTOP);
}

void PgServer::Resume() const {
  SignalAll(SIGCONT);
}

}  // namespace tolvane::testing
