/*
 * Reads a colour as six hexadecimal digits after an optional '#', two digits to a channel in the
 * order red, green, blue. ParseBackground uses the same reading and turns a failure into a
 * UsageError.
 */
#include "standalone/frames/ColourText.h"

namespace brevan::cli {

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<std::array<uint8_t, 3>> ParseColourText(const std::string& text) {
    const size_t start = !text.empty() && text[0] == '#' ? 1 : 0;
    if (text.size() - start != 6) return std::nullopt;
    std::array<uint8_t, 3> colour{};
    for (size_t c = 0; c < 3; ++c) {
        const int high = HexDigit(text[start + 2 * c]), low = HexDigit(text[start + 2 * c + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // The first digit of a pair counts sixteens: "3a" is 3 * 16 + 10 = 58.
        colour[c] = static_cast<uint8_t>(high * 16 + low);
    }
    return colour;
}

std::array<uint8_t, 3> ParseBackground(const std::string& text) {
    const std::optional<std::array<uint8_t, 3>> colour = ParseColourText(text);
    if (!colour) throw UsageError("--background " + text + ": takes a colour as #RRGGBB, e.g. #202430");
    return *colour;
}

}  // namespace brevan::cli
