// Pixel formats and the non-owning view of a pixel grid that every pass works on.
#pragma once

#include <cstddef>
#include <cstdint>

namespace brevan {

enum class PixelDepth : int32_t { Depth8, Depth16, Depth32 };

// Channels are alpha, red, green, blue with straight (not premultiplied) colour,
// the same layout as the host's PF_Pixel8, PF_Pixel16 and PF_PixelFloat.
struct Pixel8 {
    uint8_t alpha, red, green, blue;
};
struct Pixel16 {
    uint16_t alpha, red, green, blue;
};
struct PixelFloat {
    float alpha, red, green, blue;
};

// Left, top, right, bottom; right and bottom exclusive (the host's PF_LRect).
struct Rect {
    int32_t left, top, right, bottom;
};

struct PixelBuffer {
    void* data = nullptr;  // first byte of the top row
    int32_t width = 0;
    int32_t height = 0;
    int32_t rowBytes = 0;  // >= width * pixelSize
    int32_t originX = 0;   // buffer pixel (i, j) shows layer pixel (originX + i, originY + j)
    int32_t originY = 0;
    Rect extentHint{};  // in the buffer's own pixel coordinates
    PixelDepth depth = PixelDepth::Depth8;
};

constexpr int32_t PixelSize(PixelDepth depth) {
    return depth == PixelDepth::Depth8 ? 4 : depth == PixelDepth::Depth16 ? 8 : 16;
}

// The host states depth as bits per channel: 8, 16 or 32. Anything else is refused.
bool DepthFromBitsPerChannel(int32_t bits, PixelDepth* depth);

// Channel type, pixel type and full scale of each depth, for the passes' templates.
template <class Channel> struct ChannelTraits;
template <> struct ChannelTraits<uint8_t> {
    using Pixel = Pixel8;
    static constexpr PixelDepth depth = PixelDepth::Depth8;
    static constexpr int32_t fullScale = 255;
};
template <> struct ChannelTraits<uint16_t> {
    using Pixel = Pixel16;
    static constexpr PixelDepth depth = PixelDepth::Depth16;
    static constexpr int32_t fullScale = 32768;  // the host's 16-bit white, not 65535
};
template <> struct ChannelTraits<float> {
    using Pixel = PixelFloat;
    static constexpr PixelDepth depth = PixelDepth::Depth32;
    static constexpr float fullScale = 1.0f;
};

// Calls body(Channel{}) with the channel type of depth, so a pass is written once as a template.
template <class Body> decltype(auto) DispatchDepth(PixelDepth depth, Body&& body) {
    switch (depth) {
        case PixelDepth::Depth8: return body(uint8_t{});
        case PixelDepth::Depth16: return body(uint16_t{});
        case PixelDepth::Depth32: break;
    }
    return body(float{});
}

// Row and pixel addresses in 64-bit arithmetic: rowBytes * height may exceed 2^31.
inline unsigned char* RowAddress(const PixelBuffer& buffer, int32_t row) {
    return static_cast<unsigned char*>(buffer.data) + static_cast<std::ptrdiff_t>(row) * buffer.rowBytes;
}

template <class Pixel> inline Pixel* PixelAt(const PixelBuffer& buffer, int32_t x, int32_t y) {
    return reinterpret_cast<Pixel*>(RowAddress(buffer, y)) + x;
}

inline bool Contains(const PixelBuffer& buffer, int32_t x, int32_t y) {
    return x >= 0 && y >= 0 && x < buffer.width && y < buffer.height;
}

}  // namespace brevan
