#include "renderer/ReflectionPass.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "renderer/KnownSampler.h"
#include "renderer/Truncate.h"

namespace brevan {

namespace {

// Rows drawn before they are handed on: a few rows of a wide frame stay in a core's
// own cache.
constexpr int32_t FollowedRows = 8;

// A zero fade length divides by zero on purpose: IEEE results decide those pixels.
static_assert(std::numeric_limits<float>::is_iec559, "the fade relies on IEEE single precision");

// The fade and opacity of one frame, with F the falloff's complement.
struct FadeConstants {
    float complement = 0;  // F
    float opacity = 0;     // o = 0.01 * opacity
    float k1 = 0;          // 1 / (F + F)
    float k2 = 0;          // 1 / ((1 - F) + (1 - F))
    float k2Minus1 = 0;
    float fadeLength = 0;
};

FadeConstants MakeFadeConstants(const ReflectionSettings& settings, const ReflectionGeometry& geometry) {
    FadeConstants c;
    const float f = settings.falloffComplement;
    c.complement = f;
    c.opacity = 0.01f * settings.opacity;
    // Only the graded falloff (0 < F < 1) reads k1 and k2, and there neither divides by zero.
    if (f > 0.0f && f < 1.0f) {
        c.k1 = 1.0f / (f + f);
        c.k2 = 1.0f / ((1.0f - f) + (1.0f - f));
        c.k2Minus1 = c.k2 - 1.0f;
    }
    c.fadeLength = geometry.fadeLength;
    return c;
}

// The weight of the reflection at distance d; false when the pixel is to be cleared.
// A NaN weight is returned as it is, and the caller treats it as no weight.
inline bool FadeWeight(const FadeConstants& c, float d, float& w) {
    const float f = c.complement;
    if (f > 0.0f && f < 1.0f) {
        const float q = 1.0f - d / c.fadeLength;
        float w0 = f < 0.5f ? q * c.k1 : q * c.k2 - c.k2Minus1;
        if (w0 < 0.0f) {
            w0 = 0.0f;
        } else if (w0 > 1.0f) {
            w0 = 1.0f;
        }
        w = w0 * c.opacity;
        return true;
    }
    if (d > c.fadeLength) return false;
    if (f < 1.0f) {
        w = c.opacity;
        return true;
    }
    return false;
}

bool HoldsPixels(const PixelBuffer& buffer) {
    return buffer.data != nullptr && buffer.width > 0 && buffer.height > 0 &&
           static_cast<int64_t>(buffer.rowBytes) >= static_cast<int64_t>(buffer.width) * PixelSize(buffer.depth);
}

// Truncation into an integer channel, saturating at the channel's range. Within the
// settings' ranges nothing saturates; out of them a value must still not wrap.
template <class Channel> inline Channel TruncateToChannel(float value) {
    // Within the channel's range the plain conversion truncates; NaN fails the test.
    constexpr float limit = static_cast<float>(std::numeric_limits<Channel>::max()) + 1.0f;
    if (value >= 0.0f && value < limit) return static_cast<Channel>(static_cast<int32_t>(value));
    const int32_t truncated = TruncateToInt32(value);
    return static_cast<Channel>(std::clamp<int32_t>(truncated, 0, std::numeric_limits<Channel>::max()));
}

// Everything the per-pixel walk reads, formed once per frame.
struct PassFrame {
    const ReflectionGeometry* geometry;
    const PixelBuffer* work;
    FadeConstants fade;
    float tintRed, tintGreen, tintBlue;
    bool tintsWithinOne;  // every tint in 0..1
    int64_t offsetX, offsetY;
    int64_t inputWidth, inputHeight;
    bool keepBounds;
};

ReflectionBounds StartingBounds(const PixelBuffer& work) {
    ReflectionBounds bounds;
    bounds.minRow = work.height;
    bounds.maxRow = 0;
    bounds.minColumn = work.width;
    bounds.maxColumn = 0;
    return bounds;
}

void Merge(ReflectionBounds& into, const ReflectionBounds& part) {
    into.minRow = std::min(into.minRow, part.minRow);
    into.maxRow = std::max(into.maxRow, part.maxRow);
    into.minColumn = std::min(into.minColumn, part.minColumn);
    into.maxColumn = std::max(into.maxColumn, part.maxColumn);
}

// Clears work rows [rowBegin, rowEnd) and, when seed is set, copies into them the part
// of the layer that falls inside the work buffer: input pixel (x, y) onto work pixel
// (x - offsetX, y - offsetY). Only the pixels of a row are written, not the padding
// after them, which a view onto part of a larger image does not own; the bytes the
// layer covers are copied rather than cleared first. Offsets are 64-bit so no
// difference wraps.
void PrepareRows(const PixelBuffer& input, const PixelBuffer& work, bool seed, int64_t offsetX, int64_t offsetY,
                 int32_t rowBegin, int32_t rowEnd) {
    const size_t pixelSize = static_cast<size_t>(PixelSize(work.depth));
    const size_t rowLength = static_cast<size_t>(work.width) * pixelSize;
    // The layer's rows and columns in work coordinates, cut to the work buffer.
    int64_t seedTop = 0, seedBottom = 0, seedLeft = 0, seedRight = 0;
    if (seed) {
        seedTop = std::max<int64_t>(0, -offsetY);
        seedBottom = std::min<int64_t>(work.height, int64_t{input.height} - offsetY);
        seedLeft = std::max<int64_t>(0, -offsetX);
        seedRight = std::min<int64_t>(work.width, int64_t{input.width} - offsetX);
        if (seedLeft >= seedRight) seedBottom = seedTop;
    }
    for (int32_t j = rowBegin; j < rowEnd; ++j) {
        unsigned char* row = RowAddress(work, j);
        if (j < seedTop || j >= seedBottom) {
            std::memset(row, 0, rowLength);
            continue;
        }
        const size_t left = static_cast<size_t>(seedLeft) * pixelSize;
        const size_t right = static_cast<size_t>(seedRight) * pixelSize;
        std::memset(row, 0, left);
        std::memcpy(row + left, RowAddress(input, static_cast<int32_t>(j + offsetY)) + (seedLeft + offsetX) * pixelSize,
                    right - left);
        std::memset(row + right, 0, rowLength - right);
    }
}

// WithinRange: w and the tints are known to lie in 0..1, so every product lies in
// the channel's range and truncates without a clamp.
template <class Channel, bool WithinRange = false>
inline void WriteReflection(typename ChannelTraits<Channel>::Pixel& pixel,
                            const typename ChannelTraits<Channel>::Pixel& s, float w, const PassFrame& frame) {
    if constexpr (std::is_floating_point_v<Channel>) {
        pixel.alpha = w * s.alpha;
        // A NaN alpha counts as not zero and takes the colour.
        if (pixel.alpha != 0.0f) {
            pixel.red = frame.tintRed * s.red;
            pixel.green = frame.tintGreen * s.green;
            pixel.blue = frame.tintBlue * s.blue;
        }
    } else if constexpr (WithinRange) {
        pixel.alpha = static_cast<Channel>(static_cast<int32_t>(static_cast<float>(s.alpha) * w));
        if (pixel.alpha != 0) {
            pixel.red = static_cast<Channel>(static_cast<int32_t>(static_cast<float>(s.red) * frame.tintRed));
            pixel.green = static_cast<Channel>(static_cast<int32_t>(static_cast<float>(s.green) * frame.tintGreen));
            pixel.blue = static_cast<Channel>(static_cast<int32_t>(static_cast<float>(s.blue) * frame.tintBlue));
        }
    } else {
        pixel.alpha = TruncateToChannel<Channel>(static_cast<float>(s.alpha) * w);
        // A reflection faded to nothing keeps the colour under it.
        if (pixel.alpha != 0) {
            pixel.red = TruncateToChannel<Channel>(static_cast<float>(s.red) * frame.tintRed);
            pixel.green = TruncateToChannel<Channel>(static_cast<float>(s.green) * frame.tintGreen);
            pixel.blue = TruncateToChannel<Channel>(static_cast<float>(s.blue) * frame.tintBlue);
        }
    }
}

// Current * t + prior * u with t + u = 1: within the channel's range, so the plain
// truncation cannot overflow.
template <class Channel> inline Channel MixChannel(Channel current, Channel prior, float t, float u) {
    if constexpr (std::is_floating_point_v<Channel>) {
        return t * current + u * prior;
    } else {
        return static_cast<Channel>(static_cast<float>(current) * t + static_cast<float>(prior) * u);
    }
}

// The columns [begin, end) of a row whose distance d is above -1. Each step of d
// (conversion, subtraction, product, sum) is monotone in the column, so these columns
// are one run at one end of the row, found by bisection with the very expression the
// walk evaluates; a d that is not a number is so for the whole row.
struct ColumnRun {
    int32_t begin = 0, end = 0;
};

template <class Distance> ColumnRun ReflectedColumns(const Distance& distanceAt, int32_t width, float normalX) {
    auto reflects = [&](int32_t i) { return distanceAt(i) > -1.0f; };
    if (width <= 0) return ColumnRun{};
    if (normalX > 0.0f) {  // d grows along the row: the run ends it
        if (!reflects(width - 1)) return ColumnRun{};
        int32_t low = 0, high = width - 1;  // high reflects
        while (low < high) {
            const int32_t middle = low + (high - low) / 2;
            if (reflects(middle)) {
                high = middle;
            } else {
                low = middle + 1;
            }
        }
        return ColumnRun{high, width};
    }
    if (normalX < 0.0f) {  // d falls along the row: the run starts it
        if (!reflects(0)) return ColumnRun{};
        int32_t low = 0, high = width - 1;  // low reflects
        while (low < high) {
            const int32_t middle = low + (high - low + 1) / 2;
            if (reflects(middle)) {
                low = middle;
            } else {
                high = middle - 1;
            }
        }
        return ColumnRun{0, low + 1};
    }
    return reflects(0) ? ColumnRun{0, width} : ColumnRun{};  // the same d all along
}

// The seam band blends the pixel (current) with what it held before (prior): t of the
// current, u = 1 - t of the prior. Colour is straight, so where the alphas differ each
// colour is weighted by its alpha; a plain mix would pull it toward the colour of the
// more transparent pixel, mostly transparent black, and darken the seam. Equal alphas
// take the plain mix, the same blend without the division.
template <class Channel>
inline void MixSeam(typename ChannelTraits<Channel>::Pixel& pixel, const typename ChannelTraits<Channel>::Pixel& prior,
                    float d) {
    const float t = (1.0f + d) * 0.5f;
    const float u = 1.0f - t;
    if (pixel.alpha == prior.alpha) {  // a float NaN never equals
        pixel.alpha = MixChannel<Channel>(pixel.alpha, prior.alpha, t, u);
        pixel.red = MixChannel<Channel>(pixel.red, prior.red, t, u);
        pixel.green = MixChannel<Channel>(pixel.green, prior.green, t, u);
        pixel.blue = MixChannel<Channel>(pixel.blue, prior.blue, t, u);
        return;
    }
    if constexpr (std::is_floating_point_v<Channel>) {
        const float wc = t * pixel.alpha;
        const float wp = u * prior.alpha;
        const float total = wc + wp;
        auto colour = [&](float current, float before) {
            return total > 0.0f ? (wc * current + wp * before) / total : 0.0f;
        };
        pixel.alpha = total;
        pixel.red = colour(pixel.red, prior.red);
        pixel.green = colour(pixel.green, prior.green);
        pixel.blue = colour(pixel.blue, prior.blue);
    } else {
        const float wc = static_cast<float>(pixel.alpha) * t;
        const float wp = static_cast<float>(prior.alpha) * u;
        const float total = wc + wp;
        // An average of two channel values, so within the channel's range but for the
        // last bit; the saturating truncation keeps that bit from wrapping.
        auto colour = [&](Channel current, Channel before) {
            if (!(total > 0.0f)) return Channel{0};
            const float sum = static_cast<float>(current) * wc + static_cast<float>(before) * wp;
            return TruncateToChannel<Channel>(sum / total);
        };
        pixel.alpha = static_cast<Channel>(total);
        pixel.red = colour(pixel.red, prior.red);
        pixel.green = colour(pixel.green, prior.green);
        pixel.blue = colour(pixel.blue, prior.blue);
    }
}

// What a level row's pixels share: d, the weight, whether they are cleared, and
// whether every product of the weight or a tint stays within the channel's range.
struct LevelRow {
    float d, w;
    bool cleared, inRange;
};

// Columns [begin, end) of a level row, all in the seam band or all out of it. The
// frame's constants are copied into locals: the pixel stores may alias anything they
// could be read from.
// Whether SamplePositionX gives exactly x * 65536 for every column x of [firstX, lastX]
// of a level row at distance d: with normalX zero and a finite d, the product with d2
// and normalX itself subtract zeros; a floor x that is a whole or half pixel of at most
// 2^21 is subtracted and added back exactly; a zero skew term adds nothing; and
// |x| <= 32767 makes x * 65536 exact and in range.
bool SamplesOwnColumns(const ReflectionGeometry& g, float d, int64_t firstX, int64_t lastX) {
    const float twice = g.floorBufferX + g.floorBufferX;
    return g.normalX == 0.0f && std::isfinite(d) && std::isfinite(g.floorBufferX) &&
           std::abs(g.floorBufferX) <= 2097152.0f && twice == std::trunc(twice) &&
           g.skewTangentX * static_cast<double>(g.normalY) * static_cast<double>(d) == 0.0 && firstX >= -32767 &&
           lastX <= 32767;
}

template <class Channel, bool Seam, class Samples>
void DrawLevelColumns(const PassFrame& frame, const LevelRow& level, const Samples& samples,
                      typename ChannelTraits<Channel>::Pixel* row, int32_t begin, int32_t end) {
    using Pixel = typename ChannelTraits<Channel>::Pixel;
    if (begin >= end) return;
    const ReflectionGeometry g = *frame.geometry;
    const PassFrame local = frame;
    const Samples rowSamples = samples;
    const float d = level.d, w = level.w;
    const bool cleared = level.cleared;
    const int64_t offsetX = frame.offsetX;
    // sampleAt(i) is the sample of column i: in general through SamplePositionX, and for
    // the standalone sampler on a whole sample row where each column samples its own x,
    // the pixel there.
    auto draw = [&](auto writeReflection, auto sampleAt) {
        for (int32_t i = begin; i < end; ++i) {
            Pixel& pixel = row[i];
            Pixel prior{};
            if constexpr (Seam) prior = pixel;
            if (cleared) {
                pixel = Pixel{};
            } else {
                writeReflection(pixel, sampleAt(i));
            }
            if constexpr (Seam) MixSeam<Channel>(pixel, prior, d);
        }
    };
    auto withSamples = [&](auto writeReflection) {
        if constexpr (std::is_same_v<Samples, BilinearSampler::Row<Channel>>) {
            if (rowSamples.wholeY() && SamplesOwnColumns(g, d, begin + offsetX, end - 1 + offsetX)) {
                draw(writeReflection,
                     [&](int32_t i) { return rowSamples.atWholeColumn(static_cast<int32_t>(i + offsetX)); });
                return;
            }
        }
        draw(writeReflection,
             [&](int32_t i) { return rowSamples.at(SamplePositionX(g, static_cast<float>(i + offsetX), d)); });
    };
    if (level.inRange) {
        withSamples([&](Pixel& pixel, const Pixel& s) { WriteReflection<Channel, true>(pixel, s, w, local); });
    } else {
        withSamples([&](Pixel& pixel, const Pixel& s) { WriteReflection<Channel>(pixel, s, w, local); });
    }
}

// Draws work rows [rowBegin, rowEnd) and returns the bounds of the pixels among them
// that took a sample. Rows are independent of one another. Sample is AnySampler, or
// KnownSampler when the sampler is the standalone one and can be called inline.
template <class Channel, class Sample>
ReflectionBounds DrawRows(const PassFrame& frame, const Sample& sample, int32_t rowBegin, int32_t rowEnd) {
    using Pixel = typename ChannelTraits<Channel>::Pixel;
    const ReflectionGeometry& g = *frame.geometry;
    const PixelBuffer& work = *frame.work;
    ReflectionBounds bounds = StartingBounds(work);
    // With a zero normalX (the floor line level) and a finite floor point, d is the
    // same all along a row but for the sign of a zero, which changes no result: the
    // weight, the seam mix and the sample's row are then formed once per row.
    const bool levelRows = g.normalX == 0.0f && std::isfinite(g.floorBufferX);

    for (int32_t j = rowBegin; j < rowEnd; ++j) {
        const int64_t y = j + frame.offsetY;
        const float yf = static_cast<float>(y);
        const float rowDistance = g.normalY * (yf - g.floorBufferY);
        auto distanceAt = [&](int32_t i) {
            const float xf = static_cast<float>(i + frame.offsetX);
            return rowDistance + g.normalX * (xf - g.floorBufferX);
        };
        const ColumnRun run = ReflectedColumns(distanceAt, work.width, g.normalX);
        if (run.begin >= run.end) continue;  // the layer's side, and NaN
        const bool rowInsideInput = y >= 0 && y < frame.inputHeight;
        Pixel* const row = PixelAt<Pixel>(work, 0, j);

        if (levelRows) {
            const float d = distanceAt(run.begin);
            float w = 0.0f;
            const bool weighted = FadeWeight(frame.fade, d, w);
            const bool cleared = !weighted || !(w > 0.0f) || g.skewBlocked;
            // The seam's columns: those of the run inside the input.
            int64_t seamBegin = run.end, seamEnd = run.end;
            if (d < 1.0f && rowInsideInput) {
                seamBegin = std::clamp<int64_t>(-frame.offsetX, run.begin, run.end);
                seamEnd = std::clamp<int64_t>(frame.inputWidth - frame.offsetX, seamBegin, run.end);
            }
            if (!cleared && frame.keepBounds) {
                bounds.minRow = std::min(bounds.minRow, j);
                bounds.maxRow = std::max(bounds.maxRow, j);
                bounds.minColumn = std::min(bounds.minColumn, run.begin);
                bounds.maxColumn = std::max(bounds.maxColumn, run.end - 1);
            }
            const LevelRow level{d, w, cleared, frame.tintsWithinOne && w <= 1.0f};
            const auto samples = sample.template row<Channel>(SamplePositionY(g, yf, d));
            const int32_t seamFrom = static_cast<int32_t>(seamBegin), seamTo = static_cast<int32_t>(seamEnd);
            DrawLevelColumns<Channel, false>(frame, level, samples, row, run.begin, seamFrom);
            DrawLevelColumns<Channel, true>(frame, level, samples, row, seamFrom, seamTo);
            DrawLevelColumns<Channel, false>(frame, level, samples, row, seamTo, run.end);
            continue;
        }

        for (int32_t i = run.begin; i < run.end; ++i) {
            const int64_t x = i + frame.offsetX;
            const float xf = static_cast<float>(x);
            const float d = distanceAt(i);
            if (!(d > -1.0f)) continue;  // not reached: the run holds only such columns

            Pixel& pixel = row[i];
            const bool inSeam = d < 1.0f && rowInsideInput && x >= 0 && x < frame.inputWidth;
            const Pixel prior = pixel;

            float w = 0.0f;
            const bool weighted = FadeWeight(frame.fade, d, w);
            if (!weighted || !(w > 0.0f) || g.skewBlocked) {
                pixel = Pixel{};
            } else {
                if (frame.keepBounds) {
                    bounds.minRow = std::min(bounds.minRow, j);
                    bounds.maxRow = std::max(bounds.maxRow, j);
                    bounds.minColumn = std::min(bounds.minColumn, i);
                    bounds.maxColumn = std::max(bounds.maxColumn, i);
                }
                const FixedPoint position = SamplePositionAt(g, xf, yf, d);
                WriteReflection<Channel>(pixel, sample.template at<Channel>(position.x, position.y), w, frame);
            }
            if (inSeam) MixSeam<Channel>(pixel, prior, d);
        }
    }
    return bounds;
}

}  // namespace

ReflectionBounds ReflectionPass(const ReflectionSettings& settings, const ReflectionGeometry& geometry,
                                const PixelBuffer& input, SubpixelSampler& inputSampler, const PixelBuffer& work,
                                const RowScheduler& rows, bool samplerShared, const DrawnRows& then) {
    ReflectionBounds bounds = StartingBounds(work);
    if (!HoldsPixels(work)) return bounds;
    // The sampler writes pixels of the input's depth: of another depth nothing is drawn.
    const bool draws = input.depth == work.depth;
    const bool seed = draws && settings.blendStyle == Composite && HoldsPixels(input);

    PassFrame frame;
    frame.geometry = &geometry;
    frame.work = &work;
    frame.fade = MakeFadeConstants(settings, geometry);
    frame.tintRed = settings.tintRed;
    frame.tintGreen = settings.tintGreen;
    frame.tintBlue = settings.tintBlue;
    auto withinOne = [](float value) { return value >= 0.0f && value <= 1.0f; };
    frame.tintsWithinOne = withinOne(frame.tintRed) && withinOne(frame.tintGreen) && withinOne(frame.tintBlue);
    frame.offsetX = geometry.offsetX;
    frame.offsetY = geometry.offsetY;
    frame.inputWidth = input.width;
    frame.inputHeight = input.height;
    frame.keepBounds = geometry.blurReach > 0;

    if (!draws || !samplerShared) {
        // The rows are cleared and seeded on every worker, then drawn in order on
        // this thread, the only one the sampler may be called from.
        ForEachRowBand(rows, 0, work.height, work.width, [&](int, RowBand band) {
            PrepareRows(input, work, seed, frame.offsetX, frame.offsetY, band.begin, band.end);
        });
        if (draws) {
            WithSampler(inputSampler, [&](const auto& sample) {
                DispatchDepth(work.depth, [&](auto channel) {
                    Merge(bounds, DrawRows<decltype(channel)>(frame, sample, 0, work.height));
                });
            });
        }
        if (then) then(RowBand{0, work.height});
        return bounds;
    }

    // A row's reflection reads only that row of the work buffer, so each row is
    // cleared, seeded, drawn and handed on while it is in the cache. The bounds are a
    // minimum and a maximum, whatever order the bands finish in.
    std::vector<ReflectionBounds> bandBounds(static_cast<size_t>(RowBandCount(rows, 0, work.height, work.width)),
                                             StartingBounds(work));
    WithSampler(inputSampler, [&](const auto& sample) {
        DispatchDepth(work.depth, [&](auto channel) {
            ForEachRowBand(rows, 0, work.height, work.width, [&](int index, RowBand band) {
                ReflectionBounds& part = bandBounds[static_cast<size_t>(index)];
                // Without rows to hand on, the band is drawn at once.
                const int32_t step = then ? FollowedRows : band.end - band.begin;
                for (int32_t begin = band.begin; begin < band.end; begin += step) {
                    const int32_t end = std::min(band.end, begin + step);
                    PrepareRows(input, work, seed, frame.offsetX, frame.offsetY, begin, end);
                    Merge(part, DrawRows<decltype(channel)>(frame, sample, begin, end));
                    if (then) then(RowBand{begin, end});
                }
            });
        });
    });
    for (const ReflectionBounds& part : bandBounds) Merge(bounds, part);
    return bounds;
}

}  // namespace brevan
