/*
 * Splits a line into words while recording where each word began, so that Rest can return the raw
 * text after the first k words. ReadLine supplies lines from a stream under the same byte limit,
 * and Quote builds words that Tokenize gives back unchanged.
 */
#include "apps/tolvane/tokens.h"

#include <stdexcept>
#include <string>

namespace tolvane::app {

namespace {

bool Blank(char c) {
  return c == ' ' || c == '\t' || c == '\r';
}

}  // namespace

// Scans from word k's start and flips the quoted flag on each '"' so a '#' inside quotes stays
// text, then trims trailing blanks; for `set a "x #y" # c`, Rest(2) stops at the second '#' and
// returns `"x #y"` with its quotes.
std::string Tokens::Rest(std::size_t k) const {
  std::size_t end = starts.at(k);
  bool quoted = false;
  for (; end < line.size(); ++end) {
    if (line[end] == '"') quoted = !quoted;
    if (line[end] == '#' && !quoted) break;
  }
  while (end > starts[k] && Blank(line[end - 1])) --end;
  return line.substr(starts[k], end - starts[k]);
}

Tokens Tokenize(const std::string& line) {
  if (line.size() > kMaxLineBytes)
    throw std::invalid_argument("the line is longer than " + std::to_string(kMaxLineBytes >> 20) +
                                " MB, the limit for one line");
  Tokens t;
  t.line = line;
  std::size_t i = 0;
  const std::size_t n = line.size();
  auto skip_blanks = [&] {
    while (i < n && Blank(line[i])) ++i;
  };
  skip_blanks();
  while (i < n && line[i] != '#') {
    t.starts.push_back(i);
    std::string word;
    // Inside quotes a backslash takes the next character literally; a backslash that is the last
    // character of the line is kept as itself.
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
      while (i < n && !Blank(line[i])) word += line[i++];
    }
    t.words.push_back(std::move(word));
    skip_blanks();
  }
  return t;
}

bool ReadLine(std::istream& in, std::string& line) {
  line.clear();
  if (in.fail()) return false;
  std::streambuf* buf = in.rdbuf();
  bool any = false;
  // Reads byte by byte from the stream buffer, so the limit applies before an endless line is held
  // whole; any tells a last line without '\n' apart from no line at all.
  for (int c = buf->sbumpc(); c != std::char_traits<char>::eof(); c = buf->sbumpc()) {
    any = true;
    if (c == '\n') return true;
    line += static_cast<char>(c);
    // Its end may never come (standard input from /dev/zero): the input ends here.
    if (line.size() > kMaxLineBytes) {
      in.setstate(std::ios::failbit);
      return true;
    }
  }
  // A partial last line still returns true here; the next call finds end of input at once and
  // returns false.
  in.setstate(std::ios::eofbit);
  return any;
}

std::string Quote(const std::string& word) {
  // An empty word is quoted as "" because Tokenize would otherwise drop it.
  if (!word.empty() && word.find_first_of(" \t\r\"#\\") == std::string::npos) return word;
  std::string out = "\"";
  for (char c : word) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace tolvane::app
