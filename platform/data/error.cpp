/*
 * Builds the data layer's errors. Each error keeps its file, place and problem apart for callers,
 * while the host::Error description joins them as "file: where: problem" on one line and leaves
 * out any empty part. ReadCancelled carries the host's aborted code instead of the failure code.
 * ReadBusy always uses the same problem text.
 */
#include "platform/data/error.h"

#include "platform/data/dataset.h"

namespace tolvane::data {

namespace {
// GDAL and libpq break their messages over lines and indent them; a message here is one line.
std::string OneLine(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\n' && c != '\r') {
      out += c == '\t' ? ' ' : c;
      continue;
    }
    // A line break, with any whitespace after it, becomes a single space, and none is added at the
    // start or the end. For example, "a\n   b\n" gives "a b".
    while (i + 1 < text.size() && (text[i + 1] == ' ' || text[i + 1] == '\t' ||
                                   text[i + 1] == '\n' || text[i + 1] == '\r'))
      ++i;
    if (!out.empty() && out.back() != ' ' && i + 1 < text.size()) out += ' ';
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string Compose(const std::string& file, const std::string& where, const std::string& problem) {
  std::string out;
  if (!file.empty()) out += file + ": ";
  if (!where.empty()) out += where + ": ";
  // The parts are joined before being flattened, so line breaks inside the file name or place are
  // folded as well.
  return OneLine(out + problem);
}
}  // namespace

DataError::DataError(std::string file, std::string where, std::string problem)
    : DataError(host::err::kFail, std::move(file), std::move(where), std::move(problem)) {}

DataError::DataError(int32_t number, std::string file, std::string where, std::string problem)
    : host::Error(number, "tolvane data", Compose(file, where, problem)),
      file_(std::move(file)),
      where_(std::move(where)),
      problem_(std::move(problem)) {}

ReadCancelled::ReadCancelled(std::string file, std::string where, std::string problem)
    : DataError(host::err::kAborted, std::move(file), std::move(where), std::move(problem)) {}

ReadBusy::ReadBusy(std::string file, std::string where)
    : DataError(std::move(file), std::move(where),
                "cannot be read while another read of it is under way") {}

}  // namespace tolvane::data
