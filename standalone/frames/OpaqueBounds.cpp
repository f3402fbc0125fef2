/*
 * Scans each row inwards from both ends for pixels whose alpha is not zero and grows one box
 * around them.
 */
#include "standalone/frames/OpaqueBounds.h"

#include <algorithm>

namespace brevan::cli {

std::optional<Rect> OpaqueBounds(const PixelBuffer& image) {
    // Starts inside out, so an image where nothing shows keeps right at or below left.
    Rect box{image.width, image.height, 0, 0};
    DispatchDepth(image.depth, [&](auto channel) {
        using Pixel = typename ChannelTraits<decltype(channel)>::Pixel;
        for (int32_t y = 0; y < image.height; ++y) {
            const Pixel* row = PixelAt<Pixel>(image, 0, y);
            int32_t first = 0;
            while (first < image.width && row[first].alpha == 0) ++first;
            if (first == image.width) continue;
            // Needs no lower bound: the scan stops at first at the latest.
            int32_t last = image.width - 1;
            while (row[last].alpha == 0) --last;
            box.left = std::min(box.left, first);
            box.right = std::max(box.right, last + 1);
            box.top = std::min(box.top, y);
            box.bottom = y + 1;
        }
    });
    if (box.right <= box.left) return std::nullopt;
    return box;
}

}  // namespace brevan::cli
