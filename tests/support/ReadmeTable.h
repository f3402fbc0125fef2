// The README's tables as rows of cells, so tests can hold what the README says to the
// code it describes. The test target defines BREVAN_SOURCE_DIR.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#ifndef BREVAN_SOURCE_DIR
#error "BREVAN_SOURCE_DIR must name the source tree"
#endif

namespace brevan::testing {

using ReadmeRow = std::vector<std::string>;

// Each cell trimmed, its backquotes dropped and the typographic minus (U+2212) written
// as "-", as the code writes numbers.
inline std::string PlainCell(const std::string& cell) {
    std::string text;
    for (size_t i = 0; i < cell.size(); ++i) {
        if (cell.compare(i, 3, "\xE2\x88\x92") == 0) {
            text += '-';
            i += 2;
        } else if (cell[i] != '`') {
            text += cell[i];
        }
    }
    const size_t begin = text.find_first_not_of(' ');
    if (begin == std::string::npos) return "";
    return text.substr(begin, text.find_last_not_of(' ') - begin + 1);
}

inline ReadmeRow Cells(const std::string& line) {
    ReadmeRow cells;
    size_t begin = 1;  // after the leading "|"
    for (size_t bar = line.find('|', begin); bar != std::string::npos; bar = line.find('|', begin)) {
        cells.push_back(PlainCell(line.substr(begin, bar - begin)));
        begin = bar + 1;
    }
    return cells;
}

// The rows under the header line given exactly as the README writes it, without the
// rule below it; empty when the README has no such table.
inline std::vector<ReadmeRow> ReadmeTable(const std::string& header) {
    std::ifstream readme(std::string(BREVAN_SOURCE_DIR) + "/README.md");
    std::vector<ReadmeRow> rows;
    std::string line;
    while (std::getline(readme, line) && line != header) {
    }
    if (!readme || !std::getline(readme, line)) return rows;  // the rule under the header
    while (std::getline(readme, line) && !line.empty() && line[0] == '|') rows.push_back(Cells(line));
    return rows;
}

}  // namespace brevan::testing
