// The smallest rectangle holding every pixel of a result that is not fully transparent,
// for writing only what shows.
#pragma once

#include <optional>

#include "renderer/PixelBuffer.h"

namespace brevan::cli {

// In the buffer's own pixel coordinates (right and bottom exclusive); nothing when every
// alpha is zero. A float alpha that is not a number counts as showing.
std::optional<Rect> OpaqueBounds(const PixelBuffer& image);

}  // namespace brevan::cli
