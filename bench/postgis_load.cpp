// Loading the north atlas from PostgreSQL/PostGIS against loading it from the GeoPackage.
//
//   tolvane_bench_postgis [--scale N] [--runs R]
//   tolvane_bench_postgis --first-selection OPEN_BENCH [--scale N] [--runs R] [--hold]
//
// Starts a throw-away server (as the tests do), writes the example atlas at scale N (default
// 10000) and loads it into the server, then loads the same north atlas R times (default 5) each
// way: north_atlas.gpkg through platform/data, and a map document naming the north schema's
// tables over TCP on 127.0.0.1 as a password-protected role, with the loader's fetch size and
// with GDAL's default one. Prints the median wall milliseconds, the CPU milliseconds of this
// process, and those of the server (its postmaster, its live backends and the reaped ones).
//
// With --first-selection: the whole example document over the database instead, each run a
// tolvane_bench_open process (lazy open to the end of the first box selection), key columns
// read by binary copy and, taking turns, through GDAL's loop (TOLVANE_PG_COPY=0). Prints each
// run's line, then `postgis_ms=... cpu_ms=...` (medians, copy) and the same through GDAL's loop.
// --hold keeps the server until standard input ends, after printing the document's path.
#include <gdal_priv.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/data/dataset.h"
#include "platform/data/document.h"
#include "tests/postgis/pg_server.h"

namespace {

namespace fs = std::filesystem;
using tolvane::testing::PgServer;
using tolvane::testing::RunCommand;
using tolvane::testing::ShellQuote;

double CpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// CPU of a process from /proc/PID/stat: utime + stime, plus its reaped children's when asked.
double ProcessCpuMs(const std::string& pid, bool children, long* parent = nullptr) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> f;
  for (std::string w; fields >> w;) f.push_back(w);
  if (f.size() < 15) return 0;
  if (parent) *parent = std::stol(f[1]);  // field 4, ppid
  // Fields 14-17 (utime, stime, cutime, cstime) are f[11]..f[14].
  double ticks = std::stod(f[11]) + std::stod(f[12]);
  if (children) ticks += std::stod(f[13]) + std::stod(f[14]);
  return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The server's CPU so far: the postmaster with its reaped children, and its live children.
double ServerCpuMs(const PgServer& server) {
  std::ifstream pidfile(server.SocketDir() / "data" / "postmaster.pid");
  std::string pid;
  std::getline(pidfile, pid);
  double total = ProcessCpuMs(pid, true);
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    long parent = 0;
    const double cpu = ProcessCpuMs(name, false, &parent);
    if (std::to_string(parent) == pid) total += cpu;
  }
  return total;
}

struct Timing {
  std::vector<double> wall, cpu, server;
  size_t rows = 0;
};

template <class F>
void Measure(const PgServer& server, Timing& t, F&& load) {
  const double server_before = ServerCpuMs(server);
  const auto start = std::chrono::steady_clock::now();
  const double cpu = CpuMs();
  t.rows = load();
  t.cpu.push_back(CpuMs() - cpu);
  t.wall.push_back(
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  // Closed connections' backends end and are reaped a moment later.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  t.server.push_back(ServerCpuMs(server) - server_before);
}

void Print(const char* what, const Timing& t) {
  std::cout << "  " << what << "  rows " << t.rows << "  wall " << Median(t.wall) << " ms  cpu "
            << Median(t.cpu) << " ms  server cpu " << Median(t.server) << " ms\n";
}

size_t Rows(const std::vector<std::shared_ptr<tolvane::map::Workspace>>& workspaces) {
  size_t rows = 0;
  for (const auto& ws : workspaces)
    for (const auto& t : ws->Tables()) rows += t->Size();
  return rows;
}

std::map<std::string, double> KeyValues(const std::string& line) {
  std::map<std::string, double> out;
  std::istringstream words(line);
  for (std::string w; words >> w;)
    if (const size_t eq = w.find('='); eq != std::string::npos)
      out[w.substr(0, eq)] = std::atof(w.c_str() + eq + 1);
  return out;
}

// The whole document over TCP as the analyst; runs of tolvane_bench_open, copy and GDAL's loop
// taking turns.
int FirstSelection(const PgServer& server, const fs::path& dir, const std::string& open_bench,
                   int runs, bool hold) {
  nlohmann::json doc =
      nlohmann::json::parse(std::ifstream(dir / "atlas" / "example.postgis.tvmap.json"));
  const std::string tcp = "PG:host=127.0.0.1 port=" + std::to_string(server.Port()) +
                          " dbname=atlas user=analyst active_schema=";
  std::function<void(nlohmann::json&)> rewrite = [&](nlohmann::json& v) {
    if (v.is_object()) {
      if (v.contains("source") && v["source"].is_string())
        v["source"] =
            tcp + (v["source"].get<std::string>().find("active_schema=south") != std::string::npos
                       ? "south"
                       : "north");
      for (auto& [key, member] : v.items()) rewrite(member);
    } else if (v.is_array()) {
      for (auto& item : v) rewrite(item);
    }
  };
  rewrite(doc);
  const fs::path document = dir / "analyst.tvmap.json";
  std::ofstream(document) << doc.dump(2);
  if (hold) {
    std::cout << "ready " << document.string() << " (PGPASSWORD=bench-only)" << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
    }
    return 0;
  }
  std::map<bool, std::vector<double>> wall, cpu;
  for (int r = 0; r < runs; ++r) {
    for (const bool copy : {true, false}) {
      const auto run = RunCommand(
          std::string("TOLVANE_PG_COPY=") + (copy ? "1" : "0") + " " + ShellQuote(open_bench) +
          " " + ShellQuote((dir / "atlas").string()) + " lazy " + ShellQuote(document.string()));
      if (run.status != 0) throw std::runtime_error("tolvane_bench_open failed: " + run.output);
      const auto f = KeyValues(run.output);
      if (!f.count("wall_ms") || !f.count("cpu_ms"))
        throw std::runtime_error("tolvane_bench_open said: " + run.output);
      wall[copy].push_back(f.at("wall_ms"));
      cpu[copy].push_back(f.at("cpu_ms"));
      std::cout << "copy=" << copy << " " << run.output;
    }
  }
  std::cout << "postgis_ms=" << Median(wall[true]) << " cpu_ms=" << Median(cpu[true])
            << " gdal_loop_ms=" << Median(wall[false]) << " gdal_loop_cpu_ms=" << Median(cpu[false])
            << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string scale = "10000";
  int runs = 5;
  std::string open_bench;
  bool hold = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--hold") {
      hold = true;
    } else if (i + 1 == argc) {
      std::cerr << "usage: tolvane_bench_postgis [--first-selection OPEN_BENCH] [--scale N] "
                   "[--runs R] [--hold]\n";
      return 2;
    } else if (arg == "--scale") {
      scale = argv[++i];
    } else if (arg == "--runs") {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--first-selection") {
      open_bench = argv[++i];
    } else {
      std::cerr << "usage: tolvane_bench_postgis [--first-selection OPEN_BENCH] [--scale N] "
                   "[--runs R] [--hold]\n";
      return 2;
    }
  }
  GDALAllRegister();
  try {
    PgServer server;
    server.Start();
    const fs::path dir = server.SocketDir() / "work";
    fs::create_directories(dir);
    server.Psql("postgres", "CREATE DATABASE atlas");
    server.Psql("atlas", "CREATE EXTENSION postgis");
    server.Psql("atlas", "CREATE ROLE analyst LOGIN PASSWORD 'bench-only'");
    std::cerr << "writing the atlas at scale " << scale << " and loading it into the server\n";
    const auto load = RunCommand(ShellQuote(TOLVANE_EXAMPLE_ATLAS) + " --scale " + scale +
                                 " --postgis " + ShellQuote(server.AdminConnection("atlas")) + " " +
                                 ShellQuote((dir / "atlas").string()));
    if (load.status != 0) throw std::runtime_error(load.output);
    server.Psql("atlas",
                "GRANT USAGE ON SCHEMA north, south TO analyst; GRANT SELECT ON ALL TABLES IN "
                "SCHEMA north, south TO analyst");
    ::setenv("PGPASSWORD", "bench-only", 1);
    if (!open_bench.empty()) return FirstSelection(server, dir, open_bench, runs, hold);

    // The north map and its relationship classes, read over TCP as the analyst.
    nlohmann::json doc =
        nlohmann::json::parse(std::ifstream(dir / "atlas" / "example.postgis.tvmap.json"));
    const std::string source = "PG:host=127.0.0.1 port=" + std::to_string(server.Port()) +
                               " dbname=atlas user=analyst active_schema=north";
    nlohmann::json north = {{"maps", nlohmann::json::array({doc["maps"][0]})},
                            {"relationships", nlohmann::json::array()}};
    for (auto& l : north["maps"][0]["layers"]) l["source"] = source;
    for (auto& t : north["maps"][0]["tables"]) t["source"] = source;
    for (auto rel : doc["relationships"]) {
      if (rel["origin"]["source"].get<std::string>().find("active_schema=north") ==
          std::string::npos)
        continue;
      rel["origin"]["source"] = rel["destination"]["source"] = source;
      if (rel.contains("mapping")) rel["mapping"]["source"] = source;
      north["relationships"].push_back(rel);
    }
    const fs::path north_doc = dir / "north.tvmap.json";
    std::ofstream(north_doc) << north.dump(2);
    const fs::path gpkg = dir / "atlas" / "north_atlas.gpkg";

    Timing from_gpkg, from_pg, from_pg_default_fetch;
    for (int r = 0; r < runs; ++r) {
      Measure(server, from_gpkg, [&] { return Rows({tolvane::data::OpenDataset(gpkg)}); });
      Measure(server, from_pg,
              [&] { return Rows(tolvane::data::OpenDocument(north_doc).workspaces); });
      CPLSetConfigOption("OGR_PG_CURSOR_PAGE", "500");  // GDAL's default
      Measure(server, from_pg_default_fetch,
              [&] { return Rows(tolvane::data::OpenDocument(north_doc).workspaces); });
      CPLSetConfigOption("OGR_PG_CURSOR_PAGE", nullptr);
    }
    std::cout << "scale " << scale << ", median of " << runs << " loads of the north atlas\n";
    Print("GeoPackage               ", from_gpkg);
    Print("PostGIS                  ", from_pg);
    Print("PostGIS, fetch 500 rows  ", from_pg_default_fetch);
    const double gpkg_cpu = Median(from_gpkg.cpu);
    const double pg_cpu = Median(from_pg.cpu) + Median(from_pg.server);
    std::cout << "ratios: postgis_vs_gpkg_wall=" << Median(from_pg.wall) / Median(from_gpkg.wall)
              << " postgis_vs_gpkg_cpu_with_server=" << pg_cpu / gpkg_cpu << "\n";
  } catch (const std::exception& e) {
    std::cerr << "tolvane_bench_postgis: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
