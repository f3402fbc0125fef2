// Colours as the command line writes them: #RRGGBB or RRGGBB, the parameters' (--tint)
// and the subcommands' (--background) alike.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "standalone/frames/ParameterOptions.h"

namespace brevan::cli {

// Red, green and blue of "#RRGGBB" or "RRGGBB", hexadecimal digits in either case;
// nothing for any other text.
std::optional<std::array<uint8_t, 3>> ParseColourText(const std::string& text);

// --background's colour. Throws UsageError saying what it takes.
std::array<uint8_t, 3> ParseBackground(const std::string& text);

}  // namespace brevan::cli
