/*
 * Registers the `params` subcommand and prints the effect's parameters, as JSON or as an aligned
 * table followed by wrapped descriptions.
 */
#include "standalone/cli/ParamsCommand.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "standalone/frames/SettingsFile.h"

namespace brevan::cli {

namespace {

// Adds two blanks beyond the width, so that the widest cell still stands apart from the next
// column.
std::string Pad(const std::string& text, size_t width) {
    return text.size() >= width ? text + "  " : text + std::string(width - text.size() + 2, ' ');
}

// text in lines of at most width characters, each but the first after indent.
std::string Wrapped(const std::string& text, size_t width, const std::string& indent) {
    // Fills lines greedily, word by word, and counts the indent towards the width. With width 10
    // and an indent of 4, `aaaa bbbb cccc` breaks after `bbbb`, since 9 + 1 + 4 is over 10, and
    // `cccc` starts the next line after the indent.
    std::string result, line;
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find(' ', begin);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(begin, end - begin);
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            result += line + "\n";
            line = indent;
        } else if (!line.empty() && line != indent) {
            // A line holding nothing but the indent gets no blank, which would push its first word
            // one column too far.
            line += ' ';
        }
        line += word;
        begin = end + 1;
    }
    return result + line;
}

}  // namespace

void PrintParameters(const std::vector<ParameterOption>& options, bool json) {
    if (json) {
        // ordered_json keeps the keys in the order they were inserted, where plain json would sort
        // them by name.
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const ParameterOption& option : options) list.push_back(ParameterJson(option));
        std::printf("%s\n", nlohmann::ordered_json{{"parameters", list}}.dump(2).c_str());
        return;
    }
    const std::vector<std::string> headings = {"Parameter", "Option", "Type", "Range", "Default", "Choices"};
    std::vector<std::vector<std::string>> rows = {headings};
    for (const ParameterOption& option : options) {
        std::string names = "--" + option.option;
        if (!option.alias.empty()) names += ", --" + option.alias;
        rows.push_back({option.name, names, TypeLabel(option), RangeLabel(option), DefaultLabel(option),
                        option.choices.empty() ? "" : ChoicesLabel(option)});
    }
    // The headings are the first row, so a column is never narrower than its title.
    std::vector<size_t> widths(headings.size(), 0);
    for (const auto& row : rows)
        for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
    for (const auto& row : rows) {
        // The last column isn't padded. When it is empty, the padding of the column before it
        // would end the line, so trailing blanks are cut.
        std::string line;
        for (size_t c = 0; c < row.size(); ++c) line += c + 1 < row.size() ? Pad(row[c], widths[c]) : row[c];
        while (!line.empty() && line.back() == ' ') line.pop_back();
        std::printf("%s\n", line.c_str());
    }
    std::printf("\nWhat each one does:\n");
    for (const ParameterOption& option : options) {
        std::printf("%s\n", Wrapped(ParameterSummary(option), 92, "    ").c_str());
    }
    std::printf(
        "\nAnimate any of them with keyframes: VALUE@FRAME,VALUE@FRAME,... (e.g. --reflection-angle 0@1,30@48).\n");
}

// The flag writes to json during parsing, so the caller's variable must still exist then.
CLI::App* AddParamsCommand(CLI::App& app, bool& json) {
    CLI::App* params = app.add_subcommand("params", "List the effect's parameters and their options");
    params->add_flag("--json", json, "As JSON: names, option names, types, ranges, defaults and help");
    return params;
}

}  // namespace brevan::cli
