#include "apps/tolvane/tokens.h"

#include <stdexcept>

namespace tolvane::app {

Tokens Tokenize(const std::string& line) {
  Tokens t;
  std::size_t i = 0;
  const std::size_t n = line.size();
  auto skip_blanks = [&] {
    while (i < n && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
  };
  skip_blanks();
  while (i < n && line[i] != '#') {
    t.rests.push_back(line.substr(i));
    std::string word;
    if (line[i] == '"') {
      ++i;
      bool closed = false;
      while (i < n) {
        if (line[i] == '\\' && i + 1 < n) {
          word += line[i + 1];
          i += 2;
        } else if (line[i] == '"') {
          ++i;
          closed = true;
          break;
        } else {
          word += line[i++];
        }
      }
      if (!closed) throw std::invalid_argument("unterminated quote");
    } else {
      while (i < n && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') word += line[i++];
    }
    t.words.push_back(std::move(word));
    skip_blanks();
  }
  // Trim a trailing comment off the rests.
  for (auto& rest : t.rests) {
    bool quoted = false;
    for (std::size_t k = 0; k < rest.size(); ++k) {
      if (rest[k] == '"') quoted = !quoted;
      if (rest[k] == '#' && !quoted) {
        rest.erase(k);
        break;
      }
    }
    while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t' || rest.back() == '\r'))
      rest.pop_back();
  }
  return t;
}

std::string Quote(const std::string& word) {
  if (!word.empty() && word.find_first_of(" \t\r\"#\\") == std::string::npos) return word;
  std::string out = "\"";
  for (char c : word) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace tolvane::app
