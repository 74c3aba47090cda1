// Splitting a terminal or script line into words: blanks separate, double quotes keep blanks
// inside a word ("Marine mammals"), a backslash inside quotes escapes the next character, and
// '#' outside quotes starts a comment.
#pragma once

#include <cstddef>
#include <istream>
#include <string>
#include <vector>

namespace tolvane::app {

// The longest line a script or session takes (a WKT outline of a few hundred thousand points).
inline constexpr std::size_t kMaxLineBytes = 16u << 20;

struct Tokens {
  std::vector<std::string> words;
  // The text after the first k words, as typed (for WKT and values with blanks), without a
  // trailing comment or blanks; k < words.size().
  std::string Rest(std::size_t k) const;

  std::string line;
  std::vector<std::size_t> starts;  // where each word begins in line
};

// Throws std::invalid_argument with a short reason for an unterminated quote or a line longer
// than kMaxLineBytes.
Tokens Tokenize(const std::string& line);

// Reads one line without its end; false at the end of input. Stops a longer line after
// kMaxLineBytes + 1 bytes (Tokenize refuses it) and ends the input there: the rest of such a line
// may be endless.
bool ReadLine(std::istream& in, std::string& line);

// Quotes a word when it needs it, so that Tokenize gives it back.
std::string Quote(const std::string& word);

}  // namespace tolvane::app
