// Owned pixel storage behind a PixelBuffer, for the renderer's tests. Rows may carry
// padding, and a guard band before and after the pixels shows any write outside them.
#pragma once

#include <cstdint>
#include <cstring>
#include <ostream>
#include <vector>

#include "renderer/PixelBuffer.h"

namespace brevan::testing {

template <class Pixel> struct DepthOf;
template <> struct DepthOf<Pixel8> { static constexpr PixelDepth value = PixelDepth::Depth8; };
template <> struct DepthOf<Pixel16> { static constexpr PixelDepth value = PixelDepth::Depth16; };
template <> struct DepthOf<PixelFloat> { static constexpr PixelDepth value = PixelDepth::Depth32; };

template <class Pixel> class TestImage {
public:
    static constexpr unsigned char Guard = 0xCD;
    static constexpr size_t GuardBytes = 64;

    // Every byte starts as Guard, so pixels a pass leaves untouched show it too.
    TestImage(int32_t width, int32_t height, int32_t originX = 0, int32_t originY = 0, int32_t paddingPixels = 0) {
        const size_t rowBytes = static_cast<size_t>(width + paddingPixels) * sizeof(Pixel);
        storage_.assign(GuardBytes * 2 + rowBytes * static_cast<size_t>(height), Guard);
        buffer.data = height > 0 && rowBytes > 0 ? storage_.data() + GuardBytes : nullptr;
        buffer.width = width;
        buffer.height = height;
        buffer.rowBytes = static_cast<int32_t>(rowBytes);
        buffer.originX = originX;
        buffer.originY = originY;
        buffer.extentHint = Rect{0, 0, width, height};
        buffer.depth = DepthOf<Pixel>::value;
        paddingPixels_ = paddingPixels;
    }

    Pixel& at(int32_t x, int32_t y) { return *PixelAt<Pixel>(buffer, x, y); }
    const Pixel& at(int32_t x, int32_t y) const { return *PixelAt<Pixel>(buffer, x, y); }

    void fill(const Pixel& pixel) {
        for (int32_t y = 0; y < buffer.height; ++y)
            for (int32_t x = 0; x < buffer.width; ++x) at(x, y) = pixel;
    }

    // The guard bands and the row padding still hold Guard.
    bool untouchedOutside() const {
        const unsigned char* bytes = storage_.data();
        const size_t total = storage_.size();
        for (size_t n = 0; n < GuardBytes; ++n)
            if (bytes[n] != Guard || bytes[total - 1 - n] != Guard) return false;
        for (int32_t y = 0; y < buffer.height; ++y) {
            const unsigned char* padding = RowAddress(buffer, y) + static_cast<size_t>(buffer.width) * sizeof(Pixel);
            for (size_t n = 0; n < static_cast<size_t>(paddingPixels_) * sizeof(Pixel); ++n)
                if (padding[n] != Guard) return false;
        }
        return true;
    }

    PixelBuffer buffer;

private:
    std::vector<unsigned char> storage_;
    int32_t paddingPixels_ = 0;
};

}  // namespace brevan::testing

namespace brevan {

// Found by argument-dependent lookup from GoogleTest's assertions.
inline bool operator==(const Pixel8& a, const Pixel8& b) {
    return a.alpha == b.alpha && a.red == b.red && a.green == b.green && a.blue == b.blue;
}
inline bool operator==(const Pixel16& a, const Pixel16& b) {
    return a.alpha == b.alpha && a.red == b.red && a.green == b.green && a.blue == b.blue;
}
// Bitwise, so -0 and 0 differ and NaN equals itself.
inline bool operator==(const PixelFloat& a, const PixelFloat& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

inline std::ostream& operator<<(std::ostream& out, const Pixel8& p) {
    return out << "(" << +p.alpha << ", " << +p.red << ", " << +p.green << ", " << +p.blue << ")";
}
inline std::ostream& operator<<(std::ostream& out, const Pixel16& p) {
    return out << "(" << p.alpha << ", " << p.red << ", " << p.green << ", " << p.blue << ")";
}
inline std::ostream& operator<<(std::ostream& out, const PixelFloat& p) {
    return out << "(" << p.alpha << ", " << p.red << ", " << p.green << ", " << p.blue << ")";
}

}  // namespace brevan
