// Splitting a terminal or script line into words: blanks separate, double quotes keep blanks
// inside a word ("Marine mammals"), a backslash inside quotes escapes the next character, and
// '#' outside quotes starts a comment.
#pragma once

#include <string>
#include <vector>

namespace tolvane::app {

struct Tokens {
  std::vector<std::string> words;
  // The text after the first N words, as typed (for WKT and values with blanks).
  std::vector<std::string> rests;
};

// Throws std::invalid_argument with a short reason for an unterminated quote.
Tokens Tokenize(const std::string& line);

// Quotes a word when it needs it, so that Tokenize gives it back.
std::string Quote(const std::string& word);

}  // namespace tolvane::app
