// Text output of the terminal host: aligned tables and CSV.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace tolvane::app {

// Columns padded to their widest cell, separated by two blanks, headings underlined.
void PrintAligned(std::ostream& out, const std::vector<std::string>& headings,
                  const std::vector<std::vector<std::string>>& rows);

// RFC 4180: cells with commas, quotes or line breaks are quoted, quotes doubled.
void PrintCsv(std::ostream& out, const std::vector<std::string>& headings,
              const std::vector<std::vector<std::string>>& rows);

// Line breaks (CR LF, CR or LF) as the escape "\n", for one-line output.
std::string OneLine(const std::string& text);

}  // namespace tolvane::app
