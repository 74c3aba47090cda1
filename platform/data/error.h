// The one error the data layer raises: a host::Error (host failure code) whose description names
// the file and, where there is one, the place inside it (a JSON path of a map document, a table
// or relationship class of a dataset), then the problem.
//
//   try {
//     auto loaded = data::Open("atlas/example.tvmap.json");
//   } catch (const data::DataError& e) {
//     std::cerr << e.Description() << "\n";
//     // atlas/example.tvmap.json: maps[0].layers[3].class: no feature class 'BIRDZ' in
//     north_atlas.gdb
//   }
//
// Catching host::Error catches it too. Nothing is written and nothing half-loaded escapes.
#pragma once

#include <cstdint>
#include <string>

#include "host/error.h"

namespace tolvane::data {

class DataError : public host::Error {
 public:
  // file may be empty (a query polygon has none); where may be empty.
  DataError(std::string file, std::string where, std::string problem);

  const std::string& File() const noexcept { return file_; }
  const std::string& Where() const noexcept { return where_; }
  const std::string& Problem() const noexcept { return problem_; }

 protected:
  DataError(int32_t number, std::string file, std::string where, std::string problem);

 private:
  std::string file_;
  std::string where_;
  std::string problem_;
};

}  // namespace tolvane::data
