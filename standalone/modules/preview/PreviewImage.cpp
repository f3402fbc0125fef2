/*
 * Resamples a picture by area averaging and encodes one as an 8-bit RGBA PNG in memory. ScaleLayer
 * works out for each axis which source pixels a target pixel covers, sums them weighted by alpha
 * and divides the alpha out again, so its result has straight alpha. EncodePreviewPng, after a
 * display conversion if one is given, turns one row at a time into bytes for libpng, whose
 * callbacks append to a string and report failure by a jump back into the encoder.
 */
#include "standalone/modules/preview/PreviewImage.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace brevan::preview {

namespace {

// The source pixels one target pixel covers along an axis, with the share of each.
struct Span {
    int32_t first = 0;
    std::vector<float> weights;
};

// With 5 pixels onto 2 the step is 2.5: the first target takes pixels 0, 1, 2 at 0.4, 0.4, 0.2 and
// the second takes pixels 2, 3, 4 at 0.2, 0.4, 0.4. With 2 onto 4 each target takes a single pixel
// at 1. targetSize must be at least 1.
std::vector<Span> Spans(int32_t sourceSize, int32_t targetSize) {
    std::vector<Span> spans(static_cast<size_t>(targetSize));
    const double step = static_cast<double>(sourceSize) / targetSize;
    for (int32_t t = 0; t < targetSize; ++t) {
        const double begin = t * step, end = std::min<double>(sourceSize, (t + 1) * step);
        Span& span = spans[static_cast<size_t>(t)];
        span.first = std::min(sourceSize - 1, static_cast<int32_t>(begin));
        for (int32_t s = span.first; s < sourceSize && s < end; ++s) {
            const double covered = std::min<double>(s + 1, end) - std::max<double>(s, begin);
            span.weights.push_back(static_cast<float>(covered / step));
        }
        // Should rounding leave no covered pixel, the one at first counts whole, so no span is
        // empty and no target pixel stays blank.
        if (span.weights.empty()) span.weights.push_back(1.0f);
    }
    return spans;
}

template <class Channel> float Unit(Channel value) {
    return static_cast<float>(value) / static_cast<float>(ChannelTraits<Channel>::fullScale);
}

template <class Channel> Channel FromUnit(float value) {
    if constexpr (std::is_floating_point_v<Channel>) {
        return value;
    } else {
        constexpr float full = ChannelTraits<Channel>::fullScale;
        // Adding a half rounds to nearest, and the clamp comes before the cast to keep it in
        // range: 1.0 gives full + 0.5, cut back to full.
        return static_cast<Channel>(std::clamp(value * full + 0.5f, 0.0f, full));
    }
}

template <class Channel> void Scale(const PixelBuffer& source, const PixelBuffer& target) {
    using Pixel = typename ChannelTraits<Channel>::Pixel;
    const std::vector<Span> columns = Spans(source.width, target.width);
    const std::vector<Span> rows = Spans(source.height, target.height);
    // Premultiplied sums: alpha, red * alpha, green * alpha, blue * alpha.
    std::vector<float> across(static_cast<size_t>(target.width) * 4), sum(across.size());
    for (int32_t y = 0; y < target.height; ++y) {
        const Span& rowSpan = rows[static_cast<size_t>(y)];
        // sum gathers the source rows under one target row, so it must start from zero for the
        // next.
        std::fill(sum.begin(), sum.end(), 0.0f);
        for (size_t r = 0; r < rowSpan.weights.size(); ++r) {
            const auto* row = reinterpret_cast<const Pixel*>(
                RowAddress(source, rowSpan.first + static_cast<int32_t>(r)));
            for (int32_t x = 0; x < target.width; ++x) {
                const Span& span = columns[static_cast<size_t>(x)];
                float a = 0, red = 0, green = 0, blue = 0;
                for (size_t c = 0; c < span.weights.size(); ++c) {
                    const Pixel& p = row[span.first + static_cast<int32_t>(c)];
                    const float weight = span.weights[c] * Unit(p.alpha);
                    a += weight;
                    red += weight * Unit(p.red);
                    green += weight * Unit(p.green);
                    blue += weight * Unit(p.blue);
                }
                const float w = rowSpan.weights[r];
                float* out = &sum[static_cast<size_t>(x) * 4];
                out[0] += w * a;
                out[1] += w * red;
                out[2] += w * green;
                out[3] += w * blue;
            }
        }
        auto* out = reinterpret_cast<Pixel*>(RowAddress(target, y));
        for (int32_t x = 0; x < target.width; ++x) {
            const float* s = &sum[static_cast<size_t>(x) * 4];
            const float a = s[0];
            Pixel& p = out[x];
            p.alpha = FromUnit<Channel>(a);
            // Dividing by the summed alpha undoes the weighting. An opaque red pixel and a clear
            // green one at half each sum to alpha 0.5, red 0.5, green 0, and come out as full red
            // at alpha 0.5. Where the sum has no alpha the colour is set to zero, which avoids
            // dividing by zero.
            p.red = FromUnit<Channel>(a > 0 ? s[1] / a : 0.0f);
            p.green = FromUnit<Channel>(a > 0 ? s[2] / a : 0.0f);
            p.blue = FromUnit<Channel>(a > 0 ? s[3] / a : 0.0f);
        }
    }
}

template <class Channel> png_byte ToByte(Channel value) {
    if constexpr (std::is_same_v<Channel, uint8_t>) {
        return value;
    } else if constexpr (std::is_same_v<Channel, uint16_t>) {
        // Full scale here is 32768, not 65535: 16384 gives (16384 * 255 + 16384) / 32768 = 128,
        // and anything above 32768 counts as 255.
        return static_cast<png_byte>((std::min<uint32_t>(value, 32768u) * 255u + 16384u) / 32768u);
    } else {
        if (!(value > 0.0f)) return 0;  // NaN too
        if (value >= 1.0f) return 255;
        return static_cast<png_byte>(value * 255.0f + 0.5f);
    }
}

template <class Channel> void ToRgba(const PixelBuffer& image, int32_t y, png_byte* rgba) {
    using Pixel = typename ChannelTraits<Channel>::Pixel;
    const auto* row = reinterpret_cast<const Pixel*>(RowAddress(image, y));
    for (int32_t x = 0; x < image.width; ++x, rgba += 4) {
        rgba[0] = ToByte(row[x].red);
        rgba[1] = ToByte(row[x].green);
        rgba[2] = ToByte(row[x].blue);
        rgba[3] = ToByte(row[x].alpha);
    }
}

void OnWrite(png_structp png, png_bytep bytes, size_t size) {
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(bytes), size);
}
// A string needs no flushing, but libpng must be given a function: with a null one it falls back
// on its own, which takes the io pointer for a FILE*.
void OnFlush(png_structp) {}
// libpng requires that its error handler does not return. The message is saved first, then control
// lands at the setjmp in EncodePreviewPng.
[[noreturn]] void OnError(png_structp png, png_const_charp message) {
    *static_cast<std::string*>(png_get_error_ptr(png)) = message;
    png_longjmp(png, 1);
}
void OnWarning(png_structp, png_const_charp) {}

}  // namespace

cli::LayerImage ScaleLayer(const PixelBuffer& source, int32_t width, int32_t height) {
    cli::LayerImage target(source.depth, width, height);
    DispatchDepth(source.depth, [&](auto channel) { Scale<decltype(channel)>(source, target.view()); });
    return target;
}

std::string EncodePreviewPng(const PixelBuffer& image) {
    std::string bytes, error;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &error, OnError, OnWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        throw std::bad_alloc();
    }
    // Built before setjmp, as bytes and error are: a jump that skips the destructor of an object
    // made after it would be undefined behaviour.
    std::vector<png_byte> row(static_cast<size_t>(image.width) * 4);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw std::runtime_error("the preview picture could not be encoded: " + error);
    }
    png_set_write_fn(png, &bytes, OnWrite, OnFlush);
    png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), 8,
                 PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // The picture crosses the loopback interface only: speed matters, size hardly.
    png_set_compression_level(png, 1);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    png_write_info(png, info);
    for (int32_t y = 0; y < image.height; ++y) {
        DispatchDepth(image.depth, [&](auto channel) { ToRgba<decltype(channel)>(image, y, row.data()); });
        png_write_row(png, row.data());
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return bytes;
}

std::string EncodePreviewPng(const PixelBuffer& image, const cli::ColourConversion* display) {
    if (display == nullptr) return EncodePreviewPng(image);
    // The converted picture lives until the end of this statement, so its view holds through the
    // encoding.
    return EncodePreviewPng(cli::ConvertedPicture(*display, image).view());
}

}  // namespace brevan::preview
