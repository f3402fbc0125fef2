// What went wrong on a command line the parser refused: a mistyped command or option,
// with the nearest names the tool knows.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>
#include <vector>

namespace brevan::cli {

// The known names nearest to typed: those it begins (an option cut short), else those
// fewest edits away (a letter wrong, missing, extra or two swapped), within a third
// of its length. Empty when none is near.
std::vector<std::string> NearestNames(const std::string& typed, const std::vector<std::string>& known);

// "did you mean render?", "did you mean --blur-type or --blur-amount?", or "" for none.
std::string DidYouMean(const std::vector<std::string>& names);

// For arguments (argv without the program) that app refused: the first command or
// option it does not know, with suggestions, e.g. "render: unknown option --blur: did
// you mean ...?". Nothing when every name is known (the parser's own message then says
// what is wrong).
std::optional<std::string> ExplainUnknownName(CLI::App& app, const std::vector<std::string>& arguments);

}  // namespace brevan::cli
