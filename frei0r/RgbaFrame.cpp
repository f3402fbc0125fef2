#include "frei0r/RgbaFrame.h"

namespace brevan::frei0r {

// Read as bytes: the channel order is fixed in memory whatever the CPU's endianness.
void UnpackRgba(const uint32_t* frame, size_t pixelCount, Pixel8* pixels) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(frame);
    for (size_t i = 0; i < pixelCount; ++i, bytes += 4) pixels[i] = Pixel8{bytes[3], bytes[0], bytes[1], bytes[2]};
}

void PackRgba(const Pixel8* pixels, size_t pixelCount, uint32_t* frame) {
    auto* bytes = reinterpret_cast<uint8_t*>(frame);
    for (size_t i = 0; i < pixelCount; ++i, bytes += 4) {
        bytes[0] = pixels[i].red;
        bytes[1] = pixels[i].green;
        bytes[2] = pixels[i].blue;
        bytes[3] = pixels[i].alpha;
    }
}

}  // namespace brevan::frei0r
