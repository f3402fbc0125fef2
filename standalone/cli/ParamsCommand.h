// `brevan params`: the effect's parameters, their options and what each one does.
#pragma once

#include <CLI/CLI.hpp>
#include <vector>

#include "standalone/frames/ParameterOptions.h"

namespace brevan::cli {

// Registers `params` on app; --json sets json.
CLI::App* AddParamsCommand(CLI::App& app, bool& json);

// Prints the parameters as a table, then what each one does; or, with json, as a JSON
// object {"parameters": [...]} of every field the table and the help give.
void PrintParameters(const std::vector<ParameterOption>& parameters, bool json = false);

}  // namespace brevan::cli
