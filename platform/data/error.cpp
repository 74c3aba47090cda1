#include "platform/data/error.h"

namespace tolvane::data {

namespace {
std::string Compose(const std::string& file, const std::string& where, const std::string& problem) {
  std::string out;
  if (!file.empty()) out += file + ": ";
  if (!where.empty()) out += where + ": ";
  return out + problem;
}
}  // namespace

DataError::DataError(std::string file, std::string where, std::string problem)
    : host::Error(host::err::kFail, "tolvane data", Compose(file, where, problem)),
      file_(std::move(file)),
      where_(std::move(where)),
      problem_(std::move(problem)) {}

}  // namespace tolvane::data
