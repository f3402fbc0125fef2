/*
 * Maps a count of bits per channel to a PixelDepth by exact match.
 */
#include "renderer/PixelBuffer.h"

namespace brevan {

bool DepthFromBitsPerChannel(int32_t bits, PixelDepth* depth) {
    switch (bits) {
        case 8: *depth = PixelDepth::Depth8; return true;
        case 16: *depth = PixelDepth::Depth16; return true;
        case 32: *depth = PixelDepth::Depth32; return true;
        // The caller's depth is left unwritten.
        default: return false;
    }
}

}  // namespace brevan
