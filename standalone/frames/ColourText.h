// Colours as the command line writes them, the parameters' (--tint) and the
// subcommands' (--background) alike: #RRGGBB, RRGGBB, 0xRRGGBB, R,G,B (0 to 255 each)
// or a CSS colour name.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "standalone/frames/ParameterOptions.h"

namespace brevan::cli {

// How messages name the forms a colour may take.
constexpr const char* ColourForms = "#RRGGBB, R,G,B (0 to 255 each) or a name such as red or lightgray";

// Red, green and blue of the text in any of those forms, hexadecimal digits and names
// in either case; nothing for any other text.
std::optional<std::array<uint8_t, 3>> ParseColourText(const std::string& text);

// --background's colour. Throws UsageError saying what it takes.
std::array<uint8_t, 3> ParseBackground(const std::string& text);

}  // namespace brevan::cli
