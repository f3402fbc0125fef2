// `brevan params`: the effect's parameters, their options and what each one does.
#pragma once

#include <CLI/CLI.hpp>
#include <vector>

#include "standalone/frames/ParameterOptions.h"

namespace brevan::cli {

// Registers `params` on app.
CLI::App* AddParamsCommand(CLI::App& app);

// Prints the parameters as a table, then what each one does.
void PrintParameters(const std::vector<ParameterOption>& parameters);

}  // namespace brevan::cli
