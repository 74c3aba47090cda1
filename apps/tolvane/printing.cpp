/*
 * Formats rows of strings for the terminal, either as space-aligned columns or as CSV. Width
 * counts UTF-8 lead bytes, so a multibyte character pads as one column. OneLine turns line breaks
 * into a visible escape, so each aligned row stays on one line. CsvCell quotes only the cells that
 * need it.
 */
#include "apps/tolvane/printing.h"

#include <algorithm>
#include <sstream>

namespace tolvane::app {

namespace {

// Width in characters, counting each UTF-8 sequence once.
std::size_t Width(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

void Pad(std::ostream& out, const std::string& s, std::size_t width) {
  out << s;
  for (std::size_t w = Width(s); w < width; ++w) out << ' ';
}

std::string CsvCell(const std::string& s) {
  // Cells without a comma, quote or line break are written unchanged.
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string q = "\"";
  for (char c : s) {
    // Each quote is doubled, so a"b becomes "a""b".
    if (c == '"') q += '"';
    q += c;
  }
  return q + "\"";
}

}  // namespace

void PrintAligned(std::ostream& out, const std::vector<std::string>& headings,
                  const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths(headings.size());
  // The headings fix the column count. Extra row cells are dropped, and missing ones print as
  // empty.
  for (std::size_t c = 0; c < headings.size(); ++c) widths[c] = Width(headings[c]);
  for (const auto& row : rows)
    for (std::size_t c = 0; c < row.size() && c < widths.size(); ++c)
      widths[c] = std::max(widths[c], Width(OneLine(row[c])));
  auto line = [&](const std::vector<std::string>& cells) {
    std::ostringstream text;
    for (std::size_t c = 0; c < widths.size(); ++c) {
      const std::string cell = c < cells.size() ? OneLine(cells[c]) : std::string();
      Pad(text, cell, widths[c]);
      text << "  ";
    }
    std::string s = text.str();
    // Trailing blanks are removed, including the separator after the last column; a line of only
    // blanks becomes empty.
    s.erase(s.find_last_not_of(' ') + 1);
    out << s << '\n';
  };
  line(headings);
  std::vector<std::string> rule;
  // The underline is one row of dashes, each as wide as its column.
  for (std::size_t w : widths) rule.emplace_back(w, '-');
  line(rule);
  for (const auto& row : rows) line(row);
}

void PrintCsv(std::ostream& out, const std::vector<std::string>& headings,
              const std::vector<std::vector<std::string>>& rows) {
  auto line = [&](const std::vector<std::string>& cells) {
    // Each row writes its own cell count; rows are not padded to the heading count.
    for (std::size_t c = 0; c < cells.size(); ++c) out << (c ? "," : "") << CsvCell(cells[c]);
    out << "\r\n";
  };
  line(headings);
  for (const auto& row : rows) line(row);
}

std::string OneLine(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += "\\n";
      // A CR LF pair gives one escape: "a\r\nb" becomes "a\nb" with a literal backslash.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (text[i] == '\n') {
      out += "\\n";
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace tolvane::app
