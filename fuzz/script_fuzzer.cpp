// Script lines: the tokenizer on every line (each word, quoted, comes back as that word), then the
// lines run as a script in a session on the example GeoPackage.
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "apps/tolvane/tokens.h"
#include "fuzz_support.h"
#include "session_support.h"

using namespace tolvane;

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

void CheckTokens(const std::string& line) {
  app::Tokens t;
  try {
    t = app::Tokenize(line);
  } catch (const std::invalid_argument&) {
    return;
  }
  for (size_t i = 0; i < t.words.size(); ++i) {
    Check(t.Rest(i).size() <= line.size());
    const auto back = app::Tokenize(app::Quote(t.words[i]));
    Check(back.words.size() == 1 && back.words[0] == t.words[i]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::TheSession();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto lines = fuzz::Lines(data, size, 64);
  for (const auto& line : lines) CheckTokens(line);
  fuzz::Reopen();
  fuzz::RunLines(lines);
  return 0;
}
